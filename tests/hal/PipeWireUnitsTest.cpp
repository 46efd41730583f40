// Playback, capture and sound units against a real private session: what a
// unit plays reaches the chosen node, what a source produces reaches the
// capture callback de-interleaved, device selection fails with a status, and
// a sound plays on the default output once.
#include "PipeWireTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>

namespace velmora::test {
namespace {

// Drives real units in a live PipeWire session and judges them from the outside, by recording a
// node, listing the session's nodes or reading what a callback stored. Each unit gets its device
// first, then its callback; capture units also need initialize() before start(). The callbacks
// reach test state through a context pointer, renderSine through Sine and onInput through
// Captured, and the atomics in those structs are what the test thread reads while a stream runs.
// Stopping a unit ends its callbacks, and the tests check that its stream has gone or its frame
// count stands still.
class PipeWireUnitTest : public PipeWireSessionFixture {};

// Context of renderSine. Phase and step are in radians, step being the advance per frame, so the
// tone's pitch depends on the rate at which the unit consumes frames.
struct Sine {
    // Carried over from one call to the next so that consecutive buffers join without a jump.
    double phase = 0.0;
    double step = 0.0;
    float amplitude = 0.5f;
    std::atomic<int> calls{0};
};

// Fills one mono buffer without locking or allocating. The phase is never wrapped: 1.5 s at 16000
// Hz is 24000 frames, about 4147 radians, which a double holds with precision to spare.
void renderSine(void* context, float* out, UInt32 frames) {
    auto* s = static_cast<Sine*>(context);
    for (UInt32 i = 0; i < frames; ++i) {
        out[i] = s->amplitude * float(std::sin(s->phase));
        s->phase += s->step;
    }
    // Relaxed order is enough because the count publishes no other data.
    s->calls.fetch_add(1, std::memory_order_relaxed);
}

// Counts the playback unit's streams by their quoted name in the node listing; the quotes keep
// longer names that merely contain this one from matching.
int countMonitorStreams() {
    auto r = runCommand("pw-cli ls Node");
    int n = 0;
    // The search resumes one character past each match, otherwise find would return the same
    // position forever.
    for (std::size_t pos = 0; (pos = r.output.find("\"velmora-monitor\"", pos)) != std::string::npos; ++pos) ++n;
    return n;
}

TEST_F(PipeWireUnitTest, PlaybackReachesTheChosenSinkAtItsRate) {
    const AudioObjectID sink = translateUID(*system_, AudioSession::kSinkName);
    ASSERT_NE(sink, 0u);
    auto unit = system_->makePlaybackUnit();
    ASSERT_TRUE(unit);
    Sine sine;
    // About 0.173 radians per frame, right only if the unit asks for 16000 frames a second. Were
    // those frames consumed unconverted at 48000 Hz, the tone would come out at 1320 Hz and fail
    // the frequency check.
    sine.step = 2.0 * M_PI * 440.0 / 16000.0;
    ASSERT_EQ(unit->setCurrentDevice(sink), 0);
    unit->setRenderCallback(&renderSine, &sine);
    ASSERT_EQ(unit->start(), 0);
    // A second start replaces the stream rather than adding one.
    ASSERT_EQ(unit->start(), 0);
    EXPECT_EQ(countMonitorStreams(), 1);

    // The tone has amplitude 0.5, so a peak above 0.2 tells it from a recording taken before any
    // sound arrived.
    Recording rec = recordUntil(AudioSession::kSinkName, 1.5, [](const Recording& r) { return r.peak() > 0.2f; });
    ASSERT_TRUE(rec.ok) << rec.error;
    EXPECT_GT(sine.calls.load(), 0);
    EXPECT_GT(rec.peak(), 0.2f);
    // 440 Hz rendered at 16000 Hz must still be 440 Hz at the sink's 48000 Hz.
    EXPECT_NEAR(sineFrequency(rec.samples, rec.sampleRate), 440.0, 10.0);

    unit->stop();
    EXPECT_EQ(countMonitorStreams(), 0);
    unit->stop();  // stopping twice is harmless
}

TEST_F(PipeWireUnitTest, PlaybackWithoutRenderCallbackPlaysSilence) {
    const AudioObjectID sink = translateUID(*system_, AudioSession::kSinkName);
    auto unit = system_->makePlaybackUnit();
    ASSERT_EQ(unit->setCurrentDevice(sink), 0);
    ASSERT_EQ(unit->start(), 0);
    // Silence cannot be awaited by its level, so the condition here is only that frames were
    // recorded.
    Recording rec = recordUntil(AudioSession::kSinkName, 0.5, [](const Recording& r) { return r.frames() > 0; });
    ASSERT_TRUE(rec.ok) << rec.error;
    EXPECT_GT(rec.frames(), 0u);
    EXPECT_EQ(rec.peak(), 0.0f);
}

TEST_F(PipeWireUnitTest, UnitsAcceptOnlyDevicesWithTheRightDirection) {
    TestNode sourceOnly(*system_, "velmora-test-input-only", "media.class = Audio/Source audio.position = [ MONO ]");
    ASSERT_NE(sourceOnly.id(), 0u);
    const AudioObjectID sink = translateUID(*system_, AudioSession::kSinkName);
    const AudioObjectID duplex = translateUID(*system_, AudioSession::kDuplexName);
    // An ID that no node in the session is expected to have.
    const AudioObjectID missing = 0x00FFFFF0;
    struct Case {
        const char* what;
        AudioObjectID device;
        OSStatus playback;
        OSStatus capture;
    };
    const Case cases[] = {
        {"sink", sink, 0, kAudioHardwareBadDeviceError},
        {"duplex", duplex, 0, 0},
        {"source", sourceOnly.id(), kAudioHardwareBadDeviceError, 0},
        {"missing", missing, kAudioHardwareBadDeviceError, kAudioHardwareBadDeviceError},
        {"system object", kAudioObjectSystemObject, kAudioHardwareBadDeviceError, kAudioHardwareBadDeviceError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each check takes a new unit, so a device accepted or refused in one case cannot
        // influence the next.
        EXPECT_EQ(system_->makePlaybackUnit()->setCurrentDevice(c.device), c.playback);
        EXPECT_EQ(system_->makeCaptureUnit()->setCurrentDevice(c.device), c.capture);
    }
}

TEST_F(PipeWireUnitTest, CaptureDeviceFormatFollowsTheNode) {
    // Declares no rate and is expected to report 48000, unlike the next node, whose declared 16000
    // must come through unchanged.
    TestNode mono(*system_, "velmora-test-mono", "media.class = Audio/Source audio.position = [ MONO ]");
    TestNode declared(*system_, "velmora-test-declared",
                      "media.class = Audio/Source audio.rate = 16000 audio.channels = 1 audio.position = [ MONO ]");
    // A stream publishing itself as a source, the way the plug-in host does.
    TestSource stream(*system_, *session_, "velmora-test-stream", 1, 22050);
    struct Case {
        std::string uid;
        double rate;
        UInt32 channels;
    };
    const Case cases[] = {
        {AudioSession::kDuplexName, 48000, 2},
        {mono.name(), 48000, 1},
        {declared.name(), 16000, 1},
        {stream.name(), 22050, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        const AudioObjectID id = translateUID(*system_, c.uid);
        ASSERT_NE(id, 0u);
        auto unit = system_->makeCaptureUnit();
        AudioStreamBasicDescription format{};
        EXPECT_EQ(unit->getDeviceFormat(&format), kAudioHardwareBadDeviceError);  // no device yet
        ASSERT_EQ(unit->setCurrentDevice(id), 0);
        ASSERT_EQ(unit->getDeviceFormat(&format), 0);
        EXPECT_EQ(format.mSampleRate, c.rate);
        EXPECT_EQ(format.mChannelsPerFrame, c.channels);
        UInt32 maxFrames = 0;
        ASSERT_EQ(unit->getMaximumFramesPerSlice(&maxFrames), 0);
        EXPECT_EQ(maxFrames, PipeWireAudioSystem::kMaximumFramesPerSlice);
    }
}

// What the capture callback saw, in buffers allocated before the start.
struct Captured {
    // Four seconds at 48000 Hz, 192000 frames per channel; onInput drops what exceeds it.
    static constexpr std::size_t kCapacity = 48000 * 4;
    // Not owned. It must be set before the unit starts, because onInput dereferences it on every
    // slice it accepts.
    CaptureUnit* unit = nullptr;
    std::array<std::vector<float>, 2> channels{std::vector<float>(kCapacity), std::vector<float>(kCapacity)};
    std::array<std::vector<float>, 2> scratch{std::vector<float>(PipeWireAudioSystem::kMaximumFramesPerSlice),
                                              std::vector<float>(PipeWireAudioSystem::kMaximumFramesPerSlice)};
    // Number of valid frames in both channels, stored only after the samples are copied.
    std::atomic<std::size_t> frames{0};
    std::atomic<UInt32> largestSlice{0};
    std::atomic<int> renderFailures{0};
};

// The callback is handed only a frame count, so it pulls the samples itself: render() fills one
// scratch buffer per channel, and these are appended to the recording. It always asks for two
// channels, so its source must have two.
OSStatus onInput(void* context, UInt32 frames) {
    auto* c = static_cast<Captured*>(context);
    // A separate load and store suffice, as nothing but this callback writes the value.
    if (frames > c->largestSlice.load()) c->largestSlice = frames;
    // Checked before render(), since the scratch buffers hold no more than this many frames. The
    // size is noted first, so the test still sees an oversized slice.
    if (frames > PipeWireAudioSystem::kMaximumFramesPerSlice) return kAudioUnitErr_TooManyFramesToProcess;
    float* ptrs[2] = {c->scratch[0].data(), c->scratch[1].data()};
    if (c->unit->render(frames, CaptureBufferList{2, ptrs}) != 0) {
        c->renderFailures.fetch_add(1);
        return 0;
    }
    const std::size_t at = c->frames.load(std::memory_order_relaxed);
    // Near the end only the remainder fits: at frame 191900 a slice of 1024 keeps 100. Once full,
    // n is 0 and the count stays put.
    const std::size_t n = std::min<std::size_t>(frames, Captured::kCapacity - at);
    for (int ch = 0; ch < 2; ++ch) std::copy_n(ptrs[ch], n, c->channels[ch].begin() + std::ptrdiff_t(at));
    // Release order pairs with the acquire loads in the tests: whoever reads the new count also
    // sees the samples below it.
    c->frames.store(at + n, std::memory_order_release);
    return 0;
}

// Looks only at the first n samples, because the callback may still be writing beyond them.
float peakOf(const std::vector<float>& x, std::size_t n) {
    float p = 0;
    for (std::size_t i = 0; i < n; ++i) p = std::max(p, std::fabs(x[i]));
    return p;
}

TEST_F(PipeWireUnitTest, CaptureDeliversEachChannelOfTheSourceSeparately) {
    // A stereo source: a 440 Hz sine on the left, silence on the right.
    TestSource source(*system_, *session_, "velmora-test-stereo", 2);
    ASSERT_NE(source.id(), 0u);
    auto unit = system_->makeCaptureUnit();
    Captured captured;
    captured.unit = unit.get();
    ASSERT_EQ(unit->setCurrentDevice(source.id()), 0);
    AudioStreamBasicDescription format{};
    ASSERT_EQ(unit->getDeviceFormat(&format), 0);
    ASSERT_EQ(format.mChannelsPerFrame, 2u);
    ASSERT_EQ(format.mSampleRate, 48000.0);

    AudioStreamBasicDescription wrongRate = format;
    wrongRate.mSampleRate = 44100;
    EXPECT_EQ(unit->setClientFormat(wrongRate), kAudioDeviceUnsupportedFormatError);
    ASSERT_EQ(unit->setClientFormat(format), 0);
    ASSERT_EQ(unit->setInputCallback(&onInput, &captured), 0);
    EXPECT_EQ(unit->start(), kAudioUnitErr_Uninitialized);
    float* none[2] = {nullptr, nullptr};
    // Outside the input callback there is nothing to pull, and the call must be refused before it
    // touches the null buffers.
    EXPECT_EQ(unit->render(16, CaptureBufferList{2, none}), kAudioUnitErr_CannotDoInCurrentContext);
    ASSERT_EQ(unit->initialize(), 0);
    ASSERT_EQ(unit->start(), 0);

    ASSERT_TRUE(eventually([&] { return captured.frames.load() >= 48000; }));
    ASSERT_EQ(unit->stop(), 0);
    ASSERT_EQ(unit->uninitialize(), 0);
    const std::size_t frames = captured.frames.load(std::memory_order_acquire);
    EXPECT_EQ(captured.renderFailures.load(), 0);
    EXPECT_LE(captured.largestSlice.load(), PipeWireAudioSystem::kMaximumFramesPerSlice);
    EXPECT_GT(peakOf(captured.channels[0], frames), 0.3f);
    // Interleaved samples passed through as they are, or swapped channels, would put the tone on
    // this side.
    EXPECT_LT(peakOf(captured.channels[1], frames), 0.01f);
    // Only the filled part is measured; the zeros behind it would distort the frequency estimate.
    std::vector<float> left(captured.channels[0].begin(), captured.channels[0].begin() + std::ptrdiff_t(frames));
    EXPECT_NEAR(sineFrequency(left, 48000), 440.0, 10.0);

    // Nothing arrives once stopped.
    const std::size_t after = captured.frames.load();
    // At 48000 Hz a stream still running would add about 9600 frames in this time, well within the
    // remaining capacity.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(captured.frames.load(), after);
}

TEST_F(PipeWireUnitTest, PlaybackIntoTheDuplexIsCapturedFromIt) {
    const AudioObjectID duplex = translateUID(*system_, AudioSession::kDuplexName);
    auto player = system_->makePlaybackUnit();
    Sine sine;
    sine.step = 2.0 * M_PI * 440.0 / 16000.0;
    ASSERT_EQ(player->setCurrentDevice(duplex), 0);
    player->setRenderCallback(&renderSine, &sine);
    ASSERT_EQ(player->start(), 0);

    auto unit = system_->makeCaptureUnit();
    Captured captured;
    captured.unit = unit.get();
    ASSERT_EQ(unit->setCurrentDevice(duplex), 0);
    ASSERT_EQ(unit->setInputCallback(&onInput, &captured), 0);
    ASSERT_EQ(unit->initialize(), 0);
    ASSERT_EQ(unit->start(), 0);
    // Half a second of frames is not enough alone, since capture may begin with silence before the
    // player's sound arrives; the peak shows that the tone came through.
    ASSERT_TRUE(eventually([&] {
        const std::size_t n = captured.frames.load(std::memory_order_acquire);
        return n >= 24000 && peakOf(captured.channels[0], n) > 0.2f;
    })) << "captured frames: "
        << captured.frames.load() << "\n"
        << runCommand("pw-link -l").output;
    unit->stop();
    player->stop();
}

int countSoundStreams() {
    auto r = runCommand("pw-cli ls Node");
    int n = 0;
    for (std::size_t pos = 0; (pos = r.output.find("\"velmora-test-playback\"", pos)) != std::string::npos; ++pos) ++n;
    return n;
}

TEST_F(PipeWireUnitTest, SoundUnitsPlayOnTheDefaultOutputOnceAndRefuseWhatCannotPlay) {
    // The sound unit is never given a device, so the default sink has to be the one recorded
    // below.
    ASSERT_EQ(runCommand(std::string("pactl set-default-sink ") + AudioSession::kSinkName).exitStatus, 0);
    // Two seconds of a 440 Hz tone in stereo at 44100 Hz.
    auto samples = std::make_shared<std::vector<float>>(2 * 88200);
    // Walks frames, not samples: 176400 values make 88200 stereo frames, with the same value left
    // and right.
    for (std::size_t i = 0; i < samples->size() / 2; ++i)
        (*samples)[2 * i] = (*samples)[2 * i + 1] = 0.5f * float(std::sin(2.0 * M_PI * 440.0 * double(i) / 44100.0));
    auto unit = system_->makeSoundPlaybackUnit(Sound{samples, 44100, 2}, std::chrono::seconds(5));
    ASSERT_TRUE(unit);
    ASSERT_EQ(unit->start(), 0);
    // Starting again starts over on a new stream, not a second one.
    ASSERT_EQ(unit->start(), 0);
    EXPECT_EQ(countSoundStreams(), 1);
    Recording rec = recordFromNode(AudioSession::kSinkName, 1.0);
    ASSERT_TRUE(rec.ok) << rec.error;
    EXPECT_GT(rec.peak(), 0.2f);
    EXPECT_NEAR(sineFrequency(rec.samples, rec.sampleRate), 440.0, 10.0);
    // Played to the end, the stream is silent without a stop().
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The earlier recording and the pause take about 2.5 s together, so the two-second sound is
    // over by now.
    Recording after = recordFromNode(AudioSession::kSinkName, 0.5);
    ASSERT_TRUE(after.ok) << after.error;
    EXPECT_LT(after.peak(), 0.01f);
    unit->stop();
    EXPECT_EQ(countSoundStreams(), 0);

    struct Case {
        const char* what;
        Sound sound;
    };
    const Case cases[] = {
        {"no samples", Sound{nullptr, 48000, 1}},
        {"no rate", Sound{samples, 0, 2}},
        {"no channels", Sound{samples, 48000, 0}},
        {"too many channels", Sound{samples, 48000, Sound::kMaximumChannels + 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An unplayable sound yields no unit at all, rather than one whose start() fails.
        EXPECT_FALSE(system_->makeSoundPlaybackUnit(c.sound, std::chrono::seconds(5)));
    }
}

}  // namespace
}  // namespace velmora::test
