#pragma once

// Media and a recording receiver for the speed engine tests: image files, an ext4 file system
// mounted over a loop device, a sink that keeps what the worker told it, and the parameters of
// a direct-mode run on a device path or on an in-memory device.

#include "engines/speed/speed_engine.h"
#include "storage/aligned_buffer.h"
#include "storage/direct_io.h"
#include "storage/run_tool.h"
#include "storage/unique_fd.h"
#include "support/simulated_media.h"
#include "support/test_media_sweep.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace quilvorn::testing {

inline constexpr std::uint64_t kMiB = 1048576;

// Everything the worker told its receiver, in order.
class RecordingSpeedSink : public engines::SpeedSink {
public:
    struct Event {
        enum Kind { Progress, Done } kind;
        std::uint32_t a; // status or code
        std::uint32_t b; // which
    };

    void onProgress(std::uint32_t status, std::uint32_t which) override {
        events.push_back({Event::Progress, status, which});
        if (afterProgress) {
            afterProgress(status, which);
        }
    }
    void onRangePosition(std::uint32_t status, std::uint32_t position, double readRate,
                         double writeRate) override {
        positions.push_back({position, readRate, writeRate});
        onProgress(status, engines::kSpeedProgressRange);
    }
    void onDone(std::uint32_t code) override {
        events.push_back({Event::Done, code, 0});
        if (afterDone) {
            afterDone(code);
        }
    }
    void onCheckPoint(engines::SpeedCheckPoint where, std::uint32_t index) override {
        if (atCheckPoint) {
            atCheckPoint(where, index);
        }
    }

    std::size_t progressCount(std::uint32_t which) const {
        std::size_t n = 0;
        for (const auto& e : events) {
            n += e.kind == Event::Progress && e.b == which ? 1 : 0;
        }
        return n;
    }
    std::size_t doneCount() const {
        std::size_t n = 0;
        for (const auto& e : events) {
            n += e.kind == Event::Done ? 1 : 0;
        }
        return n;
    }

    // What each range message carried, in order.
    struct Position {
        std::uint32_t position;
        double readRate;
        double writeRate;
    };

    std::vector<Event> events;
    std::vector<Position> positions;
    std::function<void(std::uint32_t, std::uint32_t)> afterProgress;
    std::function<void(std::uint32_t)> afterDone;
    std::function<void(engines::SpeedCheckPoint, std::uint32_t)> atCheckPoint;
};

// A direct-mode run with the range test over rangeCount MiB, reporting to results and sink.
inline engines::SpeedTestParams directParams(const std::string& drive, std::uint32_t rangeCount,
                                             engines::PacketResults& results,
                                             RecordingSpeedSink& sink) {
    engines::SpeedTestParams params;
    params.drive = drive;
    params.direct = 1;
    params.packetResults = &results;
    params.sink = &sink;
    params.range = 1;
    params.rangeCount = rangeCount;
    return params;
}

// The same run on an in-memory device: no path, so no mounted file system either.
inline engines::SpeedTestParams memoryParams(MemoryDevice& device, std::uint32_t rangeCount,
                                             engines::PacketResults& results,
                                             RecordingSpeedSink& sink) {
    auto params = directParams("", rangeCount, results, sink);
    params.openDevice = openerFor(device);
    return params;
}

// FNV-1a over bytes.
inline std::uint64_t contentHash(std::span<const std::byte> bytes,
                                 std::uint64_t hash = 1469598103934665603ull) {
    for (const std::byte b : bytes) {
        hash = (hash ^ static_cast<std::uint8_t>(b)) * 1099511628211ull;
    }
    return hash;
}

// The same over every byte of a file or device, read by the program's own open rule (O_DIRECT
// where it is allowed), so that what is checked is what the medium holds.
inline std::uint64_t contentHash(const std::string& path) {
    auto opened = storage::OpenDirect(path, O_RDONLY | O_CLOEXEC);
    if (!opened) {
        return 0;
    }
    std::uint64_t hash = contentHash(std::span<const std::byte>{});
    storage::AlignedBuffer buffer(kMiB);
    for (std::uint64_t offset = 0;; offset += kMiB) {
        const auto n = storage::ReadFullyAt(opened->fd.get(), offset, buffer.span());
        if (!n || *n == 0) {
            break;
        }
        hash = contentHash(buffer.span().first(*n), hash);
    }
    return hash;
}

// Fills a file or device with bytes that differ everywhere, so that a block written to the
// wrong place or not put back changes the hash.
inline bool fillRandom(const std::string& path, std::uint64_t sizeBytes, std::uint32_t seed = 7) {
    storage::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) {
        return false;
    }
    std::mt19937_64 random(seed);
    std::vector<std::uint64_t> block(kMiB / 8);
    for (std::uint64_t done = 0; done < sizeBytes; done += kMiB) {
        for (auto& word : block) {
            word = random();
        }
        const std::size_t length = static_cast<std::size_t>(std::min(kMiB, sizeBytes - done));
        if (::pwrite(fd.get(), block.data(), length, static_cast<off_t>(done)) !=
            static_cast<ssize_t>(length)) {
            return false;
        }
    }
    return ::fsync(fd.get()) == 0;
}

inline void fillRandom(MemoryDevice& device, std::uint32_t seed = 7) {
    std::mt19937_64 random(seed);
    auto& bytes = device.contents();
    for (std::size_t at = 0; at < bytes.size(); at += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + at, &word, std::min<std::size_t>(8, bytes.size() - at));
    }
}

// A disk image file: image files work wherever a device path does.
class ImageFile {
public:
    explicit ImageFile(std::uint64_t sizeBytes) {
        std::string path =
            (std::filesystem::temp_directory_path() / (testMediaStem("image") + "XXXXXX")).string();
        storage::UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
        m_path = path;
        if (fd) {
            (void)::ftruncate(fd.get(), static_cast<off_t>(sizeBytes));
        }
        fillRandom(m_path, sizeBytes);
    }
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;
    ~ImageFile() { ::unlink(m_path.c_str()); }

    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// An ext4 file system on a loop device, mounted in a directory of its own; unmounted and
// detached on destruction, also when the test failed. With onPartition the file system lies on
// a partition from 1 MiB to 1 MiB before the end, as on a card with a partition table, and
// devicePath() is still the whole disk.
class MountedExt4 {
public:
    static std::unique_ptr<MountedExt4> create(std::uint64_t sizeBytes, std::string* whyNot,
                                               bool onPartition = false) {
        auto loop = LoopDevice::create(sizeBytes, whyNot);
        if (!loop) {
            return nullptr;
        }
        std::string fsDevice = loop->devicePath();
        if (onPartition) {
            auto partition = loop->addPartition(1, kMiB, sizeBytes - 2 * kMiB, whyNot);
            if (!partition) {
                return nullptr;
            }
            fsDevice = *partition;
        }
        const auto mkfs = runTool({"mkfs.ext4", "-q", "-F", "-m", "0", fsDevice});
        if (mkfs.exitCode != 0) {
            *whyNot = "mkfs.ext4 failed: " + mkfs.output;
            return nullptr;
        }
        std::string dir =
            (std::filesystem::temp_directory_path() / (testMediaStem("mnt") + "XXXXXX")).string();
        if (::mkdtemp(dir.data()) == nullptr) {
            *whyNot = "cannot create a mount directory";
            return nullptr;
        }
        std::unique_ptr<MountedExt4> fs(new MountedExt4(std::move(*loop), dir, fsDevice));
        if (::mount(fsDevice.c_str(), dir.c_str(), "ext4", 0, nullptr) != 0) {
            *whyNot = "this kernel cannot mount ext4 here: " + std::string(std::strerror(errno));
            return nullptr;
        }
        fs->m_mounted = true;
        return fs;
    }
    MountedExt4(const MountedExt4&) = delete;
    MountedExt4& operator=(const MountedExt4&) = delete;
    ~MountedExt4() {
        unmount();
        ::rmdir(m_mountPoint.c_str());
    }

    const std::string& devicePath() const { return m_loop.devicePath(); }
    const std::string& filesystemDevice() const { return m_fsDevice; } // disk or partition
    const std::filesystem::path& mountPoint() const { return m_mountPoint; }
    std::filesystem::path testFile() const { return m_mountPoint / "TMP.DAT"; }

    bool unmount() {
        if (m_mounted && ::umount2(m_mountPoint.c_str(), 0) == 0) {
            m_mounted = false;
        }
        return !m_mounted;
    }
    // fsck's verdict on the unmounted file system: 0 when clean.
    int fsckExitCode() {
        unmount();
        return runTool({"fsck.ext4", "-f", "-n", m_fsDevice}).exitCode;
    }
    bool mount() {
        if (!m_mounted &&
            ::mount(m_fsDevice.c_str(), m_mountPoint.c_str(), "ext4", 0, nullptr) == 0) {
            m_mounted = true;
        }
        return m_mounted;
    }

private:
    MountedExt4(LoopDevice loop, std::filesystem::path mountPoint, std::string fsDevice)
        : m_loop(std::move(loop)), m_mountPoint(std::move(mountPoint)),
          m_fsDevice(std::move(fsDevice)) {}

    LoopDevice m_loop;
    std::filesystem::path m_mountPoint;
    std::string m_fsDevice;
    bool m_mounted = false;
};

} // namespace quilvorn::testing
