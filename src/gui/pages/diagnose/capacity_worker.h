#pragma once

#include "engines/diag/capacity_run.h"

#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <thread>

namespace quilvorn::gui {

// The Diagnose page's capacity check: one thread that runs the check (engines::CapacityRun) on
// an open card and hands its lines and its end to the window thread as queued signals.
// Progress is polled from progress().
class CapacityWorker : public QObject, private engines::DiagOperationSink {
    Q_OBJECT
public:
    CapacityWorker() = default;
    // A check still going is stopped (it puts the card's data back) and waited for.
    ~CapacityWorker() override;

    CapacityWorker(const CapacityWorker&) = delete;
    CapacityWorker& operator=(const CapacityWorker&) = delete;

    // device must stay open and unchanged until ended() has been received. False when a check
    // is still going or no thread can be started.
    bool start(storage::BlockDevice& device, std::string devicePath,
               std::filesystem::path journalDirectory);
    [[nodiscard]] bool running() const { return m_thread.joinable(); }
    // The thread has nothing more to ask of the card (its end is on the way).
    [[nodiscard]] bool hasEnded() const { return m_ended.load(); }
    void requestStop() { m_run->requestStop(); }
    void stopForSilence() { m_run->stopForSilence(); }

    [[nodiscard]] const engines::FakeCheckProgress& progress() const { return m_run->progress(); }
    // Moves whenever the card answers, from the start of the thread on: what a watch on a card
    // that stops answering follows. Safe from any thread.
    [[nodiscard]] std::uint64_t progressMark() const { return m_run->progressMark(); }
    // After ended(): the check, what it found and its closing lines. The thread has been joined.
    [[nodiscard]] const engines::CapacityRun& check() const { return *m_run; }
    [[nodiscard]] const engines::FakeCheckReport& report() const { return m_run->report(); }

signals:
    void note(QString text, bool warning);
    void ended();

private:
    void onLine(const engines::DiagLine& line) override;
    void finish();

    std::unique_ptr<engines::CapacityRun> m_run;
    std::atomic<bool> m_ended{false};
    std::thread m_thread;
};

} // namespace quilvorn::gui
