#pragma once

// A bench sink that queues what the cards say, for a front end that takes it on its own thread
// (a timer in the window, the command line's loop): no card ever waits for a terminal, a
// window or a database.

#include "engines/bench/bench_card.h"

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace quilvorn::engines {

class BenchEventQueue final : public BenchSink {
public:
    struct Event {
        std::size_t index = 0;
        BenchLineKind kind = BenchLineKind::Info;
        std::string text; // a line, unless ended is set
        std::optional<BenchCardResult> ended;
    };

    void onLine(std::size_t index, BenchLineKind kind, const std::string& text) override {
        std::lock_guard lock(m_mutex);
        m_events.push_back({index, kind, text, std::nullopt});
    }
    void onEnded(std::size_t index, const BenchCardResult& result) override {
        std::lock_guard lock(m_mutex);
        m_events.push_back({index, BenchLineKind::Info, {}, result});
    }
    // What was said since the last call, in order.
    std::deque<Event> take() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_events, {});
    }

private:
    std::mutex m_mutex;
    std::deque<Event> m_events;
};

} // namespace quilvorn::engines
