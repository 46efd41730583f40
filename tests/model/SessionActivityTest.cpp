// What every packet and every refresh tick do: level, packet count, status
// line, duration text; and the same path fed by a real upload on loopback.
#include "velmora/model/SessionActivity.h"

#include "velmora/delivery/DriverBridge.h"
#include "velmora/tools/UploadClient.h"
#include "CaseName.h"
#include "ModelFixture.h"

#include <cmath>
#include <limits>

namespace velmora::testing {
namespace {

// --- The measures ---------------------------------------------------------------

struct LevelCase {
    std::vector<float> samples;
    float rms;
    float level;
};

TEST(SessionMeasures, RmsAndMeterLevel) {
    const LevelCase cases[] = {
        {std::vector<float>(160, 0.5f), 0.5f, 1.0f},
        {std::vector<float>(160, 0.1f), 0.1f, 0.5f},
        {std::vector<float>(160, -0.1f), 0.1f, 0.5f},
        {{0.0f}, 0.0f, 0.0f},
        {{0.3f, -0.4f}, std::sqrt(0.125f), std::min(std::sqrt(0.125f) * 5.0f, 1.0f)},
        {std::vector<float>(8000, 1.0f), 1.0f, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples.size());
        EXPECT_NEAR(model::rootMeanSquare(c.samples), c.rms, 1e-6f);
        EXPECT_NEAR(model::meterLevel(model::rootMeanSquare(c.samples)), c.level, 1e-6f);
    }
}

// Fractions of a second are cut off, not rounded, so 3599.99 stays 59:59. The hours field appears
// from 3600 s on and has no leading zero or upper limit: 37230 = 10 * 3600 + 20 * 60 + 30.
// Negative values and NaN read as zero.
TEST(SessionMeasures, DurationFormats) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "00:00"},
        {59.9, "00:59"},
        {60, "01:00"},
        {3599, "59:59"},
        {3599.99, "59:59"},
        {3600, "1:00:00"},
        {37230, "10:20:30"},
        {-5, "00:00"},
        {-0.5, "00:00"},
        {360000, "100:00:00"},
        {std::numeric_limits<double>::quiet_NaN(), "00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(model::formatSessionDuration(c.seconds), c.text) << c.seconds;
}

TEST(SessionMeasures, DurationTextInBothLanguages) {
    core::AppLocale::overridePreferredLanguages(std::vector<std::string>{"en"});
    EXPECT_EQ(model::sessionDurationText(65, 42), "Session 01:05 · 42 packets");
    core::AppLocale::overridePreferredLanguages(std::vector<std::string>{"zh-CN"});
    EXPECT_EQ(model::sessionDurationText(3600, 7), "本次已连接 1:00:00 · 7 包");
    // Removes the override so that it does not leak into tests that run later in the same process.
    // The checks above are EXPECTs, so this line is reached even when a text differs.
    core::AppLocale::overridePreferredLanguages(std::nullopt);
}

// The name matches when it contains "blackhole" anywhere, in any mix of case. The word must be
// whole and unbroken: a space inside it or a missing last letter is no match.
TEST(SessionMeasures, BlackHoleNameTest) {
    const struct {
        const char* name;
        bool matches;
    } cases[] = {
        {"BlackHole 2ch", true},       {"blackhole 16ch", true},
        {"My BLACKHOLE device", true}, {"Black Hole", false},
        {"Blackhol", false},           {"", false},
        {"xBlAcKhOlEx", true},         {"Speakers (Blackhole)", true},
    };
    for (const auto& c : cases) EXPECT_EQ(model::looksLikeBlackHole(c.name), c.matches) << c.name;
}

// --- Per-packet update and tick -------------------------------------------------------

class SessionActivity : public ModelFixture {
protected:
    // Leaves a running session that has had no packet yet, the state from which the tests below
    // start. The devices are added before the model is made.
    void SetUp() override {
        ModelFixture::SetUp();
        addVirtualMicAndSpeakers();
        make();
        startSession();
    }
};

TEST_F(SessionActivity, TheFirstPacketStartsTheSessionClockAndShowsReceiving) {
    const auto readyAt = doubles.clock->now();
    advance(2s);  // ticks while waiting change nothing but the (absent) duration
    EXPECT_EQ(model->status(), "Waiting for Watch");
    EXPECT_FALSE(model->sessionDurationText());

    deliver(constant(0.0f));  // silent, but the first packet always says Receiving
    EXPECT_EQ(model->status(), "Receiving");
    EXPECT_TRUE(model->receiving());
    EXPECT_EQ(model->iconState(), core::MenuBarWatchState::receiving);
    EXPECT_EQ(model->packets(), 1);
    EXPECT_EQ(model->level(), 0.0f);
    ASSERT_TRUE(model->sessionStart());
    // The session is timed from its first packet, not from the moment it began to wait: the two
    // seconds spent waiting are not part of it.
    EXPECT_EQ(*model->sessionStart() - readyAt, std::chrono::seconds(2));
    // A silent first packet still sets the time of the last audio. That gives the "no sound"
    // status a point to count from when no sound ever arrives.
    EXPECT_EQ(model->lastAudio(), model->sessionStart());
    EXPECT_EQ(model->sessionDurationText(), "Session 00:00 · 1 packets");
}

// One step of a scripted session: an optional clock step, then a packet
// (rms given by a constant value) or only the ticks on the way.
struct Step {
    std::chrono::milliseconds after;
    std::optional<float> packetValue;  // none: no packet, ticks only
    OSStatus pushFailure = 0;
    const char* status;
    bool receiving;
    float level;
};

// The steps of a case run in order on one model, so each expectation depends on the steps before
// it. Times are relative to the previous step, not to the start of the session.
struct ActivityCase {
    const char* name;
    std::vector<Step> steps;
};

class ActivityTable : public SessionActivity, public ::testing::WithParamInterface<ActivityCase> {};

TEST_P(ActivityTable, StatusFollowsPacketsSoundAndStaleness) {
    int step = 0;
    for (const auto& s : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(step++));
        if (s.packetValue) {
            // Packets arrive between ticks: step the clock by hand, run the
            // ticks on the way, then deliver.
            doubles.clock->advance(s.after);
            doubles.mainThread->runAll();
            // Zero means that the push succeeds. A failure has to be armed before deliver(),
            // because it hits the next write of the push property.
            if (s.pushFailure != 0) {
                sim->failNext(hal::SimOp::setPropertyData, kVelmoraPushPropertySelector, s.pushFailure);
            }
            deliver(constant(*s.packetValue, 1));
        } else {
            advance(s.after);
        }
        EXPECT_EQ(model->status(), s.status);
        EXPECT_EQ(model->receiving(), s.receiving);
        EXPECT_NEAR(model->level(), s.level, 1e-6f);
    }
}

// Two separate limits of one second are at work, and both must be exceeded, not just reached. Time
// since the last sound decides between "Receiving" and "no sound detected" when a packet arrives;
// time since the last packet decides on a tick whether to fall back to waiting. In the last case
// packets come 700 ms apart, so they never go stale, but at 1400 ms the silence has lasted too
// long and the status changes while receiving stays true.
INSTANTIATE_TEST_SUITE_P(
    Model, ActivityTable,
    ::testing::Values(ActivityCase{"loudPacketsKeepReceiving",
                                   {{0ms, 0.1f, 0, "Receiving", true, 0.5f},
                                    {400ms, 0.1f, 0, "Receiving", true, 0.5f},
                                    {400ms, 0.5f, 0, "Receiving", true, 1.0f}}},
                      ActivityCase{"silenceAfterOneSecondSaysNoSound",
                                   {{0ms, 0.0f, 0, "Receiving", true, 0.0f},
                                    {1000ms, 0.0f, 0, "Receiving", true, 0.0f},  // exactly one second: not more
                                    {100ms, 0.0f, 0, "Receiving data, no sound detected", true, 0.0f},
                                    {100ms, 0.1f, 0, "Receiving", true, 0.5f}}},
                      // The middle packet is sound only at or above 0.001: then the last
                      // packet's reference is 0.9 s old, otherwise the session's start 1.8 s.
                      ActivityCase{"soundThresholdIsInclusive",
                                   {{0ms, 0.0f, 0, "Receiving", true, 0.0f},
                                    {900ms, 0.001f, 0, "Receiving", true, 0.005f},
                                    {900ms, 0.0f, 0, "Receiving", true, 0.0f}}},
                      ActivityCase{"justBelowTheThresholdIsSilence",
                                   {{0ms, 0.0f, 0, "Receiving", true, 0.0f},
                                    {900ms, 0.000999f, 0, "Receiving", true, 0.004995f},
                                    {900ms, 0.0f, 0, "Receiving data, no sound detected", true, 0.0f}}},
                      ActivityCase{
                          "stalePacketsFallBackToWaiting",
                          {{0ms, 0.1f, 0, "Receiving", true, 0.5f},
                           {1000ms, std::nullopt, 0, "Receiving", true, 0.5f},  // tick at exactly 1 s: not stale
                           {500ms, std::nullopt, 0, "Waiting for Watch", false, 0.0f},
                           {200ms, 0.1f, 0, "Receiving", true, 0.5f}}},
                      ActivityCase{"ticksWithArrivingPacketsNeverChangeTheStatus",
                                   {{0ms, 0.0f, 0, "Receiving", true, 0.0f},
                                    {700ms, 0.0f, 0, "Receiving", true, 0.0f},
                                    {700ms, 0.0f, 0, "Receiving data, no sound detected", true, 0.0f},
                                    {700ms, 0.0f, 0, "Receiving data, no sound detected", true, 0.0f}}}),
    velmora::testing::CaseName());

TEST_F(SessionActivity, ARefusedPushIsCountedShownAndKeptUntilTheNextPacket) {
    deliver(constant(0.1f));
    // Only one push is made to fail, so the last packet of this test goes through and clears the
    // message.
    sim->failNext(hal::SimOp::setPropertyData, kVelmoraPushPropertySelector, kAudioHardwareIllegalOperationError);
    deliver(constant(0.2f));
    const std::string failure = delivery::DriverBridge::writeFailure(kAudioHardwareIllegalOperationError);
    EXPECT_EQ(model->status(), failure);
    EXPECT_FALSE(model->receiving());
    EXPECT_EQ(model->iconState(), core::MenuBarWatchState::waiting);
    EXPECT_EQ(model->packets(), 2);
    // The refused packet is still measured and counted: 0.2 * 5 gives the full 1.0, up from 0.5
    // for the packet before.
    EXPECT_NEAR(model->level(), 1.0f, 1e-6f);
    advance(3s);  // ticks leave a failure message alone while not receiving
    EXPECT_EQ(model->status(), failure);
    // Three seconds is well past the staleness limit, which would set the level to 0 during
    // reception. After a failure the model is not receiving, so both the text and the level stay.
    EXPECT_NEAR(model->level(), 1.0f, 1e-6f);
    deliver(constant(0.1f));
    EXPECT_EQ(model->status(), "Receiving");
    EXPECT_TRUE(model->receiving());
}

TEST_F(SessionActivity, TheDurationTextFollowsTheClockInBothLanguages) {
    deliver(constant(0.1f));
    deliver(constant(0.1f));
    // Each case sets the wall clock relative to this fixed start, so the cases do not add up and
    // their order does not matter. The two packets above keep the count at 2 throughout.
    const auto start = *model->sessionStart();
    const struct {
        std::chrono::milliseconds elapsed;
        const char* english;
        const char* chinese;
    } cases[] = {
        {59900ms, "Session 00:59 · 2 packets", "本次已连接 00:59 · 2 包"},
        {3599000ms, "Session 59:59 · 2 packets", "本次已连接 59:59 · 2 包"},
        {3600000ms, "Session 1:00:00 · 2 packets", "本次已连接 1:00:00 · 2 包"},
        {37230000ms, "Session 10:20:30 · 2 packets", "本次已连接 10:20:30 · 2 包"},
        {-10000ms, "Session 00:00 · 2 packets", "本次已连接 00:00 · 2 包"},  // clock set back
    };
    for (const auto& c : cases) {
        for (bool chinese : {false, true}) {
            chinese ? useChinese() : useEnglish();
            // The next tick runs with the wall clock where the case puts it.
            doubles.clock->advance(500ms);
            // Has to come after advance(), which moves the wall clock too, and before runAll(), so
            // that the queued tick sees exactly the elapsed time of the case. The last case puts
            // the clock 10 s before the start, and the duration then reads 00:00 instead of going
            // negative.
            doubles.clock->setNow(start + c.elapsed);
            doubles.mainThread->runAll();
            EXPECT_EQ(model->sessionDurationText(), chinese ? c.chinese : c.english);
        }
    }
}

TEST_F(SessionActivity, StatusTextsAreChineseForAChineseUser) {
    useChinese();
    deliver(constant(0.0f));
    EXPECT_EQ(model->status(), "正在接收");
    // The first packet was silent, so the silence counts from the session's start; 1200 ms is over
    // the one-second limit, and the next silent packet changes the text.
    doubles.clock->advance(1200ms);
    doubles.clock->setNow(*model->sessionStart() + 1200ms);
    deliver(constant(0.0f));
    EXPECT_EQ(model->status(), "收到数据，未检测到声音");
    // No packet arrives during these 1500 ms, so a tick finds the last one stale and falls back to
    // waiting.
    advance(1500ms);
    EXPECT_EQ(model->status(), "等待手表");
    model->stop();
    EXPECT_EQ(model->status(), "已停止");
}

TEST_F(SessionActivity, ARealUploadOnLoopbackReachesTheVirtualMicrophoneAndTheModel) {
    // Forgets what the session's start wrote, so that the pushes counted below come from the
    // uploads.
    sim->clearWrites();
    tools::UploadConnection connection("127.0.0.1", model->port(), model->token());
    connection.connect();
    std::vector<std::int16_t> samples(1600, 16384);  // 0.5 full scale
    for (int i = 0; i < 3; ++i) {
        const auto answer = connection.post(tools::encodePacket(samples));
        ASSERT_EQ(answer.status, 200);
    }
    // Each update was posted before its answer was sent.
    doubles.mainThread->runAll();
    EXPECT_EQ(model->packets(), 3);
    EXPECT_EQ(model->status(), "Receiving");
    // 16384 / 32768 = 0.5, and five times that is capped at 1.
    EXPECT_NEAR(model->level(), 1.0f, 1e-6f);
    // One push per packet, through latency control (on by default): the
    // converter holds back its filter's delay, and a steady level stays.
    const auto pushes = audiblePushes();
    ASSERT_EQ(pushes.size(), 3u);
    std::size_t pushed = 0;
    for (const auto& push : pushes) pushed += push.samples().size();
    // Three packets of 1600 samples make 4800. The tolerance covers the samples that the converter
    // still holds after the last packet.
    EXPECT_NEAR(double(pushed), 4800.0, 64.0);
    // Sample 800 lies near the middle of the second push, away from the converter's start, where
    // the level has settled at the uploaded 0.5.
    EXPECT_NEAR(pushes[1].samples()[800], 0.5f, 1e-3f);
}

TEST_F(SessionActivity, AWrongTokenIsRefusedAndNotCounted) {
    tools::UploadConnection connection("127.0.0.1", model->port(), "000000000000");
    connection.connect();
    std::vector<std::int16_t> samples(160, 1000);
    const auto answer = connection.post(tools::encodePacket(samples));
    EXPECT_NE(answer.status, 200);
    // Runs whatever the upload may have posted. Without this, the count would be 0 even if the
    // packet had been accepted, and the check below would prove nothing.
    doubles.mainThread->runAll();
    EXPECT_EQ(model->packets(), 0);
}

}  // namespace
}  // namespace velmora::testing
