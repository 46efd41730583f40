// The application's side of the virtual microphone: finds the plug-in's device
// by UID, empties its ring when a session begins or ends and pushes each
// decoded packet through the custom push property. Installing the plug-in is
// DriverInstaller's job (velmora/install).
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velmora/hal/CoreAudioTypes.h"

namespace velmora {

class DriverBridge {
public:
    DriverBridge() = default;
    DriverBridge(const DriverBridge&) = delete;
    DriverBridge& operator=(const DriverBridge&) = delete;

    // Resets the device's ring and attaches to it. Throws velmora::Error
    // (OSStatus domain, the status as code, writeFailure text) when the reset
    // write fails; the previous device stays attached then.
    void start(AudioObjectID deviceID);
    // One packet is one property write. Returns the failing status (never throws).
    OSStatus push(const std::vector<float>& samples);
    OSStatus push(const float* samples, std::size_t count);
    // Sets the device's provisional tail: the continuation expected right
    // after the last sample pushed, which its read plays only when the pushed
    // samples run out (an empty one clears it). One property write; returns
    // the failing status, kAudioHardwareBadDeviceError when detached.
    OSStatus pushProvisional(const float* samples, std::size_t count);
    // Resets the ring (status ignored) and detaches.
    void stop();

    // Samples queued in the attached device's ring, read through the push
    // property (one round trip to the plug-in's host). None when detached or
    // when the read fails. For the latency controller, on the pushing thread.
    std::optional<UInt32> queuedSamples();
    // The device's read status (one round trip, like queuedSamples()). None
    // when detached, when the read fails or when the device does not answer
    // it (a plug-in without fill-ins at the read).
    std::optional<VelmoraSinkStatus> status();

    // The currently attached device (0 when detached). For tests and diagnostics.
    AudioObjectID deviceID() const;

    // The device whose UID is the plug-in's, or none.
    static std::optional<AudioObjectID> installedDeviceID();
    // "Couldn't send audio to the Velmora virtual microphone (<status>)", localised.
    static std::string writeFailure(OSStatus status);
private:
    mutable std::mutex lock_;
    AudioObjectID deviceID_ = 0;
};

}  // namespace velmora
