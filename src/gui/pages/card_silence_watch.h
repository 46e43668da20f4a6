#pragma once

#include "engines/stall_watch.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

class QObject;

namespace quilvorn::gui {

class MainWindow;

// A page's watch on a card that stops answering during a run (engines::StallWatch): once the
// run's progress has stood still for the limit while the run was not held, the run is marked
// silent and asked to stop on the watch's thread, and the log says so on the window thread.
class CardSilenceWatch {
public:
    // page: the page of the runs; the log line goes to its thread, and not at all once it is gone.
    CardSilenceWatch(MainWindow& mainWindow, QObject& page);
    ~CardSilenceWatch(); // stops watching
    CardSilenceWatch(const CardSilenceWatch&) = delete;
    CardSilenceWatch& operator=(const CardSilenceWatch&) = delete;

    // The silence that stands for a card that stopped answering, in the runs to come.
    void setLimit(std::chrono::milliseconds limit) { m_limit = limit; }

    // Watches a run from now on. progress and held as engines::StallWatch takes them; stopRun
    // asks the run to stop. All three are called on the watch's thread.
    void start(std::function<std::uint64_t()> progress, std::function<bool()> held,
               std::function<void()> stopRun);
    // Stops watching: the run has ended. silent() keeps its answer until the next start.
    void end() { m_watch.reset(); }
    // Whether the watch ended the run being watched, or the last one.
    [[nodiscard]] bool silent() const { return m_silent.load(); }

private:
    MainWindow& m_mainWindow;
    QObject& m_page;
    std::chrono::milliseconds m_limit = engines::kCardSilenceLimit;
    std::atomic<bool> m_silent{false};
    std::unique_ptr<engines::StallWatch> m_watch;
};

} // namespace quilvorn::gui
