#include "test_options.h"

#include "settings_file.h"
#include "storage/host_file.h"

#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace quilvorn::engines {

namespace {

// The value text right after the first occurrence of key, or nothing when the key is absent.
std::optional<std::string_view> valueAfter(std::string_view text, std::string_view key) {
    const auto at = text.find(key);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    return text.substr(at + key.size());
}

void readFlag(std::string_view text, std::string_view key, std::int32_t& flag) {
    if (const auto value = valueAfter(text, key)) {
        flag = (!value->empty() && value->front() == 'T') ? 1 : 0;
    }
}

// Leading blanks, an optional sign and digits, as a decimal integer; nothing when there are
// no digits or the number does not fit.
std::optional<std::int64_t> parseDecimal(std::string_view value) {
    std::size_t i = 0;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) {
        ++i;
    }
    bool negative = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) {
        negative = value[i] == '-';
        ++i;
    }
    std::int64_t number = 0;
    std::size_t digits = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i, ++digits) {
        if (number > 1'000'000'000) {
            return std::nullopt;
        }
        number = number * 10 + (value[i] - '0');
    }
    if (digits == 0) {
        return std::nullopt;
    }
    return negative ? -number : number;
}

} // namespace

std::string OptionsFileText(const TestOptions& options) {
    const auto flag = [](std::int32_t value) { return value == 1 ? "TRUE" : "FALSE"; };
    std::string text;
    text += std::string("FormatAfterDone=") + flag(options.FormatAfterDone) + "\r\n";
    text += std::string("QuickTest=") + flag(options.QuickTest) + "\r\n";
    text += std::string("ReadOnly=") + flag(options.ReadOnly) + "\r\n";
    text += std::string("StopAtError=") + flag(options.StopAtError) + "\r\n";
    text += std::string("Verify=") + flag(options.Verify) + "\r\n";
    text += std::string("WriteOnly=") + flag(options.WriteOnly) + "\r\n";
    text += std::string("FormatType=") + (options.FormatType != 0 ? "FAT32" : "FAT16") + "\r\n";
    text += "ErrLimit=" + std::to_string(options.ErrLimit) + "\r\n";
    return text;
}

bool LoadOptions(TestOptions& options, const std::filesystem::path& path) {
    const auto text = ReadSettingsFile(path);
    if (!text) {
        options = TestOptions{};
        // What is there and no file (a FIFO, a device) stays as it is.
        if (!IsNoSettingsFile(path)) {
            SaveOptions(options, path);
        }
        return false;
    }
    std::istringstream in(*text);
    // All lines joined, each followed by ";", so every key is found wherever it stands.
    std::string joined;
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
            line.pop_back();
        }
        joined += line;
        joined += ';';
    }

    const TestOptions defaults;
    options = defaults;
    readFlag(joined, "FormatAfterDone=", options.FormatAfterDone);
    readFlag(joined, "QuickTest=", options.QuickTest);
    readFlag(joined, "ReadOnly=", options.ReadOnly);
    readFlag(joined, "StopAtError=", options.StopAtError);
    readFlag(joined, "Verify=", options.Verify);
    readFlag(joined, "WriteOnly=", options.WriteOnly);
    if (const auto value = valueAfter(joined, "FormatType=")) {
        // "FAT16" has "1" as its fourth character; anything else counts as FAT32.
        options.FormatType = (value->size() >= 4 && (*value)[3] == '1') ? 0 : 1;
    }
    if (const auto value = valueAfter(joined, "ErrLimit=")) {
        const auto number = parseDecimal(*value);
        if (number && *number >= kErrLimitMin && *number <= kErrLimitMax) {
            options.ErrLimit = static_cast<std::int32_t>(*number);
        }
    }
    return true;
}

bool SaveOptions(const TestOptions& options, const std::filesystem::path& path) {
    const std::string text = OptionsFileText(options);
    return storage::SaveHostFile(
               path,
               [&](int fd) { return storage::WriteAll(fd, text.data(), text.size()).has_value(); })
        .has_value();
}

} // namespace quilvorn::engines
