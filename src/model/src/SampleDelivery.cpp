/*
 * Carries packets of float samples to one of two sinks, a driver bridge or an audio output's FIFO,
 * either directly or through a latency controller. The factory at the end picks one of four
 * deliveries from the sink choice and the latency flag. Each holds its sink weakly and locks it
 * per packet, so a delivery does not keep a sink alive between packets. In the controlled forms
 * the delivery is itself the controller's sink: deliver sets a raw pointer, the controller calls
 * back into write and backlog, and the pointer is cleared again.
 */
#include "velmora/SampleDelivery.h"

#include <cstdint>
#include <span>
#include <utility>

#include "velmora/LatencyController.h"

namespace velmora {

namespace {

class VirtualMicrophoneDelivery final : public SampleDelivery {
public:
    explicit VirtualMicrophoneDelivery(std::weak_ptr<DriverBridge> bridge) : bridge_(std::move(bridge)) {}
    std::optional<OSStatus> deliver(const std::vector<float>& samples) override {
        auto bridge = bridge_.lock();
        // None means the bridge is gone, which a caller can tell apart from a status the bridge
        // itself returned.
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


// Delivery through the latency controller (made for the session on the main
// thread, so the receiver's thread never allocates for it). The controller's
// sink reaches the session's sink through the strong reference taken for the
// packet at hand.
class ControlledVirtualMicrophoneDelivery final : public SampleDelivery, private LatencySink {
public:
    explicit ControlledVirtualMicrophoneDelivery(std::weak_ptr<DriverBridge> bridge)
        : bridge_(std::move(bridge)), controller_(*this) {}
    std::optional<OSStatus> deliver(const std::vector<float>& samples) override {
        // Held until the return, so the raw pointer in current_ stays valid while the controller
        // calls back.
        auto bridge = bridge_.lock();
        if (!bridge) return std::nullopt;
        current_ = bridge.get();
        const OSStatus status = controller_.deliver(samples);
        current_ = nullptr;
        return status;
    }

private:
    // Needs current_ set, so it may run only inside deliver, between the assignment and the reset.
    OSStatus write(const float* samples, std::size_t count) override { return current_->push(samples, count); }
    std::optional<std::int64_t> backlog() override {
        // A bridge that gives no count yields none here, not a backlog of zero.
        if (auto count = current_->queuedSamples()) return std::int64_t(*count);
        return std::nullopt;
    }

    std::weak_ptr<DriverBridge> bridge_;
    DriverBridge* current_ = nullptr;
    // Declared last: it is built after the fields its callbacks use and destroyed before them.
    LatencyController controller_;
};

class ControlledMonitorDelivery final : public SampleDelivery, private LatencySink {
public:
    explicit ControlledMonitorDelivery(std::weak_ptr<AudioOutput> output)
        : output_(std::move(output)), controller_(*this) {}
    std::optional<OSStatus> deliver(const std::vector<float>& samples) override {
        // A vanished output skips delivery, but the packet is still reported.
        if (auto output = output_.lock()) {
            current_ = output.get();
            (void)controller_.deliver(samples);
            current_ = nullptr;
        }
        return OSStatus{0};
    }

private:
    OSStatus write(const float* samples, std::size_t count) override {
        current_->fifo().append(std::span<const float>(samples, count));
        // No status is taken from the append, so the controller sees every write as a success.
        return kAudioHardwareNoError;
    }
    std::optional<std::int64_t> backlog() override { return current_->fifo().count(); }

    std::weak_ptr<AudioOutput> output_;
    AudioOutput* current_ = nullptr;
    LatencyController controller_;
};

}  // namespace

std::shared_ptr<SampleDelivery> makeSinkDelivery(SinkChoice choice, std::weak_ptr<DriverBridge> driverBridge,
                                                 std::weak_ptr<AudioOutput> output, bool latencyControl) {
    if (latencyControl) {
        try {
            // The pointers are copied here, not moved: if construction throws, the fallback below
            // still needs them intact.
            if (choice == SinkChoice::virtualMicrophone)
                return std::make_shared<ControlledVirtualMicrophoneDelivery>(driverBridge);
            return std::make_shared<ControlledMonitorDelivery>(output);
        } catch (const std::exception&) {
            // No resampler: the session still delivers, uncontrolled.
        }
    }
    if (choice == SinkChoice::virtualMicrophone) {
        return std::make_shared<VirtualMicrophoneDelivery>(std::move(driverBridge));
    }
    return std::make_shared<MonitorDelivery>(std::move(output));
}

}  // namespace velmora
