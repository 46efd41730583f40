// An in-memory AudioSystem for tests: devices, a default input, the plug-in
// device's push property, listeners, scripted failures and stream units that a
// test clock drives. Nothing here touches a real audio session.
//
// Typical use:
//
//   auto sim = std::make_shared<SimulatedAudioSystem>();
//   sim->addDevice({.id = 40, .uid = "speakers", .name = "Speakers", .outputStreams = 1});
//   sim->addDevice(SimDevice::velmoraDevice(70));        // answers 'uidd' and 'vlpm'
//   auto previous = setAudioSystem(sim);                   // components now see it
//   sim->failNext(SimOp::setPropertyData, kVelmoraPushPropertySelector, kAudioHardwareBadObjectError);
//   ... exercise a component ...
//   EXPECT_EQ(sim->writes().size(), 1u);                   // every write attempt, bytes copied
//   sim->advance(512);                                     // one render/input cycle of 512 frames
//   setAudioSystem(previous);
//
// Behaviour of the properties (all on scope 'glob' element 0 unless a scope is
// named; any scope is accepted where the real system would ignore it):
//   system object 1:
//     'dev#'  IDs of every device, in insertion order (size 4 per device)
//     'dIn '  the default input (get, 4 bytes; set: the device must have input
//             streams, else kAudioHardwareBadDeviceError; listeners fire)
//     'uidd'  qualifier: a CFStringRef (qualifier size 8); answers the ID of the
//             device with that UID, 0 when none; status 0 either way
//   devices:
//     'lnam'  a retained CFString of the name; a device whose name is
//             std::nullopt answers status 0 with a null reference
//     'uid '  a retained CFString of the UID
//     'stm#'  scope 'outp' / 'inpt' / 'glob': 4 bytes per stream of that scope
//     'nsrt'  Float64 nominal rate
//     'vlpm'  (plug-in devices only) set with data size 8 holding a CFDataRef;
//             every attempt is recorded with a copy of the bytes
//     'vlpt'  (plug-in devices only) the provisional tail, set like 'vlpm'
//     'vlst'  (plug-in devices only) get: a new CFDataRef of the device's
//             VelmoraSinkStatus (setSinkStatus(); by default version 1, the
//             nominal rate and zeros)
//   anything set with setCustomProperty() answers get/size with those bytes.
// An unknown object answers kAudioHardwareBadObjectError, an unknown selector
// kAudioHardwareUnknownPropertyError, a short buffer
// kAudioHardwareBadPropertySizeError.
//
// Thread safety: every public member may be called from any thread. Listener
// notifications are posted to the registration's Executor; hooks, listeners
// and unit callbacks are never invoked while the simulator's own mutex is held,
// so they may call back into the simulator.
#pragma once

#include "velmora/hal/AudioSystem.h"
#include "velmora/hal/CoreAudioTypes.h"
#include "velmora/hal/ManualExecutor.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::hal {

// Every operation a failure rule or hook can target.
enum class SimOp {
    hasProperty,
    getPropertyDataSize,
    getPropertyData,
    setPropertyData,
    addPropertyListener,
    removePropertyListener,
    makePlaybackUnit,  // a failure makes the factory return null (status ignored)
    makeCaptureUnit,   // likewise
    playbackSetCurrentDevice,
    playbackStart,
    captureSetCurrentDevice,
    captureGetDeviceFormat,
    captureGetMaximumFramesPerSlice,
    captureSetClientFormat,
    captureSetInputCallback,
    captureInitialize,
    captureStart,
    captureStop,
    captureUninitialize,
    captureRender,
};

inline constexpr AudioObjectPropertySelector kSimAnySelector = 0;
inline constexpr AudioObjectPropertyScope kSimAnyScope = 0;
inline constexpr AudioObjectID kSimAnyObject = 0xFFFFFFFFu;

// One call as the simulator saw it. For unit operations `object` is the device
// the unit targets (0 before one was set) and `address` is all zero.
struct SimCall {
    SimOp op;
    AudioObjectID object;
    AudioObjectPropertyAddress address;
};

// Makes matching calls fail with `status` instead of doing their work.
// `count` calls fail, then the rule is spent; a negative count never runs out.
// Rules are consulted in the order they were added; the first match wins.
struct SimFailureRule {
    SimOp op;
    OSStatus status;
    AudioObjectPropertySelector selector = kSimAnySelector;
    AudioObjectPropertyScope scope = kSimAnyScope;
    AudioObjectID object = kSimAnyObject;
    int count = 1;
};

struct SimDevice {
    AudioObjectID id = 0;
    std::string uid;
    std::optional<std::string> name;  // nullopt: 'lnam' answers a null reference
    UInt32 outputStreams = 0;
    UInt32 inputStreams = 0;
    UInt32 inputChannels = 1;    // device-side channel count of the input
    Float64 sampleRate = 48000;  // nominal rate, also the capture device format
    bool acceptsPush = false;    // has the plug-in's 'vlpm' property

    // The plug-in's device: UID kVelmoraDeviceUID, name "Velmora", one mono
    // input stream at 48000 Hz, accepts pushes.
    static SimDevice velmoraDevice(AudioObjectID id);
};

// One setPropertyData attempt. For a CFData payload (data size 8 holding a
// live CFDataRef) `bytes` is a copy of its contents and `isCFData` is true;
// otherwise `bytes` is the raw data.
struct SimWrite {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    std::vector<std::uint8_t> bytes;
    bool isCFData;
    OSStatus status;  // what the call returned

    // The payload read as packed native float32 samples.
    std::vector<float> samples() const;
};

// Produces the input signal of a device: the value of `channel` at the
// `frame`-th frame since the capture unit started.
using SimSignal = std::function<float(UInt32 channel, UInt64 frame)>;

class SimulatedAudioSystem final : public AudioSystem {
public:
    SimulatedAudioSystem();
    ~SimulatedAudioSystem() override;

    // --- Devices ------------------------------------------------------------
    // Adds (or replaces, by ID) a device; fires 'dev#' listeners.
    void addDevice(SimDevice device);
    // Removes a device; fires 'dev#' listeners. A default input that pointed to
    // it becomes 0. Returns false when no such device exists.
    bool removeDevice(AudioObjectID id);
    // Moves a device to a new object ID (the way a device that is unloaded and
    // loaded again comes back under a new ID). `newID` 0 picks an unused ID.
    // Returns the new ID, 0 when `oldID` does not exist.
    AudioObjectID reassignDeviceID(AudioObjectID oldID, AudioObjectID newID = 0);
    void setDeviceName(AudioObjectID id, std::optional<std::string> name);
    std::optional<SimDevice> device(AudioObjectID id) const;
    std::vector<AudioObjectID> deviceIDs() const;

    // Sets the default input directly (no validation) and fires 'dIn ' listeners.
    void setDefaultInput(AudioObjectID id);
    AudioObjectID defaultInput() const;

    // Answers getPropertyData/getPropertyDataSize of (object, address) with
    // these bytes; a set replaces them.
    void setCustomProperty(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           std::vector<std::uint8_t> bytes);

    // What the plug-in device's status property 'vlst' answers from now on.
    void setSinkStatus(AudioObjectID device, const VelmoraSinkStatus& status);

    // --- Recorded traffic -----------------------------------------------------
    std::vector<SimWrite> writes() const;
    // Only the attempts on the push property.
    std::vector<SimWrite> pushWrites() const;
    void clearWrites();
    std::vector<SimCall> calls() const;
    std::size_t callCount(SimOp op, AudioObjectPropertySelector selector = kSimAnySelector) const;
    void clearCalls();

    // --- Scripted failures ------------------------------------------------------
    void addFailure(SimFailureRule rule);
    // Shorthand: the next `count` calls of `op` on `selector` (any object, any scope).
    void failNext(SimOp op, AudioObjectPropertySelector selector, OSStatus status, int count = 1);
    void clearFailures();
    // Called for every call after the rules (when none matched); a non-zero
    // answer is returned instead of doing the work. Runs on the caller's thread
    // without the simulator's lock, so it may change the simulator (for
    // example reassign a device ID in the middle of an operation). A hook for
    // captureRender runs inside a cycle and must not call advance().
    using CallHook = std::function<OSStatus(const SimCall&)>;
    void setCallHook(CallHook hook);

    // --- Listeners --------------------------------------------------------------
    std::size_t listenerCount() const;
    // Posts a notification for (object, address) to every matching
    // registration. Wildcard selectors, scopes and elements of a registration
    // match anything.
    void firePropertyChanged(AudioObjectID object, const AudioObjectPropertyAddress& address);

    // --- Units and the test clock -------------------------------------------------
    void setPlaybackAvailable(bool available);
    void setCaptureAvailable(bool available);
    // What capture units report as the maximum frames per slice (default 4096).
    void setMaximumFramesPerSlice(UInt32 frames);
    // The signal capture units read from `device` (default: silence).
    void setInputSignal(AudioObjectID device, SimSignal signal);

    // Runs one cycle of `frames` frames on every started unit, on the calling
    // thread: playback units render into a buffer that is appended to the
    // target device's played samples; capture units get their input callback.
    void advance(UInt32 frames);

    // Everything rendered to `device` by playback units since the last clear.
    std::vector<float> playedSamples(AudioObjectID device) const;
    void clearPlayed();
    // Statuses returned by capture input callbacks, in order.
    std::vector<OSStatus> inputCallbackStatuses() const;

    std::size_t livePlaybackUnits() const;
    std::size_t runningPlaybackUnits() const;
    std::size_t liveCaptureUnits() const;
    std::size_t runningCaptureUnits() const;
    std::size_t initializedCaptureUnits() const;

    // --- Sounds (SimulatedPlayback.cpp) ---------------------------------------------
    // Sound playback units play on a default output that takes the whole sound
    // at once: each start() is recorded, and the sound counts as playing until
    // the unit is stopped or destroyed.
    struct PlayedSound {
        UInt32 rate = 0;
        UInt32 channels = 0;
        std::size_t frames = 0;
        std::vector<float> samples;  // interleaved, a copy
    };
    // false: makeSoundPlaybackUnit answers null.
    void setSoundPlaybackAvailable(bool available);
    // What start() answers (0 by default; kAudioHardwareNotRunningError
    // stands for no output to play on). Only a start that answers 0 plays.
    void setSoundStartStatus(OSStatus status);
    std::vector<PlayedSound> playedSounds() const;
    std::size_t playingSounds() const;

    // --- AudioSystem --------------------------------------------------------------
    bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override;
    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                                 const void* qualifier, UInt32* outSize) override;
    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                             const void* qualifier, UInt32* ioSize, void* outData) override;
    OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                             const void* qualifier, UInt32 dataSize, const void* data) override;
    OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 std::shared_ptr<Executor> executor, PropertyListener listener,
                                 ListenerID* outID) override;
    OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    ListenerID id) override;
    std::unique_ptr<PlaybackUnit> makePlaybackUnit() override;
    std::unique_ptr<CaptureUnit> makeCaptureUnit() override;
    std::unique_ptr<SoundPlaybackUnit> makeSoundPlaybackUnit(Sound sound,
                                                             std::chrono::milliseconds openTimeout) override;

    // Shared with the units, which may outlive the simulator. Not for tests.
    struct Core;
    struct SoundCore;

private:
    static std::shared_ptr<SoundCore> makeSoundCore();

    std::shared_ptr<Core> core_;
    std::shared_ptr<SoundCore> sounds_ = makeSoundCore();
};

}  // namespace velmora::hal
