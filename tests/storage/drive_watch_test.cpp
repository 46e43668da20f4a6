/*
 * Checks how CompareDrives turns two lists of drives, before and after, into arrival and removal
 * events. The lists are built by hand and the events are flattened to strings, so one comparison
 * covers kind, drive, size and order.
 */
#include "storage/drive_watch.h"

#include <gtest/gtest.h>

namespace quilvorn::storage {
namespace {

// Sets only the name and the size and leaves the other fields at their defaults. Size 0 stands for
// a reader without a card.
DriveEntry drive(const std::string& name, std::uint64_t sizeBytes) {
    DriveEntry entry;
    entry.name = name;
    entry.sizeBytes = sizeBytes;
    return entry;
}

// What a change looks like: "+sdb" arrived, "-sdb" removed, "+media sdb" a card in a reader.
std::vector<std::string> said(const std::vector<DriveEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        // The size comes from the entry the event carries, so "-media sdd 32" proves that a
        // removal reports the old entry, not the new one with 0 bytes.
        out.push_back(std::string(e.kind == DriveEvent::Kind::Arrived ? "+" : "-") +
                      (e.media ? "media " : "") + e.drive.name + " " +
                      std::to_string(e.drive.sizeBytes));
    }
    return out;
}

TEST(DriveWatchTest, ComparesTwoLooksAtTheDrives) {
    struct Case {
        const char* what;
        std::vector<DriveEntry> before, after;
        std::vector<std::string> events;
    };
    // With the name in both lists, the sizes decide: 0 to 32 is a card arriving, and 32 to 64 is a
    // removal followed by an arrival, in that order. When the name itself disappears, a single
    // drive event is expected, with no extra one for the card inside.
    const std::vector<Case> cases = {
        {"nothing changed", {drive("sdb", 8)}, {drive("sdb", 8)}, {}},
        {"a stick arrives", {drive("sdb", 8)}, {drive("sdb", 8), drive("sdc", 16)}, {"+sdc 16"}},
        {"an empty reader arrives", {}, {drive("sdd", 0)}, {"+sdd 0"}},
        {"a stick goes", {drive("sdb", 8), drive("sdc", 16)}, {drive("sdc", 16)}, {"-sdb 8"}},
        {"a card goes into a reader", {drive("sdd", 0)}, {drive("sdd", 32)}, {"+media sdd 32"}},
        {"a card leaves its reader", {drive("sdd", 32)}, {drive("sdd", 0)}, {"-media sdd 32"}},
        {"one card swapped for another between two looks",
         {drive("sdd", 32)},
         {drive("sdd", 64)},
         {"-media sdd 32", "+media sdd 64"}},
        {"a reader with its card pulled out",
         {drive("sdd", 32), drive("mmcblk0", 64)},
         {drive("mmcblk0", 64)},
         {"-sdd 32"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(said(CompareDrives(c.before, c.after)), c.events);
    }
}

} // namespace
} // namespace quilvorn::storage
