/*
 * Prints log lines, a progress line that overwrites itself and JSON events, with one mutex to keep
 * output from different threads apart. Log lines and progress share stderr, so a log line first
 * erases the progress line, and m_progressShown remembers whether there is one to erase.
 * CliDiagSink turns engine errors and stamp summaries into such events.
 */
#include "diag_output.h"

#include "engines/diag/diag_texts.h"
#include "json_text.h"

#include <cstdio>
#include <iostream>
#include <unistd.h>

namespace quilvorn::cli {

// The terminal test looks at stderr, so sending stdout to a file does not turn progress off.
DiagOutput::DiagOutput(bool json) : m_json(json), m_terminal(::isatty(STDERR_FILENO) == 1) {}

void DiagOutput::log(Kind kind, const std::string& text) {
    // Indexed by Kind, so the order must match the enum.
    static const char* const names[] = {"info", "warning", "error"};
    std::lock_guard lock(m_mutex);
    clearProgressLocked();
    std::string line = text;
    // Trailing newlines go, since endl adds one; those inside the text stay.
    while (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    std::cerr << names[static_cast<int>(kind)] << ": " << line << std::endl;
}

void DiagOutput::log(const engines::DiagLine& line) {
    switch (line.kind) {
    case engines::DiagLineKind::Info:
        log(Kind::Info, line.text);
        return;
    case engines::DiagLineKind::Warning:
        log(Kind::Warning, line.text);
        return;
    case engines::DiagLineKind::Error:
        log(Kind::Error, line.text);
        return;
    }
}

void DiagOutput::event(const nlohmann::json& object) {
    if (!m_json) {
        return;
    }
    std::lock_guard lock(m_mutex);
    std::cout << JsonLine(object) << std::endl;
}

void DiagOutput::progress(const std::string& line) {
    if (!m_terminal) {
        return;
    }
    std::lock_guard lock(m_mutex);
    // Back to column one, then the escape code wipes what a longer previous line left behind.
    std::cerr << '\r' << line << "\033[K" << std::flush;
    m_progressShown = true;
}

void DiagOutput::endProgress() {
    std::lock_guard lock(m_mutex);
    clearProgressLocked();
}

// The caller must already hold m_mutex; locking it again here would deadlock.
void DiagOutput::clearProgressLocked() {
    if (m_progressShown) {
        std::cerr << "\r\033[K" << std::flush;
        m_progressShown = false;
    }
}

const char* ErrorKindName(std::uint32_t kind) {
    switch (kind) {
    case engines::ERR_SEEK:
        return "seek";
    case engines::ERR_READ:
        return "read";
    case engines::ERR_WRITE:
        return "write";
    default:
        return "verify";
    }
}

void CliDiagSink::onError(const engines::DiagErrorInfo& error) {
    m_output.event({{"event", "error"},
                    {"sector", error.sector},
                    {"kind", ErrorKindName(error.kind)},
                    {"code", error.lastError},
                    {"message", error.message},
                    {"sectors", error.sectors}});
}

void CliDiagSink::onStampSummary(const engines::StampSummary& summary) {
    nlohmann::json event = {{"event", "stamps"},
                            {"checkedSectors", summary.checkedSectors},
                            {"goodSectors", summary.goodSectors},
                            {"goodBelowBytes", summary.goodBelowBytes},
                            {"complete", summary.complete},
                            {"aliasSeen", summary.aliasSeen},
                            {"advertisedBytes", summary.advertisedBytes}};
    // The key is left out, not set to null, when there is no figure.
    if (summary.storedBytes) {
        event["storedBytes"] = *summary.storedBytes;
    }
    m_output.event(event);
}

} // namespace quilvorn::cli
