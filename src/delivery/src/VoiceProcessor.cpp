#include "velmora/delivery/VoiceProcessor.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace velmora::delivery {

namespace {

constexpr int kRate = 16000;

void check(int result, const char* what) {
    if (result != webrtc::AudioProcessing::kNoError)
        throw std::runtime_error(std::string("voice processing: ") + what + " failed (" + std::to_string(result) + ")");
}

}  // namespace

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
        if (mix_ < target) mix_ = std::min(target, mix_ + step);
        else if (mix_ > target) mix_ = std::max(target, mix_ - step);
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
        const float* src[1] = {in.data() + at};
        float* dest[1] = {wet_.data() + at};
        // A failed frame (none is expected once initialised) goes out as received.
        if (apm_->ProcessStream(src, mono, mono, dest) != webrtc::AudioProcessing::kNoError)
            std::copy_n(src[0], kFrameSamples, dest[0]);
    }
}

}  // namespace velmora::delivery
