#include "velmora/delivery/SampleDelivery.h"

#include "velmora/core/AudioPacket.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

namespace velmora {

SinkDelivery::SinkDelivery(LatencySink& sink, std::optional<LatencyControlConfig> latencyControl,
                           std::shared_ptr<const delivery::NoiseSuppressionSwitch> noiseSuppression)
    : sink_(sink) {
    if (noiseSuppression) {
        const bool onFromStart = noiseSuppression->load();
        try {
            voice_ = std::make_unique<delivery::VoiceProcessor>(std::move(noiseSuppression), AudioPacket::maxSamples);
        } catch (const std::exception&) {
            // No suppressor: the session delivers the samples as received.
        }
        if (voice_ && latencyControl) {
            constexpr auto delay = std::int64_t(delivery::VoiceProcessor::kDelaySamples);
            latencyControl->delay.ceilingSeconds -= double(delay) / latencyControl->delay.sampleRate;
            if (onFromStart)
                latencyControl->targetSamples = std::max<std::int64_t>(0, latencyControl->targetSamples - delay);
        }
    }
    if (!latencyControl) return;
    try {
        controller_ = std::make_unique<LatencyController>(sink, *latencyControl);
    } catch (const std::exception&) {
        // No resampler: the session still delivers, uncontrolled.
        return;
    }
    if (!latencyControl->conceal) return;
    try {
        const auto period = std::chrono::duration_cast<delivery::DeliveryTicker::Clock::duration>(
            std::chrono::duration<double>(latencyControl->tickSeconds));
        ticker_ = std::make_unique<delivery::DeliveryTicker>(
            period, [controller = controller_.get()](delivery::DeliveryTicker::Clock::time_point now) {
                controller->tick(now);
            });
    } catch (const std::exception&) {
        // No thread for the ticker: the controller still steers the delay
        // and catches up; only a stall goes unconcealed.
    }
}

SinkDelivery::~SinkDelivery() {
    // No tick may run once the controller and the sink start to go.
    if (ticker_) ticker_->stop();
}

SampleDelivery::SampleDelivery(SinkChoice choice, std::weak_ptr<DriverBridge> driverBridge,
                               std::weak_ptr<AudioOutput> output, std::optional<LatencyControlConfig> latencyControl,
                               std::shared_ptr<const delivery::NoiseSuppressionSwitch> noiseSuppression)
    : choice_(choice),
      driverBridge_(std::move(driverBridge)),
      output_(std::move(output)),
      bridgeSink_(driverBridge_),
      fifoSink_(output_),
      path_(choice == SinkChoice::virtualMicrophone ? static_cast<LatencySink&>(bridgeSink_) : fifoSink_,
            latencyControl, std::move(noiseSuppression)) {}

std::optional<OSStatus> SampleDelivery::deliver(std::span<const float> samples) {
    if (choice_ == SinkChoice::virtualMicrophone) {
        // Held for the whole packet, so its writes all reach the same bridge.
        auto bridge = driverBridge_.lock();
        if (!bridge) return std::nullopt;
        return path_.deliver(samples);
    }
    // A vanished output skips delivery, but the packet is still reported.
    if (auto output = output_.lock()) (void)path_.deliver(samples);
    return OSStatus{0};
}

std::shared_ptr<SampleDelivery> makeSinkDelivery(
    SinkChoice choice, std::weak_ptr<DriverBridge> driverBridge, std::weak_ptr<AudioOutput> output,
    bool latencyControl, std::shared_ptr<const delivery::NoiseSuppressionSwitch> noiseSuppression) {
    return std::make_shared<SampleDelivery>(choice, std::move(driverBridge), std::move(output),
                                            latencyControl ? std::optional(LatencyControlConfig{}) : std::nullopt,
                                            std::move(noiseSuppression));
}

}  // namespace velmora
