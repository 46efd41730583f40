// The two real sinks as the latency controller sees them: the virtual
// microphone (DriverBridge, against the simulated plug-in device) and the
// monitor output (AudioOutput's FIFO). Their level, fill-ins at the read and
// counters; and the table that picks and makes them.
#include "velmora/delivery/AudioOutput.h"
#include "velmora/delivery/DriverBridge.h"
#include "velmora/delivery/SinkChoice.h"
#include "SimFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>

namespace velmora::delivery {
namespace {

using hal::SimDevice;
using hal::SimOp;

// Exercises both sinks through the common Sink interface, with the test playing the part of the
// audio device. For the bridge, a status placed in the simulator is read back as a property and
// turned into a level, counters and the decision whether gaps are filled at the read. For the
// monitor output, the test renders from the FIFO itself and checks what the sink then reports. A
// bridge has to be started on a device before it answers, and each start makes it decide afresh.
// The last test covers the table that maps a catalogue entry to a sink and a starting device.
constexpr AudioObjectID kPlugIn = 70;

// The four counters get different values, so a mix-up between two of them would show in the
// counter test.
VelmoraSinkStatus Status(UInt32 queued, UInt32 provisional, UInt32 lastReadFrames, Float64 rate) {
    VelmoraSinkStatus s{};
    s.mVersion = kVelmoraSinkStatusVersion;
    s.mSize = sizeof s;
    s.mQueuedSamples = queued;
    s.mProvisionalSamples = provisional;
    s.mLastReadFrames = lastReadFrames;
    s.mNominalSampleRate = rate;
    s.mZeroFramesEmpty = 11;
    s.mZeroFramesBusy = 22;
    s.mFillInSamples = 33;
    s.mSkippedCycles = 44;
    return s;
}

class BridgeSinkTest : public testing::SimFixture {
protected:
    // The base class must run first: it creates the simulator that the device is added to.
    void SetUp() override {
        SimFixture::SetUp();
        sim->addDevice(SimDevice::velmoraDevice(kPlugIn));
    }
    // Built together with the fixture, before SetUp() installs the simulator, so each test calls
    // start() itself.
    std::shared_ptr<DriverBridge> bridge = std::make_shared<DriverBridge>();
    // Declared after the bridge because members are initialised in order and this one binds to it.
    Sink& sink = *bridge;
};

TEST_F(BridgeSinkTest, TheLevelConvertsTheReadToSixteenKilohertzRoundingUp) {
    struct Case {
        UInt32 frames;
        Float64 rate;
        // Frames * 16000 / rate, rounded up. For example, 1024 frames at 48000 Hz are 341.33
        // samples and give 342, where rounding to nearest would give 341.
        std::int64_t readSamples;
    } cases[] = {
        {256, 16000, 256},  {1024, 16000, 1024}, {2048, 16000, 2048}, {256, 44100, 93},   {1024, 44100, 372},
        {2048, 44100, 744}, {256, 48000, 86},    {1024, 48000, 342},  {2048, 48000, 683}, {0, 48000, 0},
    };
    bridge->start(kPlugIn);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames at " + std::to_string(c.rate));
        // The bridge is not restarted between cases, so level() has to fetch the status anew each
        // time.
        sim->setSinkStatus(kPlugIn, Status(500, 120, c.frames, c.rate));
        const auto level = sink.level();
        ASSERT_TRUE(level);
        // Queued and provisional counts come back unchanged at every rate; only the read size is
        // converted.
        EXPECT_EQ(level->queued, 500);
        EXPECT_EQ(level->provisional, 120);
        EXPECT_EQ(level->readSamples, c.readSamples);
    }
    // Forgets the calls made by the loop, so the count below belongs to a single level().
    sim->clearCalls();
    sink.level();
    EXPECT_EQ(sim->callCount(SimOp::getPropertyData), 1u) << "one round trip";
}

TEST_F(BridgeSinkTest, TailsAndCountersGoThroughTheBridge) {
    bridge->start(kPlugIn);
    // Drops anything recorded so far, so that writes[0] is the tail.
    sim->clearWrites();
    ASSERT_TRUE(sink.fillsInAtRead());
    const std::vector<float> tail{0.5f, 0.25f, 0.125f};
    EXPECT_EQ(sink.writeProvisional(tail.data(), tail.size()), kAudioHardwareNoError);
    // Clearing still sends a message: the second write is a CFData without bytes, not a skipped
    // call.
    EXPECT_EQ(sink.writeProvisional(nullptr, 0), kAudioHardwareNoError);  // clears it
    const auto writes = sim->writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].address.mSelector, kVelmoraProvisionalPropertySelector);
    EXPECT_EQ(writes[0].object, kPlugIn);
    EXPECT_TRUE(writes[0].isCFData);
    EXPECT_EQ(writes[0].samples(), tail);
    EXPECT_TRUE(writes[1].isCFData);
    EXPECT_TRUE(writes[1].bytes.empty());
    EXPECT_TRUE(sim->pushWrites().empty()) << "a tail is not a push";

    sim->setSinkStatus(kPlugIn, Status(0, 0, 512, 48000));
    const auto counters = sink.counters();
    ASSERT_TRUE(counters);
    EXPECT_EQ(counters->zeroFramesEmpty, 11u);
    EXPECT_EQ(counters->zeroFramesBusy, 22u);
    EXPECT_EQ(counters->fillInSamples, 33u);
    EXPECT_EQ(counters->skippedCycles, 44u);

    // The simulated device still holds its status, so the empty answers below come from the bridge
    // having let go of it.
    bridge->stop();
    EXPECT_EQ(sink.writeProvisional(tail.data(), tail.size()), kAudioHardwareBadDeviceError);
    EXPECT_FALSE(sink.counters());
    EXPECT_FALSE(sink.fillsInAtRead());
    EXPECT_FALSE(sink.level());
}

TEST_F(BridgeSinkTest, AStatusThatCannotBeReadMeansNoFillInsAtTheRead) {
    struct Case {
        const char* name;
        std::optional<std::vector<std::uint8_t>> raw;  // what 'vlst' answers instead (raw bytes)
        bool failRead;
        bool expected;
    } cases[] = {
        {"the plug-in answers it", std::nullopt, false, true},
        {"the read fails", std::nullopt, true, false},
        {"raw bytes instead of a CFData", std::vector<std::uint8_t>(64, 0), false, false},
    };
    // Every case gets its own device (81, 82, 83), so the raw answer set for one cannot reach
    // another.
    AudioObjectID device = 80;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim->addDevice(SimDevice::velmoraDevice(++device));
        if (c.raw) {
            sim->setCustomProperty(device, {kVelmoraStatusPropertySelector, kAudioObjectPropertyScopeGlobal, 0},
                                   *c.raw);
        }
        if (c.failRead) {
            sim->failNext(SimOp::getPropertyData, kVelmoraStatusPropertySelector, kAudioHardwareNotRunningError);
        }
        DriverBridge s;
        s.start(device);
        const DriverBridge* b = &s;
        EXPECT_EQ(s.fillsInAtRead(), c.expected);
        EXPECT_EQ(s.fillsInAtRead(), c.expected) << "decided once per attach";
        // In the failed-read case this succeeds: the injected failure was used up by the read that
        // decided, yet the decision stays false.
        EXPECT_EQ(b->status().has_value(), !c.raw.has_value());
        // Without the status the level is the ring count alone (none here:
        // the simulated device has no readable count).
        if (!c.expected) {
            // This holds for the failed-read case too, although its status can be read again by
            // now: level() follows the decision, not the latest read.
            EXPECT_FALSE(s.level());
        }
    }
}

TEST_F(BridgeSinkTest, TheDecisionIsMadeAgainForANewDeviceAndEachStart) {
    bridge->start(kPlugIn);
    // Set after start() and still effective, because the status is read at the first question and
    // not when starting. The second question gets the same answer without the failure being
    // injected again.
    sim->failNext(SimOp::getPropertyData, kVelmoraStatusPropertySelector, kAudioHardwareNotRunningError);
    EXPECT_FALSE(sink.fillsInAtRead());
    EXPECT_FALSE(sink.fillsInAtRead());
    sim->addDevice(SimDevice::velmoraDevice(71));
    bridge->start(71);
    EXPECT_TRUE(sink.fillsInAtRead());
    // A session that starts on the same device again asks afresh.
    sim->failNext(SimOp::getPropertyData, kVelmoraStatusPropertySelector, kAudioHardwareNotRunningError);
    bridge->start(71);
    // Device 71 answered true a moment ago, so false here shows that the old decision was not
    // kept.
    EXPECT_FALSE(sink.fillsInAtRead());
}

TEST(MonitorSinkTest, LevelTailsAndCountersComeFromTheFIFO) {
    // Never started on a device: the render() calls below stand in for the audio callback.
    auto output = std::make_shared<AudioOutput>();
    Sink& sink = *output;
    EXPECT_TRUE(sink.fillsInAtRead());
    EXPECT_FALSE(sink.canRefuse());
    const std::vector<float> block(100, 0.5f), tail(50, 0.25f);
    ASSERT_EQ(sink.write(block.data(), block.size()), kAudioHardwareNoError);
    ASSERT_EQ(sink.writeProvisional(tail.data(), tail.size()), kAudioHardwareNoError);
    std::vector<float> out(320);
    // Takes the 100 queued samples and then 20 of the 50 in the tail, leaving 30 provisional.
    output->fifo().render(out.data(), 120);
    auto level = sink.level();
    ASSERT_TRUE(level);
    EXPECT_EQ(level->queued, 0);
    EXPECT_EQ(level->provisional, 30);
    EXPECT_EQ(level->readSamples, 120);
    // Takes the last 30 tail samples, which makes 50 fill-ins in all, and pads the other 320 - 30
    // = 290 with zeros.
    output->fifo().render(out.data(), 320);
    const auto counters = sink.counters();
    ASSERT_TRUE(counters);
    EXPECT_EQ(counters->fillInSamples, 50u);
    EXPECT_EQ(counters->zeroFramesEmpty, 290u);
    // The read size is that of the latest render, not a sum or a maximum set at the start.
    EXPECT_EQ(sink.level()->readSamples, 320);
}

// The one table from a session's choice to its sink: which catalogue entry
// each plays to, what it makes and where a session starts it.
TEST_F(BridgeSinkTest, TheTablePicksMakesAndStartsEachSink) {
    struct Case {
        const char* name;
        std::optional<OutputDevice> entry;  // none: a device not in the list
        SinkChoice choice;
    } cases[] = {
        {"the virtual microphone's entry", OutputDevice{kPlugIn, "Velmora", true, true}, SinkChoice::virtualMicrophone},
        {"an output with inputs", OutputDevice{5, "Headset", true, false}, SinkChoice::monitorOutput},
        {"an output only", OutputDevice{6, "Speakers", false, false}, SinkChoice::monitorOutput},
        {"a device not in the list", std::nullopt, SinkChoice::monitorOutput},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A missing entry is passed as null and falls to the monitor output. The headset shares
        // its first flag with the virtual microphone, so that flag alone must not decide.
        EXPECT_EQ(sinkChoiceFor(c.entry ? &*c.entry : nullptr), c.choice);
    }

    const std::shared_ptr<Sink> virtualMic = makeSink(SinkChoice::virtualMicrophone);
    const std::shared_ptr<Sink> monitor = makeSink(SinkChoice::monitorOutput);
    EXPECT_NE(dynamic_cast<DriverBridge*>(virtualMic.get()), nullptr);
    EXPECT_TRUE(virtualMic->canRefuse());
    EXPECT_EQ(virtualMic->failureText(-50), DriverBridge::writeFailure(-50));
    EXPECT_NE(dynamic_cast<AudioOutput*>(monitor.get()), nullptr);
    EXPECT_FALSE(monitor->canRefuse());
    // The first monitor sink is still held here, so the new one cannot reuse its address and the
    // comparison is meaningful.
    EXPECT_NE(makeSink(SinkChoice::monitorOutput), monitor) << "a new sink for every call";

    // The virtual microphone follows the plug-in to the ID it has now; an
    // output device starts where the list said.
    EXPECT_EQ(sinkBackend(SinkChoice::virtualMicrophone).sessionDevice(99), kPlugIn);
    // No device 6 exists in the simulator, so the given ID is passed on without a lookup that
    // could reject it.
    EXPECT_EQ(sinkBackend(SinkChoice::monitorOutput).sessionDevice(6), 6u);
    // With the plug-in gone there is nothing to find, and the given ID comes back as the fallback.
    sim->removeDevice(kPlugIn);
    EXPECT_EQ(sinkBackend(SinkChoice::virtualMicrophone).sessionDevice(99), 99u);

    // Every choice has exactly one row.
    for (SinkChoice choice : {SinkChoice::virtualMicrophone, SinkChoice::monitorOutput}) {
        // Catches a missing row as well as a duplicate. The choices are written out in the loop,
        // so a new one has to be added there to be checked.
        EXPECT_EQ(std::count_if(std::begin(kSinkBackends), std::end(kSinkBackends),
                                [choice](const SinkBackend& b) { return b.choice == choice; }),
                  1);
    }
}

}  // namespace
}  // namespace velmora::delivery
