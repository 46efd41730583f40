/*
 * Turns raw figures into what a session display needs: samples become an RMS value and then a
 * capped meter level, and elapsed seconds become a clock-style text that is joined with a packet
 * count. A separate test looks for "blackhole" in a name. The functions share no state, so call
 * order is free.
 */
#include "velmora/model/SessionActivity.h"

#include "ModelTexts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace velmora::model {

float rootMeanSquare(std::span<const float> samples) {
    // Without this an empty span would divide zero by zero.
    if (samples.empty()) return 0.0f;
    float sum = 0.0f;
    for (float sample : samples) sum += sample * sample;
    return std::sqrt(sum / static_cast<float>(samples.size()));
}

float meterLevel(float rms) { return std::min(rms * activity::kMeterGain, activity::kMeterCeiling); }

std::string formatSessionDuration(double elapsedSeconds) {
    // Truncate toward zero; NaN and values beyond the range read as zero.
    std::int64_t whole = 0;
    // The range check precedes the cast because converting NaN or an oversized double is
    // undefined; 3725.9 becomes 3725 and prints as 1:02:05.
    if (elapsedSeconds >= 1.0 && elapsedSeconds < 9.0e18) whole = static_cast<std::int64_t>(elapsedSeconds);
    const std::int64_t secs = whole > 0 ? whole : 0;
    char buffer[48];
    if (whole >= 3600) {
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", static_cast<long long>(secs / 3600),
                      static_cast<long long>((secs % 3600) / 60), static_cast<long long>(secs % 60));
    } else {
        std::snprintf(buffer, sizeof buffer, "%02lld:%02lld", static_cast<long long>((secs % 3600) / 60),
                      static_cast<long long>(secs % 60));
    }
    return buffer;
}

std::string sessionDurationText(double elapsedSeconds, std::int64_t packets) {
    return texts::sessionDuration(formatSessionDuration(elapsedSeconds), std::to_string(packets));
}

bool looksLikeBlackHole(std::string_view name) {
    static constexpr std::string_view kNeedle = "blackhole";
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    // Only the name is folded, so the needle must stay lower case.
    auto found = std::search(name.begin(), name.end(), kNeedle.begin(), kNeedle.end(),
                             [&](char a, char b) { return fold(a) == b; });
    return found != name.end();
}

}  // namespace velmora::model
