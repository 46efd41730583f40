// Noise suppression for the voice on its way to the sink: WebRTC's audio
// processing (its noise suppressor at the high setting, after its high-pass
// filter, which takes out hum and rumble below the voice), run on 10 ms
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
    std::size_t held_ = 0;
    // The mix of processed samples in the output, 0 (as received) to 1, and
    // where it is going.
    float mix_ = 0;
    bool active_ = false;
};

}  // namespace velmora::delivery
