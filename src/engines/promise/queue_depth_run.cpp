#include "queue_depth_run.h"

#include <atomic>
#include <chrono>
#include <latch>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

namespace quilvorn::engines {

namespace {

using Clock = std::chrono::steady_clock;

Clock::rep ticksNow() {
    return Clock::now().time_since_epoch().count();
}

} // namespace

std::optional<double> RunAtDepth(unsigned depth,
                                 const std::function<bool(unsigned worker)>& transfer) {
    std::latch go(1);
    std::atomic<bool> abandoned{false};
    // From the first transfer's start to the last one's end: however long the threads take to
    // wake, the device has nothing to do before the first one asks.
    std::atomic<Clock::rep> first{std::numeric_limits<Clock::rep>::max()};
    std::atomic<Clock::rep> last{std::numeric_limits<Clock::rep>::min()};
    std::vector<std::jthread> workers;
    workers.reserve(depth);
    try {
        for (unsigned worker = 0; worker < depth; ++worker) {
            workers.emplace_back([&, worker] {
                go.wait();
                const Clock::rep start = ticksNow();
                Clock::rep seen = first.load();
                while (start < seen && !first.compare_exchange_weak(seen, start)) {
                }
                while (!abandoned && transfer(worker)) {
                }
                const Clock::rep end = ticksNow();
                seen = last.load();
                while (end > seen && !last.compare_exchange_weak(seen, end)) {
                }
            });
        }
    } catch (const std::system_error&) {
        abandoned = true; // fewer threads would measure another depth
        go.count_down();
        return std::nullopt;
    }
    go.count_down();
    workers.clear(); // joins
    return std::chrono::duration<double>(Clock::duration(last.load() - first.load())).count();
}

} // namespace quilvorn::engines
