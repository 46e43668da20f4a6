/*
 * Makes a temporary file, optionally writes a partition table into it, and binds it to a free loop
 * device whose descriptor the object then holds. The steps build on each other: the table has to
 * be in the file before the kernel scans it, and the partition node is awaited only after the
 * bind. A step that fails returns nullopt with a reason, and the half-built object's destructor
 * undoes what was done so far.
 */
#pragma once

// A loop device over a sparse file in /tmp for the storage tests; detached and removed on
// destruction, and set to clear itself should the test program die first.

#include "storage/unique_fd.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/loop.h>
#include <optional>
#include <span>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace quilvorn::testing {

class ScratchLoop {
public:
    struct Options {
        std::uint64_t sizeBytes = 64ull << 20;
        bool partitioned = false; // one MBR partition from 1 MiB to the end, scanned by the kernel
    };

    static std::optional<ScratchLoop> create(const Options& options, std::string* whyNot) {
        // Appends the text of the current errno, which is why the root check sets EPERM by hand:
        // geteuid itself reports no error.
        auto fail = [&](const std::string& what) {
            if (whyNot != nullptr) {
                *whyNot = what + ": " + std::strerror(errno);
            }
            return std::nullopt;
        };
        if (::geteuid() != 0) {
            errno = EPERM;
            return fail("loop devices need root");
        }
        std::string file = "/tmp/quilvorn-loop-XXXXXX";
        const int fileFd = ::mkstemp(file.data());
        if (fileFd < 0) {
            return fail("cannot create the backing file");
        }
        ScratchLoop loop;
        // Recorded as soon as the file exists, so that each later failure removes it through the
        // destructor.
        loop.m_backingFile = file;
        storage::UniqueFd backing(fileFd);
        if (::ftruncate(fileFd, static_cast<off_t>(options.sizeBytes)) != 0) {
            return fail("cannot size the backing file");
        }
        if (options.partitioned && !writeMbr(fileFd, options.sizeBytes)) {
            return fail("cannot write the partition table");
        }
        storage::UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
        if (!control) {
            return fail("cannot open /dev/loop-control");
        }
        // Another test program may take the free device first: ask again.
        for (int attempt = 0; attempt < 50; ++attempt) {
            const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
            if (number < 0) {
                return fail("no free loop device");
            }
            const auto path = "/dev/loop" + std::to_string(number);
            storage::UniqueFd dev;
            // The node may lag behind the number the kernel hands out; 100 tries 10 ms apart give
            // it about a second.
            for (int wait = 0; wait < 100 && !dev; ++wait) {
                dev.reset(::open(path.c_str(), O_RDWR | O_CLOEXEC));
                if (!dev) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            if (!dev) {
                return fail("cannot open " + path);
            }
            loop_config config{};
            config.fd = static_cast<std::uint32_t>(fileFd);
            config.info.lo_flags =
                LO_FLAGS_AUTOCLEAR | (options.partitioned ? LO_FLAGS_PARTSCAN : 0);
            // m_fd is filled only after a successful bind, so the destructor never clears a device
            // that someone else took. The kernel holds its own reference to the file, so backing
            // may close when create returns.
            if (::ioctl(dev.get(), LOOP_CONFIGURE, &config) == 0) {
                loop.m_devicePath = path;
                loop.m_fd = std::move(dev);
                break;
            }
            if (errno != EBUSY) {
                return fail("cannot attach " + path);
            }
        }
        if (!loop.m_fd) {
            return fail("every loop device was taken");
        }
        if (options.partitioned) {
            loop.m_partitionPath = loop.m_devicePath + "p1";
            // Zeroed so that a node that never appears leaves st_mode 0 and fails the block device
            // check after about three seconds.
            struct stat st {};
            for (int wait = 0; wait < 300 && ::stat(loop.m_partitionPath.c_str(), &st) != 0;
                 ++wait) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!S_ISBLK(st.st_mode)) {
                return fail("no partition node " + loop.m_partitionPath);
            }
        }
        return loop;
    }

    ScratchLoop(ScratchLoop&& other) noexcept
        : m_fd(std::move(other.m_fd)), m_devicePath(std::move(other.m_devicePath)),
          m_partitionPath(std::move(other.m_partitionPath)),
          m_backingFile(std::move(other.m_backingFile)) {
        // A moved-from path has an unspecified value; without the clear, the source's destructor
        // could remove the file the new object still uses.
        other.m_backingFile.clear();
    }
    ScratchLoop& operator=(ScratchLoop&&) = delete;

    ~ScratchLoop() {
        if (m_fd) {
            ::ioctl(m_fd.get(), LOOP_CLR_FD, 0);
            m_fd.reset();
        }
        if (!m_backingFile.empty()) {
            std::error_code ec;
            std::filesystem::remove(m_backingFile, ec);
        }
    }

    const std::string& devicePath() const { return m_devicePath; }
    const std::string& partitionPath() const { return m_partitionPath; }
    const std::filesystem::path& backingFile() const { return m_backingFile; }

private:
    ScratchLoop() = default;

    static bool writeMbr(int fd, std::uint64_t sizeBytes) {
        unsigned char mbr[512] = {};
        const std::uint32_t start = 2048;
        // With the default 64 MiB this is 67108864 / 512 - 2048 = 129024 sectors, so the partition
        // runs to the end of the file. The size must be above 1 MiB for the partition to hold
        // anything.
        const auto count = static_cast<std::uint32_t>(sizeBytes / 512 - start);
        unsigned char* entry = mbr + 446;
        entry[4] = 0x83; // Linux
        // The entry stores its first sector and its sector count as little-endian 32-bit values,
        // which a plain copy yields on a little-endian host.
        std::memcpy(entry + 8, &start, 4);
        std::memcpy(entry + 12, &count, 4);
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        return ::pwrite(fd, mbr, sizeof mbr, 0) == static_cast<ssize_t>(sizeof mbr);
    }

    storage::UniqueFd m_fd;
    std::string m_devicePath;
    std::string m_partitionPath;
    std::filesystem::path m_backingFile;
};

} // namespace quilvorn::testing
