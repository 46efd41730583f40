// The recorder of the loopback test: captures the first channel of an input
// device up to a limit and writes it as a mono float CAF file.
#pragma once

#include "velmora/hal/AudioSystem.h"
#include "velmora/hal/CoreAudioTypes.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora::delivery {

class LoopbackCapture {
public:
    LoopbackCapture() = default;
    ~LoopbackCapture();  // tears the unit down; the callback never outlives this object
    LoopbackCapture(const LoopbackCapture&) = delete;
    LoopbackCapture& operator=(const LoopbackCapture&) = delete;

    // Starts capturing `seconds` worth of the device's first channel at the
    // device's rate (a running capture is stopped first). Throws
    // velmora::Error (domain "Velmora", code 2); after a failure no unit is left.
    void start(AudioObjectID device, double seconds);
    // Stops and disposes of the unit; the captured samples stay for save().
    void stop();
    // Writes the captured samples to a new "velmora-test-<UUID>.caf" in the
    // temporary directory and returns its path; the caller owns the file.
    // Throws velmora::Error: code 2 when nothing was captured; the file
    // layer's own error when the file cannot be created or written.
    std::filesystem::path save() const;

    // A copy of the captured first-channel samples, taken under the lock.
    std::vector<float> samples() const;
    // The rate of the captured samples (the device's rate); 0 before a start.
    double sampleRate() const;
    bool isCapturing() const { return unit_ != nullptr; }

private:
    static OSStatus inputCallback(void* context, UInt32 frames);
    void teardown();

    // Written only while the unit is not running; the callback reads them
    // without the lock.
    std::unique_ptr<hal::CaptureUnit> unit_;
    std::vector<float> renderStorage_;    // channels × renderCapacity_ floats
    std::vector<float*> renderChannels_;  // one pointer per device channel
    UInt32 renderCapacity_ = 0;           // frames per channel; 0: no render buffer

    mutable std::mutex lock_;  // guards samples_, sampleRate_, limit_
    std::vector<float> samples_;
    double sampleRate_ = 0;
    std::int64_t limit_ = 0;
};

}  // namespace velmora::delivery
