// The one path from received samples to a session's sink, on the receiver's
// thread. The receiver model and velmora-receive both deliver through it, so
// the diagnostic tool exercises exactly what the application does. The
// caller measures and reports the samples as received; this path only decides
// how they reach the sink: straight in, or through a latency controller that
// keeps the sink's backlog near its target, and whether noise suppression
// (VoiceProcessor) cleans them up on the way, before the controller, so its
// fill-ins and catch-up work on what the listener hears.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "velmora/delivery/AudioFIFO.h"
#include "velmora/delivery/AudioOutput.h"
#include "velmora/delivery/DeliveryTicker.h"
#include "velmora/delivery/DriverBridge.h"
#include "velmora/delivery/LatencyController.h"
#include "velmora/delivery/VoiceProcessor.h"
#include "velmora/hal/CoreAudioTypes.h"

namespace velmora {

// The sink a session delivers to, fixed when the session begins.
enum class SinkChoice { virtualMicrophone, monitorOutput };

// The virtual microphone as the latency controller sees it: pushes through the
// bridge; the backlog is one read of the push property (a round trip to the
// plug-in's host, so at most one per packet, and a few per device cycle from
// the ticker during a stall). Holds the bridge weakly and locks it for each
// call, so a call from the ticker between packets never reaches a bridge its
// owner has let go: it then writes nothing and reads no backlog.
//
// A plug-in that plays fill-ins at the read answers its status property; the
// sink asks once per device the bridge is attached to, and from then on reads
// the level and the counters from that status (one round trip each).
class DriverBridgeLatencySink final : public LatencySink {
public:
    explicit DriverBridgeLatencySink(std::weak_ptr<DriverBridge> bridge) : bridge_(std::move(bridge)) {}
    OSStatus write(const float* samples, std::size_t count) override {
        if (auto bridge = bridge_.lock()) return bridge->push(samples, count);
        return kAudioHardwareBadDeviceError;  // as a detached bridge answers
    }
    std::optional<std::int64_t> backlog() override {
        auto bridge = bridge_.lock();
        if (!bridge) return std::nullopt;
        if (auto count = bridge->queuedSamples()) return std::int64_t(*count);
        return std::nullopt;
    }
    std::optional<SinkLevel> level() override {
        if (!fillsInAtRead()) return LatencySink::level();
        auto bridge = bridge_.lock();
        if (!bridge) return std::nullopt;
        auto status = bridge->status();
        if (!status) return std::nullopt;
        return SinkLevel{status->mQueuedSamples, status->mProvisionalSamples,
                         samplesAt16k(status->mLastReadFrames, status->mNominalSampleRate)};
    }
    bool fillsInAtRead() const override {
        auto bridge = bridge_.lock();
        const AudioObjectID device = bridge ? bridge->deviceID() : kAudioObjectUnknown;
        if (device == kAudioObjectUnknown) return false;
        if (device != probedDevice_) {
            fillsIn_ = bridge->status().has_value();
            probedDevice_ = device;
        }
        return fillsIn_;
    }
    OSStatus writeProvisional(const float* samples, std::size_t count) override {
        if (auto bridge = bridge_.lock()) return bridge->pushProvisional(samples, count);
        return kAudioHardwareBadDeviceError;
    }
    std::optional<SinkCounters> counters() override {
        auto bridge = bridge_.lock();
        if (!bridge) return std::nullopt;
        auto status = bridge->status();
        if (!status) return std::nullopt;
        return SinkCounters{status->mZeroFramesEmpty, status->mZeroFramesBusy, status->mFillInSamples,
                            status->mSkippedCycles};
    }

    // A read of `frames` at `rate` in samples at 16000 Hz, rounded up (0 when
    // either is unknown).
    static std::int64_t samplesAt16k(UInt32 frames, Float64 rate) {
        if (frames == 0 || !(rate >= 1.0)) return 0;
        const Float64 exact = Float64(frames) * 16000.0 / rate;
        const auto whole = std::int64_t(exact);
        return Float64(whole) < exact - 1e-9 ? whole + 1 : whole;
    }

private:
    const std::weak_ptr<DriverBridge> bridge_;
    // The device the status property was last tried on, and whether it
    // answered. The controller makes one call at a time.
    mutable AudioObjectID probedDevice_ = kAudioObjectUnknown;
    mutable bool fillsIn_ = false;
};

// The monitor output's FIFO: appending never fails; the backlog is its count.
// Holds the output weakly, locked for each call like the bridge's sink. The
// FIFO plays fill-ins at the read; the monitor runs at 16000 Hz, so a
// render's frames are samples.
class FIFOLatencySink final : public LatencySink {
public:
    explicit FIFOLatencySink(std::weak_ptr<AudioOutput> output) : output_(std::move(output)) {}
    OSStatus write(const float* samples, std::size_t count) override {
        if (auto output = output_.lock()) output->fifo().append({samples, count});
        return kAudioHardwareNoError;
    }
    std::optional<std::int64_t> backlog() override {
        if (auto output = output_.lock()) return output->fifo().count();
        return std::nullopt;
    }
    std::optional<SinkLevel> level() override {
        auto output = output_.lock();
        if (!output) return std::nullopt;
        const AudioFIFO::Level level = output->fifo().level();
        return SinkLevel{level.queued, level.provisional, level.lastRenderFrames};
    }
    bool fillsInAtRead() const override { return true; }
    OSStatus writeProvisional(const float* samples, std::size_t count) override {
        if (auto output = output_.lock()) output->fifo().setProvisional({samples, count});
        return kAudioHardwareNoError;
    }
    std::optional<SinkCounters> counters() override {
        if (auto output = output_.lock()) return output->fifo().level().counters;
        return std::nullopt;
    }

private:
    const std::weak_ptr<AudioOutput> output_;
};

// Delivery into one LatencySink. With latency control off every packet goes
// to the sink exactly as it came, with no backlog read; with it on, through a
// controller made here, on the constructing thread, so the receiver's thread
// never allocates for it. When no controller can be made (no resampler) it
// delivers uncontrolled rather than not at all.
//
// With concealment on, a ticker thread (DeliveryTicker) calls the
// controller's tick() every tickSeconds, so a stall is concealed between
// packets. Lifetime: the ticker starts in the constructor and is stopped and
// joined first thing in the destructor, before the controller goes; no tick
// runs once the destructor has begun. The sink must outlive this object and
// take calls from the ticker's thread as well as the delivering one (one at a
// time: the controller serialises them); the adapters above do, and lock
// their target per call so its owner may let it go at any time. Destroy it
// from any thread but the ticker's (a tick never holds a reference to it).
//
// Given a noise-suppression switch, a VoiceProcessor made here runs ahead of
// the controller while the switch is on (read at every packet). Its delay is
// taken off the controller's ceiling, and off a fixed target when the switch
// is on from the start, so the stage adds nothing to the delay a listener was
// promised. Without a switch, or when the library cannot be set up, there is
// no stage.
class SinkDelivery {
public:
    SinkDelivery(LatencySink& sink, std::optional<LatencyControlConfig> latencyControl,
                 std::shared_ptr<const delivery::NoiseSuppressionSwitch> noiseSuppression = nullptr);
    SinkDelivery(LatencySink& sink, bool latencyControl, LatencyControlConfig config = {})
        : SinkDelivery(sink, latencyControl ? std::optional(config) : std::nullopt) {}
    ~SinkDelivery();
    SinkDelivery(const SinkDelivery&) = delete;
    SinkDelivery& operator=(const SinkDelivery&) = delete;

    OSStatus deliver(std::span<const float> samples) {
        if (voice_) {
            samples = voice_->process(samples);
            // All of a short packet is held back until a frame is complete.
            if (samples.empty()) return kAudioHardwareNoError;
        }
        if (!controller_) return sink_.write(samples.data(), samples.size());
        return controller_->deliver(samples);
    }
    // Null when latency control is off.
    LatencyController* controller() { return controller_.get(); }
    // The sink's hole counters, when it keeps them.
    std::optional<SinkCounters> sinkCounters() { return sink_.counters(); }
    // Whether a ticker runs (latency control and concealment on).
    bool ticking() const { return ticker_ != nullptr; }
    // Whether there is a noise-suppression stage.
    bool processing() const { return voice_ != nullptr; }

private:
    LatencySink& sink_;
    std::unique_ptr<delivery::VoiceProcessor> voice_;
    std::unique_ptr<LatencyController> controller_;
    // Declared after the controller, so even without the explicit stop in the
    // destructor it would be joined before the controller is destroyed.
    std::unique_ptr<delivery::DeliveryTicker> ticker_;
};

// A session's delivery into the virtual microphone (through DriverBridge; the
// backlog is the plug-in's ring count, one read of the push property) or the
// monitor output (its FIFO; the backlog is the FIFO's count). Holds both sinks
// weakly: a packet, or a tick, that comes while their owner is being torn
// down reaches nothing. The ticker, when there is one, ends with this object
// (see SinkDelivery); the session owns it through its samples handler.
class SampleDelivery {
public:
    SampleDelivery(SinkChoice choice, std::weak_ptr<DriverBridge> driverBridge, std::weak_ptr<AudioOutput> output,
                   std::optional<LatencyControlConfig> latencyControl,
                   std::shared_ptr<const delivery::NoiseSuppressionSwitch> noiseSuppression = nullptr);
    SampleDelivery(const SampleDelivery&) = delete;
    SampleDelivery& operator=(const SampleDelivery&) = delete;

    // Delivers one packet. Returns the push status (0 for the monitor output,
    // which cannot refuse, also when the output is gone), or none when the
    // packet must be dropped without being measured or reported (the virtual
    // microphone is gone).
    std::optional<OSStatus> deliver(std::span<const float> samples);
    // The session's controller, null when latency control is off.
    LatencyController* controller() { return path_.controller(); }
    // The chosen sink's hole counters, when it keeps them.
    std::optional<SinkCounters> sinkCounters() { return path_.sinkCounters(); }

private:
    const SinkChoice choice_;
    const std::weak_ptr<DriverBridge> driverBridge_;
    const std::weak_ptr<AudioOutput> output_;
    DriverBridgeLatencySink bridgeSink_;
    FIFOLatencySink fifoSink_;
    // Last: destroyed (its ticker joined) before the sinks it calls.
    SinkDelivery path_;
};

// The delivery of one session of the receiver model; `noiseSuppression` is
// the model's switch, which a session follows while it runs.
std::shared_ptr<SampleDelivery> makeSinkDelivery(
    SinkChoice choice, std::weak_ptr<DriverBridge> driverBridge, std::weak_ptr<AudioOutput> output,
    bool latencyControl = true, std::shared_ptr<const delivery::NoiseSuppressionSwitch> noiseSuppression = nullptr);

}  // namespace velmora
