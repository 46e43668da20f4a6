#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace quilvorn::engines {

// The eight test options of the Diagnose page. Flags hold 1 for on and 0 for off; the engine
// tests them for equality with 1.
struct TestOptions {
    std::int32_t QuickTest = 1;       // test by blocks (one track per transfer), not sectors
    std::int32_t ReadOnly = 0;        // no write pass; read passes compare nothing
    std::int32_t WriteOnly = 0;       // no read pass
    std::int32_t Verify = 1;          // read passes compare the data with the pattern byte
    std::int32_t StopAtError = 1;     // the first error ends the run
    std::int32_t FormatAfterDone = 0; // format the medium after a run that finished
    std::int32_t FormatType = 0;      // 0 FAT16, 1 FAT32; stored, used by nothing
    std::int32_t ErrLimit = 50;       // with StopAtError 0: the run ends when errors exceed this
};

inline constexpr std::int32_t kErrLimitMin = 1;
inline constexpr std::int32_t kErrLimitMax = 100;
inline constexpr std::int32_t kErrLimitDefault = 50;

// "OPTIONS.INI" in the program's configuration directory (storage::GetAppDirectory()).
std::filesystem::path DefaultOptionsPath();

// Fills options from the file. Every key is looked for anywhere in the text; a key that is
// missing yields its default, and so does an "ErrLimit=" without a number or outside 1 to 100.
// When the file cannot be opened, options get the defaults and the file is created with them.
// Returns true when the values came from an existing file.
bool LoadOptions(TestOptions& options, const std::filesystem::path& path);
bool LoadOptions(TestOptions& options); // DefaultOptionsPath()

// Writes the eight lines (CR LF) to a temporary file beside path and renames it over path, so
// the file is always either the old or the new one. Returns false, touching nothing, when the
// directory cannot be written.
bool SaveOptions(const TestOptions& options, const std::filesystem::path& path);
bool SaveOptions(const TestOptions& options); // DefaultOptionsPath()

// The exact file content SaveOptions writes.
std::string OptionsFileText(const TestOptions& options);

} // namespace quilvorn::engines
