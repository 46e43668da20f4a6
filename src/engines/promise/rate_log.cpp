#include "rate_log.h"

#include <algorithm>

namespace quilvorn::engines {

namespace {

// Samples shorter than this (the end of the pass) are too short to judge a second by.
constexpr double kShortestJudgedSample = 0.5;
constexpr double kWindowSeconds = 10.0;
// The slow part of a pass slides when its later half is this much slower than its earlier.
constexpr double kSlideRatio = 0.85;

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

std::vector<double> ratesOf(std::span<const RateSample> samples) {
    std::vector<double> rates;
    for (const RateSample& sample : samples) {
        rates.push_back(sample.megabytesPerSecond());
    }
    return rates;
}

// The bytes written at the fast rate F in a sample that holds the edge, the rest going at S:
// x F + (d - x) S = B gives the time x at F.
std::uint64_t edgeInside(const RateSample& sample, double fast, double slow) {
    const double f = fast * 1e6, s = slow * 1e6;
    const double x = std::clamp((sample.bytes - sample.seconds * s) / (f - s), 0.0, sample.seconds);
    return sample.bytesBefore + static_cast<std::uint64_t>(x * f);
}

// The first index m that puts the fewest rates on the wrong side of middle: below it before m,
// at or above it from m on.
std::size_t bestSplit(const std::vector<double>& rates, double middle) {
    std::size_t slowBefore = 0;
    std::size_t fastFrom = static_cast<std::size_t>(
        std::count_if(rates.begin(), rates.end(), [&](double r) { return r >= middle; }));
    std::size_t best = 0, fewest = fastFrom;
    for (std::size_t m = 1; m <= rates.size(); ++m) {
        const bool fast = rates[m - 1] >= middle;
        slowBefore += fast ? 0 : 1;
        fastFrom -= fast ? 1 : 0;
        if (slowBefore + fastFrom < fewest) {
            fewest = slowBefore + fastFrom;
            best = m;
        }
    }
    return best;
}

RateFall fallKind(std::span<const RateSample> slow) {
    if (slow.size() < 4) {
        return RateFall::Bytes;
    }
    const std::size_t half = slow.size() / 2;
    const double earlier = median(ratesOf(slow.first(half)));
    const double later = median(ratesOf(slow.subspan(half)));
    return later < earlier * kSlideRatio ? RateFall::Time : RateFall::Bytes;
}

} // namespace

std::optional<RateSample> RateLog::add(std::uint64_t bytes, double endSeconds, double seconds) {
    if (seconds > m_longest) {
        m_longest = seconds;
        m_longestAt = m_bytes;
    }
    m_bytes += bytes;
    m_open.bytes += bytes;
    m_open.seconds = endSeconds - m_open.startSeconds;
    if (m_open.seconds < m_sampleSeconds) {
        return std::nullopt;
    }
    return finish();
}

std::optional<RateSample> RateLog::finish() {
    if (m_open.bytes == 0) {
        return std::nullopt;
    }
    const RateSample done = m_open;
    m_samples.push_back(done);
    m_open = RateSample{};
    m_open.startSeconds = done.startSeconds + done.seconds;
    m_open.bytesBefore = m_bytes;
    return done;
}

const char* RateFallName(RateFall fall) {
    switch (fall) {
    case RateFall::Bytes:
        return "bytes";
    case RateFall::Time:
        return "time";
    case RateFall::None:
        break;
    }
    return nullptr;
}

RateFigures AnalyseRates(std::span<const RateSample> all) {
    RateFigures figures;
    // A short last sample says little about its second; it still counts in the windows.
    std::span<const RateSample> samples = all;
    if (samples.size() > 1 && samples.back().seconds < kShortestJudgedSample) {
        samples = samples.first(samples.size() - 1);
    }
    if (samples.empty()) {
        return figures;
    }
    const std::vector<double> rates = ratesOf(samples);
    const auto worst = std::min_element(rates.begin(), rates.end());
    figures.worstSecondRate = *worst;
    figures.worstSecondAt = samples[static_cast<std::size_t>(worst - rates.begin())].bytesBefore;

    for (std::size_t i = 0, j = 0; i < all.size(); ++i) {
        double seconds = 0;
        std::uint64_t bytes = 0;
        for (j = i; j < all.size() && seconds < kWindowSeconds; ++j) {
            seconds += all[j].seconds;
            bytes += all[j].bytes;
        }
        if (seconds < kWindowSeconds) {
            break;
        }
        const double rate = bytes / seconds / 1e6;
        figures.worstTenSecondRate =
            figures.worstTenSecondRate ? std::min(*figures.worstTenSecondRate, rate) : rate;
    }

    // The rate at the end of the pass is the one it settled at; the start's is the fastest of
    // the first samples, then the typical one of the samples before the fall.
    const std::size_t quarter = std::max<std::size_t>(1, rates.size() / 4);
    const double settled =
        median({rates.end() - static_cast<std::ptrdiff_t>(quarter), rates.end()});
    const double firstFast =
        *std::max_element(rates.begin(), rates.begin() + std::min<std::ptrdiff_t>(3, rates.size()));
    figures.fastRate = firstFast;
    figures.afterCacheRate = settled;
    if (firstFast < settled * kFallRatio) {
        figures.fastRate = figures.afterCacheRate = median(rates);
        return figures;
    }
    // The fall is where the rates split best into fast ones before and slow ones after: a
    // lone slow second in the fast part (or a fast one after) does not move it.
    const double middle = (firstFast + settled) / 2;
    const std::size_t below = bestSplit(rates, middle);
    const double fast =
        below > 0 ? median({rates.begin(), rates.begin() + static_cast<std::ptrdiff_t>(below)})
                  : firstFast;
    // The slow part starts after the first slow sample; its rate is the after-cache rate.
    const std::span<const RateSample> slow = samples.subspan(std::min(below + 1, samples.size()));
    const double after = slow.empty() ? settled : median(ratesOf(slow));
    // The edge lies in the first slow sample, or in the one before it when that one was
    // already slower than the fast start.
    std::size_t edge = below;
    if (below > 0 && rates[below - 1] < fast * 0.95) {
        edge = below - 1;
    }
    figures.fastRate = fast;
    figures.afterCacheRate = after;
    figures.cacheBytes = edgeInside(samples[std::min(edge, samples.size() - 1)], fast, after);
    figures.fall = fallKind(slow);
    return figures;
}

FastStretch FastBytes(std::span<const RateSample> samples, double fastRate, double slowRate) {
    FastStretch stretch;
    const double middle = (fastRate + slowRate) / 2;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const RateSample& sample = samples[i];
        // A short last sample says too little about its rate to place a fall in it.
        if (sample.megabytesPerSecond() < middle && sample.seconds >= kShortestJudgedSample) {
            // The fall lies in the sample before, when that one was already slower than fast.
            const bool before = i > 0 && samples[i - 1].megabytesPerSecond() < fastRate * 0.95;
            stretch.bytes = edgeInside(before ? samples[i - 1] : sample, fastRate, slowRate);
            stretch.fell = true;
            return stretch;
        }
        stretch.bytes = sample.bytesBefore + sample.bytes;
    }
    return stretch;
}

} // namespace quilvorn::engines
