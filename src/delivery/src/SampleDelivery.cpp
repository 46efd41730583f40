#include "velmora/delivery/SampleDelivery.h"

#include "velmora/core/AudioPacket.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

namespace velmora::delivery {

// The sink as the controller and the ticker see it: every call locks the
// weak handle and reaches nothing once the owner has let the sink go. A gone
// sink answers as a detached one would: a refusal from a sink that can
// refuse, a write taken from one that cannot, no backlog, level or counters.
// Session control is not this object's to forward.
class SampleDelivery::Target final : public Sink {
public:
    explicit Target(const std::shared_ptr<Sink>& sink) : sink_(sink), canRefuse_(sink->canRefuse()) {}

    std::shared_ptr<Sink> lock() const { return sink_.lock(); }

    void start(AudioObjectID) override {}
    void stop() override {}
    bool canRefuse() const override { return canRefuse_; }
    OSStatus write(const float* samples, std::size_t count) override {
        if (auto sink = sink_.lock()) return sink->write(samples, count);
        return gone();
    }
    std::optional<std::int64_t> backlog() override {
        if (auto sink = sink_.lock()) return sink->backlog();
        return std::nullopt;
    }
    std::optional<SinkLevel> level() override {
        if (auto sink = sink_.lock()) return sink->level();
        return std::nullopt;
    }
    bool fillsInAtRead() const override {
        if (auto sink = sink_.lock()) return sink->fillsInAtRead();
        // A sink that cannot refuse keeps its fill-ins whatever its state.
        return !canRefuse_;
    }
    OSStatus writeProvisional(const float* samples, std::size_t count) override {
        if (auto sink = sink_.lock()) return sink->writeProvisional(samples, count);
        return gone();
    }
    std::optional<SinkCounters> counters() override {
        if (auto sink = sink_.lock()) return sink->counters();
        return std::nullopt;
    }

private:
    OSStatus gone() const { return canRefuse_ ? kAudioHardwareBadDeviceError : kAudioHardwareNoError; }

    const std::weak_ptr<Sink> sink_;
    const bool canRefuse_;
};

SampleDelivery::SampleDelivery(const std::shared_ptr<Sink>& sink, std::optional<LatencyControlConfig> latencyControl,
                               std::shared_ptr<const NoiseSuppressionSwitch> noiseSuppression)
    : target_(std::make_unique<Target>(sink)) {
    if (noiseSuppression) {
        const bool onFromStart = noiseSuppression->load();
        try {
            voice_ = std::make_unique<VoiceProcessor>(std::move(noiseSuppression), core::AudioPacket::maxSamples);
        } catch (const std::exception&) {
            // No suppressor: the session delivers the samples as received.
        }
        if (voice_ && latencyControl) {
            constexpr auto delay = std::int64_t(VoiceProcessor::kDelaySamples);
            latencyControl->delay.ceilingSeconds -= double(delay) / latencyControl->delay.sampleRate;
            if (onFromStart)
                latencyControl->targetSamples = std::max<std::int64_t>(0, latencyControl->targetSamples - delay);
        }
    }
    if (!latencyControl) return;
    try {
        controller_ = std::make_unique<LatencyController>(*target_, *latencyControl);
    } catch (const std::exception&) {
        // No resampler: the session still delivers, uncontrolled.
        return;
    }
    if (!latencyControl->conceal) return;
    try {
        const auto period = std::chrono::duration_cast<DeliveryTicker::Clock::duration>(
            std::chrono::duration<double>(latencyControl->tickSeconds));
        ticker_ = std::make_unique<DeliveryTicker>(
            period, [controller = controller_.get()](DeliveryTicker::Clock::time_point now) { controller->tick(now); });
    } catch (const std::exception&) {
        // No thread for the ticker: the controller still steers the delay
        // and catches up; only a stall goes unconcealed.
    }
}

SampleDelivery::~SampleDelivery() {
    // No tick may run once the controller and the sink's handle start to go.
    if (ticker_) ticker_->stop();
}

std::optional<OSStatus> SampleDelivery::deliver(std::span<const float> samples) {
    // Held for the whole packet, so its writes all reach the same sink.
    const std::shared_ptr<Sink> sink = target_->lock();
    const bool canRefuse = target_->canRefuse();
    if (!sink) {
        if (canRefuse) return std::nullopt;
        // A vanished sink that cannot refuse skips delivery, but the packet
        // is still reported.
        return OSStatus{0};
    }
    if (voice_) {
        samples = voice_->process(samples);
        // All of a short packet is held back until a frame is complete.
        if (samples.empty()) return OSStatus{kAudioHardwareNoError};
    }
    const OSStatus status = controller_ ? controller_->deliver(samples) : sink->write(samples.data(), samples.size());
    return canRefuse ? status : OSStatus{0};
}

std::optional<SinkCounters> SampleDelivery::sinkCounters() { return target_->counters(); }

std::shared_ptr<SampleDelivery> makeSampleDelivery(const std::shared_ptr<Sink>& sink, bool latencyControl,
                                                   std::shared_ptr<const NoiseSuppressionSwitch> noiseSuppression) {
    return std::make_shared<SampleDelivery>(sink, latencyControl ? std::optional(LatencyControlConfig{}) : std::nullopt,
                                            std::move(noiseSuppression));
}

}  // namespace velmora::delivery
