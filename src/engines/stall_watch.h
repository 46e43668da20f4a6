#pragma once

// Watches a running test for a card that stops answering (a frozen reader): the worker then
// sits in the kernel and no transfer completes. When the progress count has not moved for the
// limit, onStall is called once (on the watch's own thread); it is called again only after the
// count has moved and stood still for the limit once more. While held returns true (a run its
// user paused, or holds while a question is open) the card is not asked anything, so the
// silence does not count: the limit starts again once the run is let go.
//
//   StallWatch watch([&] { return transfers.load(); }, kCardSilenceLimit, [&] { say it; stop; });

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace quilvorn::engines {

inline constexpr std::chrono::seconds kCardSilenceLimit{30};
inline constexpr const char* kCardNotAnswering = "The card has not answered for 30 s";

// The line that tells of the silence while the test waits for the system to let go.
std::string CardNotAnsweringLine();

class StallWatch {
public:
    StallWatch(std::function<std::uint64_t()> progress, std::chrono::milliseconds limit,
               std::function<void()> onStall, std::function<bool()> held = {});
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;
    ~StallWatch(); // stops watching and waits for the watch's thread

private:
    void run();

    std::function<std::uint64_t()> m_progress;
    std::chrono::milliseconds m_limit;
    std::function<void()> m_onStall;
    std::function<bool()> m_held;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread; // last: starts once the rest is set
};

} // namespace quilvorn::engines
