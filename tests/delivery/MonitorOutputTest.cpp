/*
 * Checks AudioOutput, which plays samples queued in its FIFO on a chosen device, against the
 * simulated audio system. A test queues samples, runs device cycles with sim->advance and reads
 * back what each device played. Start, stop and a failed start all empty the FIFO, so samples
 * meant to be heard must be appended after start. Unit counts from the simulation show that at
 * most one engine is alive and that a failure leaves none.
 */
#include "velmora/core/Error.h"
#include "velmora/delivery/AudioOutput.h"
#include "CaseName.h"
#include "SimFixture.h"

#include <gtest/gtest.h>

namespace velmora::delivery {
namespace {

using hal::SimOp;

// The headset has both input and output streams, while the microphone has input only and so can't
// be opened for playback.
constexpr AudioObjectID kSpeakers = 40, kHeadset = 42, kMicrophone = 41;

class MonitorOutputTest : public testing::SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        sim->addDevice({.id = kSpeakers, .uid = "speakers", .name = "Speakers", .outputStreams = 1});
        sim->addDevice({.id = kHeadset, .uid = "headset", .name = "Headset", .outputStreams = 1, .inputStreams = 1});
        sim->addDevice({.id = kMicrophone, .uid = "usb-mic", .name = "USB Mic", .inputStreams = 1});
        output = std::make_unique<AudioOutput>();
    }
    void TearDown() override {
        // Destroyed before the base TearDown, so a playing unit is released while the fixture's
        // simulated system is in place.
        output.reset();
        SimFixture::TearDown();
    }

    // Gives from, from + 1 and so on: ramp(3, 1) is 1, 2, 3. Starting at 1 keeps queued samples
    // distinct from silence, which is 0.
    static std::vector<float> ramp(int n, float from) {
        std::vector<float> v(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) v[std::size_t(i)] = from + float(i);
        return v;
    }

    std::unique_ptr<AudioOutput> output;
};

TEST_F(MonitorOutputTest, PlaysTheFIFOOnTheChosenDeviceThenSilence) {
    output->start(kSpeakers);
    EXPECT_TRUE(output->isPlaying());
    sim->advance(64);  // nothing queued yet: silence, and playback goes on
    output->fifo().append(ramp(100, 1));
    sim->advance(64);
    // Only 36 of the 100 samples are left for this cycle, so its last 28 frames must be filled
    // with zeros.
    sim->advance(64);

    std::vector<float> expected(64, 0.0f);
    auto samples = ramp(100, 1);
    expected.insert(expected.end(), samples.begin(), samples.end());
    // Pads 64 zeros and 100 samples, 164 values in all, up to the 192 frames of three cycles.
    expected.resize(64 * 3, 0.0f);
    EXPECT_EQ(sim->playedSamples(kSpeakers), expected);
    EXPECT_TRUE(sim->playedSamples(kHeadset).empty());
}

TEST_F(MonitorOutputTest, SecondStartLeavesOneEngineAndDropsQueuedSamples) {
    output->start(kSpeakers);
    output->fifo().append(ramp(10, 1));
    output->start(kHeadset);
    EXPECT_EQ(sim->livePlaybackUnits(), 1u);
    EXPECT_EQ(sim->runningPlaybackUnits(), 1u);
    EXPECT_EQ(output->fifo().count(), 0);
    sim->advance(16);
    // No cycle ran before the second start, so samples on the speakers could only come from an old
    // engine that was still alive.
    EXPECT_TRUE(sim->playedSamples(kSpeakers).empty());
    // Silence rather than 1 to 10 shows that the queue was dropped and not handed over to the new
    // device.
    EXPECT_EQ(sim->playedSamples(kHeadset), std::vector<float>(16, 0.0f));
}

TEST_F(MonitorOutputTest, StopEmptiesTheFIFOEvenWhenIdle) {
    output->fifo().append(ramp(10, 1));
    output->stop();
    EXPECT_EQ(output->fifo().count(), 0);
    EXPECT_EQ(sim->livePlaybackUnits(), 0u);
    // Stopping an output that never started must not create a unit just to tear it down.
    EXPECT_EQ(sim->callCount(SimOp::makePlaybackUnit), 0u);

    output->start(kSpeakers);
    output->fifo().append(ramp(10, 1));
    output->stop();
    EXPECT_FALSE(output->isPlaying());
    EXPECT_EQ(output->fifo().count(), 0);
    EXPECT_EQ(sim->livePlaybackUnits(), 0u);
    sim->advance(16);
    EXPECT_TRUE(sim->playedSamples(kSpeakers).empty());
}

// Each way a start can fail, and the error it must carry.
struct StartFailure {
    const char* name;
    std::function<void(hal::SimulatedAudioSystem&)> arrange;
    AudioObjectID device;
    // Tells whether the error is Velmora's own or a passed-on system status, and so how the code
    // is to be read.
    std::string domain;
    std::int64_t code;
    std::string english;
};
void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.name; }

class MonitorStartFailure : public MonitorOutputTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(MonitorStartFailure, ThrowsAndLeavesNothingRunning) {
    const StartFailure& c = GetParam();
    // Queued before the failing start, so the empty FIFO checked at the end shows that a failed
    // start drops old samples too.
    output->fifo().append(ramp(10, 1));
    c.arrange(*sim);
    try {
        output->start(c.device);
        FAIL() << "start did not throw";
    } catch (const core::Error& e) {
        EXPECT_EQ(e.domain(), c.domain);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.localizedDescription(), c.english);
    }
    EXPECT_FALSE(output->isPlaying());
    EXPECT_EQ(sim->livePlaybackUnits(), 0u);
    EXPECT_EQ(output->fifo().count(), 0);
}

// The first three cases share domain "Velmora" and code 1, and a device that can't be opened shows
// its status only in the text. InputOnlyDevice needs no arranged failure, since the microphone has
// no output stream.
INSTANTIATE_TEST_SUITE_P(
    MonitorOutput, MonitorStartFailure,
    ::testing::Values(StartFailure{"NoOutputUnit", [](auto& s) { s.setPlaybackAvailable(false); }, kSpeakers, "Velmora",
                                   1, "Unable to create audio output"},
                      StartFailure{
                          "DeviceRejected",
                          [](auto& s) { s.failNext(SimOp::playbackSetCurrentDevice, hal::kSimAnySelector, -10851); },
                          kSpeakers, "Velmora", 1, "Unable to open selected device: -10851"},
                      StartFailure{"InputOnlyDevice", [](auto&) {}, kMicrophone, "Velmora", 1,
                                   "Unable to open selected device: 560227702"},
                      StartFailure{"StreamDoesNotStart",
                                   [](auto& s) {
                                       // Unlike the cases before it, a failure at this step
                                       // carries the status itself as the error code, under the
                                       // OSStatus domain and with a generic text.
                                       s.failNext(SimOp::playbackStart, hal::kSimAnySelector,
                                                  kAudioHardwareNotRunningError);
                                   },
                                   kSpeakers, core::kOSStatusErrorDomain, kAudioHardwareNotRunningError,
                                   "OSStatus error " + std::to_string(kAudioHardwareNotRunningError)}),
    velmora::testing::CaseName());

TEST_F(MonitorOutputTest, ChineseFailureTexts) {
    useChinese();
    sim->setPlaybackAvailable(false);
    try {
        output->start(kSpeakers);
        FAIL();
    } catch (const core::Error& e) {
        EXPECT_EQ(e.localizedDescription(), "无法创建音频输出");
    }
    // The setting lasts until it is changed, so playback must be made available again or the
    // second start would stop at the first error.
    sim->setPlaybackAvailable(true);
    try {
        output->start(kMicrophone);
        FAIL();
    } catch (const core::Error& e) {
        EXPECT_EQ(e.localizedDescription(), "无法打开所选设备：560227702");
    }
}

// The working engine is not kept as a fallback: when the switch to the microphone fails, the
// speakers stop as well and the caller has to start them again.
TEST_F(MonitorOutputTest, AFailedStartStopsThePreviousEngine) {
    output->start(kSpeakers);
    EXPECT_THROW(output->start(kMicrophone), core::Error);
    EXPECT_EQ(sim->livePlaybackUnits(), 0u);
    output->start(kSpeakers);  // and a later start works again
    EXPECT_EQ(sim->runningPlaybackUnits(), 1u);
}

}  // namespace
}  // namespace velmora::delivery
