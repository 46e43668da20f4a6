#pragma once

// The capacity check's run once its start (DiagOperation with capacityCheck) has opened the
// card, the same for every front end: what earlier checks of the card left in their journals
// goes back first, then the check says where it starts and runs, and its end is said in the
// same lines. The front end shows the verdict its own way (FakeCheckReport).
//
//   CapacityRun check(request, sink);
//   const FakeCheckReport& report = check.run(); // on a worker thread; stop() from any thread

#include "engines/diag/diag_operation.h"
#include "engines/fake/fake_check.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quilvorn::engines {

struct CapacityRunRequest {
    storage::BlockDevice* device = nullptr; // open; unchanged until run() returns
    std::string devicePath;
    // Where the undo journal goes; empty: the check is destructive (nothing is put back).
    std::filesystem::path journalDirectory;
    // What the front end adds to the start line: how to stop the check there.
    std::string stopHint;
    // Where the progress and the stop live when the owner polls them before the run exists;
    // null: the run's own.
    FakeCheckProgress* progress = nullptr;
    std::atomic<int>* stop = nullptr;
    std::atomic<std::uint64_t>* recoveredBytes = nullptr; // moved putting back earlier checks
};

class CapacityRun {
public:
    CapacityRun(CapacityRunRequest request, DiagOperationSink& sink);
    CapacityRun(const CapacityRun&) = delete;
    CapacityRun& operator=(const CapacityRun&) = delete;

    // The leftovers put back, then the check, on the calling thread.
    const FakeCheckReport& run();

    // The check stops, puts the card's data back and ends (any thread).
    void requestStop() { m_stop.store(1); }
    // The watch on a card that stops answering ends it: no user stopped it.
    void stopForSilence();
    [[nodiscard]] bool stopRequested() const { return m_stop.load() != 0; }
    [[nodiscard]] bool silenced() const { return m_silent.load(); }

    [[nodiscard]] const FakeCheckProgress& progress() const { return m_progress; }
    // Moves whenever the card answers, the leftovers' return included (any thread).
    [[nodiscard]] std::uint64_t progressMark() const;

    // After run(): what the check found, and the lines every front end ends it with (its
    // error, and how a stopped check ended).
    [[nodiscard]] const FakeCheckReport& report() const { return m_report; }
    [[nodiscard]] std::vector<DiagLine> closingLines() const;

private:
    CapacityRunRequest m_request;
    DiagOperationSink& m_sink;
    FakeCheckProgress m_ownProgress;
    FakeCheckProgress& m_progress;
    std::atomic<int> m_ownStop{0};
    std::atomic<int>& m_stop;
    std::atomic<bool> m_silent{false};
    std::atomic<std::uint64_t> m_ownRecoveredBytes{0};
    std::atomic<std::uint64_t>& m_recoveredBytes;
    FakeCheckReport m_report;
};

} // namespace quilvorn::engines
