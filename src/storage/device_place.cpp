#include "card_identity.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <vector>

namespace quilvorn::storage {

namespace fs = std::filesystem;

namespace {

std::string subsystemOf(const fs::path& dir) {
    std::error_code ec;
    const auto target = fs::read_symlink(dir / "subsystem", ec);
    return ec ? std::string() : target.filename().string();
}

// "2:0:0:0" as the kernel names a SCSI device; the numbers, or an empty vector.
std::vector<unsigned long> scsiAddress(const std::string& name) {
    std::vector<unsigned long> numbers;
    std::size_t start = 0;
    while (start <= name.size()) {
        const auto colon = std::min(name.find(':', start), name.size());
        const auto part = name.substr(start, colon - start);
        if (part.empty() || !std::all_of(part.begin(), part.end(),
                                         [](unsigned char c) { return std::isdigit(c); })) {
            return {};
        }
        numbers.push_back(std::stoul(part));
        start = colon + 1;
    }
    return numbers.size() == 4 ? numbers : std::vector<unsigned long>{};
}

// Hosts are numbered in the order the machine found them: the port path counts from the lowest
// host beside this one, so that it stays the same when other adapters come and go.
unsigned long hostBase(const fs::path& hostDir, unsigned long own) {
    unsigned long base = own;
    std::error_code ec;
    for (fs::directory_iterator it(hostDir.parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.rfind("host", 0) == 0 && name.size() > 4 &&
            std::all_of(name.begin() + 4, name.end(),
                        [](unsigned char c) { return std::isdigit(c); })) {
            base = std::min(base, std::stoul(name.substr(4)));
        }
    }
    return base;
}

// The ATA port a disk hangs on ("ata3" among its ancestors), when it has one.
std::string ataPortOf(const fs::path& dir) {
    for (const auto& part : dir) {
        const auto name = part.string();
        if (name.rfind("ata", 0) == 0 && name.size() > 3 &&
            std::all_of(name.begin() + 3, name.end(),
                        [](unsigned char c) { return std::isdigit(c); })) {
            return name.substr(3);
        }
    }
    return {};
}

} // namespace

// As udev composes the by-path name: from the device towards the root, the nearest device of
// each bus in a row names the port (the USB interface, not the hubs above it; the PCI device,
// not its bridges).
std::string PortPathOf(const fs::path& deviceDirectory) {
    std::vector<std::string> parts; // nearest first
    std::string previous;
    for (fs::path dir = deviceDirectory; dir.has_relative_path(); dir = dir.parent_path()) {
        const auto subsystem = subsystemOf(dir);
        const auto name = dir.filename().string();
        const bool sameBusAsChild = subsystem == previous;
        previous = subsystem;
        if (subsystem == "scsi") {
            const auto address = scsiAddress(name);
            if (address.empty()) {
                continue;
            }
            if (const auto port = ataPortOf(dir); !port.empty()) {
                parts.push_back("ata-" + port);
                continue;
            }
            const auto host = address[0] - hostBase(dir.parent_path().parent_path(), address[0]);
            parts.push_back("scsi-" + std::to_string(host) + ":" + std::to_string(address[1]) +
                            ":" + std::to_string(address[2]) + ":" + std::to_string(address[3]));
        } else if (subsystem == "usb" && !sameBusAsChild) {
            const auto dash = name.find('-');
            if (dash != std::string::npos) {
                parts.push_back("usb-0:" + name.substr(dash + 1));
            }
        } else if ((subsystem == "pci" || subsystem == "platform") && !sameBusAsChild) {
            parts.push_back(subsystem + "-" + name);
        }
    }
    std::string path;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        path += (path.empty() ? "" : "-") + *it;
    }
    return path;
}

} // namespace quilvorn::storage
