#include "velmora/delivery/SpeechStretcher.h"

#include <sonic.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace velmora::delivery {

SpeechStretcher::SpeechStretcher(int sampleRate, std::size_t maxBlock) : maxBlock_(maxBlock) {
    if (sampleRate < 8000 || sampleRate > 48000 || maxBlock == 0)
        throw std::invalid_argument("invalid speech stretcher configuration");
    stream_ = sonicCreateStream(sampleRate, 1);
    if (!stream_) throw std::runtime_error("cannot create the speech stretcher (libsonic)");
    scratch_.resize(maxBlock);
    out_.resize(maxBlock + kMaxHeld);

    // libsonic grows its buffers when a block needs more room. Grow them to
    // the most a block can need now, so process() never has to: a full block
    // at the highest speed (the most held back), then a full block at speed
    // 1 (all of it copied out behind what was held).
    for (std::size_t i = 0; i < maxBlock; ++i)
        scratch_[i] = float(0.5 * std::sin(2 * std::numbers::pi * 200.0 * double(i) / sampleRate));
    for (double speed : {kMaxSpeed, 1.0}) {
        sonicSetSpeed(stream_, float(speed));
        if (!sonicWriteFloatToStream(stream_, scratch_.data(), int(maxBlock))) {
            sonicDestroyStream(stream_);
            throw std::runtime_error("cannot create the speech stretcher (libsonic)");
        }
        drain(0);
    }
    reset();
}

SpeechStretcher::~SpeechStretcher() { sonicDestroyStream(stream_); }

std::size_t SpeechStretcher::drain(std::size_t at) {
    while (at < out_.size()) {
        const int n = sonicReadFloatFromStream(stream_, out_.data() + at, int(out_.size() - at));
        if (n <= 0) break;
        at += std::size_t(n);
    }
    return at;
}

void SpeechStretcher::reset() {
    // At speed 1 libsonic copies everything it holds to its output: read it
    // and drop it.
    sonicSetSpeed(stream_, 1.0f);
    sonicWriteFloatToStream(stream_, scratch_.data(), 0);
    while (drain(0) == out_.size()) {}
    holding_ = false;
}

std::span<const float> SpeechStretcher::process(std::span<const float> in, double speed) {
    speed = std::clamp(speed, 1.0, kMaxSpeed);
    if (speed == 1.0 && !holding_) return in;
    const std::size_t n = std::min(in.size(), maxBlock_);
    // libsonic works in 16 bits: keep the input in range, or it would wrap.
    for (std::size_t i = 0; i < n; ++i) scratch_[i] = std::clamp(in[i], -1.0f, 1.0f);
    sonicSetSpeed(stream_, float(speed));
    if (!sonicWriteFloatToStream(stream_, scratch_.data(), int(n))) {
        // Only a failed allocation, which the buffers grown at construction
        // rule out. Deliver the block unchanged rather than lose it.
        holding_ = false;
        return in.first(n);
    }
    const std::size_t produced = drain(0);
    // At speed 1 everything held came out with this block.
    holding_ = speed != 1.0;
    return {out_.data(), produced};
}

}  // namespace velmora::delivery
