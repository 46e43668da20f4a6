/*
 * Changes a loop device that a test has already made, so the code under test meets media with
 * large sectors or a partition. Both helpers open the device for the length of the call, and the
 * change stays with the device afterwards. On failure they return false or nullopt and write the
 * reason to whyNot, which must not be null.
 */
#pragma once

// Shapes a test loop device as some media are: 4 KiB logical sectors, or one MBR partition.

#include "storage/unique_fd.h"
#include "support/simulated_media.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/loop.h>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace quilvorn::testing {

inline bool setLogicalBlockSize(const LoopDevice& loop, std::uint32_t bytes, std::string* whyNot) {
    storage::UniqueFd fd(::open(loop.devicePath().c_str(), O_RDWR | O_CLOEXEC));
    // This ioctl takes the size itself as its argument, not a pointer to it.
    if (!fd || ::ioctl(fd.get(), LOOP_SET_BLOCK_SIZE, static_cast<unsigned long>(bytes)) != 0) {
        *whyNot =
            "cannot set the sector size of " + loop.devicePath() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Writes one MBR partition from 1 MiB to the end and has the kernel scan it; returns the
// partition's node, or nullopt with the reason (some kernels read no partition tables).
inline std::optional<std::string> addWholePartition(const LoopDevice& loop, std::uint64_t sizeBytes,
                                                    std::string* whyNot) {
    storage::UniqueFd fd(::open(loop.devicePath().c_str(), O_RDWR | O_CLOEXEC));
    unsigned char mbr[512] = {};
    const std::uint32_t start = 2048;
    // For 64 MiB this is 131072 - 2048 = 129024 sectors. The size must be above 1 MiB, or the
    // unsigned subtraction wraps.
    const auto count = static_cast<std::uint32_t>(sizeBytes / 512 - start);
    // The partition table starts at byte 446 of the MBR. In its first entry, byte 4 is the type,
    // bytes 8 to 11 the first sector and bytes 12 to 15 the sector count.
    mbr[446 + 4] = 0x83;
    std::memcpy(mbr + 446 + 8, &start, 4);
    std::memcpy(mbr + 446 + 12, &count, 4);
    // Without this signature the kernel does not take the sector for an MBR.
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    loop_info64 info{};
    if (!fd || ::pwrite(fd.get(), mbr, sizeof mbr, 0) != 512 || ::fsync(fd.get()) != 0 ||
        ::ioctl(fd.get(), LOOP_GET_STATUS64, &info) != 0) {
        *whyNot = "cannot write a partition table: " + std::string(std::strerror(errno));
        return std::nullopt;
    }
    // Added to the status just read, so the device's other settings survive. The table must be on
    // the device by now, because setting the flag starts the scan.
    info.lo_flags |= LO_FLAGS_PARTSCAN;
    if (::ioctl(fd.get(), LOOP_SET_STATUS64, &info) != 0) {
        *whyNot = "cannot scan partitions: " + std::string(std::strerror(errno));
        return std::nullopt;
    }
    const auto name = std::filesystem::path(loop.devicePath()).filename().string();
    // sysfs shows the scan's result directly, so a kernel without MBR support is noticed before
    // the wait below.
    if (!std::filesystem::exists("/sys/block/" + name + "/" + name + "p1")) {
        *whyNot =
            "the kernel found no partition on " + loop.devicePath() + " (no MBR partition support)";
        return std::nullopt;
    }
    const auto partition = loop.devicePath() + "p1";
    struct stat st {};
    // The node in /dev may appear later than the sysfs entry; this waits up to 300 * 10 ms, about
    // 3 seconds. If it never comes, st stays zeroed and the block device check fails.
    for (int wait = 0; wait < 300 && ::stat(partition.c_str(), &st) != 0; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!S_ISBLK(st.st_mode)) {
        *whyNot = "no device node " + partition;
        return std::nullopt;
    }
    return partition;
}

} // namespace quilvorn::testing
