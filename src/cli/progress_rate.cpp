/*
 * Turns repeated reports of position and share done into a transfer rate and an estimate of the
 * time left. update keeps the recent samples, and the other methods only read them. The rate spans
 * the oldest and newest sample kept, while the time left uses the average over the whole run, so a
 * short slowdown shows in the rate first.
 */
#include "progress_rate.h"

#include "engines/report/speed_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quilvorn::cli {

namespace {

constexpr auto kRateWindow = std::chrono::seconds(3);
constexpr double kBytesPerMB = 1024.0 * 1024.0;
// Below this share done, the time left would be a guess from almost nothing.
constexpr double kLeastFractionForTimeLeft = 0.005;

} // namespace

// The first call fixes the start of the run; a new pass clears the samples but not the start.
void ProgressRate::update(Clock::time_point now, std::uint64_t position, double fraction) {
    if (!m_start) {
        m_start = now;
    }
    m_last = now;
    m_fraction = fraction;
    // Without this, the unsigned subtraction in mbPerSecond would wrap to a huge value. An equal
    // position is kept, so a stalled run shows a falling rate.
    if (!m_samples.empty() && position < m_samples.back().position) {
        m_samples.clear(); // a new pass
    }
    m_samples.push_back({now, position});
    // Keep one sample older than the window, so that the window is covered whole.
    while (m_samples.size() > 2 && now - m_samples[1].at >= kRateWindow) {
        // With samples at 0, 1, 2, 3 and 4 s, the one at 1 s is already 3 s old, so the one at 0 s
        // goes.
        m_samples.pop_front();
    }
}

std::optional<double> ProgressRate::mbPerSecond() const {
    if (m_samples.size() < 2) {
        return std::nullopt;
    }
    const Sample& first = m_samples.front();
    const Sample& last = m_samples.back();
    const double seconds = std::chrono::duration<double>(last.at - first.at).count();
    // Two updates at the same instant would divide by zero.
    if (seconds <= 0) {
        return std::nullopt;
    }
    return static_cast<double>(last.position - first.position) / kBytesPerMB / seconds;
}

std::optional<std::chrono::seconds> ProgressRate::timeLeft() const {
    if (!m_start || m_fraction < kLeastFractionForTimeLeft) {
        return std::nullopt;
    }
    if (m_fraction >= 1) {
        return std::chrono::seconds(0);
    }
    const double elapsed = std::chrono::duration<double>(m_last - *m_start).count();
    // After 30 s with a quarter done, 30 * 0.75 / 0.25 gives 90 s. The checks above keep the
    // divisor away from zero.
    return std::chrono::seconds(std::llround(elapsed * (1 - m_fraction) / m_fraction));
}

std::string ProgressRate::text() const {
    const auto rate = mbPerSecond();
    return (rate ? engines::FormatRate(*rate) : std::string("-- MB/s")) + ", " + timeLeftText();
}

std::string ProgressRate::timeLeftText() const {
    const auto left = timeLeft();
    return (left ? FormatDuration(*left) : std::string("--")) + " left";
}

std::string FormatDuration(std::chrono::seconds duration) {
    // A negative duration is shown as 0:00.
    const auto total = std::max<std::int64_t>(0, duration.count());
    const auto hours = total / 3600;
    const auto minutes = total / 60 % 60;
    const auto seconds = total % 60;
    char text[48];
    if (hours > 0) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(hours),
                      static_cast<long long>(minutes), static_cast<long long>(seconds));
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(minutes),
                      static_cast<long long>(seconds));
    }
    return text;
}

} // namespace quilvorn::cli
