// Noise suppression for the voice on its way to the sink: a mains-hum notch
// that engages only while it hears a steady hum (MainsHumFilter below), then
// WebRTC's audio processing (its noise suppressor at the high setting, after
// its high-pass filter, which takes out rumble below the voice), run on 10 ms
// frames at 16000 Hz on the receiver's thread, never on a real-time one.
//
// One switch turns it on and off while a session runs. The switch is read at
// each packet; a change crossfades between the samples as received and the
// processed ones over kCrossfadeSamples, so there is no click. Off, the
// samples pass through untouched and the suppressor does no work; the last
// frame of them is kept, so that when it is turned on again the suppressor
// first hears what came just before instead of what it saw when last on.
//
// Everything is allocated in the constructor; process() never allocates.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace webrtc {
class AudioProcessing;
}

namespace velmora::delivery {

// The switch a session's processor reads at every packet; the owner (the
// receiver model, a settings change, a command line) flips it from any
// thread.
using NoiseSuppressionSwitch = std::atomic<bool>;

// Takes a steady mains hum out of 16000 Hz audio. The suppressor alone only
// lowers a hum under the words: it is strong and steady at 50 or 60 Hz and
// their multiples, where the voice has little, so narrow notches there take
// it out almost without touching the voice. A second high-pass filter
// would take the hum too, but also the low harmonics of a man's voice.
//
// It listens in blocks of a second: at the fundamental and the next two
// harmonics of both mains frequencies, the energy of a 1.5 Hz wide band
// against the bands 4 Hz either side. A harmonic stands out when it is
// kStandOut times above them; the mains frequency whose harmonics stand out
// the more is the candidate, and one that stays the candidate at a steady
// level (within 6 dB) for two blocks in a row engages the notches on its
// three harmonics. Two blocks in a row without it disengage them. The
// notches follow the grid's drift (the phase of the lowest harmonic from one
// block to the next), so they stay deep at 50.2 Hz too.
//
// Engaging and disengaging fade the notches in and out over kFadeSamples;
// engaging starts them from rest, so the output at first is the input and
// the hum then dies away over a few tenths of a second. Not engaged, the
// samples pass untouched. Everything is allocated in the constructor.
class MainsHumFilter {
public:
    static constexpr std::size_t kBlockSamples = 16000;  // 1 s
    static constexpr int kHarmonics = 3;
    static constexpr double kStandOut = 20;           // 13 dB
    static constexpr double kNotchWidthHz = 2;        // at -3 dB
    static constexpr std::size_t kFadeSamples = 800;  // 50 ms

    MainsHumFilter();
    // In place.
    void process(float* samples, std::size_t count);
    // The signal is interrupted (the stage was off): the notches start from
    // rest and the listening from a new block; an engaged hum stays engaged
    // until the blocks that follow say otherwise.
    void restart();
    // The mains frequency being notched: 50 or 60 (also while fading out),
    // 0 when none.
    int mains() const { return notched_; }
    // The hum's fundamental as the notches are tuned to it (Hz), 0 when none.
    double tunedHz() const { return notched_ ? tunedHz_ : 0.0; }

private:
    struct Probe {
        double coefficient = 0;  // 2 cos(w)
        double s1 = 0, s2 = 0;
        double re = 0, im = 0;  // the last block's result
    };
    struct Notch {
        double b0 = 0, b2 = 0, a1 = 0, a2 = 0;
        double z1 = 0, z2 = 0;
    };
    void endBlock();
    void tune(double fundamentalHz);

    // Per mains frequency (50, 60) and harmonic: the band itself, and the
    // bands below and above it.
    static constexpr int kProbes = 2 * kHarmonics * 3;
    Probe probes_[kProbes];
    // The Hann window by recurrence: cos(2 pi n / N) for the current n and
    // the one before.
    double windowCos_ = 1, windowCosBefore_ = 1, windowStep_ = 0;
    std::size_t inBlock_ = 0;
    // The last block's candidate (index 0 for 50 Hz, 1 for 60 Hz, -1 none)
    // and its level; per mains frequency and harmonic, whether it stood out
    // and its phase.
    int lastCandidate_ = -1;
    double lastLevel_ = 0;
    bool lastStood_[2][kHarmonics] = {};
    double lastPhase_[2][kHarmonics] = {};
    int steadyBlocks_ = 0;
    int missingBlocks_ = 0;
    // What the listening decided (index as above, -1 none), and what the
    // notches are set to (50, 60 or 0; they fade out before changing).
    int engaged_ = -1;
    int notched_ = 0;
    double driftHz_ = 0;
    double tunedHz_ = 0;
    Notch notches_[kHarmonics];
    float gain_ = 0;
};

class VoiceProcessor {
public:
    static constexpr std::size_t kFrameSamples = 160;  // 10 ms at 16000 Hz
    // The crossfade when the switch changes: 5 ms.
    static constexpr std::size_t kCrossfadeSamples = 80;
    // The suppressor's own delay: its analysis window overlaps the previous
    // frame by this much (6 ms), so its output lags its input.
    static constexpr std::size_t kDelaySamples = 96;

    // `maxPacketSamples`: the longest packet process() will be given; a
    // longer one passes through unprocessed.
    // Throws std::runtime_error when the library cannot be set up.
    VoiceProcessor(std::shared_ptr<const NoiseSuppressionSwitch> enabled, std::size_t maxPacketSamples);
    ~VoiceProcessor();
    VoiceProcessor(const VoiceProcessor&) = delete;
    VoiceProcessor& operator=(const VoiceProcessor&) = delete;

    // One packet through the stage. Off and not fading, returns `in` itself.
    // Otherwise the result lives in this object until the next call; it holds
    // the same number of samples as `in` except when `in` is not a whole
    // number of frames while processing: a remainder is then held back
    // (at most kFrameSamples - 1 samples) and comes out first next time.
    std::span<const float> process(std::span<const float> in);

    // Samples held back inside the stage right now (see process()).
    std::size_t heldSamples() const { return held_; }

private:
    void runFrames(std::span<const float> in, std::size_t count);
    void remember(std::span<const float> in);

    const std::shared_ptr<const NoiseSuppressionSwitch> enabled_;
    std::unique_ptr<webrtc::AudioProcessing> apm_;
    // The dry samples lined up with wet_, and the processed ones.
    std::vector<float> dry_;
    std::vector<float> wet_;
    std::vector<float> out_;
    // Input of an unfinished frame.
    std::vector<float> pending_;
    // The last frame of input, for the suppressor to hear first when it is
    // turned on.
    std::vector<float> history_;
    // A frame on its way from the hum filter to the suppressor.
    std::vector<float> frame_;
    MainsHumFilter hum_;
    std::size_t held_ = 0;
    // The mix of processed samples in the output, 0 (as received) to 1, and
    // where it is going.
    float mix_ = 0;
    bool active_ = false;
};

}  // namespace velmora::delivery
