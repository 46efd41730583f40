// The measures the receiver model shows for a session: a packet's loudness,
// the meter value, the sound threshold, the duration text, and the name test
// for loopback devices that users install themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmora::model {

namespace activity {
inline constexpr float kMeterGain = 5.0f;
inline constexpr float kMeterCeiling = 1.0f;
// RMS (linear, full scale) at or above which a packet carries sound.
inline constexpr float kSoundThreshold = 0.001f;
// The status says "no sound" once the last sound is older than this.
inline constexpr std::chrono::duration<double> kSilenceWindow{1.0};
// The session falls back to waiting once the last packet is older than this.
inline constexpr std::chrono::duration<double> kStaleWindow{1.0};
inline constexpr std::chrono::milliseconds kRefreshInterval{500};
// Largest absolute sample above which a test recording counts as sound.
inline constexpr float kRecordingPeakThreshold = 0.001f;
}  // namespace activity

// Root mean square, the squares summed in single precision in array order.
// 0 for an empty span.
float rootMeanSquare(std::span<const float> samples);

// min(rms × 5, 1).
float meterLevel(float rms);

// "MM:SS" below an hour, "H:MM:SS" from an hour on; a negative elapsed time
// (a clock set back) reads as zero.
std::string formatSessionDuration(double elapsedSeconds);

// "Session 01:05 · 42 packets" in the user's language.
std::string sessionDurationText(double elapsedSeconds, std::int64_t packets);

// Whether a device name contains "BlackHole" in any letter case (ASCII case
// folding; "Black Hole" with a space does not match).
bool looksLikeBlackHole(std::string_view name);

}  // namespace velmora::model
