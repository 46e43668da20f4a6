/*
 * Builds the entries of the drive selector from sysfs and turns byte counts into readable sizes.
 * FillDriveList gathers the names under block, drops the excluded ones, sorts the rest and has
 * ReadDriveEntry read the attributes and compose label, icon and text. Whether a drive is kept is
 * decided afterwards, from its removable attribute and transport, so ReadDriveEntry can also
 * describe a fixed disk. Nothing is cached between calls.
 */
#include "drive_list.h"

#include "sysfs.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

namespace quilvorn::storage {

namespace fs = std::filesystem;

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool isDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Kernel names that are never a medium in a reader or a stick: loop, RAM and compressed-RAM
// disks, device-mapper and RAID volumes, optical drives, network block devices, and the boot
// and RPMB areas that an eMMC exposes beside its user area.
bool isExcludedName(std::string_view name) {
    static constexpr std::array<std::string_view, 6> prefixes = {"loop", "ram", "zram",
                                                                 "dm-",  "nbd", "md"};
    for (const auto prefix : prefixes) {
        if (startsWith(name, prefix)) {
            return true;
        }
    }
    // Digits must follow, so sr0 is excluded but a longer name that merely begins with sr is not.
    if (startsWith(name, "sr") && isDigits(name.substr(2))) {
        return true;
    }
    if (startsWith(name, "mmcblk")) {
        const auto rest = name.substr(6);
        const auto digits = rest.find_first_not_of("0123456789");
        // For mmcblk0boot0 the rest is "0boot0" and the text after the digits "boot0", which is
        // excluded. Plain mmcblk0 has nothing after its digits and stays.
        return digits != std::string_view::npos &&
               (startsWith(rest.substr(digits), "boot") || startsWith(rest.substr(digits), "rpmb"));
    }
    return false;
}

// The transport as the device's place in the device tree tells it: an mmc_host component
// means an MMC/SD card (also behind a USB-attached MMC host), a usbN root hub means USB.
std::string transportOf(const fs::path& deviceDirectory) {
    // USB is only noted here, because an mmc_host component can follow the usbN one further down
    // the path and must win.
    bool usb = false;
    for (const auto& part : deviceDirectory) {
        const auto text = part.string();
        if (text == "mmc_host") {
            return "mmc";
        }
        if (startsWith(text, "usb") && isDigits(std::string_view(text).substr(3))) {
            usb = true;
        }
    }
    if (usb) {
        return "usb";
    }
    // Checked last, so that a device below a USB or MMC host keeps that transport.
    for (const auto& part : deviceDirectory) {
        if (part == "virtual") {
            return "virtual";
        }
    }
    return {};
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool looksLikeCardReader(const std::string& vendor, const std::string& model) {
    const auto text = lower(vendor + " " + model);
    if (text.find("card") != std::string::npos || text.find("reader") != std::string::npos) {
        return true;
    }
    // "SD" must stand as a word (SD/MMC, microSD, SDXC) so that names like "USB DISK" do not count.
    std::string word;
    auto isSdWord = [](const std::string& w) {
        return w == "sd" || w == "sdhc" || w == "sdxc" || w == "microsd" || w == "mmc" ||
               w == "sdmmc";
    };
    // The added space ends the last word, which would otherwise not be tested. "sd/mmc" splits
    // into "sd" and "mmc", while "usb disk" gives "usb" and "disk" and matches nothing.
    for (const char c : text + " ") {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            word += c;
        } else {
            if (isSdWord(word)) {
                return true;
            }
            word.clear();
        }
    }
    return false;
}

std::string joinName(const std::string& vendor, const std::string& model) {
    if (vendor.empty()) {
        return model;
    }
    if (model.empty()) {
        return vendor;
    }
    // Some sticks repeat the maker in the model ("SanDisk" / "SanDisk Ultra").
    if (startsWith(lower(model), lower(vendor))) {
        return model;
    }
    return vendor + " " + model;
}

// Kernel names in natural order: sdb before sdc, mmcblk2 before mmcblk10.
bool naturalLess(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = std::isdigit(static_cast<unsigned char>(a[i]));
        const bool db = std::isdigit(static_cast<unsigned char>(b[j]));
        // Runs of digits are compared as numbers without converting them, so their length cannot
        // overflow an integer.
        if (da && db) {
            const auto ei = a.find_first_not_of("0123456789", i);
            const auto ej = b.find_first_not_of("0123456789", j);
            auto na = a.substr(i, ei == std::string::npos ? std::string::npos : ei - i);
            auto nb = b.substr(j, ej == std::string::npos ? std::string::npos : ej - j);
            // Leading zeros go first, so that a longer run means a larger number. A run of zeros
            // becomes empty, because min turns npos into the whole length.
            na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
            nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
            // In mmcblk2 and mmcblk10 the runs are "2" and "10"; one digit against two settles it
            // before the characters are compared.
            if (na.size() != nb.size()) {
                return na.size() < nb.size();
            }
            if (na != nb) {
                return na < nb;
            }
            i = ei == std::string::npos ? a.size() : ei;
            j = ej == std::string::npos ? b.size() : ej;
            continue;
        }
        if (a[i] != b[j]) {
            return a[i] < b[j];
        }
        ++i;
        ++j;
    }
    // At least one name is used up here, so the one with nothing left sorts first. Equal
    // remainders give false, as std::sort needs for equivalent names.
    return a.size() - i < b.size() - j;
}

} // namespace

std::optional<DriveEntry> ReadDriveEntry(const fs::path& blockDir, const SystemRoots& roots,
                                         bool physical) {
    std::error_code ec;
    if (fs::exists(blockDir / "partition", ec)) {
        return std::nullopt;
    }
    const auto name = blockDir.filename().string();
    // The entries in /sys/block are links; only the resolved path shows the host and hub
    // components that transportOf looks for. If it cannot be resolved, the transport stays empty
    // and the entry is still built.
    const auto resolved = fs::canonical(blockDir, ec);
    const auto transport = ec ? std::string() : transportOf(resolved);

    DriveEntry entry;
    entry.name = name;
    entry.transport = transport;
    entry.devicePath = (roots.dev / name).string();
    // sysfs counts size in 512-byte units whatever the sector size of the drive: 62,333,952 units
    // are 31,914,983,424 bytes. An unreadable size becomes 0 and reads as no medium.
    entry.sizeBytes = sysfs::readNumber(blockDir / "size").value_or(0) * 512;
    const auto device = blockDir / "device";
    // MMC cards give their product name in the name attribute and have no vendor and model pair as
    // SCSI and USB disks do.
    if (transport == "mmc") {
        entry.model = sysfs::readLabel(device / "name");
    } else {
        entry.vendor = sysfs::readLabel(device / "vendor");
        entry.model = sysfs::readLabel(device / "model");
    }
    const bool sdCard = transport == "mmc" || looksLikeCardReader(entry.vendor, entry.model);
    entry.iconName = sdCard ? "media-flash-sd-mmc" : "drive-removable-media";

    entry.label = joinName(entry.vendor, entry.model);
    // With neither vendor nor model known, the transport supplies a generic name, so the friendly
    // text does not begin with a blank.
    if (entry.label.empty()) {
        entry.label = transport == "mmc"   ? "SD card"
                      : transport == "usb" ? "USB drive"
                                           : "Removable drive";
    }
    if (physical) {
        entry.text = entry.devicePath;
    } else if (entry.sizeBytes > 0) {
        entry.text = entry.label + " " + FormatDriveSize(entry.sizeBytes) + " (" + name + ")";
    } else {
        entry.text = entry.label + ", no medium (" + name + ")";
    }
    return entry;
}

std::vector<DriveEntry> FillDriveList(bool physical, const SystemRoots& roots) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code forms keep a missing or vanishing directory from throwing. An error ends the
    // loop, and the names read so far are still used.
    for (fs::directory_iterator it(roots.sys / "block", ec), end; !ec && it != end;
         it.increment(ec)) {
        auto name = it->path().filename().string();
        if (!isExcludedName(name)) {
            names.push_back(std::move(name));
        }
    }
    std::sort(names.begin(), names.end(), naturalLess);

    std::vector<DriveEntry> entries;
    for (const auto& name : names) {
        const auto blockDir = roots.sys / "block" / name;
        auto entry = ReadDriveEntry(blockDir, roots, physical);
        // USB hard disks and cards in built-in slots often report removable as 0, so the transport
        // can admit a drive as well. A reader without a card is kept too, with size 0, which lets
        // CompareDrives notice a card going in.
        const bool removable = sysfs::readAttribute(blockDir / "removable").value_or("0") == "1";
        if (entry && (removable || entry->transport == "usb" || entry->transport == "mmc")) {
            entries.push_back(std::move(*entry));
        }
    }
    return entries;
}

std::string FormatDriveSize(std::uint64_t sizeBytes) {
    static constexpr std::array<const char*, 7> units = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
    if (sizeBytes < 1024) {
        return std::to_string(sizeBytes) + " B";
    }
    std::size_t unit = 1;
    std::uint64_t divisor = 1024;
    // Dividing the size rather than multiplying the divisor keeps the test from overflowing. The
    // bound on unit stops at EB, the last name in the table.
    while (unit + 1 < units.size() && sizeBytes / divisor >= 1024) {
        divisor *= 1024;
        ++unit;
    }
    // Tenths of the unit, rounded half up, in integers so that no size loses precision (the
    // remainder times 10 stays below 2^64 for every divisor up to 2^60).
    const auto tenthsOf = [sizeBytes](std::uint64_t by) {
        // Whole units and remainder are scaled apart, since sizeBytes * 10 could overflow. For
        // 1536 bytes by 1024 this is 10 + (5120 + 512) / 1024 = 15, shown as 1.5 KB.
        return sizeBytes / by * 10 + ((sizeBytes % by) * 10 + by / 2) / by;
    };
    std::uint64_t tenths = tenthsOf(divisor);
    if (tenths >= 10240 && unit + 1 < units.size()) {
        // 1023.96 MB rounds up into the next unit.
        divisor *= 1024;
        ++unit;
        // The tenths are taken again from the bytes, not from the rounded value. 1,048,575 bytes
        // give 10240 tenths of a KB, then 10 tenths of a MB, shown as 1.0 MB.
        tenths = tenthsOf(divisor);
    }
    char text[48];
    std::snprintf(text, sizeof text, "%llu.%llu %s", static_cast<unsigned long long>(tenths / 10),
                  static_cast<unsigned long long>(tenths % 10), units[unit]);
    return text;
}

} // namespace quilvorn::storage
