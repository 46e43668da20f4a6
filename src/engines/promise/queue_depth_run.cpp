#include "queue_depth_run.h"

#include "engines/promise/promise_io.h"

#include <atomic>
#include <chrono>
#include <latch>
#include <system_error>
#include <thread>
#include <vector>

namespace quilvorn::engines {

std::optional<double> RunAtDepth(unsigned depth,
                                 const std::function<bool(unsigned worker)>& transfer) {
    std::latch go(1);
    std::atomic<bool> abandoned{false};
    std::vector<std::jthread> workers;
    workers.reserve(depth);
    try {
        for (unsigned worker = 0; worker < depth; ++worker) {
            workers.emplace_back([&, worker] {
                go.wait();
                while (!abandoned && transfer(worker)) {
                }
            });
        }
    } catch (const std::system_error&) {
        abandoned = true; // fewer threads would measure another depth
        go.count_down();
        return std::nullopt;
    }
    const auto begin = std::chrono::steady_clock::now();
    go.count_down();
    workers.clear(); // joins
    return SecondsSince(begin, std::chrono::steady_clock::now());
}

} // namespace quilvorn::engines
