// The start sequence both front ends share, on disk images and on loop devices: what is asked
// and when, that a refused or failed step opens and writes nothing, that the run covers every
// sector the medium advertises (and a probe that stops short of it is said), and that only a
// run that writes unmounts the medium and holds it exclusively.

#include "diag_test_support.h"
#include "engines/diag/diag_start.h"
#include "speed_test_media.h"
#include "storage/raw_device.h"
#include "storage/unique_fd.h"
#include "support/simulated_media.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace quilvorn::testing {
namespace {

using namespace engines;
namespace fs = std::filesystem;

// One 255 x 63 cylinder is 7.8 MiB: this image has one whole cylinder and 1.2 MiB beyond it.
constexpr std::uint64_t kImageBytes = 9 * kMiB;
constexpr std::uint64_t kCylinderSectors = 255 * 63;

// Answers the questions as told and keeps what was asked.
class RecordedQuestions final : public DiagStartQuestions {
public:
    bool confirmErase(const std::vector<storage::MountedFilesystem>& mounted) override {
        eraseQuestions.push_back(mounted);
        return erase;
    }
    bool offerFormat() override {
        ++formatOffers;
        return format;
    }
    bool confirmCapacityCheck(const std::vector<storage::MountedFilesystem>& mounted) override {
        checkQuestions.push_back(mounted);
        return erase;
    }

    bool erase = true;
    bool format = false;
    std::vector<std::vector<storage::MountedFilesystem>> eraseQuestions;
    std::vector<std::vector<storage::MountedFilesystem>> checkQuestions;
    int formatOffers = 0;
};

DiagTiming NoPauses() {
    DiagTiming timing;
    timing.probe.stepDelayMs = 0;
    timing.cyclePauseMs = 0;
    return timing;
}

DiagStartRequest FullTest(const std::string& device, std::uint8_t fill = 0x5A) {
    DiagStartRequest request;
    request.device = device;
    request.fill = fill;
    request.timing = NoPauses();
    return request;
}

TestOptions SectorMode() {
    TestOptions options;
    options.QuickTest = 0;
    return options;
}

std::string FileBytes(const std::string& path) {
    std::string bytes(fs::file_size(path), '\0');
    std::ifstream(path, std::ios::binary)
        .read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

struct RefusalCase {
    const char* name;
    std::uint64_t imageBytes; // 0: no medium at the path at all
    bool listedEmpty;
    bool erase;
    bool format;
    DiagStartStatus expected;
    int formatOffers;
};

class DiagStartRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Each refusal leaves the medium untouched: nothing is opened and no probe starts. The medium
// is looked at first, so an empty reader or an unreadable medium is refused before the erase
// question.
TEST_P(DiagStartRefusal, ChecksTheMediumFirstAndTouchesNothing) {
    const RefusalCase& c = GetParam();
    std::optional<ImageFile> image;
    std::string device = "/nonexistent/quilvorn-medium";
    if (c.imageBytes != 0) {
        image.emplace(c.imageBytes);
        device = image->path();
    }
    const std::string before = image ? FileBytes(device) : std::string();
    DiagStartRequest request = FullTest(device);
    request.listedEmpty = c.listedEmpty;
    const TestOptions options = SectorMode();
    DiagRunSetup setup;
    DiagStart start(request, options, setup);
    RecordedQuestions questions;
    questions.erase = c.erase;
    questions.format = c.format;

    EXPECT_EQ(start.begin(questions), c.expected);

    EXPECT_EQ(questions.eraseQuestions.size(), c.expected == DiagStartStatus::Declined ? 1u : 0u);
    EXPECT_EQ(questions.formatOffers, c.formatOffers);
    EXPECT_FALSE(start.probeStarted());
    EXPECT_FALSE(setup.device.has_value());
    if (image) {
        EXPECT_EQ(FileBytes(device), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DiagStartRefusal,
                         ::testing::Values(RefusalCase{"Declined", kImageBytes, false, false, false,
                                                       DiagStartStatus::Declined, 0},
                                           RefusalCase{"NoGeometryFormatChosen", 0, false, true,
                                                       true, DiagStartStatus::FormatChosen, 1},
                                           RefusalCase{"NoGeometryNoFormat", 0, false, true, false,
                                                       DiagStartStatus::NoGeometry, 1},
                                           RefusalCase{"ReaderListedEmpty", 0, true, true, true,
                                                       DiagStartStatus::EmptyDrive, 0},
                                           RefusalCase{"SmallerThanACylinder", 4 * kMiB, false,
                                                       true, true, DiagStartStatus::TooSmall, 0}),
                         [](const auto& param) { return std::string(param.param.name); });

// A start that cannot run is refused before anything is asked: options that leave no pass, and
// a medium another program holds (here another run, which has it open for writing).
TEST(DiagStart, RefusedBeforeAnyQuestion) {
    struct Case {
        const char* name;
        bool noPass;
        bool heldByAnother;
        DiagStartStatus expected;
    };
    for (const Case c : {Case{"ReadOnlyAndWriteOnly", true, false, DiagStartStatus::NoPassToRun},
                         Case{"HeldByAnotherRun", false, true, DiagStartStatus::Busy}}) {
        SCOPED_TRACE(c.name);
        ImageFile image(kImageBytes);
        const std::string before = FileBytes(image.path());
        std::optional<storage::RawDevice> other;
        if (c.heldByAnother) {
            auto opened = storage::RawDevice::open(image.path(), storage::AccessMode::ReadWrite);
            ASSERT_TRUE(opened);
            other.emplace(std::move(*opened));
        }
        TestOptions options = SectorMode();
        options.ReadOnly = options.WriteOnly = c.noPass ? 1 : 0;
        DiagRunSetup setup;
        DiagStart start(FullTest(image.path()), options, setup);
        RecordedQuestions questions;

        EXPECT_EQ(start.begin(questions), c.expected);

        EXPECT_TRUE(questions.eraseQuestions.empty());
        EXPECT_EQ(questions.formatOffers, 0);
        EXPECT_FALSE(start.probeStarted());
        EXPECT_FALSE(setup.device.has_value());
        EXPECT_EQ(FileBytes(image.path()), before);
    }
}

// The probe finds the whole image; the job then covers it, beyond the geometry's last whole
// cylinder, and is ready to run as it is.
TEST(DiagStart, ReadyJobCoversWhatTheProbeFound) {
    ImageFile image(kImageBytes);
    DiagStartRequest request = FullTest(image.path(), 0x5A);
    request.cycles = 2;
    const TestOptions options = SectorMode();
    DiagRunSetup setup;
    DiagStart start(request, options, setup);
    RecordedQuestions questions;
    g_bStopTest = 1; // left over from an aborted run

    ASSERT_EQ(start.begin(questions), DiagStartStatus::Probing);
    EXPECT_TRUE(start.awaitProbe());
    ASSERT_EQ(start.finish(), DiagStartStatus::Ready);

    EXPECT_EQ(start.addressableSize(), kImageBytes);
    const DiagJob& job = setup.job;
    EXPECT_EQ(job.totalSectors, kImageBytes / kSector);
    EXPECT_EQ(job.passCount, 2u);
    EXPECT_EQ(job.cycles, 2u);
    ASSERT_TRUE(setup.device.has_value());
    EXPECT_EQ(job.hDevice, &*setup.device);
    EXPECT_EQ(job.pOptions, &options);
    EXPECT_EQ(g_bStopTest.load(), 0);

    RecordingDiagSink sink;
    EXPECT_EQ(DiagThreadProc(setup.job, sink), DiagEnd::Finished);
    const std::string after = FileBytes(image.path());
    ASSERT_EQ(after.size(), kImageBytes);
    EXPECT_EQ(after.find_first_not_of('\x5A'), std::string::npos);
}

// The capacity check starts like a test that writes, with its own question, and gets the
// device without passes; a declined question opens nothing. The stamped pattern gets stamped
// passes with a run number.
TEST(DiagStart, CapacityCheckAndStampedStarts) {
    ImageFile image(kImageBytes);
    const TestOptions options = SectorMode();
    for (const bool yes : {false, true}) {
        DiagStartRequest request = FullTest(image.path());
        request.capacityCheck = true;
        DiagRunSetup setup;
        DiagStart start(request, options, setup);
        RecordedQuestions questions;
        questions.erase = yes;

        const DiagStartStatus begun = start.begin(questions);

        EXPECT_EQ(questions.checkQuestions.size(), 1u);
        EXPECT_TRUE(questions.eraseQuestions.empty());
        if (!yes) {
            EXPECT_EQ(begun, DiagStartStatus::Declined);
            EXPECT_FALSE(setup.device.has_value());
            continue;
        }
        ASSERT_EQ(begun, DiagStartStatus::Probing);
        EXPECT_FALSE(start.probeStarted()); // the check finds the real size its own way
        ASSERT_EQ(start.finish(), DiagStartStatus::Ready);
        EXPECT_TRUE(setup.device.has_value());
        EXPECT_EQ(setup.job.passCount, 0u);
        EXPECT_FALSE(start.addressableSize().has_value());
    }

    DiagStartRequest stamped = FullTest(image.path());
    stamped.stamped = true;
    DiagRunSetup setup;
    DiagStart start(stamped, options, setup);
    RecordedQuestions questions;
    ASSERT_EQ(start.begin(questions), DiagStartStatus::Probing);
    start.awaitProbe();
    ASSERT_EQ(start.finish(), DiagStartStatus::Ready);
    ASSERT_EQ(setup.job.passCount, 2u);
    EXPECT_TRUE(setup.job.passes[0].stamped && setup.job.passes[1].stamped);
    EXPECT_EQ(questions.eraseQuestions.size(), 1u);
}

// A probe that has not ended after the last wait is given up: the run starts all the same and
// covers the advertised size, beyond the geometry's last whole cylinder.
TEST(DiagStart, ProbeTimeOutStillCoversTheAdvertisedSize) {
    ImageFile image(kImageBytes);
    DiagStartRequest request = FullTest(image.path());
    request.timing.probe.stepDelayMs = 300;
    request.timing.probeWaits = 2;
    request.timing.probeWait = std::chrono::milliseconds(5);
    const TestOptions options = SectorMode();
    DiagRunSetup setup;
    DiagStart start(request, options, setup);
    RecordedQuestions questions;
    int waits = 0;

    ASSERT_EQ(start.begin(questions), DiagStartStatus::Probing);
    EXPECT_FALSE(start.awaitProbe([&](int wait) { waits = wait; }));
    ASSERT_EQ(start.finish(), DiagStartStatus::Ready);

    EXPECT_EQ(waits, 2);
    EXPECT_EQ(start.addressableSize(), std::nullopt);
    EXPECT_FALSE(start.probeStoppedShort());
    EXPECT_EQ(setup.job.totalSectors, kImageBytes / kSector);
    EXPECT_EQ(setup.job.totalBlocks, kImageBytes / kBlock);
}

// A card whose end cannot be read: the probe stops short of the advertised size, which is said,
// and the run still covers every advertised sector, so that it reports the unreadable ones.
TEST(DiagStart, ProbeThatStopsShortIsSaidAndTheRunCoversTheRest) {
    const std::string why = deviceFixturesUnavailableReason();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    struct Case {
        const char* name;
        std::uint64_t unreadableFrom; // to the end
        bool quick;
        std::uint64_t expectedSector; // first bad unit the run reports
    };
    constexpr std::uint64_t kLast = kImageBytes - kSector;
    constexpr std::uint64_t kTailStart = kImageBytes / kBlock * kBlock;
    for (const Case& c : {Case{"LastSector", kLast, false, kLast / kSector},
                          Case{"LastSectorByBlocks", kLast, true, kTailStart / kSector},
                          Case{"LastPartialTrack", kTailStart, true, kTailStart / kSector},
                          Case{"BeyondTheCylinder", kCylinderSectors * kSector + 64 * kSector,
                               false, kCylinderSectors + 64}}) {
        SCOPED_TRACE(c.name);
        SimCardConfig config;
        config.advertisedBytes = kImageBytes;
        config.readErrors = {{c.unreadableFrom, kImageBytes}};
        std::string whyNot;
        auto card = SimulatedCard::create(config, &whyNot);
        QUILVORN_SKIP_UNLESS(card, whyNot);
        TestOptions options = SectorMode();
        options.QuickTest = c.quick ? 1 : 0;
        options.StopAtError = 1;
        DiagRunSetup setup;
        DiagStart start(FullTest(card->devicePath()), options, setup);
        RecordedQuestions questions;

        ASSERT_EQ(start.begin(questions), DiagStartStatus::Probing);
        ASSERT_TRUE(start.awaitProbe());
        ASSERT_EQ(start.finish(), DiagStartStatus::Ready);

        EXPECT_EQ(start.addressableSize(), c.unreadableFrom);
        EXPECT_EQ(start.advertisedSize(), kImageBytes);
        EXPECT_TRUE(start.probeStoppedShort());
        EXPECT_EQ(setup.job.totalSectors, kImageBytes / kSector);
        RecordingDiagSink sink;
        EXPECT_EQ(DiagThreadProc(setup.job, sink), DiagEnd::StoppedByErrors);
        ASSERT_EQ(sink.errors.size(), 1u);
        EXPECT_EQ(sink.errors[0].sector, c.expectedSector);
        EXPECT_EQ(sink.errors[0].kind, ERR_READ);
    }
}

// A write-protected medium (a loop device the kernel marks read-only, as a card whose lock
// switch is set): a run that writes is refused before any question and opens nothing; a run
// that only reads goes ahead.
TEST(DiagStart, WriteProtectedMediumRefusesRunsThatWrite) {
    const std::string why = deviceFixturesUnavailableReason();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    std::string whyNot;
    auto loop = LoopDevice::create(kImageBytes, &whyNot, "/dev/shm");
    QUILVORN_SKIP_UNLESS(loop, whyNot);
    ASSERT_EQ(loop->setWriteProtected(), "");
    struct Case {
        const char* name;
        bool quick;
        bool readOnly;
        bool capacityCheck;
        DiagStartStatus expected;
    };
    for (const Case& c :
         {Case{"FullTest", false, false, false, DiagStartStatus::WriteProtected},
          Case{"QuickTest", true, false, false, DiagStartStatus::WriteProtected},
          Case{"CapacityCheck", false, false, true, DiagStartStatus::WriteProtected},
          Case{"ReadOnlyTest", false, true, false, DiagStartStatus::Probing}}) {
        SCOPED_TRACE(c.name);
        TestOptions options = SectorMode();
        options.ReadOnly = c.readOnly ? 1 : 0;
        DiagStartRequest request = FullTest(loop->devicePath());
        request.quick = c.quick;
        request.capacityCheck = c.capacityCheck;
        DiagRunSetup setup;
        DiagStart start(request, options, setup);
        RecordedQuestions questions;

        EXPECT_EQ(start.begin(questions), c.expected);

        EXPECT_TRUE(questions.eraseQuestions.empty());
        EXPECT_TRUE(questions.checkQuestions.empty());
        if (c.expected == DiagStartStatus::Probing) {
            start.awaitProbe();
            EXPECT_EQ(start.finish(), DiagStartStatus::Ready);
        } else {
            EXPECT_FALSE(start.probeStarted());
            EXPECT_FALSE(setup.device.has_value());
        }
    }
}

class DiagStartOnMountedMedia : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = deviceFixturesUnavailableReason();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        medium = MountedExt4::create(16 * kMiB, &whyNot);
    }

    static std::string Head(const std::string& device) {
        storage::UniqueFd fd(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
        std::string bytes(kMiB, '\0');
        return fd && ::pread(fd.get(), bytes.data(), bytes.size(), 0) ==
                           static_cast<ssize_t>(bytes.size())
                   ? bytes
                   : std::string();
    }

    std::string whyNot;
    std::unique_ptr<MountedExt4> medium;
};

// A file system that cannot be unmounted stops the start before anything is opened: the
// medium's bytes and the mount stay as they were.
TEST_F(DiagStartOnMountedMedia, FailedUnmountWritesNothing) {
    QUILVORN_SKIP_UNLESS(medium, whyNot);
    storage::UniqueFd busy(
        ::open((medium->mountPoint() / "busy").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
    ASSERT_TRUE(busy);
    ::sync();
    const std::string before = Head(medium->devicePath());
    ASSERT_FALSE(before.empty());
    const TestOptions options = SectorMode();
    DiagRunSetup setup;
    DiagStart start(FullTest(medium->devicePath()), options, setup);
    RecordedQuestions questions;

    EXPECT_EQ(start.begin(questions), DiagStartStatus::UnmountFailed);

    ASSERT_EQ(questions.eraseQuestions.size(), 1u);
    ASSERT_EQ(questions.eraseQuestions[0].size(), 1u);
    EXPECT_EQ(questions.eraseQuestions[0][0].mountPoint, medium->mountPoint());
    EXPECT_EQ(start.unmountError().code, EBUSY);
    ASSERT_EQ(start.stillMounted().size(), 1u);
    EXPECT_TRUE(start.unmounted().empty());
    EXPECT_FALSE(start.probeStarted());
    EXPECT_FALSE(setup.device.has_value());
    EXPECT_EQ(storage::MountedFilesystemsOf(medium->devicePath()).size(), 1u);
    EXPECT_EQ(Head(medium->devicePath()), before);
}

struct MountedCase {
    const char* name;
    bool readOnly;
};

class DiagStartMountRule : public DiagStartOnMountedMedia,
                           public ::testing::WithParamInterface<MountedCase> {};

// A run that writes unmounts the medium and holds it exclusively, so that it cannot be mounted
// again under the run; a run that only reads leaves the file system mounted and shares the
// device with it.
TEST_P(DiagStartMountRule, OnlyAWritingRunUnmountsAndHoldsTheMedium) {
    QUILVORN_SKIP_UNLESS(medium, whyNot);
    TestOptions options = SectorMode();
    options.ReadOnly = GetParam().readOnly ? 1 : 0;
    DiagRunSetup setup;
    DiagStart start(FullTest(medium->devicePath()), options, setup);
    RecordedQuestions questions;

    ASSERT_EQ(start.begin(questions), DiagStartStatus::Probing);
    start.awaitProbe();
    ASSERT_EQ(start.finish(), DiagStartStatus::Ready) << start.openError().message();

    const bool writes = !GetParam().readOnly;
    // Only the run that writes asks, naming the file system it unmounts.
    ASSERT_EQ(questions.eraseQuestions.size(), writes ? 1u : 0u);
    if (writes) {
        EXPECT_EQ(questions.eraseQuestions[0].size(), 1u);
    }
    EXPECT_EQ(start.unmounted().size(), writes ? 1u : 0u);
    EXPECT_EQ(storage::MountedFilesystemsOf(medium->devicePath()).size(), writes ? 0u : 1u);
    EXPECT_EQ(setup.job.passCount, writes ? 2u : 1u);
    if (writes) {
        storage::UniqueFd other(
            ::open(medium->devicePath().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
        EXPECT_FALSE(other);
        EXPECT_EQ(errno, EBUSY);
    } // a read-only run is ready although the file system holds the device: it shares it
}

INSTANTIATE_TEST_SUITE_P(Runs, DiagStartMountRule,
                         ::testing::Values(MountedCase{"Writing", false},
                                           MountedCase{"ReadOnly", true}),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
} // namespace quilvorn::testing
