#pragma once

// One diagnosis (the full test, the quick test) or the start of a capacity check, from its
// start checks to its end decision, the same for every front end: the window, quilvorn-cli and
// the bench. The front end asks the start's questions its own way and presents what the
// operation says (its lines, in order) and finds (its outcome); it never drives the engine.
//
//   DiagOperation op(request, options, sink);
//   if (op.begin(questions) == DiagStartStatus::Ready) {  // or look/answer/clear/finish in steps
//       op.prepareRun();                                   // "Test started."
//       const DiagOutcome& outcome = op.run();             // on a worker thread
//   }
//
// Each operation has its own progress and stop (state()): an operation abandoned during its
// start, whose last step ends late, touches no other run's stop.

#include "engines/diag/bad_unit_tally.h"
#include "engines/diag/diag_job.h"
#include "engines/diag/diag_start.h"
#include "engines/diag/surface_map.h"
#include "engines/options/test_options.h"
#include "engines/report/test_evidence.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace quilvorn::engines {

enum class DiagLineKind { Info, Warning, Error };

struct DiagLine {
    DiagLineKind kind = DiagLineKind::Info;
    std::string text;
    bool operator==(const DiagLine&) const = default;
};

// What an operation says and finds, in order. Lines of the start come on the thread that calls
// the operation's report steps (the front end's own); lines and events of the run on the run's
// thread. Implementations must not block for long (they hold up the run).
class DiagOperationSink {
public:
    virtual ~DiagOperationSink() = default;
    // A log line, the same in every front end.
    virtual void onLine(const DiagLine& line) = 0;
    // The engine's events whole, for what a front end shows beside the lines.
    virtual void onError(const DiagErrorInfo& error) { (void)error; }
    virtual void onStampSummary(const StampSummary& summary) { (void)summary; }
    virtual void onUnitsDone(const DiagUnitsDone& done) { (void)done; }
    // The engine's end event (none for DiagEnd::StoppedByErrors), after its line.
    virtual void onEnd(DiagEnd end) { (void)end; }
};

// Why a start ended before its run: the lines every front end logs, and the text a window
// shows in its box (empty: none).
struct DiagStartRefusal {
    std::string box;
    std::vector<DiagLine> lines;
};

// The refusals that need no more than the status: no pass, busy, no geometry, no medium, too
// small, write-protected; none for the others.
DiagStartRefusal DescribeMediumRefusal(DiagStartStatus status);

// How a run ended and what it found; the verdict every front end gives.
struct DiagOutcome {
    DiagEnd end = DiagEnd::Finished;
    std::uint64_t errors = 0;   // error events, as the error limit counts them
    std::uint64_t badUnits = 0; // distinct bad units
    bool blocks = false;        // units are blocks (quick mode), else sectors
    bool cardSilent = false;    // the watch on a card that stops answering ended it
    // The size probe found the card unreadable before its advertised end: a fault of the card,
    // whatever the run found.
    bool unreadableTail = false;
    std::string lastErrorLine; // the last bad unit's line, as logged

    // "<n> bad sectors" or "<n> bad blocks".
    [[nodiscard]] std::string found() const;
    // Only a run that went over the whole card and found nothing wrong is clean.
    [[nodiscard]] bool clean() const {
        return end == DiagEnd::Finished && errors == 0 && !unreadableTail;
    }
};

// The line both front ends close a run with when the run itself does not say it all: the card
// that stopped answering, the tail the probe could not read, the card that went away. None
// for the other ends, whose closing sentence names where the details are in each front end.
std::vector<DiagLine> DiagClosingLines(const DiagOutcome& outcome);

class DiagOperation {
public:
    // request.state: where the run's progress and stop live when its owner polls them before
    // the operation exists (a bench card); null: the operation's own. options is copied.
    DiagOperation(DiagStartRequest request, const TestOptions& options, DiagOperationSink& sink);

    DiagOperation(const DiagOperation&) = delete;
    DiagOperation& operator=(const DiagOperation&) = delete;

    // The whole start for a front end that may block: the checks, the question, the unmount,
    // the probe waited for and the open, each said as it happens. Ready: run() may follow;
    // else the refusal has been said (reportEnd), except FormatChosen.
    DiagStartStatus begin(DiagStartQuestions& questions);

    // The start in steps, for a front end whose thread must not wait: look(), clear() and
    // finish() may wait for the system and say nothing; the report steps say what they found
    // and run on the front end's thread. See DiagStart for the steps.
    [[nodiscard]] DiagStartLook look() { return m_start.look(); }
    [[nodiscard]] DiagStartStatus clear() { return m_start.clear(); }
    // After clear(): the file systems unmounted, then the probe's announcement or the refusal.
    void reportCleared(DiagStartStatus status);
    [[nodiscard]] bool probeStarted() const { return m_start.probeStarted(); }
    [[nodiscard]] bool probeFinished() const { return m_start.probeFinished(); }
    bool awaitProbe() { return m_start.awaitProbe(); }
    [[nodiscard]] DiagStartStatus finish() { return m_start.finish(); }
    // After finish(): the size the probe found (or that it found none), then the refusal.
    void reportFinished(DiagStartStatus status);
    // A start that ended (after look(), a declined question, or a refusal): its lines.
    void reportEnd(DiagStartStatus status);
    [[nodiscard]] DiagStartRefusal refusal(DiagStartStatus status) const;

    // After Ready: "Test started.", and the run's records begin (on the front end's thread,
    // before the run's thread starts).
    void prepareRun();
    // The run on the calling thread, its events said through the sink; returns when it has
    // ended. The device stays open.
    const DiagOutcome& run();

    // Holds or releases the run between units (any thread).
    void pause() { m_gate.pause(); }
    void resume() { m_gate.resume(); }
    [[nodiscard]] bool isPaused() const { return m_gate.isPaused(); }
    // This run's stop: after its next good unit; wakes a run that is held.
    void requestStop();
    // The watch on a card that stops answering ends the run: no user stopped it.
    void stopForSilence();
    [[nodiscard]] bool stopRequested() const { return m_state.stop.load() != 0; }
    [[nodiscard]] bool silenced() const { return m_silent.load(); }

    // The run's figures, for polling from any thread.
    [[nodiscard]] const DiagRunState& state() const { return m_state; }
    [[nodiscard]] std::uint64_t progressMark() const { return DiagRunProgressMark(m_state); }

    [[nodiscard]] const DiagStart& start() const { return m_start; }
    [[nodiscard]] const TestOptions& options() const { return m_options; }
    [[nodiscard]] DiagJob& job() { return m_setup.job; }
    [[nodiscard]] const DiagJob& job() const { return m_setup.job; }
    // The open device from Ready until closeDevice(); null otherwise.
    [[nodiscard]] storage::RawDevice* device() {
        return m_setup.device ? &*m_setup.device : nullptr;
    }
    void closeDevice() { m_setup.device.reset(); }
    [[nodiscard]] bool capacityCheck() const { return m_request.capacityCheck; }
    [[nodiscard]] bool quick() const { return m_request.quick; }

    // After run(): the outcome, what the run was and found, and the map of the surface.
    [[nodiscard]] const DiagOutcome& outcome() const { return m_outcome; }
    [[nodiscard]] DiagEvidenceRecorder::Record record() const { return m_recorder.record(); }
    [[nodiscard]] const SurfaceMap& surface() const { return m_surface; }
    // The facts of the evidence the operation knows; the front end adds where it ran.
    [[nodiscard]] DiagRunFacts facts() const;

private:
    // The engine's events turned into lines, the tally and the outcome's figures.
    class Events final : public DiagSink {
    public:
        explicit Events(DiagOperation& op) : m_op(op) {}
        void onError(const DiagErrorInfo& error) override;
        void onFinished() override;
        void onAborted() override;
        void onMediumRemoved() override;
        void onStampSummary(const StampSummary& summary) override;
        void onUnitsDone(const DiagUnitsDone& done) override;

    private:
        DiagOperation& m_op;
    };

    void say(DiagLineKind kind, const std::string& text);

    DiagStartRequest m_request;
    TestOptions m_options;
    DiagOperationSink& m_sink;
    DiagRunState m_ownState;
    DiagRunState& m_state; // m_ownState, or the request's
    DiagPauseGate m_gate;
    DiagRunSetup m_setup;
    DiagStart m_start; // points at m_options and m_setup
    std::atomic<bool> m_silent{false};
    BadUnitTally m_tally;
    DiagOutcome m_outcome;
    SurfaceMap m_surface;
    Events m_events{*this};
    DiagEvidenceRecorder m_recorder{m_events};
    SurfaceMapFeed m_surfaceFeed{m_surface, m_recorder};
};

} // namespace quilvorn::engines
