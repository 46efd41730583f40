// The platform audio API that Velmora's components call: AudioObject property
// access (read, size, write, listeners) and the kinds of stream unit the
// application needs (playback to a device, capture from a device, and a
// finished sound played on the default output).
//
// One process-wide AudioSystem is current at a time. The shipped programs
// install the PipeWire-backed implementation at start-up; tests install a
// simulated one. Operations that belong to a component rather than to one of
// its objects (its class-level operations) reach the platform through
// `audioSystem()`; instances may also be handed one directly.
#pragma once

#include "velmora/hal/CoreAudioTypes.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace velmora::hal {

// Where listener notifications are delivered (the main thread in the app, a
// queue of the caller's choosing elsewhere). `post` must not run the job
// inline when called from a thread that holds platform locks; implementations
// queue it.
class Executor {
public:
    virtual ~Executor() = default;
    virtual void post(std::function<void()> job) = 0;
};

// Runs jobs on the calling thread at once. For tools without an event loop and
// for tests.
std::shared_ptr<Executor> inlineExecutor();

using PropertyListener = std::function<void(UInt32 count, const AudioObjectPropertyAddress* addresses)>;

// Identifies one registration; removal matches object, address and this ID,
// so a caller removes exactly its own registration.
using ListenerID = std::uint64_t;

// ---------------------------------------------------------------------------
// Stream units. Callbacks run on the platform's real-time thread: they must not
// allocate, block or take a lock other than by trying it.

// Fills `out` (mono float32 at the unit's client rate) with `frames` frames.
using RenderProc = void (*)(void* context, float* out, UInt32 frames);

// Plays mono float32 at 16000 Hz on a chosen output device; the platform
// converts rate and channels.
class PlaybackUnit {
public:
    virtual ~PlaybackUnit() = default;
    // Targets the device. Non-zero when the device cannot be selected.
    virtual OSStatus setCurrentDevice(AudioObjectID device) = 0;
    virtual void setRenderCallback(RenderProc proc, void* context) = 0;
    // Starts playing; non-zero when the stream could not start.
    virtual OSStatus start() = 0;
    virtual void stop() = 0;
};

// Called once per input cycle with the number of frames available; the
// callback pulls them with CaptureUnit::render.
using InputProc = OSStatus (*)(void* context, UInt32 frames);

// Non-interleaved float buffers the capture unit renders into.
struct CaptureBufferList {
    UInt32 channelCount;
    float* const* channels;  // channelCount pointers, each to `frames` floats
};

// Captures from a chosen input device at the device's own rate and channel
// count (the device side format); the client format is float32
// non-interleaved at the same rate.
class CaptureUnit {
public:
    virtual ~CaptureUnit() = default;
    virtual OSStatus setCurrentDevice(AudioObjectID device) = 0;
    // The device-side format of the input (rate, channels).
    virtual OSStatus getDeviceFormat(AudioStreamBasicDescription* outFormat) = 0;
    virtual OSStatus getMaximumFramesPerSlice(UInt32* outFrames) = 0;
    virtual OSStatus setClientFormat(const AudioStreamBasicDescription& format) = 0;
    virtual OSStatus setInputCallback(InputProc proc, void* context) = 0;
    virtual OSStatus initialize() = 0;
    virtual OSStatus start() = 0;
    virtual OSStatus stop() = 0;
    virtual OSStatus uninitialize() = 0;
    // From inside the input callback only: copies this cycle's `frames` frames
    // into `buffers` (at most buffers.channelCount channels).
    virtual OSStatus render(UInt32 frames, const CaptureBufferList& buffers) = 0;
};

// A finished sound held in memory: interleaved float32 frames at the sound's
// own rate and channel count.
struct Sound {
    // Most channels a sound may have.
    static constexpr UInt32 kMaximumChannels = 64;

    std::shared_ptr<const std::vector<float>> samples;
    UInt32 rate = 0;
    UInt32 channels = 0;
};

// Plays one Sound once on the default output (the session manager links it)
// at the sound's own format; it ends by itself after the last frame. Not a
// real-time path: for sounds the user asked to hear, such as the test
// recording.
class SoundPlaybackUnit {
public:
    virtual ~SoundPlaybackUnit() = default;
    // Plays from the beginning (a playing sound starts over). Non-zero when
    // no output stream could be opened within the unit's wait.
    virtual OSStatus start() = 0;
    // Ends playback; harmless when nothing plays.
    virtual void stop() = 0;
};

// ---------------------------------------------------------------------------
class AudioSystem {
public:
    virtual ~AudioSystem() = default;

    virtual bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) = 0;
    virtual OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         UInt32 qualifierSize, const void* qualifier, UInt32* outSize) = 0;
    // `*ioSize` is the buffer size in; the bytes written out. Reference-typed
    // values (CFStringRef, CFDataRef) come back retained: the caller releases.
    virtual OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     UInt32 qualifierSize, const void* qualifier, UInt32* ioSize, void* outData) = 0;
    virtual OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     UInt32 qualifierSize, const void* qualifier, UInt32 dataSize,
                                     const void* data) = 0;
    virtual OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         std::shared_ptr<Executor> executor, PropertyListener listener,
                                         ListenerID* outID) = 0;
    virtual OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            ListenerID id) = 0;

    // Null when the platform cannot make the unit (no output unit / no HAL
    // input component).
    virtual std::unique_ptr<PlaybackUnit> makePlaybackUnit() = 0;
    virtual std::unique_ptr<CaptureUnit> makeCaptureUnit() = 0;
    // A unit for `sound`, whose start() waits at most `openTimeout` for its
    // stream. Null when the platform cannot play sounds or `sound` is not
    // playable (no samples, no rate, 0 or more than Sound::kMaximumChannels
    // channels).
    virtual std::unique_ptr<SoundPlaybackUnit> makeSoundPlaybackUnit(Sound, std::chrono::milliseconds) {
        return nullptr;
    }
};

// The current process-wide system. Never null: before one is installed, an
// implementation answers every call with kAudioHardwareNotRunningError.
AudioSystem& audioSystem();
std::shared_ptr<AudioSystem> currentAudioSystem();
// Installs `system` as current and returns the previous one. Not meant to be
// called while other threads use the current system (install at start-up).
std::shared_ptr<AudioSystem> setAudioSystem(std::shared_ptr<AudioSystem> system);

}  // namespace velmora::hal
