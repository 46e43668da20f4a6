#pragma once

#include "engines/promise/promise_check.h"

#include <QMetaType>
#include <QObject>
#include <QString>
#include <atomic>
#include <memory>
#include <thread>

Q_DECLARE_METATYPE(quilvorn::engines::RateSample)

namespace quilvorn::gui {

// The Promise page's worker: one thread per run that unmounts and opens the card (the user has
// agreed), runs the check on it and hands its notes, its rate samples and its end to the window
// thread as queued signals. Progress is polled from progress().
class PromiseWorker : public QObject, private engines::RateSampleSink {
    Q_OBJECT
public:
    PromiseWorker() = default;
    // A run still going is stopped and waited for.
    ~PromiseWorker() override;

    PromiseWorker(const PromiseWorker&) = delete;
    PromiseWorker& operator=(const PromiseWorker&) = delete;

    // False when a run is still going or no thread can be started.
    bool start(std::shared_ptr<const engines::PromiseCheck> check);
    [[nodiscard]] bool running() const { return m_thread.joinable(); }
    // The thread asks nothing more of the card (its end is on the way).
    [[nodiscard]] bool hasEnded() const { return m_ended.load(); }
    void requestStop() { m_stop.store(1); }

    [[nodiscard]] const engines::PromiseProgress& progress() const { return *m_progress; }
    // Moves whenever the card answers: what the watch on a silent card follows.
    [[nodiscard]] std::uint64_t progressMark() const { return m_progress->operations.load(); }
    // After ended(): the run's outcome. The thread has been joined.
    [[nodiscard]] const engines::PromiseOutcome& outcome() const { return m_outcome; }

signals:
    void note(QString text, bool error);
    void sampled(quilvorn::engines::RateSample sample);
    void ended();

private:
    void onSample(const engines::RateSample& sample) override { emit sampled(sample); }
    void finish();

    std::shared_ptr<const engines::PromiseCheck> m_check;
    // Fresh for each run: its atomics cannot be reset as one.
    std::unique_ptr<engines::PromiseProgress> m_progress =
        std::make_unique<engines::PromiseProgress>();
    engines::PromiseOutcome m_outcome;
    std::atomic<int> m_stop{0};
    std::atomic<bool> m_ended{false};
    std::thread m_thread;
};

} // namespace quilvorn::gui
