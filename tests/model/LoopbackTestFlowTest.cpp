// The ten-second loopback test: permission, recording, the verdict, playback,
// and how stop() ends it from any state.
#include "velmora/core/Error.h"
#include "velmora/delivery/LoopbackCapture.h"
#include "CaseName.h"
#include "ModelFixture.h"

#include <algorithm>

namespace velmora::testing {
namespace {

using Auth = model::MicrophoneAuthorization;

// The cases drive the model through recordTest() on simulated devices, where nothing moves unless
// the test pumps it: runAll() carries out queued main-thread jobs, feed() produces input to
// capture, and advance() lets the wait run out. The order matters: a session must be running, the
// recording must have begun before samples are fed, and the clock is stepped last. Outcomes are
// read from testStatus(), testing() and testURL(), then compared with the simulator's capture
// units and the counters of the doubles.
const char* const kPermissionText = "Allow Velmora in System Settings → Privacy & Security → Microphone.";

class LoopbackTest : public ModelFixture {
protected:
    // make() comes last, so the devices are already there when the model is created. The BlackHole
    // is a second loopback device, for the case that switches between two.
    void SetUp() override {
        ModelFixture::SetUp();
        addVirtualMicAndSpeakers();
        sim->addDevice(blackHole());
        make();
    }

    // The path is copied before the base teardown, which stops and releases the model; afterwards
    // there is nothing left to ask. Tests that end without a recording skip the check.
    void TearDown() override {
        // stop() in the base teardown deletes the recording; check it did.
        std::optional<std::filesystem::path> file = model ? model->testURL() : std::nullopt;
        ModelFixture::TearDown();
        if (file) {
            EXPECT_FALSE(std::filesystem::exists(*file));
        }
    }

    // A few input cycles of a constant signal (each within the largest slice).
    void feed(float value, int cycles = 5) {
        // Both loopback devices get the signal, so the helper works whichever one is selected.
        sim->setInputSignal(kVirtualMicID, [value](UInt32, UInt64) { return value; });
        sim->setInputSignal(kBlackHoleID, [value](UInt32, UInt64) { return value; });
        // This moves the simulated audio and not the model's clock: five steps of 1024 use up none
        // of the ten-second wait.
        for (int i = 0; i < cycles; ++i) sim->advance(1024);
    }

    // recordTest() through the permission check (authorised by default).
    void beginRecording() {
        // recordTest() leaves the rest to queued jobs. One runAll() takes it as far as the
        // recording, or to the open question when the permission is not determined.
        model->recordTest();
        doubles.mainThread->runAll();
    }

    // A whole recording of constant `value`.
    void record(float value) {
        // Samples go in before the clock moves, because the end of the wait closes the recording.
        // A failed ASSERT here leaves only this helper; the calling test carries on.
        beginRecording();
        ASSERT_EQ(model->testStatus(), "Recording 10 seconds…");
        feed(value);
        advance(10s);
    }

    // Searches the whole list of calls the simulator returns, so a match says the device was
    // chosen at some point, not that it was the last one.
    bool capturedFrom(AudioObjectID device) const {
        const auto calls = sim->calls();
        return std::any_of(calls.begin(), calls.end(), [device](const hal::SimCall& c) {
            return c.op == hal::SimOp::captureSetCurrentDevice && c.object == device;
        });
    }
};

TEST_F(LoopbackTest, IsIgnoredWhenNoSessionRunsOrNoLoopbackIsSelected) {
    int notices = 0;
    auto token = model->observe([&](model::ModelProperty) { ++notices; });
    model->recordTest();  // idle
    model->start();
    // start() may send notices of its own, so the count begins again here and covers just the
    // request made while starting.
    notices = 0;
    model->recordTest();  // starting
    EXPECT_EQ(notices, 0);
    token.cancel();
    model->stop();

    model->setSelectedDevice(kSpeakersID);
    model->start();
    doubles.mainThread->runAll();
    model->waitForAudioControlIdle();
    ASSERT_TRUE(pumpUntil([&] { return model->running(); }));
    model->recordTest();  // a monitor-only device has nothing to record from
    EXPECT_FALSE(model->testing());
    // The request is turned down on the spot: not even a permission check was queued.
    EXPECT_EQ(doubles.mainThread->pending(), 0u);
}

TEST_F(LoopbackTest, ASecondRequestWhileRecordingDoesNothing) {
    startSession();
    beginRecording();
    ASSERT_TRUE(model->testing());
    model->recordTest();
    doubles.mainThread->runAll();
    // A second recording would show up as another capture unit here or as a third timer below.
    EXPECT_EQ(sim->liveCaptureUnits(), 1u);
    EXPECT_EQ(doubles.clock->activeTimers(), 2u);  // the refresh tick and one ten-second wait
}

// One row gives the status found, the reply to the question and the expected outcome. An empty
// answer also selects the branch which checks that no question was asked.
struct PermissionCase {
    const char* name;
    Auth status;
    std::optional<bool> answer;  // for notDetermined: what the user answers
    bool answerFromOtherThread;
    bool records;
};

class Permission : public LoopbackTest, public ::testing::WithParamInterface<PermissionCase> {};

TEST_P(Permission, DecidesWhetherTheRecordingStarts) {
    const auto& c = GetParam();
    startSession();
    doubles.microphone->setStatus(c.status);
    beginRecording();
    if (c.answer) {
        EXPECT_EQ(model->testStatus(), "Requesting microphone access…");
        EXPECT_TRUE(model->testing());
        EXPECT_EQ(doubles.microphone->pendingRequests(), 1u);
        // Thirty seconds is three times the recording's length, so a wait that began before the
        // answer would have ended by now and changed the text.
        advance(30s);  // the question may stay open for long
        EXPECT_EQ(model->testStatus(), "Requesting microphone access…");
        c.answerFromOtherThread ? doubles.microphone->answerFromOtherThread(*c.answer)
                                : doubles.microphone->answer(*c.answer);
        // Carries out what the answer queued for the main thread, so the checks below see its
        // result.
        doubles.mainThread->runAll();
    } else {
        EXPECT_EQ(doubles.microphone->requestCount(), 0u);
    }
    if (c.records) {
        EXPECT_EQ(model->testStatus(), "Recording 10 seconds…");
        EXPECT_TRUE(model->testing());
        EXPECT_EQ(sim->runningCaptureUnits(), 1u);
    } else {
        EXPECT_EQ(model->testStatus(), kPermissionText);
        EXPECT_FALSE(model->testing());
        EXPECT_EQ(sim->liveCaptureUnits(), 0u);
        EXPECT_FALSE(model->testURL());
    }
}

INSTANTIATE_TEST_SUITE_P(Model, Permission,
                         ::testing::Values(PermissionCase{"authorized", Auth::authorized, std::nullopt, false, true},
                                           PermissionCase{"denied", Auth::denied, std::nullopt, false, false},
                                           PermissionCase{"restricted", Auth::restricted, std::nullopt, false, false},
                                           PermissionCase{"askedAndGranted", Auth::notDetermined, true, false, true},
                                           PermissionCase{"askedAndGrantedOnAnotherThread", Auth::notDetermined, true,
                                                          true, true},
                                           PermissionCase{"askedAndRefused", Auth::notDetermined, false, false, false}),
                         velmora::testing::CaseName());

struct VerdictCase {
    const char* name;
    float value;
    const char* verdict;
};

class Verdict : public LoopbackTest, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(Verdict, ThePeakDecidesAndTheFileIsKept) {
    startSession();
    record(GetParam().value);
    EXPECT_EQ(model->testStatus(), GetParam().verdict);
    EXPECT_FALSE(model->testing());
    ASSERT_TRUE(model->testURL());
    EXPECT_TRUE(std::filesystem::exists(*model->testURL()));
    // rfind() with position 0 can match only at the start, so a result of 0 means the name begins
    // with this prefix.
    EXPECT_EQ(model->testURL()->filename().string().rfind("velmora-test-", 0), 0u);
    EXPECT_EQ(sim->liveCaptureUnits(), 0u);
    EXPECT_TRUE(model->running());  // the session goes on
}

// The peak must lie above 0.001 to count as sound: 0.001 itself is still silence, 0.0011 is
// enough. The magnitude counts, so a constant -0.5 has a peak of 0.5 and passes.
INSTANTIATE_TEST_SUITE_P(Model, Verdict,
                         ::testing::Values(VerdictCase{"silence", 0.0f, "No sound detected"},
                                           VerdictCase{"peakExactlyAtTheThreshold", 0.001f, "No sound detected"},
                                           VerdictCase{"peakJustAbove", 0.0011f, "Recording ready"},
                                           VerdictCase{"negativeSound", -0.5f, "Recording ready"}),
                         velmora::testing::CaseName());

TEST_F(LoopbackTest, TheVirtualMicIsRecordedThroughItsInstalledDeviceAndABlackHoleAsItself) {
    startSession();
    record(0.5f);
    EXPECT_TRUE(capturedFrom(kVirtualMicID));
    model->stop();
    model->setSelectedDevice(kBlackHoleID);
    startSession();
    record(0.5f);
    EXPECT_TRUE(capturedFrom(kBlackHoleID));
    EXPECT_EQ(model->testStatus(), "Recording ready");
}

TEST_F(LoopbackTest, TheWaitIsTenSecondsOnTheMonotonicClock) {
    startSession();
    beginRecording();
    feed(0.5f);
    doubles.clock->setNow(doubles.clock->now() + 1h);  // a wall-clock jump moves nothing
    // 9999 ms leaves the wait one millisecond short; the next step makes it 10 000 and ends it.
    advance(9999ms);
    EXPECT_EQ(model->testStatus(), "Recording 10 seconds…");
    EXPECT_TRUE(model->testing());
    advance(1ms);
    EXPECT_EQ(model->testStatus(), "Recording ready");
}

TEST_F(LoopbackTest, NothingCapturedShowsTheRecordersError) {
    startSession();
    beginRecording();
    advance(10s);  // no input cycle ran
    // The expected text comes from a fresh recorder that has captured nothing either, so the test
    // follows the wording in use. If save() did not throw, the text would stay empty and the
    // ASSERT below would stop the test.
    std::string expected;
    try {
        delivery::LoopbackCapture().save();
    } catch (const core::Error& e) {
        expected = e.localizedDescription();
    }
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(model->testStatus(), expected);
    EXPECT_FALSE(model->testing());
    EXPECT_FALSE(model->testURL());
}

TEST_F(LoopbackTest, ARecorderThatCannotStartShowsItsError) {
    startSession();
    // Capture is switched off before both attempts, the direct one and the model's, so they fail
    // for the same reason and their texts can be compared.
    sim->setCaptureAvailable(false);
    std::string expected;
    try {
        delivery::LoopbackCapture().start(kVirtualMicID, 10.0);
    } catch (const core::Error& e) {
        expected = e.localizedDescription();
    }
    ASSERT_FALSE(expected.empty());
    beginRecording();
    EXPECT_EQ(model->testStatus(), expected);
    EXPECT_FALSE(model->testing());
    EXPECT_FALSE(model->testURL());
    EXPECT_EQ(doubles.clock->activeTimers(), 1u);  // only the refresh tick
}

TEST_F(LoopbackTest, StopDuringTheWaitEndsTheTestForGood) {
    startSession();
    beginRecording();
    feed(0.5f);
    model->stop();
    EXPECT_FALSE(model->testing());
    EXPECT_EQ(model->testStatus(), "");
    EXPECT_FALSE(model->testURL());
    EXPECT_EQ(sim->liveCaptureUnits(), 0u);
    int notices = 0;
    // Adds 1 for a notice about anything but the status; status notices are left out of the count.
    auto token = model->observe([&](model::ModelProperty p) { notices += p != model::ModelProperty::status; });
    // Twenty seconds runs well past the moment when the stopped recording would have ended.
    advance(20s);
    EXPECT_EQ(notices, 0);
    EXPECT_EQ(model->testStatus(), "");
}

TEST_F(LoopbackTest, StopWhileThePermissionQuestionIsOpenIgnoresTheAnswer) {
    startSession();
    doubles.microphone->setStatus(Auth::notDetermined);
    beginRecording();
    // stop() comes before the answer, so the grant arrives for a test that is already over and
    // must not open a capture unit.
    model->stop();
    doubles.microphone->answer(true);
    doubles.mainThread->runAll();
    EXPECT_EQ(model->testStatus(), "");
    EXPECT_EQ(sim->liveCaptureUnits(), 0u);
}

TEST_F(LoopbackTest, ASecondRecordingDeletesTheFirstFileBeforeItStarts) {
    startSession();
    record(0.5f);
    // A copy, because the model forgets this path as soon as the next recording begins.
    const auto first = *model->testURL();
    beginRecording();
    EXPECT_FALSE(std::filesystem::exists(first));
    EXPECT_FALSE(model->testURL());
    // Silence this time, so the verdict at the end differs from the first one and cannot be left
    // over from it.
    feed(0.0f);
    advance(10s);
    ASSERT_TRUE(model->testURL());
    EXPECT_NE(*model->testURL(), first);
    EXPECT_EQ(model->testStatus(), "No sound detected");
}

TEST_F(LoopbackTest, PlaybackOfTheRecording) {
    startSession();
    model->playTest();  // nothing recorded yet
    EXPECT_EQ(doubles.players->attempts(), 0u);
    EXPECT_EQ(model->testStatus(), "");

    record(0.5f);
    model->playTest();
    EXPECT_EQ(model->testStatus(), "Playback started");
    ASSERT_EQ(doubles.players->players().size(), 1u);
    EXPECT_EQ(doubles.players->players()[0].path, *model->testURL());
    EXPECT_EQ(doubles.players->players()[0].playCount, 1);

    // The player can still be created but refuses to play, so a second one takes the place of the
    // first.
    doubles.players->setPlayResult(false);
    model->playTest();
    EXPECT_EQ(model->testStatus(), "Unable to play test recording");

    // Now creating the player fails, which is why the list below still holds two entries.
    doubles.players->setFailure("The recording cannot be read.");
    model->playTest();
    EXPECT_EQ(model->testStatus(), "The recording cannot be read.");
    auto players = doubles.players->players();
    ASSERT_EQ(players.size(), 2u);
    EXPECT_TRUE(players[0].destroyed);   // replaced by the second
    EXPECT_FALSE(players[1].destroyed);  // a failed construction keeps the current one

    // Copied before stop(), which clears testURL() and deletes the file.
    const auto file = *model->testURL();
    model->stop();
    players = doubles.players->players();
    EXPECT_EQ(players[1].stopCount, 1);
    EXPECT_TRUE(players[1].destroyed);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(model->testURL());
}

// Walks one session through the texts in turn: question, refusal, recording, silence, sound,
// playback and failed playback. The language is set before the session starts.
TEST_F(LoopbackTest, TextsInChinese) {
    useChinese();
    startSession();
    doubles.microphone->setStatus(Auth::notDetermined);
    beginRecording();
    EXPECT_EQ(model->testStatus(), "正在请求麦克风权限…");
    doubles.microphone->answer(false);
    doubles.mainThread->runAll();
    EXPECT_EQ(model->testStatus(), "请在系统设置 → 隐私与安全性 → 麦克风中允许 Velmora。");
    // Without this the next request would not go straight to recording.
    doubles.microphone->setStatus(Auth::authorized);
    beginRecording();
    EXPECT_EQ(model->testStatus(), "正在录制 10 秒…");
    feed(0.0f);
    advance(10s);
    EXPECT_EQ(model->testStatus(), "未检测到声音");
    beginRecording();
    feed(0.5f);
    advance(10s);
    EXPECT_EQ(model->testStatus(), "录音已就绪");
    model->playTest();
    EXPECT_EQ(model->testStatus(), "回放已开始");
    doubles.players->setPlayResult(false);
    model->playTest();
    EXPECT_EQ(model->testStatus(), "无法回放测试录音");
}

}  // namespace
}  // namespace velmora::testing
