// One contract for every BlockDevice: the in-memory device, a disk image file, a loop device
// and the simulated card all answer the same questions the same way.

#include "storage/aligned_buffer.h"
#include "storage/raw_device.h"
#include "storage/unique_fd.h"
#include "support/simulated_media.h"
#include "support/test_media_sweep.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace quilvorn::testing {
namespace {

using storage::AlignedBuffer;
using storage::BlockDevice;
using storage::UniqueFd;

// 4 MiB is 8192 sectors of 512 bytes. The tests derive their offsets from these two values, and
// each medium has to be created with exactly this size.
constexpr std::uint64_t kMediumBytes = 4ull << 20;
constexpr std::uint32_t kSector = 512;

// A medium under test: the device the engines would see, and a second way to the stored
// bytes (the backing file, the card file, the memory) to prove that transfers reach it.
class ContractMedium {
public:
    // Media are owned and destroyed through a pointer to this base, so the destructor must be
    // virtual for the derived clean-up to run.
    virtual ~ContractMedium() = default;
    virtual BlockDevice& device() = 0;
    // True when misaligned transfers fail with EINVAL. A block device opened O_DIRECT does;
    // an image file need not (ext4 serves a misaligned direct read of a hole).
    virtual bool enforcesAlignment() const = 0;
    // peek and poke go round the device under test. Offset and length must stay within the medium.
    virtual void peek(std::uint64_t offset, std::span<std::byte> out) = 0;
    virtual void poke(std::uint64_t offset, std::span<const std::byte> bytes) = 0;
};

class MemoryMedium final : public ContractMedium {
public:
    // sizedConfig() is static because it runs while m_device is still being constructed.
    MemoryMedium() : m_device(sizedConfig()) {}
    BlockDevice& device() override { return m_device; }
    bool enforcesAlignment() const override { return true; }
    void peek(std::uint64_t offset, std::span<std::byte> out) override {
        // memcpy checks no bounds, so a range past the 4 MiB would touch memory outside the card's
        // contents.
        std::memcpy(out.data(), m_device.contents().data() + offset, out.size());
    }
    void poke(std::uint64_t offset, std::span<const std::byte> bytes) override {
        std::memcpy(m_device.contents().data() + offset, bytes.data(), bytes.size());
    }

private:
    static SimCardConfig sizedConfig() {
        SimCardConfig config;
        config.advertisedBytes = kMediumBytes;
        return config;
    }
    MemoryDevice m_device;
};

// A RawDevice plus a plain descriptor on the file that holds its bytes.
class RawMedium : public ContractMedium {
public:
    BlockDevice& device() override { return *m_raw; }
    // Both conditions are needed: an image file is no block device, and a block device opened
    // without O_DIRECT accepts misaligned transfers through the page cache.
    bool enforcesAlignment() const override { return m_raw->isBlockDevice() && m_raw->isDirect(); }
    void peek(std::uint64_t offset, std::span<std::byte> out) override {
        // A short transfer counts as a failure too. ASSERT_EQ leaves only this function, so the
        // test goes on with whatever the buffer holds, but is already marked as failed.
        ASSERT_EQ(::pread(m_store.get(), out.data(), out.size(), static_cast<off_t>(offset)),
                  static_cast<ssize_t>(out.size()));
    }
    void poke(std::uint64_t offset, std::span<const std::byte> bytes) override {
        ASSERT_EQ(::pwrite(m_store.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)),
                  static_cast<ssize_t>(bytes.size()));
    }

protected:
    // Opens the device first and then the store, and puts the reason in whyNot when either fails.
    // After a failure m_raw may still be set; the derived destructor releases it through close().
    bool open(const std::string& devicePath, const std::filesystem::path& store,
              std::string* whyNot) {
        auto raw = storage::RawDevice::open(devicePath, storage::AccessMode::ReadWrite);
        if (!raw) {
            *whyNot = "cannot open " + devicePath + ": " + raw.error().message();
            return false;
        }
        m_raw.emplace(std::move(*raw));
        // Opened without O_DIRECT, so peek and poke may use buffers and offsets of any alignment.
        m_store.reset(::open(store.c_str(), O_RDWR | O_CLOEXEC));
        if (!m_store) {
            *whyNot = "cannot open " + store.string() + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    // Derived destructors must call this before their own members go. C++ destroys derived members
    // before base members, so without the call the loop device or simulated card would be torn
    // down while these descriptors are still open on it. Calling it again does no harm.
    void close() {
        m_raw.reset();
        m_store.reset();
    }

private:
    std::optional<storage::RawDevice> m_raw;
    UniqueFd m_store;
};

class ImageMedium final : public RawMedium {
public:
    static std::unique_ptr<ContractMedium> make(std::string* whyNot) {
        auto medium = std::make_unique<ImageMedium>();
        std::string path = "/tmp/" + testMediaStem("image") + "XXXXXX";
        // mkostemp writes the final name into path, so path must not be used as a file name before
        // this call. The descriptor serves only to create and size the file; it closes when make()
        // returns.
        UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
        if (!fd || ::ftruncate(fd.get(), kMediumBytes) != 0) {
            *whyNot = "cannot make an image file: " + std::string(std::strerror(errno));
            return nullptr;
        }
        // Set before open(), so that the destructor removes the file even if opening it fails.
        medium->m_path = path;
        // Device and store are the same file here, reached through two separate descriptors.
        return medium->open(path, path, whyNot) ? std::move(medium) : nullptr;
    }
    ~ImageMedium() override {
        // Descriptors are closed first, then the name is removed.
        close();
        if (!m_path.empty()) {
            ::unlink(m_path.c_str());
        }
    }

private:
    std::string m_path;
};

class LoopMedium final : public RawMedium {
public:
    static std::unique_ptr<ContractMedium> make(const std::filesystem::path& directory,
                                                std::string* whyNot) {
        // The medium owns the loop device from the moment it exists, so a failed open() below
        // still releases it when medium goes out of scope.
        auto medium = std::make_unique<LoopMedium>();
        medium->m_loop = LoopDevice::create(kMediumBytes, whyNot, directory);
        if (!medium->m_loop) {
            return nullptr;
        }
        const bool opened =
            medium->open(medium->m_loop->devicePath(), medium->m_loop->backingFile(), whyNot);
        return opened ? std::move(medium) : nullptr;
    }
    ~LoopMedium() override { close(); }

private:
    std::optional<LoopDevice> m_loop;
};

class CardMedium final : public RawMedium {
public:
    static std::unique_ptr<ContractMedium> make(std::string* whyNot) {
        auto medium = std::make_unique<CardMedium>();
        SimCardConfig config;
        config.advertisedBytes = kMediumBytes;
        medium->m_card = SimulatedCard::create(config, whyNot);
        if (!medium->m_card) {
            return nullptr;
        }
        // The device path is what the engines would open; the card file is where its bytes are
        // kept, and peek and poke work on that.
        const bool opened =
            medium->open(medium->m_card->devicePath(), medium->m_card->cardFile(), whyNot);
        return opened ? std::move(medium) : nullptr;
    }
    ~CardMedium() override { close(); }

private:
    std::optional<SimulatedCard> m_card;
};

// name becomes part of the test name, so it must be unique and hold only letters and digits. make
// returns null when the medium cannot be had here, with the reason in the string.
struct MediumKind {
    const char* name;
    std::function<std::unique_ptr<ContractMedium>(std::string*)> make;
};

// Cases print as their name, so test names carry no raw bytes.
void PrintTo(const MediumKind& c, std::ostream* os) {
    *os << c.name;
}

// The same loop device code runs over a file in /tmp and one in /dev/shm, because the file system
// below may treat direct transfers differently.
const MediumKind kKinds[] = {
    {"Memory", [](std::string*) { return std::make_unique<MemoryMedium>(); }},
    {"ImageFile", [](std::string* why) { return ImageMedium::make(why); }},
    {"LoopDevice", [](std::string* why) { return LoopMedium::make("/tmp", why); }},
    {"LoopDeviceInShm", [](std::string* why) { return LoopMedium::make("/dev/shm", why); }},
    {"SimulatedCard", [](std::string* why) { return CardMedium::make(why); }},
};

class DeviceContractTest : public ::testing::TestWithParam<MediumKind> {
protected:
    // Runs before each test, so a test starts with a medium of its own and sees nothing written by
    // another. Where the medium cannot be made, the skip also keeps the test body from running,
    // which would otherwise dereference a null m_medium in device().
    void SetUp() override {
        std::string whyNot;
        m_medium = GetParam().make(&whyNot);
        if (!m_medium) {
            GTEST_SKIP() << whyNot;
        }
    }
    BlockDevice& device() { return m_medium->device(); }

    std::unique_ptr<ContractMedium> m_medium;
};

AlignedBuffer pattern(std::size_t sizeBytes, unsigned seed) {
    AlignedBuffer buffer(sizeBytes);
    for (std::size_t i = 0; i < sizeBytes; ++i) {
        // The i / kSector term makes neighbouring sectors differ: 512 x 13 is a multiple of 256,
        // so without it the sectors would be identical and a swapped one would go unnoticed. With
        // seed 1, byte 0 is 101 and byte 512 is 102.
        buffer.data()[i] = static_cast<std::byte>((i * 13 + seed * 101 + i / kSector) & 0xFF);
    }
    return buffer;
}

bool equal(std::span<const std::byte> a, std::span<const std::byte> b) {
    // The sizes are compared first, so memcmp never reads past the shorter span.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

TEST_P(DeviceContractTest, ReportsSizeAndSectorSize) {
    EXPECT_EQ(device().sizeBytes(), kMediumBytes);
    EXPECT_EQ(device().sectorSize(), kSector);
}

TEST_P(DeviceContractTest, WrittenSectorsReadBack) {
    struct Transfer {
        std::uint64_t offset;
        std::size_t length;
    };
    // The ranges do not overlap, and they include the first sector, the last one at 4193792, and a
    // run of seven sectors that starts off any 4096-byte boundary.
    const Transfer transfers[] = {
        {0, kSector},
        {kSector, kSector},
        {1ull << 20, 64 * 1024},
        {kMediumBytes / 2 + 3 * kSector, 7 * kSector},
        {kMediumBytes - kSector, kSector},
    };
    unsigned seed = 1;
    // Everything is written before anything is read back, so a write that lands on an earlier
    // range shows up in the second loop.
    for (const Transfer& t : transfers) {
        SCOPED_TRACE("offset " + std::to_string(t.offset));
        const AlignedBuffer written = pattern(t.length, seed++);
        auto wrote = device().writeAt(t.offset, written.span());
        ASSERT_TRUE(wrote.has_value()) << wrote.error().message();
        EXPECT_EQ(*wrote, t.length);
    }
    // The seeds must restart at 1 and follow the same order, or the expected patterns would not
    // belong to the ranges.
    seed = 1;
    for (const Transfer& t : transfers) {
        SCOPED_TRACE("offset " + std::to_string(t.offset));
        const AlignedBuffer expected = pattern(t.length, seed++);
        AlignedBuffer back(t.length);
        auto read = device().readAt(t.offset, back.span());
        ASSERT_TRUE(read.has_value()) << read.error().message();
        EXPECT_EQ(*read, t.length);
        EXPECT_TRUE(equal(back.span(), expected.span()));
    }
}

// Unbuffered: a write is in the medium as soon as it returns, and a read fetches what the
// medium holds now, not what the device saw before.
TEST_P(DeviceContractTest, TransfersReachTheMediumAtOnce) {
    const std::uint64_t at = 3 * (1ull << 20) + 8 * kSector;
    const AlignedBuffer first = pattern(4096, 7);
    ASSERT_TRUE(device().writeAt(at, first.span()));
    AlignedBuffer stored(4096);
    m_medium->peek(at, stored.span());
    EXPECT_TRUE(equal(stored.span(), first.span()));

    AlignedBuffer back(4096);
    // This read gives the device a chance to keep the old bytes. If it did, the read after poke
    // would return pattern 7 instead of 8; the two differ in each byte, since the seed shifts them
    // by 101.
    ASSERT_TRUE(device().readAt(at, back.span()));
    const AlignedBuffer second = pattern(4096, 8);
    m_medium->poke(at, second.span());
    ASSERT_TRUE(device().readAt(at, back.span()));
    EXPECT_TRUE(equal(back.span(), second.span()));
}

// Reading at the end is a success with 0 bytes, not an error. From the last sector, a request for
// 2048 bytes returns the 512 that exist.
TEST_P(DeviceContractTest, ReadingAtTheEndIsShort) {
    AlignedBuffer buffer(4 * kSector);
    auto atEnd = device().readAt(kMediumBytes, buffer.span());
    ASSERT_TRUE(atEnd.has_value()) << atEnd.error().message();
    EXPECT_EQ(*atEnd, 0u);

    auto across = device().readAt(kMediumBytes - kSector, buffer.span());
    ASSERT_TRUE(across.has_value()) << across.error().message();
    EXPECT_EQ(*across, kSector);
}

TEST_P(DeviceContractTest, WritingPastTheEndFails) {
    const AlignedBuffer data = pattern(2 * kSector, 9);
    auto atEnd = device().writeAt(kMediumBytes, data.span());
    ASSERT_FALSE(atEnd.has_value());
    EXPECT_EQ(atEnd.error().code, ENOSPC);
    EXPECT_EQ(atEnd.error().op, storage::IoOp::Write);

    // Across the end: the last sector is written, the rest refused at the end.
    auto across = device().writeAt(kMediumBytes - kSector, data.span());
    ASSERT_FALSE(across.has_value());
    EXPECT_EQ(across.error().code, ENOSPC);
    // The error names the place where writing stopped, 4194304, not the start of the request at
    // 4193792.
    EXPECT_EQ(across.error().offset, kMediumBytes);
    AlignedBuffer last(kSector);
    ASSERT_TRUE(device().readAt(kMediumBytes - kSector, last.span()));
    // The failed call still leaves its first 512 bytes on the medium; a caller cannot take an
    // error to mean that nothing was written.
    EXPECT_TRUE(equal(last.span(), data.span().first(kSector)));
    // A regular file would grow when written past its end, so the size is checked again here.
    EXPECT_EQ(device().sizeBytes(), kMediumBytes);
}

TEST_P(DeviceContractTest, MisalignedTransfersAreRefused) {
    if (!m_medium->enforcesAlignment()) {
        GTEST_SKIP() << "not a block device opened O_DIRECT: no alignment rule to check";
    }
    AlignedBuffer buffer(2 * kSector);
    // Each call breaks one rule only: here the offset 100 with a whole sector, below a length of
    // 513 at offset 0.
    auto offset = device().readAt(100, buffer.span().first(kSector));
    ASSERT_FALSE(offset.has_value());
    EXPECT_EQ(offset.error().code, EINVAL);
    auto length = device().writeAt(0, buffer.span().first(kSector + 1));
    ASSERT_FALSE(length.has_value());
    EXPECT_EQ(length.error().code, EINVAL);
}

// The generator puts the kind's name at the end of each test name in place of an index, so a
// failure tells which medium it came from.
INSTANTIATE_TEST_SUITE_P(Devices, DeviceContractTest, ::testing::ValuesIn(kKinds),
                         [](const auto& p) { return std::string(p.param.name); });

} // namespace
} // namespace quilvorn::testing
