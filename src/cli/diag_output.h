#pragma once

#include "engines/diag/diag_job.h"
#include "engines/diag/diag_operation.h"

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
    void log(const engines::DiagLine& line);  // with the kind the operation gave it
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

// What a diagnosis (or a capacity check's start) says, as log lines, and its bad units and
// stamps as JSON events.
class CliDiagSink final : public engines::DiagOperationSink {
public:
    explicit CliDiagSink(DiagOutput& output) : m_output(output) {}

    void onLine(const engines::DiagLine& line) override { m_output.log(line); }
    void onError(const engines::DiagErrorInfo& error) override;
    void onStampSummary(const engines::StampSummary& summary) override;

private:
    DiagOutput& m_output;
};

const char* ErrorKindName(std::uint32_t kind); // "seek", "read", "write", "verify"

} // namespace quilvorn::cli
