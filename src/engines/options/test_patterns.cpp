#include "test_patterns.h"

#include "settings_file.h"

#include <cstdio>
#include <sstream>

namespace quilvorn::engines {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool hasHexPrefix(std::string_view text, std::size_t at) {
    return at + 1 < text.size() && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X');
}

// The hexadecimal digits from text[from] on: how many there are, and the low 8 bits of their
// value (which depend only on the low 8 bits so far, so nothing overflows).
struct HexDigits {
    std::size_t count = 0;
    std::uint8_t low8 = 0;
};

HexDigits scanHex(std::string_view text, std::size_t from) {
    HexDigits digits;
    unsigned value = 0;
    for (std::size_t i = from; i < text.size() && hexDigit(text[i]) >= 0; ++i) {
        value = ((value << 4) | static_cast<unsigned>(hexDigit(text[i]))) & 0xFFu;
        ++digits.count;
    }
    digits.low8 = static_cast<std::uint8_t>(value);
    return digits;
}

} // namespace

int ParsePatternLine(const std::string& line) {
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
        ++i;
    }
    if (hasHexPrefix(line, i) && i + 2 < line.size() && hexDigit(line[i + 2]) >= 0) {
        i += 2;
    }
    const HexDigits digits = scanHex(line, i);
    return digits.count > 0 ? digits.low8 : -1;
}

std::optional<std::uint8_t> ParsePatternByte(std::string_view text) {
    if (!hasHexPrefix(text, 0)) {
        return std::nullopt;
    }
    const HexDigits digits = scanHex(text, 2);
    if (digits.count < 1 || digits.count > 2 || 2 + digits.count != text.size()) {
        return std::nullopt;
    }
    return digits.low8;
}

bool LoadPatternsFrom(PatternList& list, const std::filesystem::path& file) {
    const auto text = ReadSettingsFile(file);
    if (!text) {
        return false;
    }
    std::istringstream in(*text);
    list = PatternList{};
    std::string line;
    std::getline(in, line); // header, whatever it holds
    for (std::size_t lineNo = 0; lineNo < kMaxPatterns && std::getline(in, line); ++lineNo) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const int value = ParsePatternLine(line);
        if (value < 0) {
            continue;
        }
        list.bytes[list.count] = static_cast<std::uint8_t>(value);
        // The byte as parsed: a line "0x00" shows as 0x00, "1ff" as 0xFF.
        char shown[16];
        std::snprintf(shown, sizeof shown, "0x%02X", static_cast<unsigned>(value) & 0xFFu);
        list.itemTexts[list.count] = shown;
        ++list.count;
    }
    return true;
}

bool LoadPatterns(PatternList& list, const std::vector<std::filesystem::path>& candidates) {
    for (const auto& file : candidates) {
        // Only a place that holds no file passes the search on: a file that is there but cannot
        // be read is the user's, and a later place must not hide that it failed.
        std::error_code ec;
        if (std::filesystem::status(file, ec).type() == std::filesystem::file_type::not_found) {
            continue;
        }
        return LoadPatternsFrom(list, file);
    }
    return false;
}

std::uint8_t RandomPatternByte(std::mt19937& random) {
    return static_cast<std::uint8_t>(random() & 0xFFu);
}

std::uint8_t ChoosePatternByte(int index, const PatternList& list, std::mt19937& random) {
    if (index >= 1 && static_cast<std::uint32_t>(index) <= list.count) {
        return list.bytes[static_cast<std::size_t>(index - 1)];
    }
    return RandomPatternByte(random);
}

} // namespace quilvorn::engines
