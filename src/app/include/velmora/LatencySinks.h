// The two sinks of a session as seen by the latency controller: the virtual
// microphone (backlog = the plug-in's ring count) and the monitor output's
// FIFO (backlog = its count).
#pragma once

#include "velmora/AudioFIFO.h"
#include "velmora/DriverBridge.h"
#include "velmora/LatencyController.h"

namespace velmora {

// Pushes through the bridge; the backlog is one read of the push property
// (a round trip to the plug-in's host, so at most one per packet).
class DriverBridgeLatencySink final : public LatencySink {
public:
    explicit DriverBridgeLatencySink(DriverBridge& bridge) : bridge_(bridge) {}
    OSStatus write(const float* samples, std::size_t count) override { return bridge_.push(samples, count); }
    std::optional<std::int64_t> backlog() override {
        if (auto count = bridge_.queuedSamples()) return std::int64_t(*count);
        return std::nullopt;
    }

private:
    DriverBridge& bridge_;
};

// Appends to the FIFO, which never fails; the backlog is its count.
class FIFOLatencySink final : public LatencySink {
public:
    explicit FIFOLatencySink(AudioFIFO& fifo) : fifo_(fifo) {}
    OSStatus write(const float* samples, std::size_t count) override {
        fifo_.append({samples, count});
        return kAudioHardwareNoError;
    }
    std::optional<std::int64_t> backlog() override { return fifo_.count(); }

private:
    AudioFIFO& fifo_;
};

}  // namespace velmora
