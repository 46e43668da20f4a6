// The files' default places, kept apart from the readers so that code using explicit paths
// does not need the configuration directory lookup.
#include "storage/geometry.h"
#include "test_options.h"
#include "test_patterns.h"

namespace quilvorn::engines {

std::filesystem::path DefaultOptionsPath() {
    return storage::GetAppDirectory() / "OPTIONS.INI";
}

bool LoadOptions(TestOptions& options) {
    return LoadOptions(options, DefaultOptionsPath());
}

bool SaveOptions(const TestOptions& options) {
    return SaveOptions(options, DefaultOptionsPath());
}

std::vector<std::filesystem::path> PatternFileCandidates() {
    return {"PATTERNS.TXT", storage::GetAppDirectory() / "PATTERNS.TXT"};
}

} // namespace quilvorn::engines
