// The one path from received samples to a session's sink, on the receiver's
// thread. The receiver model and velmora-receive both deliver through it, so
// the diagnostic tool exercises exactly what the application does. The
// caller measures and reports the samples as received; this path only decides
// how they reach the sink: straight in, or through a latency controller that
// keeps the sink's backlog near its target.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "velmora/delivery/AudioFIFO.h"
#include "velmora/delivery/AudioOutput.h"
#include "velmora/delivery/DriverBridge.h"
#include "velmora/delivery/LatencyController.h"
#include "velmora/hal/CoreAudioTypes.h"

namespace velmora {

// The sink a session delivers to, fixed when the session begins.
enum class SinkChoice { virtualMicrophone, monitorOutput };

// The virtual microphone as the latency controller sees it: pushes through the
// bridge; the backlog is one read of the push property (a round trip to the
// plug-in's host, so at most one per packet). Attached to a bridge for as long
// as the caller holds one.
class DriverBridgeLatencySink final : public LatencySink {
public:
    DriverBridgeLatencySink() = default;
    explicit DriverBridgeLatencySink(DriverBridge& bridge) : bridge_(&bridge) {}
    void attach(DriverBridge* bridge) { bridge_ = bridge; }
    OSStatus write(const float* samples, std::size_t count) override { return bridge_->push(samples, count); }
    std::optional<std::int64_t> backlog() override {
        if (auto count = bridge_->queuedSamples()) return std::int64_t(*count);
        return std::nullopt;
    }

private:
    DriverBridge* bridge_ = nullptr;
};

// The monitor output's FIFO: appending never fails; the backlog is its count.
class FIFOLatencySink final : public LatencySink {
public:
    FIFOLatencySink() = default;
    explicit FIFOLatencySink(AudioFIFO& fifo) : fifo_(&fifo) {}
    void attach(AudioFIFO* fifo) { fifo_ = fifo; }
    OSStatus write(const float* samples, std::size_t count) override {
        fifo_->append({samples, count});
        return kAudioHardwareNoError;
    }
    std::optional<std::int64_t> backlog() override { return fifo_->count(); }

private:
    AudioFIFO* fifo_ = nullptr;
};

// Delivery into one LatencySink. With latency control off every packet goes
// to the sink exactly as it came, with no backlog read; with it on, through a
// controller made here, on the constructing thread, so the receiver's thread
// never allocates for it. When no controller can be made (no resampler) it
// delivers uncontrolled rather than not at all.
class SinkDelivery {
public:
    SinkDelivery(LatencySink& sink, std::optional<LatencyControlConfig> latencyControl);
    SinkDelivery(LatencySink& sink, bool latencyControl, LatencyControlConfig config = {})
        : SinkDelivery(sink, latencyControl ? std::optional(config) : std::nullopt) {}

    OSStatus deliver(std::span<const float> samples) {
        if (!controller_) return sink_.write(samples.data(), samples.size());
        return controller_->deliver(samples);
    }
    // Null when latency control is off.
    LatencyController* controller() { return controller_.get(); }

private:
    LatencySink& sink_;
    std::unique_ptr<LatencyController> controller_;
};

// A session's delivery into the virtual microphone (through DriverBridge; the
// backlog is the plug-in's ring count, one read of the push property) or the
// monitor output (its FIFO; the backlog is the FIFO's count). Holds both sinks
// weakly: a packet that arrives while their owner is being torn down reaches
// nothing.
class SampleDelivery {
public:
    SampleDelivery(SinkChoice choice, std::weak_ptr<DriverBridge> driverBridge, std::weak_ptr<AudioOutput> output,
                   std::optional<LatencyControlConfig> latencyControl);
    SampleDelivery(const SampleDelivery&) = delete;
    SampleDelivery& operator=(const SampleDelivery&) = delete;

    // Delivers one packet. Returns the push status (0 for the monitor output,
    // which cannot refuse, also when the output is gone), or none when the
    // packet must be dropped without being measured or reported (the virtual
    // microphone is gone).
    std::optional<OSStatus> deliver(std::span<const float> samples);
    // The session's controller, null when latency control is off.
    LatencyController* controller() { return path_.controller(); }

private:
    const SinkChoice choice_;
    const std::weak_ptr<DriverBridge> driverBridge_;
    const std::weak_ptr<AudioOutput> output_;
    // Attached to the sink of the packet at hand only while deliver() holds
    // the strong reference to it.
    DriverBridgeLatencySink bridgeSink_;
    FIFOLatencySink fifoSink_;
    SinkDelivery path_;
};

// The delivery of one session of the receiver model.
std::shared_ptr<SampleDelivery> makeSinkDelivery(SinkChoice choice, std::weak_ptr<DriverBridge> driverBridge,
                                                 std::weak_ptr<AudioOutput> output, bool latencyControl = false);

}  // namespace velmora
