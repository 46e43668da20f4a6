#pragma once

#include "engines/fake/fake_check.h"

#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <thread>

namespace quilvorn::gui {

// The Diagnose page's capacity check: one thread that runs the fast capacity check on an open
// card, puts back what an earlier check of the card left in its journal first, and hands its
// notes and its end to the window thread as queued signals. Progress is polled from progress().
class CapacityWorker : public QObject {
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
    void requestStop() { m_stop.store(1); }

    [[nodiscard]] const engines::FakeCheckProgress& progress() const { return m_progress; }
    // Moves whenever the card answers, from the start of the thread on: what a watch on a card
    // that stops answering follows. Safe from any thread.
    [[nodiscard]] std::uint64_t progressMark() const;
    // After ended(): what the check found. The thread has been joined.
    [[nodiscard]] const engines::FakeCheckReport& report() const { return m_report; }

signals:
    void note(QString text, bool warning);
    void ended();

private:
    void finish();

    engines::FakeCheckProgress m_progress;
    engines::FakeCheckReport m_report;
    std::atomic<int> m_stop{0};
    std::atomic<std::uint64_t> m_recoveryBytes{0}; // moved while putting back earlier checks
    std::atomic<bool> m_ended{false};
    std::thread m_thread;
};

} // namespace quilvorn::gui
