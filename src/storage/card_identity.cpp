/*
 * Collects what sysfs tells about a card. ReadCardIdentity finds the block directory for a device
 * path, and ReadCardIdentityAt fills the identity from it: the drive, sector sizes, port and USB
 * reader, and for an SD card on an mmc host its registers and the hints drawn from them. A missing
 * attribute leaves its field empty, zero or unset; without a drive entry there is no identity at
 * all. The system's folders come in as roots, so another tree can be read the same way.
 */
#include "card_identity.h"

#include "queue_depth.h"
#include "sysfs.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace quilvorn::storage {

namespace fs = std::filesystem;

namespace {

// The nearest ancestor that is a USB device (it has idVendor), when the drive hangs on USB.
std::optional<fs::path> usbDeviceOf(const fs::path& deviceDirectory) {
    std::error_code ec;
    // Climbs towards the root and stops there, where no relative part is left. The path must be
    // resolved already, as the parents of a symlink are not those of the device.
    for (fs::path dir = deviceDirectory; dir.has_relative_path(); dir = dir.parent_path()) {
        if (fs::exists(dir / "idVendor", ec)) {
            return dir;
        }
    }
    return std::nullopt;
}

std::optional<double> readDecimal(const fs::path& path) {
    const auto text = sysfs::readAttribute(path);
    // An empty text has to be refused here: strtod would stop at its terminator and pass it off as
    // 0.
    if (!text || text->empty()) {
        return std::nullopt;
    }
    char* end = nullptr;
    const double value = std::strtod(text->c_str(), &end);
    // The whole text must be a number: "480" is read, "480 M" is not.
    return end != nullptr && *end == '\0' ? std::optional<double>(value) : std::nullopt;
}

// A USB 2 link moves at most about 40 MB/s in practice, a USB 1 full-speed link about 1 MB/s;
// USB 3 links carry more than an SD card's UHS-I bus.
std::optional<unsigned> practicalCeiling(std::optional<double> speedMbps) {
    if (!speedMbps) {
        return std::nullopt;
    }
    // The limits belong to the slower link: 1.5 and 12 give 1, 480 gives 40, and 5000 gives no
    // ceiling.
    if (*speedMbps <= 12) {
        return 1;
    }
    if (*speedMbps <= 480) {
        return 40;
    }
    return std::nullopt;
}

UsbReader readUsb(const fs::path& dir) {
    UsbReader usb;
    usb.vendorId = sysfs::readLabel(dir / "idVendor");
    usb.productId = sysfs::readLabel(dir / "idProduct");
    usb.manufacturer = sysfs::readLabel(dir / "manufacturer");
    usb.product = sysfs::readLabel(dir / "product");
    usb.serial = sysfs::readLabel(dir / "serial");
    usb.version = sysfs::readLabel(dir / "version");
    usb.speedMbps = readDecimal(dir / "speed");
    usb.ceilingMBps = practicalCeiling(usb.speedMbps);
    return usb;
}

std::string hex2(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value & 0xffu);
    return text;
}

bool printable(const std::string& text) {
    for (const unsigned char c : text) {
        // Lets through ASCII from space (0x20) to tilde (0x7e). An empty text counts as printable.
        if (c < 0x20 || c >= 0x7f) {
            return false;
        }
    }
    return true;
}

// What counterfeit cards are known to carry; each may also occur on a genuine card.
std::vector<std::string> hintsFor(const SdRegisters& sd, std::uint64_t driveBytes) {
    std::vector<std::string> hints;
    if (sd.cid) {
        const auto mid = sd.cid->manufacturerId;
        if (mid == 0x00 || mid == 0xFF || mid == 0xFE) {
            hints.push_back("Manufacturer id " + hex2(mid) +
                            ": counterfeit cards often carry this id.");
        }
        if (sd.cid->serial == 0) {
            hints.push_back("Serial number 0; counterfeit cards often carry it.");
        }
        if (!printable(sd.cid->productName)) {
            hints.push_back("The product name holds characters that are not printable.");
        }
    }
    // An unset optional does not equal false, so there is no hint when the sizes could not be
    // compared. The value is set only when the CSD was decoded, which is why sd.csd can be used
    // below.
    if (sd.capacityMatchesDrive == false) {
        hints.push_back("The card's CSD register claims " +
                        std::to_string(sd.csd->capacityBytes.value_or(0)) +
                        " bytes; the drive has " + std::to_string(driveBytes) + " bytes.");
    }
    return hints;
}

SdRegisters readSd(const fs::path& card, std::uint64_t driveBytes) {
    SdRegisters sd;
    if (const auto text = sysfs::readAttribute(card / "cid")) {
        sd.cid = DecodeCid(*text);
    }
    if (const auto text = sysfs::readAttribute(card / "csd")) {
        sd.csd = DecodeCsd(*text);
    }
    if (const auto text = sysfs::readAttribute(card / "ssr")) {
        sd.ssr = DecodeSsr(*text);
    }
    // Left unset unless both sizes are known. The comparison is exact, so a single byte of
    // difference counts as a mismatch.
    if (sd.csd && sd.csd->capacityBytes && driveBytes > 0) {
        sd.capacityMatchesDrive = *sd.csd->capacityBytes == driveBytes;
    }
    return sd;
}

} // namespace

std::optional<CardIdentity> ReadCardIdentityAt(const fs::path& blockDir, const SystemRoots& roots) {
    auto drive = ReadDriveEntry(blockDir, roots, false);
    if (!drive) {
        return std::nullopt;
    }
    CardIdentity id;
    id.drive = std::move(*drive);
    // A sector size of 0 means the kernel's value could not be read.
    id.logicalSectorSize = static_cast<std::uint32_t>(
        sysfs::readNumber(blockDir / "queue/logical_block_size").value_or(0));
    id.physicalSectorSize = static_cast<std::uint32_t>(
        sysfs::readNumber(blockDir / "queue/physical_block_size").value_or(0));
    id.queueDepth = ReadQueueDepth(blockDir);

    std::error_code ec;
    // Entries under /sys/block are symlinks; the port and the USB device are found only along the
    // real path.
    const auto resolved = fs::canonical(blockDir, ec);
    if (!ec) {
        // Two steps up: from .../2:0:0:0/block/sdb past the block folder to the device 2:0:0:0.
        id.place = PortPathOf(resolved.parent_path().parent_path());
        if (const auto usb = usbDeviceOf(resolved)) {
            id.usb = readUsb(*usb);
        }
    }
    const auto device = blockDir / "device";
    id.serial = sysfs::readLabel(device / "serial");
    // The reader's serial stands in when the device shows none, so cards tested in the same reader
    // can then share one.
    if (id.serial.empty() && id.usb) {
        id.serial = id.usb->serial;
    }
    // Registers are read only on an mmc host. A card behind a USB reader gets a note in their
    // place, and other drives get neither.
    if (id.drive.transport == "mmc") {
        // Only an SD card's registers have the SD layout (an eMMC's differ).
        if (sysfs::readAttribute(device / "type").value_or("") == "SD") {
            id.sd = readSd(device, id.drive.sizeBytes);
            // Needs the registers just read, including the capacity comparison made in readSd.
            id.hints = hintsFor(*id.sd, id.drive.sizeBytes);
        }
    } else if (id.usb) {
        id.registersNote = kRegistersHidden;
    }
    return id;
}

std::optional<CardIdentity> ReadCardIdentity(const std::string& devicePath,
                                             const SystemRoots& roots) {
    struct stat st {};
    // st_rdev is the device the node stands for; st_dev would be the file system holding the node.
    if (::stat(devicePath.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
        if (const auto dir =
                sysfs::blockDirectoryOf(sysfs::wholeDiskOf(st.st_rdev, roots.sys), roots.sys)) {
            return ReadCardIdentityAt(*dir, roots);
        }
        // A real block device without a directory in sysfs ends here and is not looked up by name.
        return std::nullopt;
    }
    // Entries of a tree without real nodes are known by their name under the device root.
    std::error_code ec;
    const fs::path node(devicePath);
    // Compares the folders themselves, not their spelling, so a path through a symlink matches
    // too. A folder that does not exist gives false through ec instead of an exception.
    if (fs::equivalent(node.parent_path(), roots.dev, ec) &&
        fs::is_directory(roots.sys / "block" / node.filename(), ec)) {
        return ReadCardIdentityAt(roots.sys / "block" / node.filename(), roots);
    }
    return std::nullopt;
}

} // namespace quilvorn::storage
