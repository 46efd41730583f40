#include "velmora/delivery/SampleDelivery.h"

#include <exception>
#include <utility>

namespace velmora {

SinkDelivery::SinkDelivery(LatencySink& sink, std::optional<LatencyControlConfig> latencyControl) : sink_(sink) {
    if (!latencyControl) return;
    try {
        controller_ = std::make_unique<LatencyController>(sink, *latencyControl);
    } catch (const std::exception&) {
        // No resampler: the session still delivers, uncontrolled.
    }
}

SampleDelivery::SampleDelivery(SinkChoice choice, std::weak_ptr<DriverBridge> driverBridge,
                               std::weak_ptr<AudioOutput> output, std::optional<LatencyControlConfig> latencyControl)
    : choice_(choice),
      driverBridge_(std::move(driverBridge)),
      output_(std::move(output)),
      path_(choice == SinkChoice::virtualMicrophone ? static_cast<LatencySink&>(bridgeSink_) : fifoSink_,
            latencyControl) {}

std::optional<OSStatus> SampleDelivery::deliver(std::span<const float> samples) {
    if (choice_ == SinkChoice::virtualMicrophone) {
        auto bridge = driverBridge_.lock();
        if (!bridge) return std::nullopt;
        bridgeSink_.attach(bridge.get());
        const OSStatus status = path_.deliver(samples);
        bridgeSink_.attach(nullptr);
        return status;
    }
    // A vanished output skips delivery, but the packet is still reported.
    if (auto output = output_.lock()) {
        fifoSink_.attach(&output->fifo());
        (void)path_.deliver(samples);
        fifoSink_.attach(nullptr);
    }
    return OSStatus{0};
}

std::shared_ptr<SampleDelivery> makeSinkDelivery(SinkChoice choice, std::weak_ptr<DriverBridge> driverBridge,
                                                 std::weak_ptr<AudioOutput> output, bool latencyControl) {
    return std::make_shared<SampleDelivery>(choice, std::move(driverBridge), std::move(output),
                                            latencyControl ? std::optional(LatencyControlConfig{}) : std::nullopt);
}

}  // namespace velmora
