// The capacity check through the kernel: the verdict table on the FUSE-served simulated card
// under a loop device, and the card's data as it was afterwards.

#include "engines/fake/fake_check.h"
#include "engines/fake/fake_texts.h"
#include "fake_test_support.h"
#include "storage/raw_device.h"

#include <gtest/gtest.h>

namespace quilvorn::testing {
namespace {

// Writes distinct bytes wherever the card keeps them: every address below its real end (a
// bad patch refuses its share).
void fillCard(storage::BlockDevice& device, const SimCardConfig& card) {
    const std::uint64_t end = card.realBytes != 0 ? card.realBytes : card.advertisedBytes;
    storage::AlignedBuffer chunk(kMiBytes);
    std::uint64_t state = 11;
    for (std::uint64_t at = 0; at < end; at += kMiBytes) {
        const std::size_t size = static_cast<std::size_t>(std::min(kMiBytes, end - at));
        for (std::size_t i = 0; i + 8 <= size; i += 8) {
            state += 0x9e3779b97f4a7c15ull;
            const std::uint64_t word = (state ^ (state >> 31)) * 0xbf58476d1ce4e5b9ull;
            std::memcpy(chunk.data() + i, &word, 8);
        }
        (void)device.writeAt(at, chunk.span().first(size)); // a bad patch may refuse it
    }
}

class FakeCardTest : public ::testing::TestWithParam<FakeCase> {};

TEST_P(FakeCardTest, NamesTheRealCapacityAndPutsTheDataBack) {
    const FakeCase& c = GetParam();
    if (c.knownWrong != nullptr) {
        GTEST_SKIP() << "known wrong verdict: " << c.knownWrong;
    }
    std::string why;
    auto card = SimulatedCard::create(c.card, &why);
    QUILVORN_SKIP_UNLESS(card, why);
    auto device = storage::RawDevice::open(card->devicePath(), storage::AccessMode::ReadWrite);
    ASSERT_TRUE(device) << device.error().message();
    fillCard(*device, c.card);
    const std::uint64_t before = readBackHash(*device);
    JournalDirectory journals;
    engines::FakeCheckParams params;
    params.device = &*device;
    params.devicePath = card->devicePath();
    params.journalDirectory = journals.path();

    const engines::FakeCheckReport report = engines::RunFakeCheck(params);

    ASSERT_EQ(report.end, engines::FakeCheckEnd::Finished) << report.error;
    EXPECT_EQ(report.verdict, c.verdict) << engines::DescribeVerdict(report);
    EXPECT_NEAR(static_cast<double>(report.realBytes), static_cast<double>(c.realBytes),
                static_cast<double>(kMiBytes))
        << engines::DescribeVerdict(report);
    if (!c.readsAltered) {
        EXPECT_EQ(readBackHash(*device), before);
    }
    EXPECT_EQ(journals.files(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Fakes, FakeCardTest, ::testing::ValuesIn(FakeCases()),
                         [](const auto& p) { return std::string(p.param.name); });

} // namespace
} // namespace quilvorn::testing
