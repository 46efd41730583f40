// Small measures of test signals for the latency tests: a tone's frequency
// by autocorrelation (no FFT), levels, and runs of exact silence.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>

namespace velmora::test {

inline double rms(std::span<const float> x) {
    if (x.empty()) return 0;
    double e = 0;
    for (float v : x) e += double(v) * v;
    return std::sqrt(e / double(x.size()));
}

inline double dbfs(double level) { return 20 * std::log10(std::max(level, 1e-12)); }

// The frequency of a steady tone in `x` at `rate`: the shortest lag (between
// rate/fMax and rate/fMin) whose normalised autocorrelation is a peak within
// 0.02 of the highest (so not a multiple of the period), refined by a
// parabola through its neighbours. None when the best correlation is below
// `minCorrelation` (not a steady tone).
inline std::optional<double> toneFrequency(std::span<const float> x, double rate, double fMin = 200, double fMax = 1000,
                                           double minCorrelation = 0.9) {
    const auto shortest = std::size_t(rate / fMax);
    const auto longest = std::size_t(std::ceil(rate / fMin));
    if (x.size() < 2 * longest + 2) return std::nullopt;
    const std::size_t n = x.size() - longest - 1;
    auto corr = [&](std::size_t lag) {
        double c = 0, a = 0, b = 0;
        for (std::size_t i = 0; i < n; ++i) {
            c += double(x[i]) * x[i + lag];
            a += double(x[i]) * x[i];
            b += double(x[i + lag]) * x[i + lag];
        }
        return a > 0 && b > 0 ? c / std::sqrt(a * b) : 0.0;
    };
    double highest = -2;
    for (std::size_t lag = shortest; lag <= longest; ++lag) highest = std::max(highest, corr(lag));
    if (highest < minCorrelation) return std::nullopt;
    std::size_t best = 0;
    for (std::size_t lag = shortest + 1; lag < longest && best == 0; ++lag) {
        const double c = corr(lag);
        if (c >= highest - 0.02 && c >= corr(lag - 1) && c >= corr(lag + 1)) best = lag;
    }
    if (best == 0) return std::nullopt;
    const double bestValue = corr(best);
    const double a = corr(best - 1), b = bestValue, c = corr(best + 1);
    const double denominator = a - 2 * b + c;
    const double lag = double(best) + (denominator != 0 ? 0.5 * (a - c) / denominator : 0.0);
    return rate / lag;
}

// The longest run of exact zeros in `x`.
inline std::size_t longestZeroRun(std::span<const float> x) {
    std::size_t longest = 0, run = 0;
    for (float v : x) {
        run = v == 0.0f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

}  // namespace velmora::test
