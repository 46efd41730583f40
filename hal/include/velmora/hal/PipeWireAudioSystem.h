// The AudioSystem of the shipped programs, on top of PipeWire.
//
// Object model seen by callers:
//   - object 1 is the system object: 'dev#' (IDs of every Audio/Sink,
//     Audio/Source and Audio/Duplex node), 'dIn ' (the default input, read from
//     and written to PipeWire's "default" metadata), 'uidd' (node.name -> ID,
//     qualifier: one CFStringRef).
//   - every audio node is a device whose ID is its PipeWire global ID: 'lnam'
//     (node.description, else node.nick, else node.name; a CFString retained for
//     the caller), 'uid ' (node.name), 'stm#' per scope (Sink: one output
//     stream, Source: one input stream, Duplex: one of each).
//   - devices published by velmora-halhost (node property
//     velmora.halhost.device = "true") answer those three from the registry;
//     every other property call on them goes to HostClient unchanged.
//
// An ID that no longer exists answers kAudioHardwareBadObjectError, so callers
// look the device up again. While PipeWire is not reachable every call answers
// kAudioHardwareNotRunningError at once. The first call connects; after that a
// call that finds the connection gone asks for a reconnect, which runs in the
// background (as does a retry about once a second while system listeners are
// registered), so no caller ever waits for the round trips of a reconnect.
//
// Threading: PipeWire runs in a thread loop owned by this object. Property calls
// are safe from any thread; they read a registry snapshot kept under a mutex.
// Listener callbacks are handed to their Executor from an internal dispatch
// thread, never while PipeWire's lock is held.
#pragma once

#include "velmora/hal/AudioSystem.h"

#include <chrono>
#include <memory>

namespace velmora::hal {

class HostClient;

class PipeWireAudioSystem final : public AudioSystem {
public:
    // Largest number of frames one capture input callback ever announces.
    static constexpr UInt32 kMaximumFramesPerSlice = 8192;

    // Connects on first use. `hostClient` null: one for
    // HostClient::defaultSocketPath() is made when a plug-in device is first
    // addressed. `timeout` bounds each wait on PipeWire (connect, round trip,
    // stream start, default-input change).
    PipeWireAudioSystem();
    explicit PipeWireAudioSystem(std::shared_ptr<HostClient> hostClient,
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    ~PipeWireAudioSystem() override;
    PipeWireAudioSystem(const PipeWireAudioSystem&) = delete;
    PipeWireAudioSystem& operator=(const PipeWireAudioSystem&) = delete;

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

    // Playback: a PipeWire playback stream, mono float32 at 16000 Hz, linked to
    // the chosen node (a node with output streams). Capture: a PipeWire capture
    // stream from the chosen node (a node with input streams) at the node's rate
    // and channel count. Null only when PipeWire's library cannot start a loop.
    std::unique_ptr<PlaybackUnit> makePlaybackUnit() override;
    std::unique_ptr<CaptureUnit> makeCaptureUnit() override;
    // Sound: a PipeWire playback stream at the sound's format with no target,
    // which the session manager links to the default output.
    std::unique_ptr<SoundPlaybackUnit> makeSoundPlaybackUnit(Sound sound,
                                                             std::chrono::milliseconds openTimeout) override;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::hal
