#pragma once

// A throw-away sysfs and /dev tree built from a table, for drive enumeration tests.

#include "storage/drive_list.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quilvorn::testing {

struct FakeBlockDevice {
    std::string name;                    // sdb, mmcblk0, loop0, sda1 (a partition of sda)
    std::string transport;               // "usb", "mmc", "ata", "virtual" (loop, ram, ...)
    bool removable = false;              // the block/<name>/removable attribute
    std::uint64_t sizeSectors = 0;       // 512-byte sectors, 0 for an empty reader
    std::string vendor;                  // device/vendor (SCSI) or empty
    std::string model;                   // device/model, or device/name for MMC
    std::vector<std::string> partitions; // names of partitions (sdb1, ...)
    std::filesystem::path devNodeTarget; // when set, dev/<name> is a symlink to this real node
                                         // and the entry takes its device number
};

// Builds <tmp>/sys/block/<name> (symlinks into <tmp>/sys/devices/...) and <tmp>/dev/<name>;
// removes the whole tree on destruction.
class SysfsTree {
public:
    explicit SysfsTree(const std::vector<FakeBlockDevice>& devices);
    SysfsTree(const SysfsTree&) = delete;
    SysfsTree& operator=(const SysfsTree&) = delete;
    ~SysfsTree();

    storage::SystemRoots roots() const;
    const std::filesystem::path& root() const { return m_root; }

    // A disk that arrives (at the next free port) or goes, as a reader or stick does.
    void add(const FakeBlockDevice& device);
    void remove(const std::string& name);
    // Writes an attribute below a disk's block directory ("size", "device/cid",
    // "queue/physical_block_size"), or of the USB device it hangs on ("idVendor", "speed").
    void setAttribute(const std::string& disk, const std::filesystem::path& relative,
                      const std::string& text);
    void setUsbAttribute(const std::string& disk, const std::string& attribute,
                         const std::string& text);

private:
    void addDisk(const FakeBlockDevice& device, const std::vector<FakeBlockDevice>& devices);

    std::filesystem::path m_root;
    int m_nextIndex = 0;
};

} // namespace quilvorn::testing
