#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace quilvorn::storage {

// The drive's answer to a geometry query.
struct DISK_GEOMETRY {
    std::int64_t Cylinders = 0;
    std::uint32_t MediaType = 0;
    std::uint32_t TracksPerCylinder = 0;
    std::uint32_t SectorsPerTrack = 0;
    std::uint32_t BytesPerSector = 0;
};

// The sizes the pages work with; a block is one track.
struct DiskGeometryInfo {
    std::uint64_t totalSectors = 0;
    std::uint64_t totalBlocks = 0;
    std::uint32_t sectorSize = 0;
    std::uint32_t blockSize = 0;
};

// The whole-disk node that holds devicePath (a partition maps to its disk), identified by its
// kernel device number; an image file answers with its inode number; -1 when the path is no
// block device or image file.
std::int64_t GetPhysicalDriveNumber(const std::string& devicePath);

// Geometry from BLKGETSIZE64, BLKSSZGET and HDIO_GETGEO (255 heads and 63 sectors when the
// driver does not answer); image files answer with their size and 512-byte sectors.
// On failure the output is untouched.
bool QueryDriveGeometry(const std::string& devicePath, DISK_GEOMETRY& geometry);
bool GetDiskGeometryInfo(const std::string& devicePath, DiskGeometryInfo& info);
// The selected drive's geometry; an empty selection fails without touching any device.
bool GetSelectedDriveGeometry(const std::string& selectedDevicePath, DiskGeometryInfo& info);

// The size the medium advertises, to the whole sector: what the kernel reports for a disk, the
// length of an image file. Every sector below it is the medium's to hold, whole cylinders or
// not. 0 when the device cannot be opened or queried.
std::uint64_t QueryAdvertisedBytes(const std::string& devicePath);

// Whether the kernel marks the disk read-only (BLKROGET): a card whose lock switch is set, a
// loop device attached read-only. An image file answers false (its open for writing tells).
bool IsWriteProtected(const std::string& devicePath);

// Bytes that can really be read from the start of the medium, to the sector; never more than
// the size the kernel reports, never less than the geometry's whole cylinders (reads failing
// inside those are the surface test's to report); 0 when the device cannot be opened or
// queried. One read per step, stepDelayMs apart.
struct ProbeTiming {
    unsigned stepDelayMs = 80;
};
std::uint64_t ProbeAddressableSize(const std::string& devicePath, const ProbeTiming& timing = {});

// Directory for the program's own files (OPTIONS.INI): $XDG_CONFIG_HOME/quilvorn/ or
// ~/.config/quilvorn/, created on demand, with a trailing slash.
std::filesystem::path GetAppDirectory();

} // namespace quilvorn::storage
