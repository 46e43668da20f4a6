/*
 * Finds the mounted file systems of a disk and its partitions, adds up their space, unmounts them
 * and mounts them again. mediumDevices gathers the device numbers of the medium, and the lines of
 * mountinfo are matched against that set in file order. UnmountAll depends on this order to start
 * with the last mount, and MountAgain needs entries recorded before unmounting, since they carry
 * the source, root and options to restore. The mount table is read anew on each query, so no list
 * is kept here.
 */
#include "mounts.h"

#include "device_access.h"
#include "sysfs.h"

#include <algorithm>
#include <blkid/blkid.h>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace quilvorn::storage {

namespace fs = std::filesystem;

namespace {

// mountinfo writes blanks, tabs, newlines and backslashes in paths as \ooo octal escapes.
std::string unescapeOctal(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Three digits must still follow the backslash; otherwise it is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size() &&
            std::all_of(field.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        field.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                        [](char c) { return c >= '0' && c <= '7'; })) {
            // For \040 this is 0 | 4 << 3 | 0 = 32, a blank. The three digits are skipped below
            // and the backslash by the loop's own step.
            out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// The mount flags that mountinfo spells as options, of the mount and of the file system.
struct FlagName {
    const char* name;
    unsigned long flag;
};
// An option missing from this table goes into the data string that splitOptions builds for the
// file system.
constexpr FlagName kFlagNames[] = {
    {"ro", MS_RDONLY},         {"nosuid", MS_NOSUID},           {"nodev", MS_NODEV},
    {"noexec", MS_NOEXEC},     {"noatime", MS_NOATIME},         {"nodiratime", MS_NODIRATIME},
    {"relatime", MS_RELATIME}, {"strictatime", MS_STRICTATIME}, {"sync", MS_SYNCHRONOUS},
    {"dirsync", MS_DIRSYNC},   {"lazytime", MS_LAZYTIME},       {"mand", MS_MANDLOCK},
};

// Splits comma-separated options into mount flags and the rest, which the file system reads.
void splitOptions(const std::string& options, unsigned long& flags, std::string& data) {
    std::istringstream in(options);
    for (std::string option; std::getline(in, option, ',');) {
        // Being writable is the absence of MS_RDONLY, so rw needs no flag. From
        // "rw,nosuid,uid=1000" come MS_NOSUID and the data "uid=1000".
        if (option.empty() || option == "rw") {
            continue;
        }
        const auto named = std::find_if(std::begin(kFlagNames), std::end(kFlagNames),
                                        [&](const FlagName& f) { return option == f.name; });
        if (named != std::end(kFlagNames)) {
            // Flags are added to what the caller passed in, so two option lists can be merged by
            // two calls.
            flags |= named->flag;
        } else {
            data += (data.empty() ? "" : ",") + option;
        }
    }
}

std::optional<dev_t> blockDeviceNumber(const std::string& path) {
    // stat follows links, so a link to a device node gives the number of the device itself.
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        return std::nullopt;
    }
    return st.st_rdev;
}

// The whole disk and every partition on it, from sysfs and, where sysfs is silent, from the
// partition nodes beside the disk's node (sdb1, mmcblk0p1).
std::set<dev_t> mediumDevices(const std::string& devicePath, const fs::path& sys) {
    std::set<dev_t> devices;
    const auto own = blockDeviceNumber(devicePath);
    if (!own) {
        return devices;
    }
    const dev_t disk = sysfs::wholeDiskOf(*own, sys);
    // Starting from the whole disk makes the path of one partition stand for the entire medium.
    devices.insert(disk);
    std::string diskName;
    if (const auto dir = sysfs::blockDirectoryOf(disk, sys)) {
        for (const dev_t part : sysfs::partitionsOf(*dir)) {
            devices.insert(part);
        }
        diskName = dir->filename().string();
    }
    std::error_code ec;
    // Links are resolved so that the folder searched below is the one holding the real node.
    const auto node = fs::canonical(devicePath, ec);
    if (ec) {
        return devices;
    }
    // The node's name serves as the prefix only when the path is the disk itself; a partition's
    // name such as sdb1 would not match its siblings.
    if (diskName.empty() && disk == *own) {
        diskName = node.filename().string();
    }
    if (diskName.empty()) {
        return devices;
    }
    for (fs::directory_iterator it(node.parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto name = it->path().filename().string();
        // Only strictly longer names pass, so rest has a first character to look at.
        if (name.size() <= diskName.size() || name.compare(0, diskName.size(), diskName) != 0) {
            continue;
        }
        auto rest = std::string_view(name).substr(diskName.size());
        if (rest.front() == 'p') {
            rest.remove_prefix(1);
        }
        // With sdb as the disk, sdb1 leaves 1 and passes, while sdba leaves a and is dropped;
        // mmcblk0p1 loses its p first.
        if (rest.empty() || rest.find_first_not_of("0123456789") != std::string_view::npos) {
            continue;
        }
        // The name alone is not enough: nvme0n10 looks like nvme0n1 followed by a digit but is
        // another disk, so the device number has to lead back to this one.
        if (const auto part = blockDeviceNumber(it->path().string());
            part && sysfs::wholeDiskOf(*part, sys) == disk) {
            devices.insert(*part);
        }
    }
    return devices;
}

// One line of mountinfo; device is meaningful only when deviceKnown is set.
struct MountLine {
    dev_t device = 0;
    bool deviceKnown = false;
    fs::path mountPoint;
    std::string fsType;
    std::string source;
    std::string root;
    std::string mountOptions;
    std::string superOptions;
};

std::optional<MountLine> parseLine(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string field; in >> field;) {
        fields.push_back(field);
    }
    // A varying number of optional fields stands before the lone dash, so type, source and super
    // options are counted from it. In "36 25 8:17 / /media/card rw shared:1 - vfat /dev/sdb1 rw"
    // the dash has index 7. It may not come before index 6, or the fixed fields would be
    // incomplete.
    const auto separator = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 6 || separator == fields.end() || fields.end() - separator < 3 ||
        separator - fields.begin() < 6) {
        return std::nullopt;
    }
    MountLine result;
    if (const auto dev = sysfs::parseDevNumber(fields[2])) {
        result.device = *dev;
        result.deviceKnown = true;
    }
    result.root = unescapeOctal(fields[3]);
    result.mountPoint = unescapeOctal(fields[4]);
    result.mountOptions = fields[5];
    result.fsType = unescapeOctal(*(separator + 1));
    result.source = unescapeOctal(*(separator + 2));
    if (fields.end() - separator > 3) {
        result.superOptions = *(separator + 3);
    }
    return result;
}

} // namespace

std::vector<MountedFilesystem> MountedFilesystemsOf(const std::string& devicePath,
                                                    const MountRoots& roots) {
    std::vector<MountedFilesystem> result;
    const auto devices = mediumDevices(devicePath, roots.sys);
    // A path that is no block device, such as an image file, has no devices and so no mounts.
    if (devices.empty()) {
        return result;
    }
    std::ifstream in(roots.mountinfo);
    for (std::string line; std::getline(in, line);) {
        const auto mount = parseLine(line);
        if (!mount) {
            continue;
        }
        // Some file systems (btrfs) report an anonymous device number; their source still names
        // the partition.
        bool ours = mount->deviceKnown && devices.count(mount->device) != 0;
        dev_t device = mount->device;
        // Sources such as tmpfs are no paths; without the slash test, stat would look for them in
        // the working directory.
        if (!ours && !mount->source.empty() && mount->source.front() == '/') {
            if (const auto sourceDev = blockDeviceNumber(mount->source)) {
                ours = devices.count(*sourceDev) != 0;
            }
        }
        if (!ours) {
            continue;
        }
        MountedFilesystem fsEntry;
        fsEntry.source = mount->source;
        fsEntry.mountPoint = mount->mountPoint;
        fsEntry.fsType = mount->fsType;
        fsEntry.deviceNumber = device;
        fsEntry.root = mount->root;
        fsEntry.mountOptions = mount->mountOptions;
        fsEntry.superOptions = mount->superOptions;
        struct statvfs vfs {};
        // When this fails the entry is still listed, without its space figures, so that UnmountAll
        // can take the mount off.
        if (::statvfs(fsEntry.mountPoint.c_str(), &vfs) == 0) {
            // Block counts are in units of f_frsize. Free blocks include those reserved for
            // privileged users, available ones do not.
            fsEntry.totalBytes = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
            fsEntry.freeBytes = static_cast<std::uint64_t>(vfs.f_bfree) * vfs.f_frsize;
            fsEntry.availableBytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        }
        result.push_back(std::move(fsEntry));
    }
    return result;
}

SpaceUsage MountedSpaceOf(const std::string& devicePath, const MountRoots& roots) {
    SpaceUsage usage;
    // A file system mounted at several places (bind mounts) counts once.
    std::set<std::uint64_t> counted;
    for (const auto& mounted : MountedFilesystemsOf(devicePath, roots)) {
        if (!counted.insert(mounted.deviceNumber).second) {
            continue;
        }
        usage.totalBytes += mounted.totalBytes;
        usage.freeBytes += mounted.freeBytes;
        usage.availableBytes += mounted.availableBytes;
        ++usage.mountedCount;
    }
    return usage;
}

bool HasFilesystem(const std::string& devicePath) {
    blkid_probe probe = blkid_new_probe_from_filename(devicePath.c_str());
    if (probe == nullptr) {
        return false;
    }
    blkid_probe_enable_superblocks(probe, 1);
    // A partition table counts as well, so a partitioned disk answers true even when no file
    // system starts at its beginning.
    blkid_probe_enable_partitions(probe, 1);
    const int rc = blkid_do_safeprobe(probe);
    blkid_free_probe(probe);
    // 0: one signature found; -2: several, which still means something is written there.
    return rc == 0 || rc == -2;
}

Status UnmountAll(const std::string& devicePath, const MountRoots& roots) {
    // Re-read after every unmount: stacked and nested mounts come off last-mounted first, and a
    // mount that went away with its parent is not tried again.
    for (int round = 0; round < 256; ++round) {
        const auto mounted = MountedFilesystemsOf(devicePath, roots);
        if (mounted.empty()) {
            return {};
        }
        // The first failure ends the work; mounts already taken off stay off.
        if (auto unmounted = UnmountFilesystem(mounted.back()); !unmounted) {
            return unmounted;
        }
    }
    // The limit on rounds ends the loop even if something keeps mounting the medium anew.
    return fail(EBUSY, IoOp::Unmount);
}

// The list before must include the mount of the whole file system when this entry shows only a
// part of it, and that mount must be back in place first, because the bind takes its source from
// there.
Status MountAgain(const MountedFilesystem& filesystem,
                  const std::vector<MountedFilesystem>& before) {
    const fs::path& target = filesystem.mountPoint;
    std::error_code ec;
    // Only the last folder of the path is created; if that fails, the mount below reports the
    // error.
    if (!fs::exists(target, ec) && fs::is_directory(target.parent_path(), ec)) {
        fs::create_directory(target, ec);
    }
    unsigned long flags = 0;
    std::string mountData; // a mount's own options are all flags
    splitOptions(filesystem.mountOptions, flags, mountData);
    if (filesystem.root != "/" && !filesystem.root.empty()) {
        // A part of a file system: bound again from a mount of the whole of it.
        const auto whole = std::find_if(before.begin(), before.end(), [&](const auto& other) {
            return other.deviceNumber == filesystem.deviceNumber && other.root == "/";
        });
        if (whole == before.end()) {
            return fail(ENOENT, IoOp::Mount);
        }
        // The leading slash has to go, since joining "/media/card" with "/photos" would give
        // "/photos" alone.
        const fs::path from = whole->mountPoint / fs::path(filesystem.root).relative_path();
        if (::mount(from.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return fail(errno, IoOp::Mount);
        }
        // A bind mount takes its own flags only from a remount of itself.
        if ((flags & ~MS_RELATIME) != 0 &&
            ::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | flags, nullptr) != 0) {
            // errno is saved before umount2 can change it. The bind is undone because it lacks its
            // recorded flags and could, for instance, be writable where ro was asked for.
            const int error = errno;
            ::umount2(target.c_str(), 0);
            return fail(error, IoOp::Mount);
        }
        return {};
    }
    std::string fsData;
    // Adds to the flags of the mount itself: "rw,nosuid" there and "ro,uid=1000" here give
    // MS_NOSUID and MS_RDONLY, with "uid=1000" as data.
    splitOptions(filesystem.superOptions, flags, fsData);
    if (::mount(filesystem.source.c_str(), target.c_str(), filesystem.fsType.c_str(), flags,
                fsData.empty() ? nullptr : fsData.c_str()) != 0) {
        return fail(errno, IoOp::Mount);
    }
    return {};
}

} // namespace quilvorn::storage
