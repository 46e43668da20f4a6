#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace quilvorn::engines {

inline constexpr std::size_t kMaxPatterns = 10;

// The user's pattern bytes from "PATTERNS.TXT" and the texts the pattern list shows for them.
// Item k (k >= 1) of the list ("RANDOM" is item 0) stands for slot k - 1.
struct PatternList {
    std::array<std::uint8_t, kMaxPatterns> bytes{};
    std::uint32_t count = 0;
    std::array<std::string, kMaxPatterns> itemTexts; // the byte as parsed: "0x0F"
};

// The low 8 bits of the hexadecimal number a pattern line holds (leading blanks skipped,
// optional "0x"/"0X", then hex digits), or -1 when the line holds no hexadecimal digit.
int ParsePatternLine(const std::string& line);

// A pattern byte named in a command: "0x" or "0X" and one or two hexadecimal digits, nothing
// else; nothing when the text is not of that form.
std::optional<std::uint8_t> ParsePatternByte(std::string_view text);

// Reads one pattern file: line 1 is a header, lines 2 to 11 are patterns. Lines without any
// hexadecimal digit offer no pattern and take no slot. Returns false when the file cannot be
// opened (the list is then left empty).
bool LoadPatternsFrom(PatternList& list, const std::filesystem::path& file);

// "PATTERNS.TXT" in the current directory, else in the configuration directory.
std::vector<std::filesystem::path> PatternFileCandidates();
// Reads the first of the candidates that exists; false when none exists or that one cannot be
// read (a later candidate is then not tried).
bool LoadPatterns(PatternList& list, const std::vector<std::filesystem::path>& candidates);

// The "RANDOM" pattern: the low 8 bits of a fresh number from random.
std::uint8_t RandomPatternByte(std::mt19937& random);

// The pattern byte of a full test for a pattern list selection: 0 ("RANDOM") draws a fresh
// byte from random; k >= 1 takes slot k - 1 (an index past the list draws a random byte too).
std::uint8_t ChoosePatternByte(int index, const PatternList& list, std::mt19937& random);

} // namespace quilvorn::engines
