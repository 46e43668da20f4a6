/*
 * Reads small sysfs text files as trimmed strings, numbers and device numbers, and uses these to
 * move between a disk and its partitions. File contents enter through readAttribute, and the
 * stricter readers parse what it returns. A failed read or parse comes back as nullopt, an empty
 * label, a skipped entry or, in wholeDiskOf, the number passed in.
 */
#include "sysfs.h"

#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>
#include <sys/sysmacros.h>

namespace quilvorn::storage::sysfs {

namespace fs = std::filesystem;

namespace {

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The whole text has to be digits: from_chars accepts no blank or sign here, ptr != end refuses a
// tail as in "12k", and a value too large for T is an error instead of wrapping.
template <class T> std::optional<T> parseUnsigned(std::string_view text) {
    T value{};
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || text.empty()) {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::optional<std::string> readAttribute(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    // An empty attribute sets failbit on text, not on in, so it gives an empty string and not
    // nullopt.
    text << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    return trim(text.str());
}

std::optional<std::uint64_t> readNumber(const fs::path& path) {
    const auto text = readAttribute(path);
    if (!text) {
        return std::nullopt;
    }
    return parseUnsigned<std::uint64_t>(*text);
}

std::string readLabel(const fs::path& path) {
    // Firmware strings may hold padding and odd bytes.
    std::string out;
    bool pendingSpace = false;
    for (const unsigned char c : readAttribute(path).value_or("")) {
        if (std::isspace(c) || c < 0x20 || c >= 0x7f) {
            // A run of blanks and odd bytes becomes one space, written only when a printable
            // character follows: "  SD \t Card " gives "SD Card".
            pendingSpace = !out.empty();
            continue;
        }
        if (pendingSpace) {
            out += ' ';
            pendingSpace = false;
        }
        out += static_cast<char>(c);
    }
    return out;
}

std::optional<dev_t> parseDevNumber(const std::string& text) {
    const auto colon = text.find(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    // "8:16" splits into "8" and "16"; "8:16:1" is refused because the second part still holds a
    // colon.
    const auto major = parseUnsigned<unsigned>(std::string_view(text).substr(0, colon));
    const auto minor = parseUnsigned<unsigned>(std::string_view(text).substr(colon + 1));
    if (!major || !minor) {
        return std::nullopt;
    }
    return makedev(*major, *minor);
}

std::optional<dev_t> readDevNumber(const fs::path& devFile) {
    const auto text = readAttribute(devFile);
    if (!text) {
        return std::nullopt;
    }
    return parseDevNumber(*text);
}

std::optional<fs::path> blockDirectoryOf(dev_t device, const fs::path& sys) {
    const auto link = sys / "dev" / "block" /
                      (std::to_string(major(device)) + ":" + std::to_string(minor(device)));
    std::error_code ec;
    auto resolved = fs::canonical(link, ec);
    if (ec) {
        return std::nullopt;
    }
    return resolved;
}

dev_t wholeDiskOf(dev_t device, const fs::path& sys) {
    const auto dir = blockDirectoryOf(device, sys);
    std::error_code ec;
    // A partition's directory lies inside its disk's, so for 8:17 at .../sdb/sdb1 the parent's dev
    // file gives 8:16. This needs the resolved path, since the link's own parent is dev/block.
    if (!dir || !fs::exists(*dir / "partition", ec)) {
        return device;
    }
    return readDevNumber(dir->parent_path() / "dev").value_or(device);
}

std::vector<dev_t> partitionsOf(const fs::path& diskDirectory) {
    std::vector<dev_t> result;
    std::error_code ec;
    // An error while opening or advancing ends the walk with what was gathered so far; existsEc is
    // separate so that one unreadable entry is merely skipped.
    for (fs::directory_iterator it(diskDirectory, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code existsEc;
        if (!fs::exists(it->path() / "partition", existsEc)) {
            continue;
        }
        if (const auto dev = readDevNumber(it->path() / "dev")) {
            result.push_back(*dev);
        }
    }
    return result;
}

} // namespace quilvorn::storage::sysfs
