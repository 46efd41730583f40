#include "velmora/SampleDelivery.h"

#include <span>
#include <utility>

namespace velmora {

namespace {

class VirtualMicrophoneDelivery final : public SampleDelivery {
public:
    explicit VirtualMicrophoneDelivery(std::weak_ptr<DriverBridge> bridge) : bridge_(std::move(bridge)) {}
    std::optional<OSStatus> deliver(const std::vector<float>& samples) override {
        auto bridge = bridge_.lock();
        if (!bridge) return std::nullopt;
        return bridge->push(samples);
    }

private:
    std::weak_ptr<DriverBridge> bridge_;
};

class MonitorDelivery final : public SampleDelivery {
public:
    explicit MonitorDelivery(std::weak_ptr<AudioOutput> output) : output_(std::move(output)) {}
    std::optional<OSStatus> deliver(const std::vector<float>& samples) override {
        // A vanished output skips delivery, but the packet is still reported.
        if (auto output = output_.lock()) output->fifo().append(std::span<const float>(samples));
        return OSStatus{0};
    }

private:
    std::weak_ptr<AudioOutput> output_;
};

}  // namespace

std::shared_ptr<SampleDelivery> makeSinkDelivery(SinkChoice choice, std::weak_ptr<DriverBridge> driverBridge,
                                                 std::weak_ptr<AudioOutput> output) {
    if (choice == SinkChoice::virtualMicrophone) {
        return std::make_shared<VirtualMicrophoneDelivery>(std::move(driverBridge));
    }
    return std::make_shared<MonitorDelivery>(std::move(output));
}

}  // namespace velmora
