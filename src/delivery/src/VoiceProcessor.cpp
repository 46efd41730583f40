#include "velmora/delivery/VoiceProcessor.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <utility>

namespace velmora::delivery {

namespace {

constexpr int kRate = 16000;

void check(int result, const char* what) {
    if (result != webrtc::AudioProcessing::kNoError)
        throw std::runtime_error(std::string("voice processing: ") + what + " failed (" + std::to_string(result) + ")");
}

constexpr int kMains[2] = {50, 60};
// The bands beside a harmonic, far enough out that the window's leakage from
// a hum, even one drifted by 0.6 Hz towards them, stays 40 dB down there.
constexpr double kBesideHz = 4;
// A hum weaker than this (about -83 dBFS) is left to the suppressor.
constexpr double kQuietestAmplitude = 1e-4;

}  // namespace

MainsHumFilter::MainsHumFilter() {
    for (int m = 0; m < 2; ++m)
        for (int k = 0; k < kHarmonics; ++k) {
            const double centre = kMains[m] * (k + 1);
            const double at[3] = {centre, centre - kBesideHz, centre + kBesideHz};
            for (int j = 0; j < 3; ++j)
                probes_[(m * kHarmonics + k) * 3 + j].coefficient = 2 * std::cos(2 * std::numbers::pi * at[j] / kRate);
        }
    windowStep_ = 2 * std::cos(2 * std::numbers::pi / double(kBlockSamples));
    restart();
}

void MainsHumFilter::restart() {
    for (Probe& p : probes_) p.s1 = p.s2 = 0;
    inBlock_ = 0;
    windowCos_ = 1;
    windowCosBefore_ = windowStep_ / 2;
    lastCandidate_ = -1;
    steadyBlocks_ = 0;
    missingBlocks_ = 0;
    for (Notch& n : notches_) n.z1 = n.z2 = 0;
    gain_ = 0;
}

void MainsHumFilter::tune(double fundamentalHz) {
    tunedHz_ = fundamentalHz;
    for (int k = 0; k < kHarmonics; ++k) {
        // A band-pass of 0 dB and no phase shift at its centre, taken away
        // from the signal: a notch of that width. Only the coefficients
        // change, so a retune to follow the grid's drift joins smoothly.
        const double w = 2 * std::numbers::pi * fundamentalHz * (k + 1) / kRate;
        const double alpha = std::sin(w) * kNotchWidthHz / (2 * fundamentalHz * (k + 1));
        Notch& n = notches_[k];
        n.b0 = alpha / (1 + alpha);
        n.b2 = -n.b0;
        n.a1 = -2 * std::cos(w) / (1 + alpha);
        n.a2 = (1 - alpha) / (1 + alpha);
    }
}

void MainsHumFilter::process(float* samples, std::size_t count) {
    const float fadeStep = 1.0f / float(kFadeSamples);
    for (std::size_t i = 0; i < count; ++i) {
        const double x = samples[i];
        const double windowed = x * (0.5 - 0.5 * windowCos_);
        for (Probe& p : probes_) {
            const double s = windowed + p.coefficient * p.s1 - p.s2;
            p.s2 = p.s1;
            p.s1 = s;
        }
        const double next = windowStep_ * windowCos_ - windowCosBefore_;
        windowCosBefore_ = windowCos_;
        windowCos_ = next;
        if (++inBlock_ == kBlockSamples) endBlock();

        if (notched_ == 0) {
            if (engaged_ < 0) continue;
            // From rest, so the first samples out are the samples in.
            notched_ = kMains[engaged_];
            tune(notched_ + driftHz_);
            for (Notch& n : notches_) n.z1 = n.z2 = 0;
            gain_ = 0;
        }
        const bool wanted = engaged_ >= 0 && kMains[engaged_] == notched_;
        gain_ = wanted ? std::min(1.0f, gain_ + fadeStep) : std::max(0.0f, gain_ - fadeStep);
        double y = x;
        for (Notch& n : notches_) {
            const double band = n.b0 * y + n.z1;
            n.z1 = -n.a1 * band + n.z2;
            n.z2 = n.b2 * y - n.a2 * band;
            y -= double(gain_) * band;
        }
        samples[i] = float(y);
        if (!wanted && gain_ == 0.0f) notched_ = 0;
    }
}

void MainsHumFilter::endBlock() {
    // A tone of amplitude A in the middle of a band comes out of a Hann
    // window of N samples as A N / 4.
    const double toAmplitude = 16.0 / (double(kBlockSamples) * double(kBlockSamples));
    bool stood[2][kHarmonics] = {};
    double phase[2][kHarmonics] = {};
    double score[2] = {};
    for (int m = 0; m < 2; ++m)
        for (int k = 0; k < kHarmonics; ++k) {
            Probe* p = &probes_[(m * kHarmonics + k) * 3];
            for (int j = 0; j < 3; ++j) {
                const double w = std::acos(p[j].coefficient / 2);
                p[j].re = p[j].s1 - std::cos(w) * p[j].s2;
                p[j].im = std::sin(w) * p[j].s2;
            }
            auto power = [&](int j) { return (p[j].re * p[j].re + p[j].im * p[j].im) * toAmplitude; };
            const double band = power(0), beside = 0.5 * (power(1) + power(2));
            stood[m][k] = band > kStandOut * beside && band > kQuietestAmplitude * kQuietestAmplitude;
            phase[m][k] = std::atan2(p[0].im, p[0].re);
            if (stood[m][k]) score[m] += band;
        }
    for (Probe& p : probes_) p.s1 = p.s2 = 0;
    inBlock_ = 0;
    windowCos_ = 1;
    windowCosBefore_ = windowStep_ / 2;

    const int candidate = score[0] == 0 && score[1] == 0 ? -1 : score[1] > score[0] ? 1 : 0;
    const double level = candidate >= 0 ? 10 * std::log10(score[candidate]) : 0;
    const bool steady = candidate >= 0 && candidate == lastCandidate_ && std::fabs(level - lastLevel_) < 6;
    steadyBlocks_ = steady ? steadyBlocks_ + 1 : candidate >= 0 ? 1 : 0;

    // The grid's drift from the lowest harmonic heard in both blocks: its
    // phase moves by 2 pi k drift a block (a second), so the drift is found
    // within half a hertz at the fundamental, a quarter at the second.
    bool measured = false;
    double drift = 0;
    if (steady)
        for (int k = 0; k < kHarmonics && !measured; ++k)
            if (stood[candidate][k] && lastStood_[candidate][k]) {
                const double turn =
                    std::remainder(phase[candidate][k] - lastPhase_[candidate][k], 2 * std::numbers::pi);
                drift = turn / (2 * std::numbers::pi * (k + 1)) * double(kRate) / double(kBlockSamples);
                measured = true;
            }

    if (engaged_ < 0) {
        if (steadyBlocks_ >= 2) {
            engaged_ = candidate;
            driftHz_ = measured ? drift : 0;
            missingBlocks_ = 0;
        }
    } else if (candidate == engaged_) {
        missingBlocks_ = 0;
        if (measured) driftHz_ += 0.5 * (drift - driftHz_);
    } else if (++missingBlocks_ >= 2) {
        engaged_ = steadyBlocks_ >= 2 ? candidate : -1;
        driftHz_ = measured ? drift : 0;
        missingBlocks_ = 0;
    }
    if (engaged_ >= 0 && notched_ == kMains[engaged_] && std::fabs(notched_ + driftHz_ - tunedHz_) > 0.01)
        tune(notched_ + driftHz_);

    lastCandidate_ = candidate;
    lastLevel_ = level;
    for (int m = 0; m < 2; ++m)
        for (int k = 0; k < kHarmonics; ++k) {
            lastStood_[m][k] = stood[m][k];
            lastPhase_[m][k] = phase[m][k];
        }
}

VoiceProcessor::VoiceProcessor(std::shared_ptr<const NoiseSuppressionSwitch> enabled, std::size_t maxPacketSamples)
    : enabled_(std::move(enabled)) {
    apm_.reset(webrtc::AudioProcessing::Create());
    if (!apm_) throw std::runtime_error("voice processing: the library could not be set up");
    // The high-pass filter takes out mains hum and rumble below the voice;
    // the suppressor the steady noise within it. The library's gain control
    // is left off: it lifted speech spoken at an ordinary level by 8 dB and
    // the room between words with it, which the level of a microphone
    // should not do.
    check(apm_->high_pass_filter()->Enable(true), "high-pass filter");
    check(apm_->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh), "suppression level");
    check(apm_->noise_suppression()->Enable(true), "noise suppression");
    // Set up for 16 kHz mono now, so the first packet does not.
    const webrtc::StreamConfig mono(kRate, 1);
    check(apm_->Initialize(webrtc::ProcessingConfig{{mono, mono, mono, mono}}), "initialisation");

    // A remainder held back plus the longest packet, rounded down to frames.
    const std::size_t most = maxPacketSamples + kFrameSamples;
    dry_.resize(most);
    wet_.resize(most);
    out_.resize(most);
    pending_.resize(kFrameSamples);
    history_.resize(kFrameSamples);
    frame_.resize(kFrameSamples);
}

VoiceProcessor::~VoiceProcessor() = default;

std::span<const float> VoiceProcessor::process(std::span<const float> in) {
    const bool on = enabled_->load(std::memory_order_relaxed);
    const float target = on ? 1.0f : 0.0f;
    if (held_ + in.size() > dry_.size()) return in;  // longer than promised
    if (!on && mix_ == 0.0f) {
        remember(in);
        if (held_ == 0) return in;
        // Switched off with part of a frame held back: it goes out first,
        // as received.
        std::copy_n(pending_.begin(), held_, out_.begin());
        std::copy(in.begin(), in.end(), out_.begin() + std::ptrdiff_t(held_));
        const std::size_t total = held_ + in.size();
        held_ = 0;
        return {out_.data(), total};
    }

    if (mix_ == 0.0f && held_ == 0) {
        // Turned on: the suppressor's overlap and filter state still hold
        // what it saw when last on, which would come out in the first
        // milliseconds. The frame just before this packet replaces it.
        hum_.restart();
        const float* src[1] = {history_.data()};
        float* dest[1] = {out_.data()};
        const webrtc::StreamConfig mono(kRate, 1);
        (void)apm_->ProcessStream(src, mono, mono, dest);
    }

    // The held-back remainder and the packet, in whole frames.
    const std::size_t total = held_ + in.size();
    const std::size_t frames = total / kFrameSamples;
    const std::size_t count = frames * kFrameSamples;
    std::copy_n(pending_.begin(), held_, dry_.begin());
    std::copy(in.begin(), in.end(), dry_.begin() + std::ptrdiff_t(held_));
    held_ = total - count;
    std::copy_n(dry_.begin() + std::ptrdiff_t(count), held_, pending_.begin());
    runFrames({dry_.data(), count}, count);

    // Towards the switch's side by one crossfade step per sample. The dry
    // samples lead the processed ones by the suppressor's delay; over 5 ms
    // that mix is inaudible, and it keeps the stage switched off exact.
    const float step = 1.0f / float(kCrossfadeSamples);
    for (std::size_t i = 0; i < count; ++i) {
        if (mix_ < target)
            mix_ = std::min(target, mix_ + step);
        else if (mix_ > target)
            mix_ = std::max(target, mix_ - step);
        out_[i] = dry_[i] + mix_ * (wet_[i] - dry_[i]);
    }
    // Kept while on and fading too: switched on again right after a fade,
    // the suppressor restarts from this, not from the sound before it was
    // last switched on.
    remember(in);
    return {out_.data(), count};
}

void VoiceProcessor::remember(std::span<const float> in) {
    // The newest kFrameSamples samples, oldest first.
    if (in.size() >= kFrameSamples) {
        std::copy(in.end() - std::ptrdiff_t(kFrameSamples), in.end(), history_.begin());
        return;
    }
    std::copy(history_.begin() + std::ptrdiff_t(in.size()), history_.end(), history_.begin());
    std::copy(in.begin(), in.end(), history_.end() - std::ptrdiff_t(in.size()));
}

void VoiceProcessor::runFrames(std::span<const float> in, std::size_t count) {
    const webrtc::StreamConfig mono(kRate, 1);
    for (std::size_t at = 0; at < count; at += kFrameSamples) {
        std::copy_n(in.data() + at, kFrameSamples, frame_.begin());
        hum_.process(frame_.data(), kFrameSamples);
        const float* src[1] = {frame_.data()};
        float* dest[1] = {wet_.data() + at};
        // A failed frame (none is expected once initialised) goes out as received.
        if (apm_->ProcessStream(src, mono, mono, dest) != webrtc::AudioProcessing::kNoError)
            std::copy_n(src[0], kFrameSamples, dest[0]);
    }
}

}  // namespace velmora::delivery
