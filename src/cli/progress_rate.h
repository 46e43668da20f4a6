#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace quilvorn::cli {

// The rate and the time left of a long run, for its progress line on a terminal. The rate is
// that of the last few seconds; the time left follows from the share of the run done so far.
class ProgressRate {
public:
    using Clock = std::chrono::steady_clock;

    // At now, position bytes of the current pass are done (a smaller position than before
    // starts a new pass), and fraction (0 to 1) of the whole run.
    void update(Clock::time_point now, std::uint64_t position, double fraction);

    [[nodiscard]] std::optional<double>
    mbPerSecond() const; // MB of 1,048,576 bytes, as the speed test's
    [[nodiscard]] std::optional<std::chrono::seconds> timeLeft() const;

    // "12.34 MB/s, 1:05 left" and "1:05 left"; "--" stands for what is not known yet.
    [[nodiscard]] std::string text() const;
    [[nodiscard]] std::string timeLeftText() const;

private:
    struct Sample {
        Clock::time_point at;
        std::uint64_t position;
    };
    std::deque<Sample> m_samples; // the current pass's, of the last few seconds
    std::optional<Clock::time_point> m_start;
    Clock::time_point m_last;
    double m_fraction = 0;
};

// "0:05", "12:34", "1:02:03".
std::string FormatDuration(std::chrono::seconds duration);

} // namespace quilvorn::cli
