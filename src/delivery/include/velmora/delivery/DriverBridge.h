// The application's side of the virtual microphone, one of the two sinks: finds
// the plug-in's device by UID, empties its ring when a session begins or ends
// and pushes each decoded packet through the custom push property. Installing
// the plug-in is DriverInstaller's job (velmora/install).
//
// As a Sink: a write is one push; the backlog is one read of the push property
// (a round trip to the plug-in's host, so at most one per packet, and a few
// per device cycle from the ticker during a stall). A plug-in that plays
// fill-ins at the read answers its status property; the bridge asks once per
// device it is started on, and from then on reads the level and the counters
// from that status (one round trip each). The plug-in's read, on its host's
// real-time thread, never waits for any of this.
#pragma once

#include "velmora/delivery/Sink.h"
#include "velmora/hal/CoreAudioTypes.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::delivery {

class DriverBridge final : public Sink {
public:
    DriverBridge() = default;
    DriverBridge(const DriverBridge&) = delete;
    DriverBridge& operator=(const DriverBridge&) = delete;

    // Resets the device's ring and attaches to it. Throws velmora::Error
    // (OSStatus domain, the status as code, writeFailure text) when the reset
    // write fails; the previous device stays attached then.
    void start(AudioObjectID deviceID) override;
    // One packet is one property write. Returns the failing status (never throws).
    OSStatus push(const std::vector<float>& samples);
    OSStatus push(const float* samples, std::size_t count);
    // Sets the device's provisional tail: the continuation expected right
    // after the last sample pushed, which its read plays only when the pushed
    // samples run out (an empty one clears it). One property write; returns
    // the failing status, kAudioHardwareBadDeviceError when detached.
    OSStatus pushProvisional(const float* samples, std::size_t count);
    // Resets the ring (status ignored) and detaches.
    void stop() override;

    // --- As a Sink ----------------------------------------------------------------
    // A push can fail (the device went away, its host is busy).
    bool canRefuse() const override { return true; }
    std::string failureText(OSStatus status) const override { return writeFailure(status); }
    OSStatus write(const float* samples, std::size_t count) override { return push(samples, count); }
    // queuedSamples().
    std::optional<std::int64_t> backlog() override;
    // From the status when the plug-in answers it, else the backlog alone.
    std::optional<SinkLevel> level() override;
    // Whether the attached device answers the status property, asked once
    // per start (false when detached).
    bool fillsInAtRead() const override;
    OSStatus writeProvisional(const float* samples, std::size_t count) override {
        return pushProvisional(samples, count);
    }
    // From the status; none when detached or unanswered.
    std::optional<SinkCounters> counters() override;

    // A read of `frames` at `rate` in samples at 16000 Hz, rounded up (0 when
    // either is unknown).
    static std::int64_t samplesAt16k(UInt32 frames, Float64 rate);

    // Samples queued in the attached device's ring, read through the push
    // property (one round trip to the plug-in's host). None when detached or
    // when the read fails. For the latency controller, on the pushing thread.
    std::optional<UInt32> queuedSamples();
    // The device's read status (one round trip, like queuedSamples()). None
    // when detached, when the read fails or when the device does not answer
    // it (a plug-in without fill-ins at the read).
    std::optional<VelmoraSinkStatus> status() const;

    // The currently attached device (0 when detached). For tests and diagnostics.
    AudioObjectID deviceID() const;

    // The device whose UID is the plug-in's, or none.
    static std::optional<AudioObjectID> installedDeviceID();
    // "Couldn't send audio to the Velmora virtual microphone (<status>)", localised.
    static std::string writeFailure(OSStatus status);

private:
    mutable std::mutex lock_;
    AudioObjectID deviceID_ = 0;
    // The device the status property was last tried on, and whether it
    // answered; forgotten at every start, so each session asks afresh.
    mutable AudioObjectID probedDevice_ = kAudioObjectUnknown;
    mutable bool fillsIn_ = false;
};

}  // namespace velmora::delivery
