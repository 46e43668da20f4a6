/*
 * Builds a temporary directory tree shaped like the parts of /sys and /dev that describe disks,
 * from a list of fake block devices. For each disk, addDisk() has deviceDirectory() lay out the
 * bus path of its transport, puts block/<name> with its attributes below that, and links to it
 * from sys/block and sys/dev/block. The attribute setters find a disk through its sys/block link,
 * so it must have been added and not removed. Code under test gets the two top directories from
 * roots(), and the destructor deletes the tree.
 */
#include "support/sysfs_tree.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace quilvorn::testing {

namespace fs = std::filesystem;

namespace {

// Makes missing parent directories and replaces an existing file, so attributes can be written in
// any order and changed later.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// SCSI inquiry strings are blank-padded to 8 (vendor) and 16 (model) characters.
std::string padded(const std::string& text, std::size_t width) {
    // Padding "abc" to 8 adds five blanks. Longer text is returned uncut, and the test also keeps
    // the unsigned subtraction from wrapping.
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// Each device directory names its bus, as <dir>/subsystem does in sysfs.
void addSubsystem(const fs::path& sys, const fs::path& dir, const std::string& subsystem) {
    fs::create_directories(dir);
    // Disks share upper levels such as the PCI directory, and making a link twice would throw.
    // is_symlink() looks at the link itself, so one whose target does not exist counts as present.
    if (!fs::is_symlink(dir / "subsystem")) {
        fs::create_directory_symlink(sys / "bus" / subsystem, dir / "subsystem");
    }
}

// Where the kernel would hang the device, per transport; returns the device directory (the
// parent of block/<name>) and fills the attributes that the transport's driver provides.
fs::path deviceDirectory(const fs::path& sys, const FakeBlockDevice& d, int index) {
    // The index keeps disks apart in the shared tree. For USB and index 2 the path below the PCI
    // device is usb1/1-2/1-2:1.0/host2/target2:0:0/2:0:0:0.
    const auto devices = sys / "devices";
    const auto n = std::to_string(index);
    const auto scsiHost = "host" + n;
    const auto scsiTarget = "target" + n + ":0:0";
    const auto scsiDevice = n + ":0:0:0";
    fs::path dir;
    if (d.transport == "usb") {
        const auto pci = devices / "pci0000:00/0000:00:14.0";
        const auto usbDevice = pci / "usb1" / ("1-" + n);
        const auto interface = usbDevice / ("1-" + n + ":1.0");
        dir = interface / scsiHost / scsiTarget / scsiDevice;
        addSubsystem(sys, pci, "pci");
        addSubsystem(sys, pci / "usb1", "usb");
        addSubsystem(sys, usbDevice, "usb");
        addSubsystem(sys, interface, "usb");
        addSubsystem(sys, interface / scsiHost, "scsi");
        addSubsystem(sys, interface / scsiHost / scsiTarget, "scsi");
        addSubsystem(sys, dir, "scsi");
        // The reader's descriptors, as a USB 2 reader gives them; tests change them.
        writeFile(usbDevice / "idVendor", "abcd\n");
        writeFile(usbDevice / "idProduct", "1234\n");
        writeFile(usbDevice / "manufacturer", d.vendor + "\n");
        writeFile(usbDevice / "product", d.model + "\n");
        writeFile(usbDevice / "version", " 2.00\n");
        writeFile(usbDevice / "speed", "480\n");
    } else if (d.transport == "mmc") {
        const auto pci = devices / "pci0000:00/0000:00:1e.6";
        const auto host = pci / "mmc_host" / ("mmc" + n);
        dir = host / ("mmc" + n + ":0001");
        addSubsystem(sys, pci, "pci");
        addSubsystem(sys, host, "mmc_host");
        addSubsystem(sys, dir, "mmc");
    } else if (d.transport == "ata") {
        const auto pci = devices / "pci0000:00/0000:00:1f.2";
        const auto host = pci / ("ata" + n) / scsiHost;
        dir = host / scsiTarget / scsiDevice;
        addSubsystem(sys, pci, "pci");
        addSubsystem(sys, host, "scsi");
        addSubsystem(sys, host / scsiTarget, "scsi");
        addSubsystem(sys, dir, "scsi");
    } else {
        // Any other transport, an empty one included, shares this directory and gets no vendor,
        // model or bus link. addDisk() recognises it by its last name.
        return devices / "virtual";
    }
    fs::create_directories(dir);
    // An MMC card has no inquiry strings: the model goes into "name" and the vendor is not
    // written. What remains here is USB or ATA, both seen as SCSI devices.
    if (d.transport == "mmc") {
        writeFile(dir / "name", d.model + "\n");
        writeFile(dir / "type", "SD\n");
    } else {
        writeFile(dir / "vendor", padded(d.vendor, 8) + "\n");
        writeFile(dir / "model", padded(d.model, 16) + "\n");
    }
    return dir;
}

std::string devText(int major, int minor) {
    return std::to_string(major) + ":" + std::to_string(minor) + "\n";
}

void addDevLink(const fs::path& sys, int major, int minor, const fs::path& target) {
    const auto link = sys / "dev/block" / (std::to_string(major) + ":" + std::to_string(minor));
    fs::create_directories(link.parent_path());
    fs::remove(link); // a number a removed disk had
    // A relative link is resolved from the directory that holds it, so the path is computed from
    // there and begins with ../../devices.
    fs::create_directory_symlink(fs::relative(target, link.parent_path()), link);
}

} // namespace

SysfsTree::SysfsTree(const std::vector<FakeBlockDevice>& devices) {
    std::string pattern = (fs::temp_directory_path() / "quilvorn-sysfs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_root = pattern;
    const auto sys = m_root / "sys";
    const auto dev = m_root / "dev";
    fs::create_directories(sys / "block");
    fs::create_directories(dev);

    // Entries that another entry lists as its partition are made inside that disk below.
    std::set<std::string> partitionNames;
    // Gathered in a pass of its own, so that a partition's entry may stand before or after its
    // disk in the list.
    for (const auto& d : devices) {
        partitionNames.insert(d.partitions.begin(), d.partitions.end());
    }

    for (const auto& d : devices) {
        if (partitionNames.count(d.name) == 0) {
            addDisk(d, devices);
        }
    }
}

// With no table to look in, the disk's partitions get directories and numbers but no direct link
// in sys/block.
void SysfsTree::add(const FakeBlockDevice& device) {
    addDisk(device, {});
}

void SysfsTree::addDisk(const FakeBlockDevice& d, const std::vector<FakeBlockDevice>& devices) {
    const auto sys = m_root / "sys";
    const auto dev = m_root / "dev";
    // remove() does not give an index back, so a disk added later gets fresh bus names.
    const int index = m_nextIndex++;
    {
        // A disk that stands for a real node takes that node's number, so that code which
        // stats the node finds this tree's entry; its partitions follow it.
        int major = 8;
        // Sixteen minors per disk leave room for 15 partitions: index 1 makes the disk 8:16 and
        // its first partition 8:17.
        int minor = index * 16;
        struct stat node {};
        // A target that is missing or is no block device keeps the made-up number.
        if (!d.devNodeTarget.empty() && ::stat(d.devNodeTarget.c_str(), &node) == 0 &&
            S_ISBLK(node.st_mode)) {
            major = static_cast<int>(::major(node.st_rdev));
            minor = static_cast<int>(::minor(node.st_rdev));
        }
        const auto deviceDir = deviceDirectory(sys, d, index);
        const auto blockDir = deviceDir / "block" / d.name;
        writeFile(blockDir / "removable", d.removable ? "1\n" : "0\n");
        writeFile(blockDir / "size", std::to_string(d.sizeSectors) + "\n");
        writeFile(blockDir / "dev", devText(major, minor));
        writeFile(blockDir / "queue/logical_block_size", "512\n");
        writeFile(blockDir / "queue/physical_block_size", "512\n");
        if (deviceDir.filename() != "virtual") {
            // The device directory lies two levels above block/<name>, so the link reads ../.. and
            // leads to vendor and model.
            fs::create_directory_symlink(fs::relative(deviceDir, blockDir), blockDir / "device");
        }
        // Throws if the name is taken, so a disk must be removed before another of the same name
        // is added.
        fs::create_directory_symlink(fs::relative(blockDir, sys / "block"), sys / "block" / d.name);
        addDevLink(sys, major, minor, blockDir);

        int partIndex = 1;
        // The number comes from the place in the list, not from the name: the first gets 1 and the
        // disk's minor plus 1.
        for (const auto& part : d.partitions) {
            const auto partDir = blockDir / part;
            writeFile(partDir / "partition", std::to_string(partIndex) + "\n");
            // Half the disk for each partition, whatever size its own entry gives: 1000 sectors
            // make every partition 500.
            writeFile(partDir / "size", std::to_string(d.sizeSectors / 2) + "\n");
            writeFile(partDir / "dev", devText(major, minor + partIndex));
            addDevLink(sys, major, minor + partIndex, partDir);
            // As in /sys/class/block, an entry of the table may name a partition directly.
            for (const auto& other : devices) {
                if (other.name == part) {
                    fs::create_directory_symlink(fs::relative(partDir, sys / "block"),
                                                 sys / "block" / part);
                }
            }
            // An empty plain file stands for the node, as making a device node would need root.
            writeFile(dev / part, "");
            ++partIndex;
        }

        // With a target, opening dev/<name> reaches the real device through the link.
        if (d.devNodeTarget.empty()) {
            writeFile(dev / d.name, "");
        } else {
            fs::create_symlink(d.devNodeTarget, dev / d.name);
        }
    }
}

// Takes away only the two names the disk is found by. Its directory under sys/devices, its number
// link and its partitions' entries stay. The links themselves are removed, not what they point to.
void SysfsTree::remove(const std::string& name) {
    fs::remove(m_root / "sys/block" / name);
    fs::remove(m_root / "dev" / name);
}

void SysfsTree::setAttribute(const std::string& disk, const fs::path& relative,
                             const std::string& text) {
    // Resolving the link first gives the disk's real directory and throws for an unknown disk. A
    // path such as device/vendor then reaches the device's attributes.
    writeFile(fs::canonical(m_root / "sys/block" / disk) / relative, text + "\n");
}

void SysfsTree::setUsbAttribute(const std::string& disk, const std::string& attribute,
                                const std::string& text) {
    // Climbs from the disk to the nearest directory with an idVendor, which is the USB device: the
    // SCSI levels and the interface between them have none.
    for (fs::path dir = fs::canonical(m_root / "sys/block" / disk); dir != m_root;
         dir = dir.parent_path()) {
        if (fs::exists(dir / "idVendor")) {
            writeFile(dir / attribute, text + "\n");
            return;
        }
    }
    throw std::runtime_error(disk + " hangs on no USB device");
}

SysfsTree::~SysfsTree() {
    std::error_code ec;
    // The error_code form reports failures without throwing, as a destructor must. Links are
    // deleted and not followed, so a real node that a disk points to is untouched.
    fs::remove_all(m_root, ec);
}

// The paths are of use only while this object lives, since the directories go with it.
storage::SystemRoots SysfsTree::roots() const {
    return {m_root / "sys", m_root / "dev"};
}

} // namespace quilvorn::testing
