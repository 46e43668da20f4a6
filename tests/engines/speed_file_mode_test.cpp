// The speed engine in file mode on an ext4 file system mounted over a loop device: the test
// file "TMP.DAT" is the test's own, comes and goes with each size and never outlives the test.

#include "engines/speed/speed_engine.h"
#include "engines/speed/speed_test_file.h"
#include "speed_test_media.h"
#include "storage/raw_write_rule.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace quilvorn::testing {
namespace {

using engines::g_bStopSpeed;
using engines::SpeedCheckPoint;
using engines::SpeedStartProblem;

class SpeedFileModeTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_bStopSpeed = 0;
        std::string why;
        m_fs = MountedExt4::create(24 * kMiB, &why);
        if (!m_fs) {
            GTEST_SKIP() << why;
        }
        m_params.drive = m_fs->devicePath();
        m_params.direct = 0;
        m_params.packetResults = &m_results;
        m_params.sink = &m_sink;
        m_params.range = 1;
        m_params.rangeCount = 24;
    }
    void TearDown() override { g_bStopSpeed = 0; }

    bool testFileExists() const { return std::filesystem::exists(m_fs->testFile()); }

    // Recent kernels refuse writes to a block device while it is mounted, so a front end
    // unmounts the medium once the packet test is done (the worker waits in that message).
    void unmountAfterPacketTest() {
        m_sink.afterProgress = [this](std::uint32_t, std::uint32_t which) {
            if (which == engines::kSpeedProgressPacket &&
                m_sink.progressCount(engines::kSpeedProgressPacket) == engines::kPacketSizeCount) {
                EXPECT_FALSE(testFileExists());
                EXPECT_TRUE(m_fs->unmount());
            }
        };
    }

    std::size_t measuredPackets() const {
        return static_cast<std::size_t>(
            std::count_if(m_results.begin(), m_results.end(), [](double r) { return r > 0; }));
    }

    // Leaves about freeBytes free on the file system.
    void fillUpTo(std::uint64_t freeBytes) {
        struct statvfs st {};
        ASSERT_EQ(::statvfs(m_fs->mountPoint().c_str(), &st), 0);
        const std::uint64_t free = std::uint64_t{st.f_bfree} * st.f_frsize;
        ASSERT_GT(free, freeBytes);
        storage::UniqueFd fd(
            ::open((m_fs->mountPoint() / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_EQ(::fallocate(fd.get(), 0, 0, static_cast<off_t>(free - freeBytes)), 0);
        ASSERT_EQ(::fsync(fd.get()), 0);
    }

    std::unique_ptr<MountedExt4> m_fs;
    engines::PacketResults m_results{};
    RecordingSpeedSink m_sink;
    engines::SpeedTestParams m_params;
};

TEST_F(SpeedFileModeTest, FinishedTestLeavesNoTestFile) {
    ASSERT_TRUE(engines::CheckSpeedTestStart(m_params.drive, false).ok());
    std::vector<bool> presentAfterSize;
    m_sink.atCheckPoint = [&](SpeedCheckPoint where, std::uint32_t index) {
        if (where == SpeedCheckPoint::BeforePacketSize && index > 0) {
            presentAfterSize.push_back(testFileExists());
        }
    };
    unmountAfterPacketTest();

    EXPECT_EQ(engines::SpeedTestThread(m_params), 0u);

    EXPECT_EQ(measuredPackets(), 20u);
    EXPECT_EQ(m_sink.progressCount(engines::kSpeedProgressRange), 24u);
    // Deleted after each read pass.
    EXPECT_EQ(presentAfterSize, std::vector<bool>(9, false));
    EXPECT_EQ(m_fs->fsckExitCode(), 0);
}

// With the medium still mounted after the packet test (no front end unmounted it), the range
// test would write the raw disk under a live file system: the test ends there with EBUSY and
// writes nothing raw, whether the file system is on the whole disk or on a partition of it.
TEST_F(SpeedFileModeTest, NoRangeTestUnderAMountedFileSystem) {
    for (const bool onPartition : {false, true}) {
        SCOPED_TRACE(onPartition ? "partition" : "whole disk");
        std::string why;
        auto fs = onPartition ? MountedExt4::create(24 * kMiB, &why, true) : std::move(m_fs);
        ASSERT_TRUE(fs) << why;
        m_params.drive = fs->devicePath();
        m_params.rangeRead = {9.0};
        m_results = {};
        m_sink.events.clear();
        bool presentAtDone = true;
        m_sink.afterDone = [&](std::uint32_t) {
            presentAtDone = std::filesystem::exists(fs->testFile());
        };

        EXPECT_EQ(engines::SpeedTestThread(m_params), static_cast<std::uint32_t>(EBUSY));

        EXPECT_EQ(measuredPackets(), 20u);
        EXPECT_EQ(m_params.rangeRead, std::vector<double>{9.0});
        EXPECT_EQ(m_sink.progressCount(engines::kSpeedProgressRange), 0u);
        EXPECT_FALSE(presentAtDone);
        EXPECT_EQ(fs->fsckExitCode(), 0);
    }
}

// Direct mode on a mounted medium writes nothing at all.
TEST_F(SpeedFileModeTest, DirectModeUnderAMountedFileSystemWritesNothing) {
    m_params.direct = 1;

    EXPECT_EQ(engines::SpeedTestThread(m_params), static_cast<std::uint32_t>(EBUSY));

    EXPECT_EQ(measuredPackets(), 0u);
    EXPECT_EQ(m_sink.doneCount(), 1u);
}

TEST_F(SpeedFileModeTest, StoppedTestLeavesNoTestFile) {
    unmountAfterPacketTest();
    for (const auto where :
         {SpeedCheckPoint::BeforePacketSize, SpeedCheckPoint::BeforeRangeWrite}) {
        g_bStopSpeed = 0;
        m_sink.events.clear();
        m_sink.atCheckPoint = [&](SpeedCheckPoint at, std::uint32_t index) {
            if (at == where && index == 3) {
                g_bStopSpeed = 1;
            }
        };
        bool presentAtDone = true;
        m_sink.afterDone = [&](std::uint32_t) { presentAtDone = testFileExists(); };

        EXPECT_EQ(engines::SpeedTestThread(m_params), 0u);

        EXPECT_FALSE(presentAtDone);
        EXPECT_FALSE(testFileExists());
    }
}

// A full file system fails the write pass of the first size that does not fit: that size and
// all later ones stay 0, no range test runs, and the half-written test file is removed.
TEST_F(SpeedFileModeTest, FailingPassLeavesLaterSizesAtZeroAndNoTestFile) {
    fillUpTo(1536 * 1024);
    m_params.rangeRead = {9.0};
    m_params.rangeWrite = {9.0};
    bool presentAtDone = true;
    m_sink.afterDone = [&](std::uint32_t) { presentAtDone = testFileExists(); };

    EXPECT_EQ(engines::SpeedTestThread(m_params), static_cast<std::uint32_t>(ENOSPC));

    // 8k to 1M fit; 2M does not.
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_GT(m_results[2 * i], 0.0) << i;
        EXPECT_GT(m_results[2 * i + 1], 0.0) << i;
    }
    for (std::size_t i = 16; i < 20; ++i) {
        EXPECT_EQ(m_results[i], 0.0) << i;
    }
    EXPECT_EQ(m_params.rangeRead, std::vector<double>{9.0});
    EXPECT_EQ(m_sink.progressCount(engines::kSpeedProgressRange), 0u);
    EXPECT_FALSE(presentAtDone);
    EXPECT_FALSE(testFileExists());
}

// "TMP.DAT" that exists before the test is the user's: the start check refuses, and an engine
// started anyway neither overwrites nor deletes it.
TEST_F(SpeedFileModeTest, ExistingTestFileIsTheUsersAndStaysUntouched) {
    {
        std::ofstream user(m_fs->testFile(), std::ios::binary);
        user << "the user's own data";
    }
    const auto check = engines::CheckSpeedTestStart(m_params.drive, false);
    EXPECT_EQ(check.problem, SpeedStartProblem::TestFileExists);
    EXPECT_EQ(check.testFile, m_fs->testFile());
    EXPECT_NE(check.message.find(m_fs->testFile().string()), std::string::npos);
    EXPECT_TRUE(engines::CheckSpeedTestStart(m_params.drive, true).ok());

    EXPECT_EQ(engines::SpeedTestThread(m_params), static_cast<std::uint32_t>(EEXIST));

    std::ifstream user(m_fs->testFile(), std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(user), {}};
    EXPECT_EQ(content, "the user's own data");
    EXPECT_EQ(measuredPackets(), 0u);
}

// A test file that a killed run left (it begins with the marker every test file carries) is
// recognised as ours and replaced; the run then leaves none.
TEST_F(SpeedFileModeTest, TestFileLeftByAKilledRunIsReplaced) {
    {
        std::vector<std::byte> written(8192);
        engines::FillSpeedTestFileBuffer(written);
        std::ofstream left(m_fs->testFile(), std::ios::binary);
        left.write(reinterpret_cast<const char*>(written.data()),
                   static_cast<std::streamsize>(written.size()));
    }
    EXPECT_TRUE(engines::IsLeftoverSpeedTestFile(m_fs->testFile()));
    EXPECT_TRUE(engines::CheckSpeedTestStart(m_params.drive, false).ok());
    unmountAfterPacketTest();

    EXPECT_EQ(engines::SpeedTestThread(m_params), 0u);

    EXPECT_EQ(measuredPackets(), 20u);
    ASSERT_TRUE(m_fs->mount());
    EXPECT_FALSE(testFileExists());
}

// Only a regular file that begins with the marker is ours: not a link to one, not a file that
// merely holds the marker later on, not a FIFO (which must not block the start either).
TEST_F(SpeedFileModeTest, OnlyARegularFileWithTheMarkerIsALeftover) {
    const auto marked = m_fs->mountPoint() / "marked";
    { std::ofstream(marked, std::ios::binary) << engines::kSpeedTestFileMarker; }
    ASSERT_TRUE(engines::IsLeftoverSpeedTestFile(marked));
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
    };
    for (const auto& c : std::vector<Case>{
             {"link", [&](const auto& p) { std::filesystem::create_symlink(marked, p); }},
             {"later",
              [](const auto& p) {
                  std::ofstream(p, std::ios::binary) << "mine\n" << engines::kSpeedTestFileMarker;
              }},
             {"fifo", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }}}) {
        SCOPED_TRACE(c.name);
        c.make(m_fs->testFile());
        EXPECT_FALSE(engines::IsLeftoverSpeedTestFile(m_fs->testFile()));
        EXPECT_EQ(engines::CheckSpeedTestStart(m_params.drive, false).problem,
                  SpeedStartProblem::TestFileExists);
        std::filesystem::remove(m_fs->testFile());
    }
}

TEST_F(SpeedFileModeTest, UnmountedMediumHasNowhereForTheTestFile) {
    ASSERT_TRUE(m_fs->unmount());

    const auto check = engines::CheckSpeedTestStart(m_params.drive, false);
    EXPECT_EQ(check.problem, SpeedStartProblem::NoMountedFilesystem);
    EXPECT_FALSE(check.message.empty());
    EXPECT_TRUE(engines::CheckSpeedTestStart(m_params.drive, true).ok());

    EXPECT_EQ(engines::SpeedTestThread(m_params), static_cast<std::uint32_t>(ENOENT));
    EXPECT_EQ(measuredPackets(), 0u);
}

// A file-mode test claims the medium from its start to its end: a second test of the same
// medium started while the first one's test file is on it ends with EBUSY before it touches
// that file, every other run is told the medium is busy, and the first test goes on unharmed.
// Once the range test holds the medium, the claim still stands.
TEST_F(SpeedFileModeTest, SecondTestOfTheSameMediumIsRefusedAndLeavesTheFirstAlone) {
    unmountAfterPacketTest();
    std::optional<std::uint32_t> secondCode;
    bool fileKept = false;
    bool busyInRange = false;
    m_sink.atCheckPoint = [&](SpeedCheckPoint where, std::uint32_t index) {
        if (where == SpeedCheckPoint::BeforePacketSize && index == 3 && !secondCode) {
            EXPECT_TRUE(storage::FindMediumHolders(m_params.drive).busy);
            // The first test's file as it is in the middle of a pass.
            std::vector<std::byte> written(8192);
            engines::FillSpeedTestFileBuffer(written);
            std::ofstream(m_fs->testFile(), std::ios::binary)
                .write(reinterpret_cast<const char*>(written.data()),
                       static_cast<std::streamsize>(written.size()));
            engines::PacketResults results{};
            RecordingSpeedSink sink;
            engines::SpeedTestParams second = m_params;
            second.packetResults = &results;
            second.sink = &sink;
            secondCode = engines::SpeedTestThread(second);
            fileKept = testFileExists();
            std::filesystem::remove(m_fs->testFile());
        }
        if (where == SpeedCheckPoint::BeforeRangeRead && index == 2) {
            busyInRange = storage::FindMediumHolders(m_params.drive).busy;
        }
    };

    EXPECT_EQ(engines::SpeedTestThread(m_params), 0u);

    ASSERT_TRUE(secondCode);
    EXPECT_EQ(*secondCode, static_cast<std::uint32_t>(EBUSY));
    EXPECT_TRUE(fileKept);
    EXPECT_TRUE(busyInRange);
    EXPECT_EQ(measuredPackets(), 20u);
    EXPECT_EQ(m_sink.progressCount(engines::kSpeedProgressRange), 24u);
    EXPECT_FALSE(storage::FindMediumHolders(m_params.drive).busy);
}

// A file system that does not let transfers bypass the page cache (ramfs here, a FUSE exFAT
// on real cards) would time the computer's memory: the pass ends before it times anything and
// says why, and the failure place tells the user to test with direct access.
TEST(SpeedFileModeCache, FileSystemWithoutDirectTransfersIsNotTimed) {
    std::string dir =
        (std::filesystem::temp_directory_path() / (testMediaStem("ramfs") + "XXXXXX")).string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    if (::mount("none", dir.c_str(), "ramfs", 0, nullptr) != 0) {
        ::rmdir(dir.c_str());
        GTEST_SKIP() << "cannot mount ramfs: " << std::strerror(errno);
    }
    engines::SpeedMedium medium;
    medium.testFile = std::filesystem::path(dir) / engines::kSpeedTestFileName;
    storage::AlignedBuffer buffer(8192);
    engines::FillSpeedTestFileBuffer(buffer.span());

    const auto pass =
        engines::TimedPass(8192, engines::PassDirection::Write, medium, buffer.span());

    EXPECT_EQ(pass.status, engines::kPassWriteFailed);
    EXPECT_TRUE(pass.cached);
    EXPECT_EQ(pass.lastError, EOPNOTSUPP);
    EXPECT_TRUE(pass.createdTestFile); // the engine removes what it created
    EXPECT_EQ(std::filesystem::file_size(medium.testFile), 0u);
    const std::string place = engines::DescribeSpeedFailurePlace(
        {engines::SpeedFailurePlace::Phase::PacketCached, 0, 0, engines::PassDirection::Write});
    EXPECT_NE(place.find("direct access"), std::string::npos) << place;
    ::umount2(dir.c_str(), MNT_DETACH);
    ::rmdir(dir.c_str());
}

} // namespace
} // namespace quilvorn::testing
