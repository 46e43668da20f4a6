/*
 * Checks the partition step by step and returns the first thing that is wrong as text: the node
 * exists, the kernel's start and size fit the real storage, the table read from the card agrees,
 * and the file system has the asked type and passes its fsck. For vfat, a large file is then
 * copied in and out. The kernel's cache is dropped before the table is probed and before the file
 * is read back, as cached pages would hide what the card lost.
 */
#include "support/real_capacity_partition.h"

#include "storage/partition_table.h"
#include "storage/run_tool.h"
#include "storage/sysfs.h"
#include "storage/unique_fd.h"
#include "storage/units.h"
#include "support/test_media_sweep.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/fs.h>
#include <map>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <vector>

namespace quilvorn::testing {

namespace {

namespace fs = std::filesystem;
using storage::kMiB;

// blkid's KEY=value lines of a node, probed on the device itself (no cache).
std::map<std::string, std::string> probe(const std::string& node) {
    std::map<std::string, std::string> tags;
    // When blkid prints no tags the map stays empty, and the missing keys later read as empty
    // strings that fail the comparisons.
    std::istringstream lines(runTool({"blkid", "-p", "-o", "export", node}).output);
    for (std::string line; std::getline(lines, line);) {
        if (const auto eq = line.find('='); eq != std::string::npos) {
            tags[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return tags;
}

// Writes out and drops what the kernel caches of the node, so that the next read asks the card.
std::string dropCache(const std::string& node) {
    storage::UniqueFd fd(::open(node.c_str(), O_RDONLY | O_CLOEXEC));
    // fsync comes first so that waiting pages are written before the buffers are dropped.
    // BLKFLSBUF needs CAP_SYS_ADMIN.
    if (!fd || ::fsync(fd.get()) != 0 || ::ioctl(fd.get(), BLKFLSBUF, 0) != 0) {
        return "cannot drop the cache of " + node + ": " + std::strerror(errno);
    }
    return {};
}

std::vector<char> distinctBytes(std::uint64_t size) {
    std::vector<char> bytes(size);
    // The fixed seed gives the same bytes on every run, and the stream has no short repeats, so a
    // block that comes back from another address shows up as a difference.
    std::uint64_t state = 7;
    for (char& byte : bytes) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        byte = static_cast<char>(state >> 56);
    }
    return bytes;
}

// A file of most of the partition's size copied in with mtools and read back after the
// cache is dropped: a partition that reached past the real storage would lose some of it.
std::string fileReadsBack(const std::string& node, std::uint64_t partitionBytes) {
    // The spare MiB leaves room for the FATs and the directory. partitionBytes must be above 1
    // MiB, or the subtraction wraps.
    const std::vector<char> bytes = distinctBytes(partitionBytes - kMiB);
    std::string dir = (fs::temp_directory_path() / (testMediaStem("fatdata") + "XXXXXX")).string();
    if (::mkdtemp(dir.data()) == nullptr) {
        return std::string("mkdtemp: ") + std::strerror(errno);
    }
    const fs::path in = fs::path(dir) / "in.bin";
    const fs::path out = fs::path(dir) / "out.bin";
    std::string why;
    {
        // The inner scope closes the stream, so the file is flushed before mcopy opens it.
        std::ofstream file(in, std::ios::binary);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const auto copyIn =
        runTool({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-i", node, in.string(), "::DATA.BIN"});
    // Each step runs only if the one before it succeeded, and all outcomes meet at remove_all.
    if (copyIn.exitCode != 0) {
        why = "mcopy onto " + node + " failed: " + copyIn.output;
    } else if (why = dropCache(node); why.empty()) {
        const auto copyOut = runTool(
            {"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-i", node, "::DATA.BIN", out.string()});
        std::ifstream file(out, std::ios::binary);
        const std::vector<char> back((std::istreambuf_iterator<char>(file)),
                                     std::istreambuf_iterator<char>());
        if (copyOut.exitCode != 0) {
            why = "mcopy from " + node + " failed: " + copyOut.output;
        } else if (back != bytes) {
            why = "the file on " + node + " did not read back as written";
        }
    }
    fs::remove_all(dir);
    return why;
}

} // namespace

std::string CheckRealCapacityPartition(const std::string& disk, std::uint64_t realBytes,
                                       const std::string& fileSystem) {
    std::error_code ec;
    // A symlink is resolved first, as the partition's name is derived from the name of the real
    // node.
    const fs::path whole = fs::canonical(disk, ec);
    if (ec) {
        return disk + ": " + ec.message();
    }
    const std::string node = storage::FirstPartitionNode(whole.string());
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        return "the system shows no partition " + node;
    }
    const auto dir = storage::sysfs::blockDirectoryOf(st.st_rdev);
    const auto start = dir ? storage::sysfs::readNumber(*dir / "start") : std::nullopt;
    const auto size = dir ? storage::sysfs::readNumber(*dir / "size") : std::nullopt;
    if (!start || !size) {
        return "the kernel gives no start and size of " + node;
    }
    // Rounded down to whole MiB: a realBytes of 105381888 (100.5 MiB) gives an end of 104857600.
    // sysfs counts in 512-byte sectors whatever the device's own sector size, so a start of 2048
    // and a size of 202752 meet both conditions.
    const std::uint64_t end = realBytes / kMiB * kMiB;
    if (*start * 512 != kMiB || (*start + *size) * 512 != end) {
        return node + " spans bytes [" + std::to_string(*start * 512) + ", " +
               std::to_string((*start + *size) * 512) + "), not [1 MiB, " + std::to_string(end) +
               ") of a card that holds " + std::to_string(realBytes);
    }
    if (const std::string why = dropCache(whole.string()); !why.empty()) {
        return why;
    }
    auto tags = probe(node);
    // blkid gives these in 512-byte sectors too, so they compare directly with the sysfs numbers.
    if (tags["PART_ENTRY_SCHEME"] != "dos" || tags["PART_ENTRY_NUMBER"] != "1" ||
        tags["PART_ENTRY_OFFSET"] != std::to_string(*start) ||
        tags["PART_ENTRY_SIZE"] != std::to_string(*size)) {
        return "the card's table does not hold the kernel's " + node +
               ": PART_ENTRY_SCHEME=" + tags["PART_ENTRY_SCHEME"] +
               " PART_ENTRY_OFFSET=" + tags["PART_ENTRY_OFFSET"] +
               " PART_ENTRY_SIZE=" + tags["PART_ENTRY_SIZE"];
    }
    if (tags["TYPE"] != fileSystem) {
        return node + " holds file system '" + tags["TYPE"] + "', not " + fileSystem;
    }
    // With -n the check repairs nothing, so a fault shows as a non-zero exit status.
    const auto check = runTool({"fsck." + fileSystem, "-n", node});
    if (check.exitCode != 0) {
        return "fsck." + fileSystem + " finds faults on " + node + ": " + check.output;
    }
    return fileSystem == "vfat" ? fileReadsBack(node, *size * 512) : std::string();
}

} // namespace quilvorn::testing
