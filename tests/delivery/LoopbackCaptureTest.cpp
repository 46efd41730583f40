/*
 * Runs LoopbackCapture against the simulated audio system, with no real device or clock: a test
 * starts a capture, pushes cycles through it with sim->advance and compares the kept samples, or
 * the file written from them, with a signal computed from the frame number. As both sides use the
 * same formula, samples are compared for exact equality. Failures are set up in the simulation
 * before the call that should meet them, then checked by the thrown core::Error and by the number
 * of units still alive. Files go to a directory of the fixture's own, reached through TMPDIR.
 */
#include "velmora/delivery/LoopbackCapture.h"

#include "velmora/core/Error.h"
#include "CaseName.h"
#include "SimFixture.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>

namespace velmora::delivery {
namespace {

using hal::SimOp;
namespace fs = std::filesystem;

// The speakers get an output stream and no input, which makes them the device that a capture has
// to reject.
constexpr AudioObjectID kStereoMic = 50, kSpeakers = 40;

// Channel 0 counts frames, channel 1 is a constant, so a mixed-up channel or a
// lost or repeated cycle shows in the samples.
float channel0(UInt64 frame) { return float(frame % 100000) / 100000.0f; }

class LoopbackCaptureTest : public testing::SimFixture {
protected:
    // The base SetUp comes first because sim is used right after it. The capture is made last,
    // once the devices, the signal and TMPDIR are in place.
    void SetUp() override {
        SimFixture::SetUp();
        sim->addDevice({.id = kStereoMic,
                        .uid = "stereo-mic",
                        .name = "Stereo Mic",
                        .inputStreams = 1,
                        .inputChannels = 2,
                        .sampleRate = 48000});
        sim->addDevice({.id = kSpeakers, .uid = "speakers", .name = "Speakers", .outputStreams = 1});
        // Channel 1 stays at -0.75, a value channel 0 can't take, since channel0 runs from 0 to
        // 0.99999. One sample from the wrong channel is therefore enough to fail a comparison.
        sim->setInputSignal(kStereoMic,
                            [](UInt32 channel, UInt64 frame) { return channel == 0 ? channel0(frame) : -0.75f; });
        // mkdtemp replaces the X's in place, so the pattern must be a writable array and not a
        // string literal.
        char pattern[] = "/tmp/velmora-capture-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        tmp_ = pattern;
        // The old value is copied before setenv, which may invalidate the pointer that getenv
        // returned.
        if (const char* old = getenv("TMPDIR")) oldTmp_ = old;
        setenv("TMPDIR", tmp_.c_str(), 1);
        capture = std::make_unique<LoopbackCapture>();
    }
    void TearDown() override {
        // The capture goes before the base TearDown, so a unit that is still running is released
        // while the fixture's simulated system is in place.
        capture.reset();
        if (oldTmp_)
            setenv("TMPDIR", oldTmp_->c_str(), 1);
        else
            unsetenv("TMPDIR");
        // With an error_code, remove_all reports a failed removal there instead of throwing out of
        // TearDown.
        std::error_code ec;
        fs::remove_all(tmp_, ec);
        SimFixture::TearDown();
    }

    std::vector<fs::path> filesInTmp() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(tmp_)) out.push_back(e.path());
        return out;
    }

    // Index i holds the value for frame i, so a match also proves that the capture began at frame
    // 0. The ramp wraps: frame 100000 gives 0 again.
    static std::vector<float> expectedChannel0(std::size_t n) {
        std::vector<float> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = channel0(i);
        return v;
    }

    std::unique_ptr<LoopbackCapture> capture;
    fs::path tmp_;
    // Empty means TMPDIR was not set before the test, in which case TearDown removes the variable
    // rather than setting it to an empty string.
    std::optional<std::string> oldTmp_;
};

TEST_F(LoopbackCaptureTest, KeepsChannelZeroUpToTheLimit) {
    capture->start(kStereoMic, 0.01);  // 480 samples at 48000 Hz
    EXPECT_EQ(capture->sampleRate(), 48000.0);
    // 768 frames are offered for 480 places. The first cycle fits whole, the second gives its
    // first 224 frames and the third finds no room, yet the callback must still return 0 for each.
    for (int i = 0; i < 3; ++i) sim->advance(256);
    EXPECT_EQ(capture->samples(), expectedChannel0(480));
    for (OSStatus s : sim->inputCallbackStatuses()) EXPECT_EQ(s, 0);
    capture->stop();
    EXPECT_EQ(sim->liveCaptureUnits(), 0u);
    EXPECT_EQ(capture->samples().size(), 480u) << "stop keeps the samples";
}

TEST_F(LoopbackCaptureTest, TenSecondsAt48kKeepAtMost480000Samples) {
    // Set before start, as a cycle longer than the unit's slice size is refused with an error and
    // would add no samples.
    sim->setMaximumFramesPerSlice(8192);
    capture->start(kStereoMic, 10);
    // After 58 cycles 475136 samples are kept, so the limit falls inside the 59th, which adds
    // 4864. The 60th adds nothing.
    for (int i = 0; i < 60; ++i) sim->advance(8192);  // 491520 frames offered
    auto samples = capture->samples();
    ASSERT_EQ(samples.size(), 480000u);
    EXPECT_EQ(samples, expectedChannel0(480000));
}

TEST_F(LoopbackCaptureTest, SaveWritesAMonoFloatCAFAtTheDeviceRate) {
    capture->start(kStereoMic, 1);
    sim->advance(1000);
    capture->stop();
    fs::path first = capture->save();
    // Saving twice from one capture must work: the samples stay after the first save, and the
    // second file gets its own name instead of replacing the first.
    fs::path second = capture->save();
    EXPECT_NE(first, second);
    for (const fs::path& p : {first, second}) {
        EXPECT_EQ(p.parent_path(), tmp_);
        const std::string name = p.filename().string();
        EXPECT_TRUE(name.starts_with("velmora-test-")) << name;
        EXPECT_TRUE(name.ends_with(".caf")) << name;
        EXPECT_EQ(name.size(), std::string("velmora-test-").size() + 36 + 4);  // a UUID in between
        // The prefix is 13 characters long, so the UUID fills positions 13 to 48 and ".caf"
        // follows.
        for (char ch : name.substr(13, 36)) EXPECT_FALSE(ch >= 'a' && ch <= 'f') << "upper-case UUID: " << name;
    }

    // libsndfile expects the format field to be 0 when it opens an ordinary file for reading,
    // hence the zeroed struct.
    SF_INFO info{};
    SNDFILE* file = sf_open(first.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.samplerate, 48000);
    // The format packs the container and the sample encoding into one number, and each mask picks
    // out one of them.
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_CAF);
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
    std::vector<float> read(std::size_t(info.frames));
    EXPECT_EQ(sf_readf_float(file, read.data(), info.frames), info.frames);
    sf_close(file);
    // Samples stored as 32-bit floats come back unchanged, so no tolerance is needed here.
    EXPECT_EQ(read, expectedChannel0(1000));
}

// Covers two ways to have no samples: a capture that was never started, and one started and
// stopped without a cycle. The directory is checked at the end, so it speaks for both attempts.
TEST_F(LoopbackCaptureTest, SaveWithNothingCapturedThrowsAndWritesNoFile) {
    try {
        (void)capture->save();
        FAIL() << "save did not throw";
    } catch (const core::Error& e) {
        EXPECT_EQ(e.domain(), "Velmora");
        EXPECT_EQ(e.code(), 2);
        EXPECT_EQ(e.localizedDescription(), "No input audio was captured");
    }
    capture->start(kStereoMic, 1);  // started, but no cycle ran
    capture->stop();
    EXPECT_THROW((void)capture->save(), core::Error);
    EXPECT_TRUE(filesInTmp().empty());
}

TEST_F(LoopbackCaptureTest, SaveIntoAMissingDirectoryThrowsTheFileError) {
    capture->start(kStereoMic, 1);
    sim->advance(10);
    capture->stop();
    // Changed only after the capture has stopped, so save has to look TMPDIR up when it is called.
    // The ten samples already kept rule out the "nothing captured" error as the cause.
    setenv("TMPDIR", (tmp_ / "missing").c_str(), 1);
    EXPECT_THROW((void)capture->save(), core::Error);
}

// Every step of a start that can fail, with the text the user sees.
struct CaptureFailure {
    const char* name;
    // Runs just before start, to put the simulated system into the state that makes it fail.
    std::function<void(hal::SimulatedAudioSystem&)> arrange;
    AudioObjectID device;
    std::string english;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const CaptureFailure& c, std::ostream* os) { *os << c.name; }

class CaptureStartFailure : public LoopbackCaptureTest, public ::testing::WithParamInterface<CaptureFailure> {};

// Domain and code are the same in each case, so only the text tells the failures apart. Besides
// the error, the test checks that a half-built unit was released.
TEST_P(CaptureStartFailure, ThrowsAndLeavesNoUnit) {
    const CaptureFailure& c = GetParam();
    c.arrange(*sim);
    try {
        capture->start(c.device, 1);
        FAIL() << "start did not throw";
    } catch (const core::Error& e) {
        EXPECT_EQ(e.domain(), "Velmora");
        EXPECT_EQ(e.code(), 2);
        EXPECT_EQ(e.localizedDescription(), c.english);
    }
    EXPECT_FALSE(capture->isCapturing());
    EXPECT_EQ(sim->liveCaptureUnits(), 0u);
    // A unit left running with its callback installed would record a status in this cycle.
    sim->advance(64);
    EXPECT_TRUE(sim->inputCallbackStatuses().empty());
}

// Captures by value, because the returned function runs long after this call has ended.
auto failing(SimOp op, OSStatus status) {
    return [op, status](hal::SimulatedAudioSystem& s) { s.failNext(op, hal::kSimAnySelector, status); };
}
auto withDevice(hal::SimDevice d) {
    return [d](hal::SimulatedAudioSystem& s) { s.addDevice(d); };
}

// Where a simulated call fails, its status must appear in the text. DeviceRejected arranges
// nothing, as the speakers' missing input is enough. The last three cases set a rate, channel
// count or slice size to 0, and start must refuse that value with a text that carries no status.
// Device 60 is added by its own case, apart from the fixture's 40 and 50.
INSTANTIATE_TEST_SUITE_P(
    LoopbackCapture, CaptureStartFailure,
    ::testing::Values(
        CaptureFailure{"NoCaptureComponent", [](auto& s) { s.setCaptureAvailable(false); }, kStereoMic,
                       "Unable to open virtual microphone"},
        CaptureFailure{"DeviceRejected", [](auto&) {}, kSpeakers, "Virtual microphone capture failed (560227702)"},
        CaptureFailure{"SelectFails", failing(SimOp::captureSetCurrentDevice, -50), kStereoMic,
                       "Virtual microphone capture failed (-50)"},
        CaptureFailure{"FormatUnreadable", failing(SimOp::captureGetDeviceFormat, -10879), kStereoMic,
                       "Virtual microphone capture failed (-10879)"},
        CaptureFailure{"SliceSizeUnreadable", failing(SimOp::captureGetMaximumFramesPerSlice, -10879), kStereoMic,
                       "Virtual microphone capture failed (-10879)"},
        CaptureFailure{"ClientFormatRefused", failing(SimOp::captureSetClientFormat, -10868), kStereoMic,
                       "Virtual microphone capture failed (-10868)"},
        CaptureFailure{"CallbackRefused", failing(SimOp::captureSetInputCallback, -10877), kStereoMic,
                       "Virtual microphone capture failed (-10877)"},
        CaptureFailure{"InitializeFails", failing(SimOp::captureInitialize, -10875), kStereoMic,
                       "Virtual microphone capture failed (-10875)"},
        CaptureFailure{"UnitDoesNotStart", failing(SimOp::captureStart, kAudioHardwareNotRunningError), kStereoMic,
                       "Virtual microphone capture failed (" + std::to_string(kAudioHardwareNotRunningError) + ")"},
        CaptureFailure{"NoSampleRate",
                       withDevice({.id = 60, .uid = "r", .name = "R", .inputStreams = 1, .sampleRate = 0}), 60,
                       "Input device audio format is unavailable"},
        CaptureFailure{"NoChannels",
                       withDevice({.id = 60, .uid = "c", .name = "C", .inputStreams = 1, .inputChannels = 0}), 60,
                       "Input device audio format is unavailable"},
        CaptureFailure{"NoSliceSize", [](auto& s) { s.setMaximumFramesPerSlice(0); }, kStereoMic,
                       "Input device audio format is unavailable"}),
    velmora::testing::CaseName());

TEST_F(LoopbackCaptureTest, ChineseFailureText) {
    useChinese();
    sim->failNext(SimOp::captureStart, hal::kSimAnySelector, -50);
    try {
        capture->start(kStereoMic, 1);
        FAIL();
    } catch (const core::Error& e) {
        EXPECT_EQ(e.localizedDescription(), "虚拟麦克风采集失败（-50）");
    }
    // The failed start left no samples behind, so save meets its own error and the second text can
    // be checked in the same test.
    try {
        (void)capture->save();
        FAIL();
    } catch (const core::Error& e) {
        EXPECT_EQ(e.localizedDescription(), "没有录到输入音频");
    }
}

// The second start comes without a stop. Matching expectedChannel0(50) shows that neither the 100
// old samples nor the old frame position carried over.
TEST_F(LoopbackCaptureTest, RestartTearsTheOldUnitDownAndStartsAfresh) {
    capture->start(kStereoMic, 1);
    sim->advance(100);
    capture->start(kStereoMic, 1);
    EXPECT_EQ(sim->liveCaptureUnits(), 1u);
    EXPECT_EQ(sim->runningCaptureUnits(), 1u);
    EXPECT_TRUE(capture->samples().empty());
    sim->advance(50);
    EXPECT_EQ(capture->samples(), expectedChannel0(50));
}

TEST_F(LoopbackCaptureTest, CycleFailuresKeepNothingFromThatCycle) {
    sim->setMaximumFramesPerSlice(256);
    capture->start(kStereoMic, 1);
    sim->advance(257);  // more than the render buffer holds
    // Hits only the next render: the 64-frame cycle fails, and the 10-frame cycle after it is
    // captured normally, so one bad cycle doesn't end the capture.
    sim->failNext(SimOp::captureRender, hal::kSimAnySelector, -10863);
    sim->advance(64);
    EXPECT_EQ(sim->inputCallbackStatuses(), (std::vector<OSStatus>{kAudioUnitErr_TooManyFramesToProcess, -10863}));
    EXPECT_TRUE(capture->samples().empty());
    sim->advance(10);
    EXPECT_EQ(capture->samples().size(), 10u);
}

// No stop is called here, so the destructor alone has to release the unit.
TEST_F(LoopbackCaptureTest, DestroyingARunningCaptureStopsTheUnit) {
    capture->start(kStereoMic, 1);
    capture.reset();
    EXPECT_EQ(sim->liveCaptureUnits(), 0u);
    sim->advance(64);  // nothing left to call back into
    EXPECT_TRUE(sim->inputCallbackStatuses().empty());
}

}  // namespace
}  // namespace velmora::delivery
