#pragma once

// Test media: an in-memory device with a fault table, loop devices over files, and the
// simulated card (a FUSE file under a loop device). Fixtures that need root or FUSE report
// why they cannot be made; tests then GTEST_SKIP with that reason.

#include "storage/block_device.h"
#include "storage/unique_fd.h"
#include "support/simcard/card_model.h"
#include "support/simcard/card_protocol.h"
#include "support/simcard/card_timing.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quilvorn::testing {

// A byte range [begin, end) of the medium.
struct ByteRange {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

struct SimCardConfig {
    std::uint64_t advertisedBytes = 64ull << 20; // size the block device reports
    std::uint64_t realBytes = 0;    // 0: same as advertised; else addresses past it fake
    FakeKind fake = FakeKind::Wrap; // how (card_model.h)
    LimboReadBack readBack = LimboReadBack::Zeros; // limbo and chain: what lost writes read as
    std::uint64_t windowBytes = 0;                 // window: its size
    std::uint64_t maskBytes = 0;                   // chain: the power of two
    std::uint64_t writeCacheBytes = 0;             // recent writes that read back right
    CacheKind writeCacheKind = CacheKind::Recent;  // which, and how (card_model.h)
    std::vector<ByteRange> readErrors;             // reads touching these fail with EIO
    std::vector<ByteRange> writeErrors;            // writes touching these fail with EIO
    std::vector<ByteRange> corrupt;                // reads of these return altered bytes, no error
    std::uint32_t delayUsPerRequest = 0;
    std::uint64_t bandwidthBytesPerSecond = 0;      // 0: unlimited; both directions
    std::uint64_t readBandwidthBytesPerSecond = 0;  // 0: bandwidthBytesPerSecond
    std::uint64_t writeBandwidthBytesPerSecond = 0; // 0: bandwidthBytesPerSecond
    CardWriteTiming writeTiming; // a fast cache in front of the write rate, long stalls
};

// The shape and the pace the card model takes from a configuration.
CardShape ShapeOf(const SimCardConfig& config);
CardPace PaceOf(const SimCardConfig& config);

// The same faults over memory, for engine tests that need no root. Transfers follow the
// O_DIRECT rules (whole sectors, sector-aligned offset and buffer) or fail with EINVAL; a
// transfer touching an error range moves nothing and reports the first failing sector; the
// delay and bandwidth hold each transfer as the card server does.
class MemoryDevice final : public storage::BlockDevice, private CardBacking {
public:
    explicit MemoryDevice(const SimCardConfig& config, std::uint32_t sectorSize = 512);
    MemoryDevice(const MemoryDevice&) = delete; // the model holds on to this device's store
    MemoryDevice& operator=(const MemoryDevice&) = delete;

    std::uint64_t sizeBytes() const override;
    std::uint32_t sectorSize() const override { return m_sectorSize; }
    storage::Result<std::size_t> readAt(std::uint64_t offset, std::span<std::byte> buffer) override;
    storage::Result<std::size_t> writeAt(std::uint64_t offset,
                                         std::span<const std::byte> buffer) override;

    storage::Result<std::uint64_t> querySizeBytes() override { return currentSize(); }

    std::vector<std::byte>& contents() { return m_data; } // the real capacity
    std::uint64_t readCalls() const { return m_readCalls; }
    std::uint64_t writeCalls() const { return m_writeCalls; }

    // After `transfers` more reads and writes the medium reports sizeBytes, as a card pulled
    // from its reader reports 0: reads past the new end move nothing, writes there fail with
    // ENOSPC. sizeBytes() keeps the size the device had when it was made, as an open handle
    // does.
    void shrinkAfter(std::uint64_t transfers, std::uint64_t sizeBytes = 0);

private:
    std::uint64_t currentSize() const;
    bool isAligned(std::uint64_t offset, const void* data, std::size_t length) const;
    bool readStored(std::byte* out, std::size_t size, std::uint64_t stored) override;
    bool writeStored(const std::byte* data, std::size_t size, std::uint64_t stored) override;

    SimCardConfig m_config;
    std::uint32_t m_sectorSize;
    std::vector<std::byte> m_data;
    CardModel m_model;
    CardTiming m_timing;
    std::uint64_t m_readCalls = 0;
    std::uint64_t m_writeCalls = 0;
    std::optional<std::uint64_t> m_shrinkAfterCalls;
    std::uint64_t m_shrunkBytes = 0;
};

// Opens the in-memory device at every call, as the program's opener opens the same disk each
// time: the handles borrow it (it must outlive them). A read-only handle refuses writes with
// EBADF, as a descriptor opened O_RDONLY does.
storage::DeviceOpener openerFor(MemoryDevice& device);

// A loop device over a sparse file, 512-byte logical sectors, named
// "quilvorn-test-<pid>-loop-XXXXXX" in the directory (/dev/shm for a fast device); detached
// and the file removed on destruction. The loop clears itself when the last descriptor
// closes, so it also goes away when the test process is killed; the file is left for the
// sweep (test_media_sweep.h).
class LoopDevice {
public:
    static std::optional<LoopDevice> create(std::uint64_t sizeBytes, std::string* whyNot,
                                            const std::filesystem::path& directory = "/tmp");
    LoopDevice(LoopDevice&&) noexcept;
    LoopDevice& operator=(LoopDevice&&) noexcept; // detaches the device it held
    ~LoopDevice();

    const std::string& devicePath() const { return m_devicePath; }
    const std::filesystem::path& backingFile() const { return m_backingFile; }

    // Cuts or extends the backing file to sizeBytes and has the loop take the new size, as the
    // disk of a reader whose card was pulled drops to 0 (open handles stay open); an error text,
    // empty on success.
    std::string resize(std::uint64_t sizeBytes);
    // Sets or clears the kernel's read-only flag of the disk (BLKROSET), as a reader reports a
    // card whose lock switch is set; an error text, empty on success. Cleared on destruction.
    std::string setWriteProtected(bool on = true);
    // Lets the loop take partitions (the partition scan flag), as a card reader's disk has
    // them: a table written to it is read when the kernel is asked to, and partitions can be
    // added; they go with the loop. An error text, empty on success.
    std::string takePartitions();
    // Adds partition number `number` over [startBytes, startBytes + lengthBytes) and returns its
    // node (/dev/loopNpK), as a card with a partition table shows one; partitions go with the
    // loop. The kernel needs no partition table for it (nor a parser for one).
    std::optional<std::string> addPartition(int number, std::uint64_t startBytes,
                                            std::uint64_t lengthBytes, std::string* whyNot);

private:
    LoopDevice() = default;
    void release();
    std::string reloadCapacity(); // LOOP_SET_CAPACITY: the loop takes its file's size now
    // Binds a free loop device to the open file; directIo asks the loop to bypass the page
    // cache of the file (kept off when the file system refuses it).
    static std::optional<LoopDevice> attach(const std::filesystem::path& file, int fileFd,
                                            bool directIo, std::string* whyNot);

    std::string m_devicePath;
    std::filesystem::path m_backingFile;
    bool m_ownsFile = true;
    storage::UniqueFd m_fd; // held open so that the auto-clear flag fires only on our close
    friend class SimulatedCard;
};

// Requests the card server has answered, from its "stats" file.
struct SimCardRequests {
    std::uint64_t reads = 0;
    std::uint64_t writes = 0;
};

// The FUSE-served card file under a loop device: a real block device with faults.
// Tear-down detaches the loop device and unmounts FUSE, also when the test failed. The
// server (quilvorn-simcard) dies with the thread that created the card, and its mount with
// it; the mount directory "/tmp/quilvorn-test-<pid>-simcard-XXXXXX" is left for the sweep.
class SimulatedCard {
public:
    static std::optional<SimulatedCard> create(const SimCardConfig& config, std::string* whyNot);
    SimulatedCard(SimulatedCard&&) noexcept;
    SimulatedCard& operator=(SimulatedCard&&) noexcept; // tears down the card it held
    ~SimulatedCard();

    const std::string& devicePath() const; // /dev/loopN
    const SimCardConfig& config() const { return m_config; }
    // The served file itself (no page cache: every access is a request to the server).
    std::filesystem::path cardFile() const { return m_mountDir / kCardFileName; }
    const std::filesystem::path& mountDir() const { return m_mountDir; }
    int serverPid() const { return m_serverPid; }
    std::optional<SimCardRequests> requests() const;
    // Its block device takes partitions (LoopDevice::takePartitions); an error text, empty on
    // success.
    std::string takePartitions() { return m_loop->takePartitions(); }
    // The card reports sizeBytes from now on, and so does its block device (0: the card was
    // pulled from its reader); an error text, empty on success.
    std::string resize(std::uint64_t sizeBytes);

private:
    SimulatedCard() = default;
    void release();
    SimCardConfig m_config;
    std::filesystem::path m_mountDir;
    int m_serverPid = -1;
    std::optional<LoopDevice> m_loop;
};

// One-line reason why device fixtures cannot be made here (not root, no /dev/fuse, no
// loop-control), or empty when they can.
std::string deviceFixturesUnavailableReason();

} // namespace quilvorn::testing

// Skips the current test with the reason when a fixture could not be made.
#define QUILVORN_SKIP_UNLESS(fixtureOptional, why)                                                 \
    do {                                                                                           \
        if (!(fixtureOptional)) {                                                                  \
            GTEST_SKIP() << (why);                                                                 \
        }                                                                                          \
    } while (0)
