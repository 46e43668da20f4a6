// Host files saved whole through a new file beside their place, and the one check of what a
// command was given to test.

#include "storage/device_access.h"
#include "storage/host_file.h"
#include "support/test_media_sweep.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace quilvorn::storage {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class HostFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string dir =
            (fs::temp_directory_path() / (testing::testMediaStem("host") + "XXXXXX")).string();
        ASSERT_NE(::mkdtemp(dir.data()), nullptr);
        m_dir = dir;
        std::ofstream(m_dir / "victim") << "precious";
    }
    void TearDown() override { fs::remove_all(m_dir); }

    Status save(const fs::path& target, const std::string& text, bool succeed = true) {
        return SaveHostFile(target, [&](int fd) {
            return WriteAll(fd, text.data(), text.size()).has_value() && succeed;
        });
    }
    std::size_t entries() const {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(m_dir), fs::directory_iterator{}));
    }

    fs::path m_dir;
};

// A link at the place, and links at every name a save of another kind might use beside it
// (the name plus ".tmp.<pid>"), lead nowhere: the file a link points to stays as it was.
TEST_F(HostFileTest, LinksAtThePlaceOrBesideItAreNeverFollowed) {
    const fs::path target = m_dir / "OPTIONS.INI";
    fs::create_symlink(m_dir / "victim", target);
    fs::create_symlink(m_dir / "victim", m_dir / ("OPTIONS.INI.tmp." + std::to_string(::getpid())));

    ASSERT_TRUE(save(target, "new"));

    EXPECT_EQ(readFile(m_dir / "victim"), "precious");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(readFile(target), "new");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A save that fails leaves the old file whole and nothing beside it.
TEST_F(HostFileTest, FailedSaveLeavesTheOldFileAndNoNewOne) {
    const fs::path target = m_dir / "r.html";
    std::ofstream(target) << "old";

    const auto saved = save(target, "half", false);

    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().op, IoOp::Write);
    EXPECT_EQ(readFile(target), "old");
    EXPECT_EQ(entries(), 2u); // the victim and the old file
    {
        auto abandoned = ReplacingFile::create(target);
        ASSERT_TRUE(abandoned);
        EXPECT_EQ(entries(), 3u);
    }
    EXPECT_EQ(entries(), 2u);
    const auto missing = save(m_dir / "missing" / "r.html", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().op, IoOp::Open);
}

// Only a block device or a regular file is opened for I/O; a FIFO is refused at once instead
// of blocking the open until a writer comes, as are a character device and a directory.
// A file written in place (the undo journal) gets its bytes at the place asked, the rest kept;
// a descriptor that cannot write says why.
TEST_F(HostFileTest, WritesInPlaceAtTheOffsetOrSaysWhyNot) {
    const fs::path file = m_dir / "victim";
    {
        UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(fd);
        const std::string part = "RE";
        ASSERT_TRUE(WriteAllAt(fd.get(), part.data(), part.size(), 1).has_value());
    }
    EXPECT_EQ(readFile(file), "pREcious");

    UniqueFd readOnly(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(readOnly);
    const auto refused = WriteAllAt(readOnly.get(), "x", 1, 0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, EBADF);
    EXPECT_EQ(refused.error().op, IoOp::Write);
    EXPECT_EQ(readFile(file), "pREcious");
}

TEST_F(HostFileTest, OnlyBlockDevicesAndImageFilesAreOpened) {
    const fs::path fifo = m_dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const fs::path& path : {fifo, fs::path("/dev/null"), m_dir}) {
        SCOPED_TRACE(path);
        const auto checked = CheckMediumNode(path);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().code, ENOTBLK);
        EXPECT_NE(checked.error().message().find(path.string()), std::string::npos);
        const auto opened = OpenDevice(path, O_RDONLY | O_CLOEXEC);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().code, ENOTBLK);
    }
    EXPECT_TRUE(CheckMediumNode(m_dir / "victim"));
    auto image = OpenDevice(m_dir / "victim", O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(image);
    EXPECT_EQ(::fcntl(image->get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(CheckMediumNode(m_dir / "gone").error().code, ENOENT);
}

} // namespace
} // namespace quilvorn::storage
