// One partition over what a card really stores, written into disk images: where it starts and
// ends, its type, the signature, the cleared sector after the table, and refusals.

#include "storage/partition_table.h"
#include "storage/units.h"

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

namespace quilvorn::storage {
namespace {

namespace fs = std::filesystem;

class Image {
public:
    explicit Image(std::uint64_t bytes)
        : m_path(fs::temp_directory_path() /
                 ("quilvorn-partition-" + std::to_string(::getpid()) + ".img")) {
        std::ofstream out(m_path, std::ios::binary);
        std::vector<char> ones(1024, '\xFF'); // an old table and GPT header to be replaced
        out.write(ones.data(), static_cast<std::streamsize>(ones.size()));
        out.seekp(static_cast<std::streamoff>(bytes - 1));
        out.put('\0');
    }
    ~Image() { fs::remove(m_path); }
    std::string path() const { return m_path.string(); }
    std::vector<unsigned char> head() const {
        std::ifstream in(m_path, std::ios::binary);
        std::vector<unsigned char> bytes(1024);
        in.read(reinterpret_cast<char*>(bytes.data()), 1024);
        return bytes;
    }

private:
    fs::path m_path;
};

std::uint32_t le32(const std::vector<unsigned char>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}

TEST(PartitionTableTest, OnePartitionFromOneMiBToTheLastWholeMiBOfTheLimit) {
    struct Case {
        std::uint64_t image;
        std::uint64_t limit;
        FilesystemKind kind;
        std::uint8_t type;
        std::uint32_t sectors;
    };
    for (const Case& c : std::array<Case, 3>{{
             {64 * kMiB, 16 * kMiB, FilesystemKind::Fat32, 0x0C, 15 * 2048},
             {64 * kMiB, 20 * kMiB + 3 * 512, FilesystemKind::ExFat, 0x07, 19 * 2048},
             {8 * kMiB, 64 * kMiB, FilesystemKind::Fat32, 0x0C, 7 * 2048}, // never past the end
         }}) {
        SCOPED_TRACE(c.limit);
        Image image(c.image);

        const auto written = WriteSinglePartition(image.path(), c.limit, c.kind);

        ASSERT_TRUE(written) << written.error().message();
        EXPECT_EQ(written->firstByte, kMiB);
        EXPECT_EQ(written->bytes, std::uint64_t{c.sectors} * 512);
        EXPECT_EQ(written->node, ""); // an image has no partition nodes
        const auto head = image.head();
        EXPECT_EQ(head[510], 0x55);
        EXPECT_EQ(head[511], 0xAA);
        EXPECT_EQ(head[446], 0x00); // not marked bootable
        EXPECT_EQ(head[446 + 4], c.type);
        EXPECT_EQ(le32(head, 446 + 8), 2048u);
        EXPECT_EQ(le32(head, 446 + 12), c.sectors);
        for (std::size_t entry = 462; entry < 510; ++entry) {
            EXPECT_EQ(head[entry], 0) << entry; // the other three entries are empty
        }
        for (std::size_t at = 512; at < 1024; ++at) {
            ASSERT_EQ(head[at], 0) << at; // no old GPT header is left
        }
    }
}

TEST(PartitionTableTest, RefusesALimitWithoutRoomAndLeavesTheImage) {
    Image image(8 * kMiB);
    const auto before = image.head();

    const auto written = WriteSinglePartition(image.path(), 2 * kMiB - 512, FilesystemKind::Fat32);

    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, EINVAL);
    EXPECT_EQ(image.head(), before);
    EXPECT_FALSE(WriteSinglePartition("/nonexistent/card", 16 * kMiB, FilesystemKind::Fat32));
}

TEST(PartitionTableTest, PartitionNodeNames) {
    EXPECT_EQ(FirstPartitionNode("/dev/sdb"), "/dev/sdb1");
    EXPECT_EQ(FirstPartitionNode("/dev/mmcblk0"), "/dev/mmcblk0p1");
    EXPECT_EQ(FirstPartitionNode("/dev/loop7"), "/dev/loop7p1");

    // A link such as /dev/disk/by-id/usb-Card-0:0 names the partition after the disk it leads to.
    std::string dir = "/tmp/quilvorn-nodes-XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    std::ofstream(dir + "/mmcblk0").put('\0');
    fs::create_symlink(dir + "/mmcblk0", dir + "/usb-Card-0:0");
    EXPECT_EQ(FirstPartitionNode(dir + "/usb-Card-0:0"), dir + "/mmcblk0p1");
    fs::remove_all(dir);
}

} // namespace
} // namespace quilvorn::storage
