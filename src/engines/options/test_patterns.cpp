#include "test_patterns.h"

#include <fstream>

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

} // namespace

int ParsePatternLine(const std::string& line) {
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
        ++i;
    }
    if (i + 1 < line.size() && line[i] == '0' && (line[i + 1] == 'x' || line[i + 1] == 'X') &&
        i + 2 < line.size() && hexDigit(line[i + 2]) >= 0) {
        i += 2;
    }
    // Only the low 8 bits matter, and they depend only on the low 8 bits so far: no overflow.
    unsigned value = 0;
    bool any = false;
    for (; i < line.size() && hexDigit(line[i]) >= 0; ++i) {
        value = ((value << 4) | static_cast<unsigned>(hexDigit(line[i]))) & 0xFFu;
        any = true;
    }
    return any ? static_cast<int>(value) : -1;
}

bool LoadPatternsFrom(PatternList& list, const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return false;
    }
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
        list.itemTexts[list.count] = "0x" + line;
        ++list.count;
    }
    return true;
}

bool LoadPatterns(PatternList& list, const std::vector<std::filesystem::path>& candidates) {
    for (const auto& file : candidates) {
        if (LoadPatternsFrom(list, file)) {
            return true;
        }
    }
    return false;
}

std::uint8_t ChoosePatternByte(int index, const PatternList& list, std::mt19937& random) {
    if (index >= 1 && static_cast<std::uint32_t>(index) <= list.count) {
        return list.bytes[static_cast<std::size_t>(index - 1)];
    }
    return static_cast<std::uint8_t>(random() & 0xFFu);
}

} // namespace quilvorn::engines
