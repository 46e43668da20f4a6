#pragma once

// Who a drive and its card are, read from sysfs as any user: the device is never opened.
// Decoded values are what the card and the reader claim; hints are shown beside them, never
// taken as a verdict.

#include "card_registers.h"
#include "drive_list.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quilvorn::storage {

// Said where a card sits behind a reader (USB) that keeps the card's registers to itself.
inline constexpr const char* kRegistersHidden =
    "the reader does not pass the card's registers through";

// The USB device a drive hangs on (the reader, or the stick itself).
struct UsbReader {
    std::string vendorId; // idVendor, four hex digits
    std::string productId;
    std::string manufacturer;
    std::string product;
    std::string serial;
    std::string version;                 // USB version the device reports, "2.00", "3.20"
    std::optional<double> speedMbps;     // negotiated: 1.5, 12, 480, 5000, 10000, 20000
    std::optional<unsigned> ceilingMBps; // what the link carries at most in practice
};

// A card in an SD host: its registers, decoded.
struct SdRegisters {
    std::optional<CardCid> cid;
    std::optional<CardCsd> csd;
    std::optional<CardSsr> ssr;               // absent on kernels that do not show it
    std::optional<bool> capacityMatchesDrive; // CSD capacity against the block device's size
};

struct CardIdentity {
    DriveEntry drive; // name, node, vendor, model, transport, size
    std::string serial;
    std::uint32_t logicalSectorSize = 0;
    std::uint32_t physicalSectorSize = 0;
    unsigned queueDepth = 0; // transfers the drive takes at once (queue_depth.h); 0: not known
    std::string place;       // the stable port path, as udev names it in /dev/disk/by-path
    std::optional<UsbReader> usb;
    std::optional<SdRegisters> sd;
    std::string registersNote; // kRegistersHidden where a reader hides them
    std::vector<std::string> hints;
};

// The identity of the whole disk that holds devicePath (a disk or one of its partitions);
// nullopt when the kernel lists no block device for it (a disk image, a missing node).
std::optional<CardIdentity> ReadCardIdentity(const std::string& devicePath,
                                             const SystemRoots& roots = {});
// The same from the disk's directory (<sys>/block/<name>); nullopt for a partition.
std::optional<CardIdentity> ReadCardIdentityAt(const std::filesystem::path& blockDir,
                                               const SystemRoots& roots);

// The by-path name of a device from its resolved sysfs directory ("pci-0000:00:14.0-usb-0:2:1.0-
// scsi-0:0:0:0"); empty where no port can be named (virtual devices).
std::string PortPathOf(const std::filesystem::path& deviceDirectory);

} // namespace quilvorn::storage
