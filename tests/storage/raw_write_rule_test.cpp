// The rule before raw writes, on loop devices with ext4 mounted on the whole disk or on a
// partition (as a card with a partition table): what is found, what is unmounted and when, and
// that a medium opened for writing is held exclusively.

#include "run_tool.h"
#include "storage/medium_claim.h"
#include "storage/raw_device.h"
#include "storage/raw_write_rule.h"
#include "storage/unique_fd.h"
#include "storage/units.h"
#include "support/simulated_media.h"
#include "support/test_media_sweep.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

namespace quilvorn::storage {
namespace {

using testing::LoopDevice;

// An ext4 file system mounted on a loop device or on its first partition.
class MountedMedium {
public:
    static std::unique_ptr<MountedMedium> create(bool onPartition, std::string* whyNot) {
        auto loop = LoopDevice::create(32 * kMiB, whyNot);
        if (!loop) {
            return nullptr;
        }
        std::string fsDevice = loop->devicePath();
        if (onPartition) {
            auto partition = loop->addPartition(1, kMiB, 30 * kMiB, whyNot);
            if (!partition) {
                return nullptr;
            }
            fsDevice = *partition;
        }
        const auto mkfs = testing::runTool({"mkfs.ext4", "-q", "-F", fsDevice});
        if (mkfs.exitCode != 0) {
            *whyNot = "mkfs.ext4 failed: " + mkfs.output;
            return nullptr;
        }
        std::string dir = "/tmp/" + testing::testMediaStem("rule") + "XXXXXX";
        if (::mkdtemp(dir.data()) == nullptr) {
            *whyNot = "cannot make a mount point";
            return nullptr;
        }
        std::unique_ptr<MountedMedium> medium(new MountedMedium(std::move(*loop), dir));
        if (::mount(fsDevice.c_str(), dir.c_str(), "ext4", 0, nullptr) != 0) {
            *whyNot = std::string("cannot mount ext4 here: ") + std::strerror(errno);
            return nullptr;
        }
        return medium;
    }
    ~MountedMedium() {
        ::umount2(m_mountPoint.c_str(), MNT_DETACH);
        ::rmdir(m_mountPoint.c_str());
    }

    const std::string& disk() const { return m_loop.devicePath(); }
    const std::string& mountPoint() const { return m_mountPoint; }

private:
    MountedMedium(LoopDevice loop, std::string mountPoint)
        : m_loop(std::move(loop)), m_mountPoint(std::move(mountPoint)) {}

    LoopDevice m_loop;
    std::string m_mountPoint;
};

struct ClearanceCase {
    const char* name;
    bool onPartition;
    bool consent;
    bool fileHeldOpen; // keeps the file system busy: the unmount fails
    ClearanceOutcome outcome;
    std::size_t unmounted;
    bool mountedAfter;
};

class RawWriteRule : public ::testing::TestWithParam<ClearanceCase> {};

TEST_P(RawWriteRule, UnmountsOnlyWithConsentAndSaysWhatStayed) {
    const ClearanceCase& c = GetParam();
    std::string why;
    auto medium = MountedMedium::create(c.onPartition, &why);
    QUILVORN_SKIP_UNLESS(medium, why);
    UniqueFd held;
    if (c.fileHeldOpen) {
        held.reset(
            ::open((medium->mountPoint() + "/held").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
        ASSERT_TRUE(held);
    }

    // Found on the disk however it is laid out; a mounted medium is no busy one.
    const MediumHolders holders = FindMediumHolders(medium->disk());
    ASSERT_EQ(holders.mounted.size(), 1u);
    EXPECT_EQ(holders.mounted[0].mountPoint, medium->mountPoint());
    EXPECT_FALSE(holders.busy);
    // The kernel refuses the exclusive open of the whole disk under a mounted partition, but
    // not a plain one: only the rule keeps a raw write away from it.
    const auto exclusive = RawDevice::open(medium->disk(), AccessMode::ReadWrite);
    ASSERT_FALSE(exclusive);
    EXPECT_EQ(exclusive.error().code, EBUSY);

    const WriteClearance clearance = ClearForRawWrite(medium->disk(), c.consent);

    EXPECT_EQ(clearance.outcome, c.outcome);
    EXPECT_EQ(clearance.cleared(), c.outcome == ClearanceOutcome::Clear);
    EXPECT_EQ(clearance.unmounted.size(), c.unmounted);
    EXPECT_EQ(clearance.stillMounted.size(), c.mountedAfter ? 1u : 0u);
    if (!clearance.cleared()) {
        EXPECT_EQ(clearance.error.code, EBUSY);
    }
    EXPECT_EQ(RawWriteAllowed(medium->disk()), !c.mountedAfter);
    EXPECT_EQ(static_cast<bool>(RawDevice::open(medium->disk(), AccessMode::ReadWrite)),
              !c.mountedAfter);
}

INSTANTIATE_TEST_SUITE_P(Media, RawWriteRule,
                         ::testing::Values(ClearanceCase{"WholeDiskNoConsent", false, false, false,
                                                         ClearanceOutcome::NoConsent, 0, true},
                                           ClearanceCase{"WholeDiskConsent", false, true, false,
                                                         ClearanceOutcome::Clear, 1, false},
                                           ClearanceCase{"PartitionNoConsent", true, false, false,
                                                         ClearanceOutcome::NoConsent, 0, true},
                                           ClearanceCase{"PartitionConsent", true, true, false,
                                                         ClearanceOutcome::Clear, 1, false},
                                           ClearanceCase{"PartitionInUse", true, true, true,
                                                         ClearanceOutcome::UnmountFailed, 0, true}),
                         [](const auto& param) { return std::string(param.param.name); });

// A medium opened for writing is held: a second writer gets EBUSY, and the rule calls it busy
// before anything is asked; once it is closed the medium is free again. Readers share it.
TEST(RawWriteRuleBusy, AWriterHoldsTheMediumAgainstOtherWriters) {
    std::string why;
    auto loop = LoopDevice::create(8 * kMiB, &why);
    QUILVORN_SKIP_UNLESS(loop, why);
    std::string image = "/tmp/" + testing::testMediaStem("image") + "XXXXXX";
    UniqueFd imageFd(::mkostemp(image.data(), O_CLOEXEC));
    ASSERT_TRUE(imageFd);
    ASSERT_EQ(::ftruncate(imageFd.get(), 8 * kMiB), 0);

    for (const std::string& path : {loop->devicePath(), image}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(FindMediumHolders(path).busy);
        {
            auto writer = RawDevice::open(path, AccessMode::ReadWrite);
            ASSERT_TRUE(writer) << writer.error().message();
            const auto second = RawDevice::open(path, AccessMode::ReadWrite);
            ASSERT_FALSE(second);
            EXPECT_EQ(second.error().code, EBUSY);
            EXPECT_TRUE(FindMediumHolders(path).busy);
            EXPECT_TRUE(RawDevice::open(path, AccessMode::ReadOnly));
        }
        EXPECT_FALSE(FindMediumHolders(path).busy);
        EXPECT_TRUE(RawDevice::open(path, AccessMode::ReadWrite));
    }
    ::unlink(image.c_str());
}

// A run that claimed the medium holds it against every other run, mounted or not: the rule
// calls it busy, and a second claim is refused, until the claim ends.
TEST(RawWriteRuleBusy, AClaimHoldsTheMediumAlsoWhileMounted) {
    std::string why;
    auto medium = MountedMedium::create(false, &why);
    QUILVORN_SKIP_UNLESS(medium, why);
    {
        auto claim = ClaimMedium(medium->disk());
        ASSERT_TRUE(claim) << claim.error().message();
        EXPECT_TRUE(claim->holds());
        EXPECT_TRUE(FindMediumHolders(medium->disk()).busy);
        const auto second = ClaimMedium(medium->disk());
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().code, EBUSY);
    }
    EXPECT_FALSE(FindMediumHolders(medium->disk()).busy);
    EXPECT_TRUE(ClaimMedium(medium->disk()));
}

// udev takes a shared lock on a disk for a moment while it probes it after a change: a claim
// made meanwhile waits it out instead of refusing the medium as busy. A shared lock that stays
// is refused, once the wait is over.
TEST(RawWriteRuleBusy, AClaimWaitsOutAPassingSharedLock) {
    std::string why;
    auto medium = MountedMedium::create(false, &why);
    QUILVORN_SKIP_UNLESS(medium, why);
    {
        UniqueFd probe(::open(medium->disk().c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(probe);
        ASSERT_EQ(::flock(probe.get(), LOCK_SH | LOCK_NB), 0);
        std::thread udev([&probe] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            probe.reset();
        });
        const auto claim = ClaimMedium(medium->disk());
        udev.join();
        ASSERT_TRUE(claim) << claim.error().message();
        EXPECT_TRUE(claim->holds());
    }

    UniqueFd staying(::open(medium->disk().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(staying.get(), LOCK_SH | LOCK_NB), 0);
    const auto refused = ClaimMedium(medium->disk());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, EBUSY);
}

} // namespace
} // namespace quilvorn::storage
