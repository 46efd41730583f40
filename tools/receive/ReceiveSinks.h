// Where velmora-receive --sink delivers each packet, through the
// application's own delivery path: the virtual microphone or an output
// device; and the look-ups of those devices.
#pragma once

#include <signal.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/delivery/AudioOutput.h"
#include "velmora/delivery/DriverBridge.h"
#include "velmora/delivery/LatencyController.h"
#include "velmora/delivery/OutputDevice.h"
#include "velmora/delivery/SampleDelivery.h"
#include "velmora/hal/CoreAudioTypes.h"

namespace velmora::receive {

// Where each packet goes besides the printout. Started before the receiver
// listens and stopped after it has stopped, so deliver() never overlaps them.
class Sink {
public:
    virtual ~Sink() = default;
    // On the receiver's thread, before the packet is answered: one push or
    // one FIFO append, nothing slower.
    virtual void deliver(const std::vector<float>& samples) = 0;
    virtual void stop() = 0;
    // The controller when latency control is on, else null.
    virtual velmora::LatencyController* controller() = 0;
    // The sink's hole counters, when it keeps them.
    virtual std::optional<velmora::SinkCounters> counters() = 0;
};

// The virtual microphone, as a session of the application feeds it: the ring
// is emptied at start and stop, and every packet goes through the
// application's delivery path.
class VirtualMicrophoneSink final : public Sink {
public:
    // Throws velmora::Error when the ring cannot be reset.
    VirtualMicrophoneSink(AudioObjectID device, std::optional<velmora::LatencyControlConfig> latency,
                          std::shared_ptr<const velmora::delivery::NoiseSuppressionSwitch> noiseSuppression)
        : delivery_(velmora::SinkChoice::virtualMicrophone, bridge_, {}, latency, std::move(noiseSuppression)) {
        bridge_->start(device);
    }
    ~VirtualMicrophoneSink() override { stop(); }

    void deliver(const std::vector<float>& samples) override {
        const std::optional<OSStatus> status = delivery_.deliver(samples);
        // A failed push loses this packet only; the next one tries again
        // (the bridge follows the device if its ID changed).
        if (status && *status != kAudioHardwareNoError) {
            std::fprintf(stderr, "velmora-receive: %s\n", velmora::DriverBridge::writeFailure(*status).c_str());
        }
    }
    void stop() override { bridge_->stop(); }
    velmora::LatencyController* controller() override { return delivery_.controller(); }
    std::optional<velmora::SinkCounters> counters() override { return delivery_.sinkCounters(); }

private:
    std::shared_ptr<velmora::DriverBridge> bridge_ = std::make_shared<velmora::DriverBridge>();
    velmora::SampleDelivery delivery_;
};

// Monitor playback: packets go into the output's FIFO, which the playback
// stream drains.
class MonitorSink final : public Sink {
public:
    // Throws velmora::Error when playback cannot start on `device`.
    MonitorSink(AudioObjectID device, std::optional<velmora::LatencyControlConfig> latency,
                std::shared_ptr<const velmora::delivery::NoiseSuppressionSwitch> noiseSuppression)
        : delivery_(velmora::SinkChoice::monitorOutput, {}, output_, latency, std::move(noiseSuppression)) {
        output_->start(device);
    }
    ~MonitorSink() override { stop(); }

    void deliver(const std::vector<float>& samples) override { (void)delivery_.deliver(samples); }
    void stop() override { output_->stop(); }
    velmora::LatencyController* controller() override { return delivery_.controller(); }
    std::optional<velmora::SinkCounters> counters() override { return delivery_.sinkCounters(); }

private:
    std::shared_ptr<velmora::AudioOutput> output_ = std::make_shared<velmora::AudioOutput>();
    velmora::SampleDelivery delivery_;
};

// The UID of device `id`, if it has one.
std::optional<std::string> deviceUID(AudioObjectID id);
// The output device for --sink monitor[=DEVICE]: the one whose ID, node name
// or description is `wanted`, else the first that is not the virtual
// microphone. Throws std::runtime_error with a message for the user.
velmora::OutputDevice findMonitorDevice(const std::optional<std::string>& wanted);
// Waits up to kVirtualDeviceWait for velmora-halhost to publish the virtual
// microphone; a stop signal ends the wait early (`interrupted`).
std::optional<AudioObjectID> waitForVirtualDevice(const sigset_t& stopSignals, bool& interrupted);
// Why the virtual microphone is missing, for the user.
std::string missingVirtualDevice();

}  // namespace velmora::receive
