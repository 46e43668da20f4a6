#pragma once

#include "engines/diag/bad_unit_tally.h"
#include "engines/diag/diag_job.h"

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace quilvorn::cli {

// Where a diagnosis run speaks: log lines with their kinds on stderr, a progress line on
// stderr when it is a terminal, and with --json one JSON object per line on stdout. Safe to use
// from the worker and the main thread at once.
class DiagOutput {
public:
    enum class Kind { Info, Warning, Error };

    explicit DiagOutput(bool json);

    void log(Kind kind, const std::string& text);
    void event(const nlohmann::json& object); // only with --json
    void progress(const std::string& line);   // only on a terminal
    void endProgress();
    [[nodiscard]] bool json() const { return m_json; }

private:
    void clearProgressLocked();

    std::mutex m_mutex;
    const bool m_json;
    const bool m_terminal;
    bool m_progressShown = false;
};

// The engine's events as log lines and JSON events; counts the errors of the run and the
// distinct bad units among them.
class CliDiagSink final : public engines::DiagSink {
public:
    explicit CliDiagSink(DiagOutput& output) : m_output(output) {}

    void onError(const engines::DiagErrorInfo& error) override;
    void onFinished() override {}
    void onAborted() override {}
    void onMediumRemoved() override {}
    void onStampSummary(const engines::StampSummary& summary) override;

    // Read once the worker has ended.
    [[nodiscard]] const engines::BadUnitTally& tally() const { return m_tally; }

private:
    DiagOutput& m_output;
    engines::BadUnitTally m_tally;
};

const char* ErrorKindName(std::uint32_t kind); // "seek", "read", "write", "verify"

} // namespace quilvorn::cli
