/*
 * Fills gaps in played audio with a fading repeat of the last pitch period, passing into comfort
 * noise. observe() keeps the recent samples and the quietest frame of each bucket. The first
 * conceal() of a gap has start() derive the loop, fade and noise from them, and next() then
 * produces the samples one by one. join() blends the returning sound with that same generator and
 * ends the gap. Neither conceal() nor join() feeds observe(), so the history changes only through
 * the caller.
 */
#include "velmora/delivery/Concealer.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace velmora::delivery {

namespace {

// The window whose repetition is searched for, and the pitch range searched:
// 500 Hz down to 50 Hz.
constexpr std::size_t kWindow = 256;
constexpr double kHighestPitch = 500;
constexpr double kLowestPitch = 50;
constexpr double kFadeOutSeconds = 0.02;

// Amplitude, not power: -20 dB gives 0.1.
double fromDbfs(double db) { return std::pow(10.0, db / 20.0); }

}  // namespace

Concealer::Concealer(ConcealerConfig config) : config_(config) {
    const ConcealerConfig& c = config_;
    // The conditions are negated as a whole so that a NaN, which fails every comparison, is
    // rejected too.
    if (!(c.sampleRate >= 8000 && c.sampleRate <= 48000) || !(c.voicedFadeSeconds > 0) ||
        !(c.unvoicedFadeSeconds > 0) || !(c.joinSeconds >= 0) || !(c.floorSeconds >= 1) ||
        !(c.floorMinDbfs <= c.floorMaxDbfs) || !(c.maxSeconds > 0) ||
        !(c.voicedCorrelation > 0 && c.voicedCorrelation < 1)) {
        throw std::invalid_argument("invalid concealment configuration");
    }
    // start() compares the last window with one up to the longest lag earlier, and both must lie
    // in the history. At 48 kHz that takes 960 + 256 = 1216 samples.
    if (std::size_t(c.sampleRate / kLowestPitch) + kWindow > kHistory)
        throw std::invalid_argument("concealment: sample rate too high for the history");
    // At least one sample, since next() divides by the fade lengths.
    fadeVoiced_ = std::max<std::size_t>(1, std::size_t(c.voicedFadeSeconds * c.sampleRate));
    fadeUnvoiced_ = std::max<std::size_t>(1, std::size_t(c.unvoicedFadeSeconds * c.sampleRate));
    joinLength_ = std::size_t(c.joinSeconds * c.sampleRate);
    limit_ = std::uint64_t(c.maxSeconds * c.sampleRate);
    fadeOut_ = std::max<std::uint64_t>(1, std::uint64_t(kFadeOutSeconds * c.sampleRate));
    minFloor_ = fromDbfs(c.floorMinDbfs);
    maxFloor_ = fromDbfs(c.floorMaxDbfs);
    // One bucket per second; frames are 20 ms at 16 kHz (kFrame samples at
    // other rates: the floor's frames only need to be short).
    bucketFrames_ = std::max<std::size_t>(1, std::size_t(c.sampleRate / double(kFrame)));
    // Part of a second takes a whole bucket: 2.5 seconds use three, up to the limit of kBuckets.
    bucketsUsed_ = std::min(kBuckets, std::size_t(std::ceil(c.floorSeconds)));
    reset();
}

// Forgets the history, the noise floor and a gap in progress. random_ is left alone, so the noise
// sequence carries on.
void Concealer::reset() {
    history_.fill(0);
    historyAt_ = 0;
    historyFill_ = 0;
    buckets_.fill(Quiet{});
    bucket_ = 0;
    framesInBucket_ = 0;
    frameFill_ = 0;
    frameEnergy_ = 0;
    frameLag1_ = 0;
    framePrevious_ = 0;
    concealing_ = false;
    lag_ = 0;
    loopAt_ = 0;
    voiced_ = false;
    fade_ = 0;
    position_ = 0;
    noiseLevel_ = 0;
    noiseTilt_ = 0;
    noiseState_ = 0;
}

void Concealer::observe(std::span<const float> played) {
    for (const float x : played) {
        history_[historyAt_] = x;
        historyAt_ = (historyAt_ + 1) % kHistory;
        historyFill_ = std::min(kHistory, historyFill_ + 1);

        frameEnergy_ += double(x) * x;
        // framePrevious_ is kept across frames, so a frame's first product pairs with the sample
        // before it.
        frameLag1_ += double(x) * framePrevious_;
        framePrevious_ = x;
        if (++frameFill_ < kFrame) continue;
        const double rms = std::sqrt(frameEnergy_ / double(kFrame));
        const double tilt = frameEnergy_ > 0 ? frameLag1_ / frameEnergy_ : 0.0;
        Quiet& q = buckets_[bucket_];
        // A negative rms marks a bucket that has no frame yet.
        if (q.rms < 0 || rms < q.rms) q = Quiet{rms, tilt};
        frameFill_ = 0;
        frameEnergy_ = 0;
        frameLag1_ = 0;
        // Moving on clears the oldest bucket, so a quiet moment drops out of the floor once the
        // ring comes round to it.
        if (++framesInBucket_ == bucketFrames_) {
            bucket_ = (bucket_ + 1) % bucketsUsed_;
            buckets_[bucket_] = Quiet{};
            framesInBucket_ = 0;
        }
    }
}

// The quietest frame remembered, held within the configured range; before the first full frame it
// is the lower limit.
double Concealer::noiseFloor() const {
    double floor = -1;
    for (std::size_t b = 0; b < bucketsUsed_; ++b) {
        if (buckets_[b].rms >= 0 && (floor < 0 || buckets_[b].rms < floor)) floor = buckets_[b].rms;
    }
    if (floor < 0) return minFloor_;
    return std::clamp(floor, minFloor_, maxFloor_);
}

void Concealer::start() {
    // The history in time order.
    std::array<float, kHistory> h;
    // historyAt_ is the next slot to be written, hence the oldest sample. While the ring is still
    // filling, the zeros come first and the newest sample is still last.
    for (std::size_t i = 0; i < kHistory; ++i) h[i] = history_[(historyAt_ + i) % kHistory];

    // The lag at which the last window best repeats (normalised correlation).
    const auto shortest = std::size_t(config_.sampleRate / kHighestPitch);
    // At 16 kHz the lags run from 32 to 320 samples; a 100 Hz voice repeats at 160.
    const auto longest = std::size_t(config_.sampleRate / kLowestPitch);
    const std::size_t from = kHistory - kWindow;
    double energy = 0;
    for (std::size_t n = from; n < kHistory; ++n) energy += double(h[n]) * h[n];
    // Below any correlation, so the first lag tried is taken. After a silent window it stays at
    // -2: the sound counts as unvoiced and the shortest lag is used.
    double best = -2;
    std::size_t bestLag = shortest;
    if (energy > 0) {
        for (std::size_t lag = shortest; lag <= longest; ++lag) {
            double cross = 0, lagged = 0;
            for (std::size_t n = from; n < kHistory; ++n) {
                cross += double(h[n]) * h[n - lag];
                lagged += double(h[n - lag]) * h[n - lag];
            }
            const double r = lagged > 0 ? cross / std::sqrt(energy * lagged) : 0.0;
            // Strictly greater, so of equal matches the shortest lag wins.
            if (r > best) {
                best = r;
                bestLag = lag;
            }
        }
    }
    lag_ = bestLag;
    // Repeating the last `lag` samples continues the sound: the first of them
    // follows the last sample played the way the period's start followed its
    // end.
    for (std::size_t k = 0; k < lag_; ++k) loop_[k] = h[kHistory - lag_ + k];
    loopAt_ = 0;
    voiced_ = best >= config_.voicedCorrelation;
    fade_ = voiced_ ? fadeVoiced_ : fadeUnvoiced_;

    // The comfort noise: the quietest frame's level and tilt (a first-order
    // filter with its lag-one correlation, kept stable).
    noiseLevel_ = noiseFloor();
    noiseTilt_ = 0;
    double quietest = -1;
    for (std::size_t b = 0; b < bucketsUsed_; ++b) {
        if (buckets_[b].rms >= 0 && (quietest < 0 || buckets_[b].rms < quietest)) {
            quietest = buckets_[b].rms;
            // The limit keeps 1 - tilt² above zero for the square root in noise().
            noiseTilt_ = std::clamp(buckets_[b].tilt, -0.95, 0.95);
        }
    }
    noiseState_ = 0;
    position_ = 0;
    concealing_ = true;
}

// random_ must not be zero, because xorshift would then stay at zero.
float Concealer::noise() {
    // xorshift32: cheap, and the same stream on every run.
    random_ ^= random_ << 13;
    random_ ^= random_ >> 17;
    random_ ^= random_ << 5;
    // Uniform on [-1, 1), scaled to unit variance.
    const double white = (double(random_) / 2147483648.0 - 1.0) * std::numbers::sqrt3;
    // The second factor keeps the variance at one, so noiseLevel_ is the rms that comes out. A
    // tilt of 0.6 gives a factor of 0.8, and 0.36 + 0.64 = 1.
    noiseState_ = noiseTilt_ * noiseState_ + std::sqrt(1 - noiseTilt_ * noiseTilt_) * white;
    return float(noiseLevel_ * noiseState_);
}

// position_ counts from the start of the gap, through conceal() calls and into join(). The repeat
// gives way to noise over fade_ samples, then noise plays alone, and from limit_ on it fades to
// silence.
float Concealer::next() {
    const std::uint64_t p = position_++;
    double periodic = 0;
    double noiseGain = 1;
    if (p < fade_) {
        // Raised cosine from 1: the first sample continues at full level.
        const double g = 0.5 + 0.5 * std::cos(std::numbers::pi * double(p) / double(fade_));
        periodic = g * loop_[loopAt_];
        noiseGain = 1 - g;
        loopAt_ = (loopAt_ + 1) % lag_;
    } else if (p >= limit_) {
        // Linear: with a fade-out of 320 samples, the gain is 0.5 at 160 past the limit.
        noiseGain = p >= limit_ + fadeOut_ ? 0.0 : 1.0 - double(p - limit_) / double(fadeOut_);
    }
    if (noiseGain == 0) return float(periodic);
    return float(periodic + noiseGain * noise());
}

void Concealer::conceal(std::span<float> out) {
    if (out.empty()) return;
    // A gap longer than one block continues where the last call ended.
    if (!concealing_) start();
    for (float& x : out) x = next();
}

void Concealer::join(std::span<float> block) {
    if (!concealing_) return;
    const std::size_t n = std::min(joinLength_, block.size());
    for (std::size_t i = 0; i < n; ++i) {
        // The half-sample offset makes the weights symmetric and keeps them off 0 and 1: for n = 4
        // they are about 0.04, 0.31, 0.69 and 0.96.
        const double w = 0.5 - 0.5 * std::cos(std::numbers::pi * (double(i) + 0.5) / double(n));
        block[i] = float(w * block[i] + (1 - w) * next());
    }
    // Also reached with a join length of zero or an empty block; the next conceal() analyses the
    // history afresh.
    concealing_ = false;
}

}  // namespace velmora::delivery
