// Audio to play in place of a packet that has not come yet, so that the
// listener hears the last sound die away into the stream's own background
// instead of a click into hard silence.
//
// It watches every block that goes to the sink (observe) and keeps the last
// 64 ms and the stream's noise floor: the quietest 20 ms frame of the last
// five seconds, with that frame's spectral tilt. When asked to conceal it
//   - continues the last pitch period (the lag at which the last 16 ms best
//     repeat; a multiple of the period for a high voice or a tone, so the
//     loop joins without a step), fading it out over 60 ms when the sound was
//     periodic, over 20 ms when it was not, while
//   - comfort noise at the noise floor fades in, and then goes on for as long
//     as concealment is asked for, up to a limit (two seconds by default, then
//     it fades to silence: the stream has ended, not stalled).
// The noise floor is held between -70 dBFS (so concealment is never exact
// silence, even after a digitally silent stream) and -45 dBFS (a stream
// without pauses, a tone for example, has no background to copy; its own level
// would be no comfort).
// When real audio comes back, join() crossfades its first 5 ms from the
// continuing concealment, so neither end of the concealment clicks.
//
// Allocation-free (fixed arrays), O(samples) per call plus one lag search of
// about 75 000 multiply-adds when a concealment starts. Not thread-safe: the
// latency controller calls it under its own lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velmora::delivery {

struct ConcealerConfig {
    double sampleRate = 16000;
    // The continued period fades out over this when the last sound was
    // periodic (speech that is voiced, a tone)...
    double voicedFadeSeconds = 0.06;
    // ...and over this when it was not (a buzz made from noise sounds worse
    // than the noise fading).
    double unvoicedFadeSeconds = 0.02;
    // Normalised correlation at the chosen lag from which the last sound
    // counts as periodic.
    double voicedCorrelation = 0.6;
    // The crossfade into real audio after a concealment.
    double joinSeconds = 0.005;
    // The noise floor is the quietest 20 ms frame over this much of the
    // stream.
    double floorSeconds = 5;
    double floorMinDbfs = -70;
    double floorMaxDbfs = -45;
    // Longest concealment; then the comfort noise fades to silence over 20 ms.
    double maxSeconds = 2;
};

class Concealer {
public:
    // The history the continuation is taken from: four 16 ms windows.
    static constexpr std::size_t kHistory = 1024;

    // Throws std::invalid_argument for a configuration outside its bounds.
    explicit Concealer(ConcealerConfig config = {});

    // Real audio that went to the sink. Ends nothing: call join() first when
    // it follows a concealment.
    void observe(std::span<const float> played);

    // Writes the next `out.size()` samples of concealment (starting one when
    // none is running).
    void conceal(std::span<float> out);

    // Real audio follows a concealment: crossfades the start of `block` (in
    // place) from the continuing concealment and ends it. Does nothing when
    // no concealment is running.
    void join(std::span<float> block);

    // Ends a running concealment without a crossfade: for a sink that joins
    // real audio to the fill-in itself, at the point it had played.
    void end() { concealing_ = false; }

    bool concealing() const { return concealing_; }
    // The concealment has run for its longest and faded to silence.
    bool exhausted() const { return concealing_ && position_ >= limit_ + fadeOut_; }
    // Samples written by the running concealment.
    std::uint64_t position() const { return position_; }
    // The comfort noise's level (RMS, full scale 1).
    double noiseFloor() const;
    // Whether the running concealment started from periodic sound, and at
    // which lag (samples).
    bool voiced() const { return voiced_; }
    std::size_t lag() const { return lag_; }

    // Forgets the stream (history, floor, any concealment).
    void reset();

private:
    void start();
    float next();
    float noise();

    ConcealerConfig config_;
    std::size_t fadeVoiced_ = 0;
    std::size_t fadeUnvoiced_ = 0;
    std::size_t joinLength_ = 0;
    std::uint64_t limit_ = 0;
    std::uint64_t fadeOut_ = 0;
    double minFloor_ = 0;
    double maxFloor_ = 0;

    // The last kHistory samples played, oldest first once linearised.
    std::array<float, kHistory> history_{};
    std::size_t historyAt_ = 0;  // next write position
    std::size_t historyFill_ = 0;

    // Noise floor: per 20 ms frame its RMS and lag-one correlation; the
    // quietest frame per one-second bucket, over a ring of buckets.
    static constexpr std::size_t kFrame = 320;
    static constexpr std::size_t kBuckets = 16;
    struct Quiet {
        double rms = -1;  // -1: empty
        double tilt = 0;
    };
    std::array<Quiet, kBuckets> buckets_{};
    std::size_t bucketFrames_ = 50;
    std::size_t bucketsUsed_ = 5;
    std::size_t bucket_ = 0;
    std::size_t framesInBucket_ = 0;
    std::size_t frameFill_ = 0;
    double frameEnergy_ = 0;
    double frameLag1_ = 0;
    float framePrevious_ = 0;

    // The running concealment.
    bool concealing_ = false;
    std::array<float, kHistory> loop_{};  // one lag's worth of the last sound
    std::size_t lag_ = 0;
    std::size_t loopAt_ = 0;
    bool voiced_ = false;
    std::size_t fade_ = 0;
    std::uint64_t position_ = 0;
    double noiseLevel_ = 0;
    double noiseTilt_ = 0;
    double noiseState_ = 0;
    std::uint32_t random_ = 0x9e3779b9u;
};

}  // namespace velmora::delivery
