/*
 * Runs a capacity check on an open card and passes its words to a line sink. With a journal
 * directory, run() first puts back what earlier checks left, then starts the check and keeps its
 * report. Other threads reach the run through atomics, but the report has no lock.
 */
#include "engines/diag/capacity_run.h"

#include "engines/fake/fake_texts.h"
#include "engines/fake/journal_recovery.h"

#include <utility>

namespace quilvorn::engines {

namespace {

// Lives on run()'s stack, so it is there just while the check runs.
class Notes final : public FakeCheckSink {
public:
    explicit Notes(DiagOperationSink& sink) : m_sink(sink) {}
    void onNote(const std::string& text) override { m_sink.onLine({DiagLineKind::Info, text}); }

private:
    DiagOperationSink& m_sink;
};

} // namespace

// The pointers are read from m_request, as the parameter has been moved from; it is declared first
// and so is ready when the references are bound.
CapacityRun::CapacityRun(CapacityRunRequest request, DiagOperationSink& sink)
    : m_request(std::move(request)), m_sink(sink),
      m_progress(m_request.progress != nullptr ? *m_request.progress : m_ownProgress),
      m_stop(m_request.stop != nullptr ? *m_request.stop : m_ownStop),
      m_recoveredBytes(m_request.recoveredBytes != nullptr ? *m_request.recoveredBytes
                                                           : m_ownRecoveredBytes) {}

const FakeCheckReport& CapacityRun::run() {
    storage::BlockDevice& device = *m_request.device;
    const bool keepsData = !m_request.journalDirectory.empty();
    // What an earlier check of this card left behind goes back first.
    if (keepsData) {
        PutBackLeftovers(
            m_request.journalDirectory, device, &m_recoveredBytes,
            [this](const std::string& line, bool fine) {
                m_sink.onLine({fine ? DiagLineKind::Info : DiagLineKind::Warning, line});
            });
    }
    m_sink.onLine({DiagLineKind::Info, "Checking the capacity of " + m_request.devicePath + " (" +
                                           FormatBytes(device.sizeBytes()) + ")" +
                                           (keepsData ? "; its data goes back at the end" : "") +
                                           "." + m_request.stopHint});
    Notes notes(m_sink);
    FakeCheckParams params;
    params.device = &device;
    params.devicePath = m_request.devicePath;
    params.destructive = !keepsData;
    params.journalDirectory = m_request.journalDirectory;
    params.stop = &m_stop;
    params.progress = &m_progress;
    params.sink = &notes;
    m_report = RunFakeCheck(params);
    return m_report;
}

void CapacityRun::stopForSilence() {
    // Set before the stop, so that a check ending at once is not taken for one the user stopped.
    m_silent.store(true);
    requestStop();
}

// Bytes and places are added up, so the sum is only good for comparing with an earlier one: 4096
// bytes read, 4096 written and one place give 8193.
std::uint64_t CapacityRun::progressMark() const {
    return m_recoveredBytes.load() + m_progress.bytesRead.load() + m_progress.bytesWritten.load() +
           m_progress.placesChecked.load();
}

std::vector<DiagLine> CapacityRun::closingLines() const {
    std::vector<DiagLine> lines;
    if (!m_report.error.empty()) {
        lines.push_back({DiagLineKind::Error, m_report.error});
    }
    // A stop is said after any error; a check with neither gives no lines.
    if (m_report.end == FakeCheckEnd::Stopped) {
        lines.push_back({m_silent.load() ? DiagLineKind::Error : DiagLineKind::Info,
                         DescribeCheckStopped(m_silent.load(), m_report.restoredPlaces)});
    }
    return lines;
}

} // namespace quilvorn::engines
