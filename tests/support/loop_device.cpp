/*
 * Binds files to loop devices for tests and takes them apart again. create makes and sizes a
 * temporary file, attach finds a free device and configures it, and further calls resize,
 * write-protect or partition the bound device through its open descriptor. release, which the
 * destructor and move assignment share, clears the device, gives the kernel up to five seconds to
 * let go of the file, and then deletes the file if the object owns it. Methods that return a plain
 * string use an empty one for success.
 */
#include "support/loop_device_detach.h"
#include "support/simulated_media.h"
#include "support/test_media_sweep.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/blkpg.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace quilvorn::testing {

namespace {

void setReason(std::string* whyNot, const std::string& reason) {
    if (whyNot != nullptr) {
        *whyNot = reason;
    }
}

std::string errnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

} // namespace

// Polls sysfs until the device no longer names backingFile, and returns false at the timeout. For
// /dev/loop7 it reads /sys/block/loop7/loop/backing_file. The first look comes before the deadline
// check, so a zero timeout still checks once.
bool waitUntilLoopDetached(const std::string& devicePath, const std::filesystem::path& backingFile,
                           std::chrono::milliseconds timeout) {
    const std::string name = std::filesystem::path(devicePath).filename().string();
    const std::filesystem::path attr =
        std::filesystem::path("/sys/block") / name / "loop" / "backing_file";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::ifstream in(attr);
        std::string line;
        std::getline(in, line);
        // Gone, or already bound again by someone else.
        if (!in || line.rfind(backingFile.string(), 0) != 0) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The caller keeps fileFd and may close it after a successful bind, as the kernel then holds its
// own reference. Removing the file is the caller's business until create sets m_ownsFile.
std::optional<LoopDevice> LoopDevice::attach(const std::filesystem::path& file, int fileFd,
                                             bool directIo, std::string* whyNot) {
    storage::UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control) {
        setReason(whyNot, errnoText("cannot open /dev/loop-control"));
        return std::nullopt;
    }
    // Another process may bind the free device between the two calls: then ask again.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (number < 0) {
            setReason(whyNot, errnoText("no free loop device"));
            return std::nullopt;
        }
        LoopDevice loop;
        loop.m_devicePath = "/dev/loop" + std::to_string(number);
        loop.m_fd.reset(::open(loop.m_devicePath.c_str(), O_RDWR | O_CLOEXEC));
        if (!loop.m_fd) {
            setReason(whyNot, errnoText("cannot open " + loop.m_devicePath));
            return std::nullopt;
        }
        loop_config config{};
        config.fd = static_cast<__u32>(fileFd);
        config.block_size = 512;
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (directIo ? LO_FLAGS_DIRECT_IO : 0);
        // Copies at most LO_NAME_SIZE - 1 bytes into the zeroed struct, so a longer path is cut
        // short but stays terminated.
        std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), file.c_str(),
                     LO_NAME_SIZE - 1);
        if (::ioctl(loop.m_fd.get(), LOOP_CONFIGURE, &config) == 0) {
            loop.m_backingFile = file;
            return loop;
        }
        // The retry without direct I/O uses up one of the 16 attempts. Once directIo is false, a
        // further EINVAL is reported as an error.
        if (errno == EINVAL && directIo) {
            // Older kernels drop the flag silently; newer ones refuse a file without O_DIRECT.
            directIo = false;
            continue;
        }
        if (errno != EBUSY) {
            setReason(whyNot, errnoText("cannot bind " + loop.m_devicePath));
            return std::nullopt;
        }
    }
    setReason(whyNot, "every free loop device was taken by someone else");
    return std::nullopt;
}

std::optional<LoopDevice> LoopDevice::create(std::uint64_t sizeBytes, std::string* whyNot,
                                             const std::filesystem::path& directory) {
    if (::geteuid() != 0) {
        setReason(whyNot, "loop devices need root");
        return std::nullopt;
    }
    sweepLeftoverTestMediaOnce();
    std::string path = (directory / (testMediaStem("loop") + "XXXXXX")).string();
    storage::UniqueFd file(::mkostemp(path.data(), O_CLOEXEC));
    if (!file) {
        setReason(whyNot, errnoText("cannot create a file in " + directory.string()));
        return std::nullopt;
    }
    if (::ftruncate(file.get(), static_cast<off_t>(sizeBytes)) != 0) {
        setReason(whyNot, errnoText("cannot size " + path));
        ::unlink(path.c_str());
        return std::nullopt;
    }
    std::optional<LoopDevice> loop = attach(path, file.get(), true, whyNot);
    // The file has to be unlinked by hand here, because the object takes ownership only below,
    // once the bind has worked.
    if (!loop) {
        ::unlink(path.c_str());
        return std::nullopt;
    }
    loop->m_ownsFile = true;
    return loop;
}

// Makes the kernel read the size of the backing file again; without it the device keeps its old
// capacity after the file changes.
std::string LoopDevice::reloadCapacity() {
    if (::ioctl(m_fd.get(), LOOP_SET_CAPACITY, 0) != 0) {
        return errnoText("cannot set the capacity of " + m_devicePath);
    }
    return {};
}

std::string LoopDevice::resize(std::uint64_t sizeBytes) {
    // The file changes first, since reloadCapacity takes the new size from it.
    if (::truncate(m_backingFile.c_str(), static_cast<off_t>(sizeBytes)) != 0) {
        return errnoText("cannot size " + m_backingFile.string());
    }
    return reloadCapacity();
}

// Sets the flag on the block device, not on the file; release clears it again.
std::string LoopDevice::setWriteProtected(bool on) {
    int value = on ? 1 : 0;
    if (::ioctl(m_fd.get(), BLKROSET, &value) != 0) {
        return errnoText("cannot set the read-only flag of " + m_devicePath);
    }
    return {};
}

std::string LoopDevice::takePartitions() {
    // A loop takes partitions only with the partition scan flag.
    loop_info64 info{};
    // The status is read first so that writing it back changes only the one flag.
    if (::ioctl(m_fd.get(), LOOP_GET_STATUS64, &info) != 0) {
        return errnoText("cannot read the status of " + m_devicePath);
    }
    if ((info.lo_flags & LO_FLAGS_PARTSCAN) == 0) {
        info.lo_flags |= LO_FLAGS_PARTSCAN;
        if (::ioctl(m_fd.get(), LOOP_SET_STATUS64, &info) != 0) {
            return errnoText("cannot let " + m_devicePath + " take partitions");
        }
    }
    return {};
}

// Tells the kernel of a partition without writing a table to the device. Start and length are in
// bytes. Returns the node's path, /dev/loop3p1 for partition 1 on /dev/loop3, once it exists.
std::optional<std::string> LoopDevice::addPartition(int number, std::uint64_t startBytes,
                                                    std::uint64_t lengthBytes,
                                                    std::string* whyNot) {
    if (std::string why = takePartitions(); !why.empty()) {
        setReason(whyNot, why);
        return std::nullopt;
    }
    blkpg_partition partition{};
    partition.start = static_cast<long long>(startBytes);
    partition.length = static_cast<long long>(lengthBytes);
    partition.pno = number;
    blkpg_ioctl_arg request{};
    request.op = BLKPG_ADD_PARTITION;
    request.datalen = sizeof partition;
    request.data = &partition;
    if (::ioctl(m_fd.get(), BLKPG, &request) != 0) {
        setReason(whyNot, errnoText("cannot add a partition to " + m_devicePath));
        return std::nullopt;
    }
    const std::string node = m_devicePath + "p" + std::to_string(number);
    // devtmpfs makes the node as the kernel announces the partition.
    for (int wait = 0; wait < 500 && ::access(node.c_str(), F_OK) != 0; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (::access(node.c_str(), F_OK) != 0) {
        setReason(whyNot, "no device node " + node + " appeared");
        return std::nullopt;
    }
    return node;
}

// Emptying the source's device path makes its release return at once, so the m_ownsFile left
// behind there has no effect.
LoopDevice::LoopDevice(LoopDevice&& other) noexcept
    : m_devicePath(std::exchange(other.m_devicePath, {})),
      m_backingFile(std::exchange(other.m_backingFile, {})), m_ownsFile(other.m_ownsFile),
      m_fd(std::move(other.m_fd)) {}

// The old device is released before the members are replaced; the self-assignment check keeps that
// from tearing down the very device being moved.
LoopDevice& LoopDevice::operator=(LoopDevice&& other) noexcept {
    if (this != &other) {
        release();
        m_devicePath = std::exchange(other.m_devicePath, {});
        m_backingFile = std::exchange(other.m_backingFile, {});
        m_ownsFile = other.m_ownsFile;
        m_fd = std::move(other.m_fd);
    }
    return *this;
}

LoopDevice::~LoopDevice() {
    release();
}

// An empty m_devicePath marks an object with nothing to release, so a second call does nothing.
void LoopDevice::release() {
    if (m_devicePath.empty()) {
        return;
    }
    if (m_fd) {
        // The flag belongs to the kernel's disk, which the next loop on this number reuses.
        int writable = 0;
        ::ioctl(m_fd.get(), BLKROSET, &writable);
        // Marks the device for clearing; the kernel detaches it on the last close, ours.
        ::ioctl(m_fd.get(), LOOP_CLR_FD, 0);
        m_fd.reset();
    }
    // A timeout only prints a note; an owned file is still unlinked, and its data lasts until the
    // kernel drops the last reference.
    if (!waitUntilLoopDetached(m_devicePath, m_backingFile, std::chrono::seconds(5))) {
        std::fprintf(stderr, "%s is still open elsewhere; it detaches on its last close\n",
                     m_devicePath.c_str());
    }
    if (m_ownsFile) {
        ::unlink(m_backingFile.c_str());
    }
    m_devicePath.clear();
    m_backingFile.clear();
}

} // namespace quilvorn::testing
