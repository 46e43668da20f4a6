// The open rule and the transfer loop on files: O_DIRECT where the file system grants it,
// buffered where it refuses, and a created file is created exactly once either way.

#include "storage/aligned_buffer.h"
#include "storage/unbuffered_file.h"
#include "support/test_media_sweep.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <sys/mount.h>
#include <unistd.h>

namespace quilvorn::testing {
namespace {

using storage::FileAccess;
using storage::UnbufferedFile;

// A directory of our own on a file system of the kind named; removed (and unmounted) at the end.
class ScratchDirectory {
public:
    static std::optional<ScratchDirectory> create(const char* fsType, std::string* whyNot) {
        std::string dir =
            (std::filesystem::temp_directory_path() / (testMediaStem("dir") + "XXXXXX")).string();
        if (::mkdtemp(dir.data()) == nullptr) {
            *whyNot = "cannot create a directory: " + std::string(std::strerror(errno));
            return std::nullopt;
        }
        ScratchDirectory scratch(dir);
        if (fsType != nullptr) {
            if (::mount("none", dir.c_str(), fsType, 0, nullptr) != 0) {
                *whyNot = std::string("cannot mount ") + fsType + ": " + std::strerror(errno);
                return std::nullopt;
            }
            scratch.m_mounted = true;
        }
        return scratch;
    }
    ScratchDirectory(ScratchDirectory&& other) noexcept
        : m_path(std::exchange(other.m_path, {})),
          m_mounted(std::exchange(other.m_mounted, false)) {}
    ScratchDirectory& operator=(ScratchDirectory&&) = delete;
    ~ScratchDirectory() {
        if (m_path.empty()) {
            return;
        }
        if (m_mounted) {
            ::umount2(m_path.c_str(), MNT_DETACH);
        }
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }

    const std::filesystem::path& path() const { return m_path; }

private:
    explicit ScratchDirectory(std::filesystem::path path) : m_path(std::move(path)) {}

    std::filesystem::path m_path;
    bool m_mounted = false;
};

struct FileSystemCase {
    const char* name;
    const char* mountType;      // nullptr: the temporary directory's own file system
    std::optional<bool> direct; // whether that file system grants O_DIRECT, where it is known
};

void PrintTo(const FileSystemCase& c, std::ostream* os) {
    *os << c.name;
}

class UnbufferedFileTest : public ::testing::TestWithParam<FileSystemCase> {};

TEST_P(UnbufferedFileTest, CreatesOnceWritesAndReadsBackWhole) {
    const auto& c = GetParam();
    std::string why;
    auto dir = ScratchDirectory::create(c.mountType, &why);
    if (!dir) {
        GTEST_SKIP() << why;
    }
    const auto path = dir->path() / "TMP.DAT";
    storage::AlignedBuffer out(1 << 20);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out.data()[i] = static_cast<std::byte>(i * 7 + i / 4096);
    }

    auto created = UnbufferedFile::open(path, FileAccess::CreateNew);
    ASSERT_TRUE(created) << created.error().message();
    if (c.direct) {
        EXPECT_EQ(created->isDirect(), *c.direct);
    }
    const auto written = created->writeAt(0, out.span());
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(*written, out.size());
    EXPECT_EQ(created->sizeBytes(), out.size());

    // The name is taken now: a second creation leaves the file alone.
    const auto again = UnbufferedFile::open(path, FileAccess::CreateNew);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, EEXIST);

    auto reading = UnbufferedFile::open(path, FileAccess::ReadExisting);
    ASSERT_TRUE(reading) << reading.error().message();
    EXPECT_EQ(reading->isDirect(), created->isDirect());
    storage::AlignedBuffer in(out.size() + 4096);
    // Past the end the loop stops where the file ends instead of failing or waiting.
    const auto read = reading->readAt(0, in.span());
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, out.size());
    EXPECT_EQ(std::memcmp(in.data(), out.data(), out.size()), 0);
    const auto writeRefused = reading->writeAt(0, out.span().first(4096));
    ASSERT_FALSE(writeRefused);
    EXPECT_EQ(writeRefused.error().code, EBADF);

    const auto missing = UnbufferedFile::open(dir->path() / "NONE.DAT", FileAccess::ReadExisting);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_FALSE(std::filesystem::exists(dir->path() / "NONE.DAT"));
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, UnbufferedFileTest,
    ::testing::Values(FileSystemCase{"TemporaryDirectory", nullptr, std::nullopt},
                      // ramfs has no direct I/O: asking for O_DIRECT while creating a file
                      // there creates it and fails, so the flag must come after the open.
                      FileSystemCase{"Ramfs", "ramfs", false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

} // namespace
} // namespace quilvorn::testing
