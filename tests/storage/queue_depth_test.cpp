// How many transfers a drive takes at once, from a sysfs tree: a SCSI disk's queue_depth
// first (a USB reader without UAS says 1 there, whatever its block queue takes), else the
// block queue's nr_requests.

#include "storage/card_identity.h"
#include "storage/queue_depth.h"
#include "support/sysfs_tree.h"

#include <gtest/gtest.h>

namespace quilvorn::storage {
namespace {

using testing::FakeBlockDevice;
using testing::SysfsTree;

struct DepthCase {
    const char* name;
    const char* scsiDepth; // device/queue_depth; nullptr: none
    const char* requests;  // queue/nr_requests; nullptr: none
    unsigned depth;
};

TEST(QueueDepthTest, FromTheScsiDiskElseTheBlockQueue) {
    const DepthCase cases[] = {
        {"usb reader without uas", "1", "2", 1},
        {"uas reader", "30", "60", 30},
        {"nvme or loop", nullptr, "128", 128},
        {"neither", nullptr, nullptr, 0},
    };
    for (const DepthCase& c : cases) {
        SCOPED_TRACE(c.name);
        SysfsTree tree({FakeBlockDevice{"sdb", "usb", true, 2048, "Generic", "Reader", {}, {}}});
        if (c.scsiDepth != nullptr) {
            tree.setAttribute("sdb", "device/queue_depth", c.scsiDepth);
        }
        if (c.requests != nullptr) {
            tree.setAttribute("sdb", "queue/nr_requests", c.requests);
        }
        EXPECT_EQ(ReadQueueDepth(tree.roots().sys / "block" / "sdb"), c.depth);
        const std::string node = (tree.roots().dev / "sdb").string();
        const auto card = ReadCardIdentity(node, tree.roots());
        ASSERT_TRUE(card);
        EXPECT_EQ(card->queueDepth, c.depth);
    }
}

} // namespace
} // namespace quilvorn::storage
