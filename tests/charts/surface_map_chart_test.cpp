// The surface map's picture, read back by pixels at known cells: a run of the diagnosis over a
// simulated card with known faults, the shading by rate, and where the cells lie.

#include "charts/surface_map_chart.h"
#include "engines/diag/diag_job.h"
#include "engines/diag/surface_map.h"
#include "storage/units.h"
#include "support/simulated_media.h"

#include <QFile>
#include <QFontMetrics>
#include <QTemporaryDir>
#include <cmath>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace quilvorn::testing {
namespace {

using engines::SurfaceState;

constexpr std::uint64_t kSector = 512;
using storage::kMiB;

// The state whose colour the pixel has, whatever its shade: grey is not tested.
SurfaceState stateOfPixel(const QColor& pixel) {
    if (pixel.hsvSaturation() < 20) {
        return SurfaceState::NotTested;
    }
    SurfaceState nearest = SurfaceState::NotTested;
    int best = 360;
    for (int s = 0; s < static_cast<int>(engines::kSurfaceStateCount); ++s) {
        const auto state = static_cast<SurfaceState>(s);
        const QColor colour = charts::SurfaceStateColour(state);
        if (colour.hsvHue() < 0) {
            continue;
        }
        const int apart = std::abs(colour.hsvHue() - pixel.hsvHue());
        const int distance = std::min(apart, 360 - apart);
        if (distance < best) {
            best = distance;
            nearest = state;
        }
    }
    return best <= 4 ? nearest : SurfaceState::NotTested;
}

class RecordNothing final : public engines::DiagSink {
public:
    void onError(const engines::DiagErrorInfo&) override {}
    void onFinished() override {}
    void onAborted() override {}
    void onMediumRemoved() override {}
};

// A card of 16 MiB + 7 sectors (cells of 256 or 257 sectors) with a read error, a write error
// and altered data each in a cell of its own, tested by sectors: its picture shows each in
// its cell, and every other cell good.
TEST(SurfaceMapChartTest, APictureOfARunShowsEachFaultInItsCell) {
    testing::SimCardConfig card;
    card.advertisedBytes = 16 * kMiB + 7 * kSector;
    const std::uint64_t readBad = 5000;
    const std::uint64_t writeBad = 20000;
    const std::uint64_t altered = card.advertisedBytes / kSector - 1; // the last sector
    card.readErrors = {{readBad * kSector, (readBad + 1) * kSector}};
    card.writeErrors = {{writeBad * kSector, (writeBad + 1) * kSector}};
    card.corrupt = {{altered * kSector + 100, altered * kSector + 101}};
    MemoryDevice device(card, kSector);
    engines::TestOptions options;
    options.QuickTest = 0;
    options.StopAtError = 0;
    options.ErrLimit = 100;
    engines::DiagJob job;
    job.totalSectors = card.advertisedBytes / kSector;
    job.totalBlocks = card.advertisedBytes / (63 * kSector);
    job.sectorSize = kSector;
    job.blockSize = 63 * kSector;
    job.hDevice = &device;
    job.pOptions = &options;
    job.cyclePauseMs = 0;
    engines::SetFullTestPasses(job, options, 0xA5, 1);
    engines::SurfaceMap map = engines::SurfaceMap::ForJob(job);
    RecordNothing nothing;
    engines::SurfaceMapFeed feed(map, nothing);
    engines::g_bStopTest = 0;
    ASSERT_EQ(engines::DiagThreadProc(job, feed), engines::DiagEnd::Finished);

    // Through the report's writer, into a file, and read back.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("surface.png"));
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    const bool written = charts::SurfaceMapPictureWriter(map)(fd);
    ::close(fd);
    ASSERT_TRUE(written);
    const QImage picture(path, "PNG");
    ASSERT_EQ(picture.width(), charts::kDefaultSurfacePictureSize.width());
    ASSERT_LE(picture.height(), charts::kDefaultSurfacePictureSize.height());

    const charts::SurfaceMapLayout layout = charts::SurfacePictureLayout(map);
    ASSERT_EQ(map.cellCount(), 64u * 2u); // rows of cells of at least 128 KiB
    for (std::size_t i = 0; i < map.cellCount(); ++i) {
        SurfaceState expected = SurfaceState::Good;
        if (i == map.cellOf(readBad)) {
            expected = SurfaceState::ReadError;
        } else if (i == map.cellOf(writeBad)) {
            expected = SurfaceState::WriteError;
        } else if (i == map.cellCount() - 1) {
            expected = SurfaceState::VerifyMismatch;
        }
        const QRect cell = layout.cellRect(i);
        ASSERT_FALSE(cell.isEmpty());
        EXPECT_EQ(stateOfPixel(picture.pixelColor(cell.center())), expected)
            << engines::DescribeSurfaceCell(map, i);
        EXPECT_EQ(stateOfPixel(picture.pixelColor(cell.topLeft())), expected) << "cell " << i;
        EXPECT_EQ(stateOfPixel(picture.pixelColor(cell.bottomRight())), expected) << "cell " << i;
        // The gap after it is the background.
        EXPECT_EQ(picture.pixelColor(cell.bottomRight() + QPoint(1, 1)), QColor(Qt::white));
    }
    // The legend holds a swatch of every state's own colour, below the grid.
    EXPECT_GT(layout.legend().top(), layout.grid().bottom());
    for (int s = 0; s < static_cast<int>(engines::kSurfaceStateCount); ++s) {
        const QColor colour = charts::SurfaceStateColour(static_cast<SurfaceState>(s));
        int found = 0;
        for (int y = layout.legend().top(); y <= layout.legend().bottom(); ++y) {
            for (int x = layout.legend().left(); x <= layout.legend().right(); ++x) {
                found += picture.pixelColor(x, y) == colour ? 1 : 0;
            }
        }
        EXPECT_GT(found, 4) << engines::SurfaceStateName(static_cast<SurfaceState>(s));
    }
}

// Slower cells are darker in the same hue; the fastest has its state's colour; a cell without
// a rate too.
TEST(SurfaceMapChartTest, SlowerCellsAreDarker) {
    engines::SurfaceMap map(64 * 100, 512, 1, true, true);
    map.addUnitsDone({0, 0, engines::PASS_WRITE, 0, 100, 10});   // fastest
    map.addUnitsDone({0, 0, engines::PASS_WRITE, 100, 100, 20}); // half as fast
    map.addUnitsDone({0, 0, engines::PASS_WRITE, 200, 100, 1000});
    const QColor fastest = charts::SurfaceCellColour(map, 0);
    const QColor half = charts::SurfaceCellColour(map, 1);
    const QColor slow = charts::SurfaceCellColour(map, 2);
    EXPECT_EQ(fastest.rgb(), charts::SurfaceStateColour(SurfaceState::NotTested).rgb());
    EXPECT_EQ(charts::SurfaceCellColour(map, 3).rgb(), fastest.rgb());
    EXPECT_LT(half.value(), fastest.value());
    EXPECT_LT(slow.value(), half.value());
    EXPECT_GE(slow.valueF(), fastest.valueF() * (1.0 - charts::kSlowestShade) - 0.01);

    map.addError([] {
        engines::DiagErrorInfo error;
        error.sector = 150;
        error.kind = engines::ERR_READ;
        return error;
    }());
    const QColor red = charts::SurfaceCellColour(map, 1);
    EXPECT_EQ(stateOfPixel(red), SurfaceState::ReadError);
    EXPECT_LT(red.value(), charts::SurfaceStateColour(SurfaceState::ReadError).value());
}

struct AreaCase {
    const char* name;
    QSize size;
    std::uint64_t sectors;
};

class SurfaceLayoutTest : public ::testing::TestWithParam<AreaCase> {};

// Every cell has pixels of its own, and a point anywhere in it finds it again.
TEST_P(SurfaceLayoutTest, EveryCellIsFoundWhereItIsDrawn) {
    const AreaCase& c = GetParam();
    const engines::SurfaceMap map(c.sectors, 512, 1, true, true);
    const QRect area(QPoint(3, 5), c.size);
    const charts::SurfaceMapLayout layout(area, map, QFontMetrics(QFont()));
    EXPECT_TRUE(area.contains(layout.grid()));
    EXPECT_EQ(layout.grid().width(), area.width());
    for (std::size_t i = 0; i < map.cellCount(); ++i) {
        const QRect cell = layout.cellRect(i);
        ASSERT_FALSE(cell.isEmpty()) << "cell " << i;
        for (const QPoint point : {cell.topLeft(), cell.center(), cell.bottomRight()}) {
            EXPECT_EQ(layout.cellAt(point), i) << "cell " << i;
        }
    }
    EXPECT_FALSE(layout.cellAt(area.topLeft() - QPoint(1, 1)));
    EXPECT_FALSE(layout.cellAt(QPoint(area.left(), layout.grid().bottom() + 1)));
}

INSTANTIATE_TEST_SUITE_P(Areas, SurfaceLayoutTest,
                         ::testing::Values(AreaCase{"Picture", {626, 386}, 62521344},
                                           AreaCase{"NarrowWidget", {150, 120}, 62521344},
                                           AreaCase{"UnevenWidth", {333, 200}, 131072 + 37},
                                           AreaCase{"FewSectors", {200, 100}, 10}),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
} // namespace quilvorn::testing
