// The one delivery path, driven the way both of its users drive it: the
// receiver model (makeSampleDelivery, latency control as a switch) and
// velmora-receive (SampleDelivery with a configured controller). Every case
// runs against the simulated audio system's virtual microphone and a real
// AudioOutput FIFO.
#include "velmora/delivery/SampleDelivery.h"

#include "velmora/delivery/AudioOutput.h"
#include "velmora/delivery/DriverBridge.h"
#include "velmora/delivery/SinkChoice.h"
#include "CaseName.h"
#include "SimFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::delivery {
namespace {

constexpr AudioObjectID kPlugIn = 70;

enum class Caller { model, receiveTool };

struct DeliveryCase {
    std::string name;
    Caller caller;
    SinkChoice sink;
    bool latencyControl;
};

class SampleDeliveryTest : public testing::SimFixture, public ::testing::WithParamInterface<DeliveryCase> {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        sim->addDevice(hal::SimDevice::velmoraDevice(kPlugIn));
        bridge->start(kPlugIn);
        sim->clearWrites();
    }

    // The chosen sink; the test keeps the only owning reference to each.
    std::shared_ptr<Sink> chosen() const {
        if (GetParam().sink == SinkChoice::virtualMicrophone) return bridge;
        return output;
    }

    std::shared_ptr<SampleDelivery> make() {
        const DeliveryCase& c = GetParam();
        if (c.caller == Caller::model) return makeSampleDelivery(chosen(), c.latencyControl);
        std::optional<LatencyControlConfig> config;
        if (c.latencyControl) config = LatencyControlConfig{};
        return std::make_shared<SampleDelivery>(chosen(), config);
    }

    // Everything that reached the chosen sink so far.
    std::size_t delivered() const {
        if (GetParam().sink == SinkChoice::monitorOutput) return std::size_t(output->fifo().count());
        std::size_t total = 0;
        for (const auto& write : sim->pushWrites()) total += write.samples().size();
        return total;
    }

    std::shared_ptr<DriverBridge> bridge = std::make_shared<DriverBridge>();
    std::shared_ptr<AudioOutput> output = std::make_shared<AudioOutput>();
};

TEST_P(SampleDeliveryTest, DeliversEveryPacketIntoTheChosenSinkOnly) {
    auto delivery = make();
    EXPECT_EQ(delivery->controller() != nullptr, GetParam().latencyControl);
    const std::vector<float> packet(1600, 0.25f);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(delivery->deliver(packet), std::optional<OSStatus>(kAudioHardwareNoError));

    if (GetParam().latencyControl) {
        // The controller's resampler holds back its filter delay, no more.
        EXPECT_GT(delivered(), 3 * packet.size() - 200);
        EXPECT_EQ(delivery->controller()->stats().samplesIn, 3 * packet.size());
    } else {
        EXPECT_EQ(delivered(), 3 * packet.size());
    }
    // The other sink saw nothing.
    if (GetParam().sink == SinkChoice::monitorOutput)
        EXPECT_TRUE(sim->pushWrites().empty());
    else
        EXPECT_EQ(output->fifo().count(), 0);
}

TEST_P(SampleDeliveryTest, AGoneSinkDropsOrReportsThePacketAsTheModelExpects) {
    auto delivery = make();
    const std::vector<float> packet(160, 0.5f);
    ASSERT_EQ(delivery->deliver(packet), std::optional<OSStatus>(kAudioHardwareNoError));
    ASSERT_TRUE(delivery->sinkCounters()) << "both sinks keep counters";
    if (GetParam().sink == SinkChoice::virtualMicrophone) {
        bridge.reset();
        // Dropped without being measured or reported.
        EXPECT_EQ(delivery->deliver(packet), std::nullopt);
    } else {
        output.reset();
        // The monitor cannot refuse: still reported as delivered.
        EXPECT_EQ(delivery->deliver(packet), std::optional<OSStatus>(kAudioHardwareNoError));
    }
    // Nothing is read from a sink its owner let go.
    EXPECT_EQ(delivery->sinkCounters(), std::nullopt);
}

TEST_P(SampleDeliveryTest, AFailedWriteReachesTheCallerOnlyFromTheVirtualMicrophone) {
    auto delivery = make();
    sim->removeDevice(kPlugIn);
    const std::optional<OSStatus> status = delivery->deliver(std::vector<float>(160, 0.5f));
    ASSERT_TRUE(status.has_value());
    // The monitor output cannot refuse a packet.
    if (GetParam().sink == SinkChoice::virtualMicrophone)
        EXPECT_NE(*status, kAudioHardwareNoError);
    else
        EXPECT_EQ(*status, kAudioHardwareNoError);
}

INSTANTIATE_TEST_SUITE_P(
    BothCallers, SampleDeliveryTest,
    ::testing::Values(
        DeliveryCase{"ModelVirtualMicrophone", Caller::model, SinkChoice::virtualMicrophone, false},
        DeliveryCase{"ModelVirtualMicrophoneControlled", Caller::model, SinkChoice::virtualMicrophone, true},
        DeliveryCase{"ModelMonitor", Caller::model, SinkChoice::monitorOutput, false},
        DeliveryCase{"ModelMonitorControlled", Caller::model, SinkChoice::monitorOutput, true},
        DeliveryCase{"ReceiveToolVirtualMicrophone", Caller::receiveTool, SinkChoice::virtualMicrophone, false},
        DeliveryCase{"ReceiveToolVirtualMicrophoneControlled", Caller::receiveTool, SinkChoice::virtualMicrophone,
                     true},
        DeliveryCase{"ReceiveToolMonitor", Caller::receiveTool, SinkChoice::monitorOutput, false},
        DeliveryCase{"ReceiveToolMonitorControlled", Caller::receiveTool, SinkChoice::monitorOutput, true}),
    velmora::testing::CaseName());

// With latency control on, a ticker reads and tops up the sink between
// packets. Its owner may let the sink go at any moment (a session ending)
// while ticks run; later ticks and packets then reach nothing, and the
// delivery's end joins the ticker. Under TSan this shows the ticker shares
// nothing unguarded with the receiver's thread or the device's.
class ControlledSampleDelivery : public SampleDeliveryTest {};

TEST_P(ControlledSampleDelivery, TicksBetweenPacketsNeverOutliveTheSinkTheyReach) {
    auto delivery = make();
    std::atomic<bool> playing{true};
    // The monitor output's device: drains the FIFO a cycle at a time, so the
    // backlog runs low and the ticker conceals.
    std::thread device([&, fifoOwner = std::weak_ptr<AudioOutput>(output)] {
        std::vector<float> cycle(341);
        while (playing) {
            if (auto owner = fifoOwner.lock()) owner->fifo().render(cycle.data(), std::int64_t(cycle.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const std::vector<float> packet(320, 0.25f);
    for (int k = 0; k < 20; ++k) {
        (void)delivery->deliver(packet);
        std::this_thread::sleep_for(std::chrono::milliseconds(k % 5 == 4 ? 40 : 5));
    }
    // The session ends: its sinks go while the ticker runs.
    if (GetParam().sink == SinkChoice::monitorOutput)
        output.reset();
    else
        bridge.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    (void)delivery->deliver(packet);
    delivery.reset();
    playing = false;
    device.join();
}

// Only with latency control is there a ticker.
INSTANTIATE_TEST_SUITE_P(
    BothCallers, ControlledSampleDelivery,
    ::testing::Values(DeliveryCase{"ModelVirtualMicrophone", Caller::model, SinkChoice::virtualMicrophone, true},
                      DeliveryCase{"ModelMonitor", Caller::model, SinkChoice::monitorOutput, true},
                      DeliveryCase{"ReceiveToolVirtualMicrophone", Caller::receiveTool, SinkChoice::virtualMicrophone,
                                   true},
                      DeliveryCase{"ReceiveToolMonitor", Caller::receiveTool, SinkChoice::monitorOutput, true}),
    velmora::testing::CaseName());

}  // namespace
}  // namespace velmora::delivery
