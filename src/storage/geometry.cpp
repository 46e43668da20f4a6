/*
 * Answers size, geometry and write-protection questions about a block device or an image file, and
 * names the folder for the program's own files. The size and geometry queries open the medium
 * read-only for a single call and collect the kernel's answers in a MediumFacts, so nothing is
 * kept between calls. Geometry rounds down to whole cylinders, while the advertised size rounds
 * down only to the sector. ProbeAddressableSize hands both views to its search, the cylinders as
 * the nominal size and the kernel's size as the limit.
 */
#include "geometry.h"

#include "aligned_buffer.h"
#include "device_access.h"
#include "direct_io.h"
#include "probe_search.h"
#include "sysfs.h"
#include "unique_fd.h"
#include "user_dirs.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quilvorn::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kRemovableMedia = 11;
constexpr std::uint32_t kFixedMedia = 12;
constexpr std::uint32_t kDefaultHeads = 255;
constexpr std::uint32_t kDefaultSectorsPerTrack = 63;

// What the kernel says about an open medium.
struct MediumFacts {
    std::uint64_t sizeBytes = 0;
    // An image file keeps this default and those below, since queryFacts fills in only its size.
    std::uint32_t sectorSize = 512;
    std::uint32_t heads = kDefaultHeads;
    std::uint32_t sectorsPerTrack = kDefaultSectorsPerTrack;
    bool removable = false;
    bool readOnly = false;
};

// A block device must answer for its size and sector size; the other facts keep their defaults
// when a query fails. On false, facts may be partly filled and must not be used.
bool queryFacts(int fd, MediumFacts& facts) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return false;
    }
    if (S_ISREG(st.st_mode)) {
        facts.sizeBytes = static_cast<std::uint64_t>(st.st_size);
        return true;
    }
    if (!S_ISBLK(st.st_mode)) {
        return false;
    }
    int logical = 0;
    if (::ioctl(fd, BLKGETSIZE64, &facts.sizeBytes) != 0 || ::ioctl(fd, BLKSSZGET, &logical) != 0 ||
        logical <= 0) {
        return false;
    }
    facts.sectorSize = static_cast<std::uint32_t>(logical);
    int readOnly = 0;
    facts.readOnly = ::ioctl(fd, BLKROGET, &readOnly) == 0 && readOnly != 0;
    hd_geometry geo{};
    // A zero count would make the cylinder size 0, by which QueryDriveGeometry divides, so such an
    // answer is ignored.
    if (::ioctl(fd, HDIO_GETGEO, &geo) == 0 && geo.heads != 0 && geo.sectors != 0) {
        facts.heads = geo.heads;
        facts.sectorsPerTrack = geo.sectors;
    }
    const auto disk = sysfs::wholeDiskOf(st.st_rdev);
    if (const auto dir = sysfs::blockDirectoryOf(disk)) {
        facts.removable = sysfs::readAttribute(*dir / "removable").value_or("0") == "1";
    }
    return true;
}

UniqueFd openForQuery(const std::string& devicePath) {
    auto fd = OpenDevice(devicePath, O_RDONLY | O_CLOEXEC);
    return fd ? std::move(*fd) : UniqueFd();
}

void fillInfo(const DISK_GEOMETRY& g, DiskGeometryInfo& info) {
    const auto cylinders = static_cast<std::uint64_t>(g.Cylinders);
    // Widened before multiplying. For 1000 cylinders of 255 tracks and 63 sectors of 512 bytes
    // this is 16065, giving 16065000 sectors and 255000 blocks of 32256 bytes.
    const std::uint64_t sectorsPerCylinder =
        static_cast<std::uint64_t>(g.TracksPerCylinder) * g.SectorsPerTrack;
    info.totalSectors = cylinders * sectorsPerCylinder;
    info.totalBlocks = cylinders * g.TracksPerCylinder;
    info.sectorSize = g.BytesPerSector;
    info.blockSize = g.SectorsPerTrack * g.BytesPerSector;
}

} // namespace

std::int64_t GetPhysicalDriveNumber(const std::string& devicePath) {
    struct stat st {};
    if (devicePath.empty() || ::stat(devicePath.c_str(), &st) != 0) {
        return -1;
    }
    if (S_ISBLK(st.st_mode)) {
        return static_cast<std::int64_t>(sysfs::wholeDiskOf(st.st_rdev));
    }
    if (S_ISREG(st.st_mode)) {
        return static_cast<std::int64_t>(st.st_ino);
    }
    return -1;
}

bool QueryDriveGeometry(const std::string& devicePath, DISK_GEOMETRY& geometry) {
    const auto fd = openForQuery(devicePath);
    MediumFacts facts;
    // A medium of size 0 counts as a failure. Leaving before the first assignment keeps the
    // caller's geometry untouched.
    if (!fd || !queryFacts(fd.get(), facts) || facts.sizeBytes == 0) {
        return false;
    }
    // 255 * 63 * 512 is 8225280 bytes, so a medium of 1073741824 bytes has 130 whole cylinders and
    // the last 4455424 bytes fall outside them. A medium smaller than one cylinder succeeds with 0
    // cylinders.
    const std::uint64_t cylinderBytes =
        static_cast<std::uint64_t>(facts.heads) * facts.sectorsPerTrack * facts.sectorSize;
    geometry.Cylinders = static_cast<std::int64_t>(facts.sizeBytes / cylinderBytes);
    geometry.MediaType = facts.removable ? kRemovableMedia : kFixedMedia;
    geometry.TracksPerCylinder = facts.heads;
    geometry.SectorsPerTrack = facts.sectorsPerTrack;
    geometry.BytesPerSector = facts.sectorSize;
    return true;
}

bool GetDiskGeometryInfo(const std::string& devicePath, DiskGeometryInfo& info) {
    DISK_GEOMETRY geometry;
    if (!QueryDriveGeometry(devicePath, geometry)) {
        return false;
    }
    fillInfo(geometry, info);
    return true;
}

bool GetSelectedDriveGeometry(const std::string& selectedDevicePath, DiskGeometryInfo& info) {
    if (selectedDevicePath.empty()) {
        return false;
    }
    return GetDiskGeometryInfo(selectedDevicePath, info);
}

std::uint64_t QueryAdvertisedBytes(const std::string& devicePath) {
    const auto fd = openForQuery(devicePath);
    MediumFacts facts;
    if (!fd || !queryFacts(fd.get(), facts)) {
        return 0;
    }
    // Dividing first drops a partial last sector: an image of 1300 bytes gives 1024.
    return facts.sizeBytes / facts.sectorSize * facts.sectorSize;
}

bool IsWriteProtected(const std::string& devicePath) {
    const auto fd = openForQuery(devicePath);
    MediumFacts facts;
    // False also covers a device that could not be opened or queried, so it does not prove that
    // writing will work.
    return fd && queryFacts(fd.get(), facts) && facts.readOnly;
}

std::uint64_t ProbeAddressableSize(const std::string& devicePath, const ProbeTiming& timing) {
    DISK_GEOMETRY geometry;
    if (!QueryDriveGeometry(devicePath, geometry)) {
        return 0;
    }
    // Unbuffered, so that every read reaches the medium rather than the page cache.
    auto opened = OpenDirect(devicePath, O_RDONLY | O_CLOEXEC);
    MediumFacts facts;
    if (!opened || !queryFacts(opened->fd.get(), facts)) {
        return 0;
    }
    const int fd = opened->fd.get();

    ProbeBounds bounds;
    // The 64-bit cylinder count comes first, which keeps the whole product in 64 bits.
    bounds.nominalBytes = static_cast<std::uint64_t>(geometry.Cylinders) *
                          geometry.TracksPerCylinder * geometry.SectorsPerTrack *
                          geometry.BytesPerSector;
    bounds.limitBytes = facts.sizeBytes;
    bounds.sectorSize = facts.sectorSize;

    // Direct reads need memory aligned to the sector, so the alignment grows with sectors larger
    // than the default.
    AlignedBuffer buffer(facts.sectorSize,
                         std::max<std::size_t>(facts.sectorSize, AlignedBuffer::kDefaultAlignment));
    const auto readSector = [&](std::uint64_t offset) {
        if (timing.stepDelayMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(timing.stepDelayMs));
        }
        const auto n = ReadFullyAt(fd, offset, buffer.span());
        // A short read counts as unreadable, just like an error.
        return n && *n == buffer.size();
    };
    return SearchReadableEnd(bounds, readSector);
}

fs::path GetAppDirectory() {
    const fs::path base = UserBaseDirectory("XDG_CONFIG_HOME", ".config");
    if (base.empty()) {
        return {};
    }
    const auto dir = base / "quilvorn";
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Joining an empty name adds the trailing slash. The path is returned even when the folder
    // could not be created.
    return dir / "";
}

} // namespace quilvorn::storage
