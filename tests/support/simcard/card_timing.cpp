/*
 * Keeps one timeline on which a request ends after its delay, its transfer time and, for writes,
 * its stalls. finish picks the start, drains the fast cache for idle time and adds up the cost,
 * while writeSeconds fills the cache and splits the bytes between two rates. Each call changes
 * this state, so requests must be passed once and in order of arrival.
 */
#include "card_timing.h"

#include <algorithm>

namespace quilvorn::testing {

namespace {

double secondsAt(std::uint64_t bytes, std::uint64_t bytesPerSecond) {
    return bytesPerSecond != 0 ? static_cast<double>(bytes) / static_cast<double>(bytesPerSecond)
                               : 0.0;
}

} // namespace

std::string TimingProblem(const CardWriteTiming& shape) {
    if ((shape.stallMs != 0) != (shape.stallEveryBytes != 0)) {
        return "a stall needs both its length and how many bytes lie between stalls";
    }
    if (shape.fastCacheBytes == 0 &&
        (shape.afterCacheBytesPerSecond != 0 || shape.drainBytesPerSecond != 0)) {
        return "the rate after the cache and the drain rate need a fast cache size";
    }
    return {};
}

double CardTiming::writeSeconds(std::size_t size) {
    if (m_shape.fastCacheBytes == 0) {
        return secondsAt(size, m_pace.writeBytesPerSecond);
    }
    // With a cache of 1000 bytes, 700 of them filled, a write of 512 sends 300 at the write rate
    // and 212 at the rate after the cache, which is then full.
    const double room = std::max(0.0, static_cast<double>(m_shape.fastCacheBytes) - m_cacheFill);
    const auto fast = static_cast<std::uint64_t>(std::min(room, static_cast<double>(size)));
    m_cacheFill += static_cast<double>(fast);
    return secondsAt(fast, m_pace.writeBytesPerSecond) +
           secondsAt(size - fast, m_shape.afterCacheBytesPerSecond);
}

CardTiming::Clock::time_point CardTiming::finish(Clock::time_point now, std::size_t size,
                                                 bool write) {
    Clock::time_point start = now;
    // If the card became free at 100 ms, a request at 105 ms starts at 100, while one at 112 ms
    // starts at 112 and drains the cache for 12 ms.
    if (m_started && now < m_busyUntil + kCarryOverGap) {
        start = m_busyUntil;
    } else if (m_started && m_shape.drainBytesPerSecond != 0) {
        const double idle = std::chrono::duration<double>(now - m_busyUntil).count();
        m_cacheFill =
            std::max(0.0, m_cacheFill - idle * static_cast<double>(m_shape.drainBytesPerSecond));
    }
    m_started = true;
    double seconds = m_pace.delayUsPerRequest / 1e6;
    if (write) {
        seconds += writeSeconds(size);
        if (m_shape.stallEveryBytes != 0) {
            m_writtenSinceStall += size;
            // One write can cross several marks: with a stall every 1000 bytes and 900 counted,
            // 2200 more bring three stalls and leave 100.
            while (m_writtenSinceStall >= m_shape.stallEveryBytes) {
                m_writtenSinceStall -= m_shape.stallEveryBytes;
                seconds += m_shape.stallMs / 1e3;
            }
        }
    } else {
        seconds += secondsAt(size, m_pace.readBytesPerSecond);
    }
    m_busyUntil =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    return m_busyUntil;
}

} // namespace quilvorn::testing
