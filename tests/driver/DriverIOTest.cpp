// The sample ring, the read cycle, the device clock, IO start/stop, rate and
// buffer-size changes, and the plug-in's lifetime operations, through the
// loaded bundle and a recording host.
#include "TestHost.h"

#include <time.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <numeric>
#include <thread>

using namespace drivertest;

namespace {

// Nanoseconds on the monotonic clock. ExpectOnTimeline compares these readings directly with the
// device's host times, so both have to use the same clock and unit.
UInt64 Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return UInt64(ts.tv_sec) * 1000000000ull + UInt64(ts.tv_nsec);
}

// Consecutive whole numbers make each sample identify its own position: Ramp(10001, 3) is 10001,
// 10002, 10003. A float holds whole numbers exactly up to 2^24, far above the values used here.
std::vector<float> Ramp(UInt32 first, UInt32 count) {
    std::vector<float> v(count);
    for (UInt32 i = 0; i < count; ++i) v[i] = float(first + i);
    return v;
}

class DriverIOTest : public ::testing::Test {
protected:
    // The factory hands out one shared record, so settings would carry over from test to test.
    // Initialize puts them back to the defaults, and the clear drops whatever the host recorded
    // meanwhile.
    void SetUp() override {
        ASSERT_EQ(d.t().Initialize(d.ref(), host.ref()), kNoErr);
        host.clear();
    }
    // Makes `rate` current through the host's perform step.
    void useRate(Float64 rate) {
        // The action number is the rate itself in hertz. The useRate helper clears the host
        // afterwards, so the change notifications do not mix with those a test expects.
        ASSERT_EQ(d.t().PerformDeviceConfigurationChange(d.ref(), kDevice, UInt64(rate), nullptr), kNoErr);
        ASSERT_EQ(d.rate(), rate);
        host.clear();
    }
    RecordingHost host;
    Driver d;
};

// --- Push writes and the ring ------------------------------------------------------

TEST_F(DriverIOTest, RejectedPushesLeaveTheRingAlone) {
    // Three queued samples are the baseline: a rejected push that appended, dropped or reset
    // anything would change the count.
    ASSERT_EQ(d.push({0.1f, 0.2f, 0.3f}), kNoErr);
    velmora::cf::Owned<CFStringRef> string(CFStringCreateWithCString("not data"));
    // Neither 3 nor 6 bytes make whole 4-byte samples. The 4-byte object is valid, so the rows
    // that use it can fail only on the property's data size.
    velmora::cf::Owned<CFDataRef> three(CFDataCreate("abc", 3));
    velmora::cf::Owned<CFDataRef> six(CFDataCreate("abcdef", 6));
    velmora::cf::Owned<CFDataRef> ok(CFDataCreate("abcd", 4));
    struct Row {
        const char* what;
        CFTypeRef ref;
        // Size of the property value, which is the 8-byte reference, not the number of sample
        // bytes inside the CFData.
        UInt32 dataSize;
        OSStatus status;
    } rows[] = {
        {"null reference", nullptr, 8, kIllegal}, {"a CFString", string.get(), 8, kIllegal},
        {"3 bytes", three.get(), 8, kBadSize},    {"6 bytes", six.get(), 8, kBadSize},
        {"data size 4", ok.get(), 4, kBadSize},   {"data size 0", ok.get(), 0, kBadSize},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(d.pushData(row.ref, row.dataSize), row.status);
        EXPECT_EQ(d.queued(), 3u);
    }
    // Here the pointer to the value is null, unlike the first row, where a valid pointer leads to
    // a null reference. The next call leaves out the property address instead.
    EXPECT_EQ(d.set(kDevice, Addr(FourCC("vlpm")), 8, nullptr), kIllegal);
    EXPECT_EQ(d.t().SetPropertyData(d.ref(), kDevice, 0, nullptr, 0, nullptr, 8, &ok), kIllegal);
    EXPECT_EQ(d.queued(), 3u);
    // The reference stays the caller's: nothing was retained or released.
    EXPECT_EQ(CFGetRetainCount(ok.get()), 1);
    // Pushes never notify.
    EXPECT_TRUE(host.notifications().empty());
}

TEST_F(DriverIOTest, PushReadNeedsRoomForAReference) {
    CFDataRef untouched = nullptr;
    UInt32 outSize = 0;
    // Seven bytes is one short of a 64-bit reference. The call must fail without writing part of a
    // pointer into the caller's variable.
    EXPECT_EQ(d.get(kDevice, Addr(FourCC("vlpm")), 7, &outSize, &untouched), kBadSize);
    EXPECT_EQ(untouched, nullptr);
    ASSERT_EQ(d.push(Ramp(1, 5)), kNoErr);
    EXPECT_EQ(d.queued(), 5u);
}

// Checked by reading at 16000 Hz, where every queued sample comes out as one
// frame unchanged.
struct RingCase {
    const char* what;
    std::vector<std::vector<float>> pushes;
    UInt32 readBetween;  // frames read after the first push
    UInt32 expectedCount;
    float expectedFirst;  // first sample read afterwards
    float expectedLast;
};

TEST_F(DriverIOTest, RingKeepsTheNewestSamplesInOrder) {
    // The ring holds 16384 samples. In "overflow drops the oldest", 16000 + 1000 = 17000 is 616
    // too many, so 0 to 615 go and reading starts at 616. In "overflow after wrap-around", 8000 of
    // 10000 are read, 2000 + 15000 = 17000 again loses 616, and the first sample left is 8001 +
    // 616 = 8617.
    const RingCase cases[] = {
        {"a block longer than the ring", {Ramp(0, 20000)}, 0, 16384, 3616, 19999},
        {"exactly the ring", {Ramp(1, 16384)}, 0, 16384, 1, 16384},
        {"overflow drops the oldest", {Ramp(0, 16000), Ramp(16000, 1000)}, 0, 16384, 616, 16999},
        {"overflow by one", {Ramp(0, 16384), Ramp(16384, 1)}, 0, 16384, 1, 16384},
        {"a block longer than the ring after others", {Ramp(0, 500), Ramp(500, 20000)}, 0, 16384, 4116, 20499},
        {"wrap-around", {Ramp(1, 10000), Ramp(10001, 10000)}, 8000, 12000, 8001, 20000},
        {"overflow after wrap-around", {Ramp(1, 10000), Ramp(10001, 15000)}, 8000, 16384, 8617, 25000},
    };
    for (const RingCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Initialize empties the ring and resets the reader, so rows do not depend on each other.
        // It also restores 48000 Hz, which is why the rate has to be set after it.
        ASSERT_EQ(d.t().Initialize(d.ref(), host.ref()), kNoErr);
        useRate(16000);
        ASSERT_EQ(d.push(c.pushes[0]), kNoErr);
        std::vector<float> head;
        if (c.readBetween > 0) head = d.read(c.readBetween);
        for (size_t i = 1; i < c.pushes.size(); ++i) ASSERT_EQ(d.push(c.pushes[i]), kNoErr);
        ASSERT_EQ(d.queued(), c.expectedCount);
        if (c.readBetween > 0) {
            // The frames read before the last push were the oldest samples.
            EXPECT_EQ(head.front(), c.pushes[0].front());
            EXPECT_EQ(head.back(), c.pushes[0][c.readBetween - 1]);
        }
        // Every queued sample comes out once, oldest first, then silence.
        std::vector<float> out = d.read(c.expectedCount + 1);
        EXPECT_EQ(out[0], c.expectedFirst);
        // Together with the first and last value, a step of exactly one proves that no sample was
        // lost, repeated or swapped. ASSERT stops at the first break instead of reporting
        // thousands.
        for (size_t i = 1; i < c.expectedCount; ++i) ASSERT_EQ(out[i], out[i - 1] + 1.0f) << i;
        EXPECT_EQ(out[c.expectedCount - 1], c.expectedLast);
        EXPECT_EQ(out.back(), 0.0f);  // ran dry
        EXPECT_EQ(d.queued(), 0u);
    }
}

TEST_F(DriverIOTest, ResetEmptiesTheRingAndRestartsTheReader) {
    ASSERT_EQ(d.push({0.5f, 0.6f, 0.7f, 0.8f}), kNoErr);
    // At 48000 Hz two frames leave the reader partway between 0.5 and 0.6, so the reset has
    // interpolation state to discard as well as queued samples.
    auto out = d.read(2);
    EXPECT_EQ(out[0], 0.5f);
    // Zero-length data is the reset command. It succeeds, unlike a null reference, which is
    // refused.
    velmora::cf::Owned<CFDataRef> empty(CFDataCreate(nullptr, 0));
    ASSERT_EQ(d.pushData(empty.get()), kNoErr);
    EXPECT_EQ(d.queued(), 0u);
    out = d.read(4);
    for (float s : out) EXPECT_EQ(s, 0.0f);
    // The reader primes on the first new sample, times the gain.
    ASSERT_EQ(d.setValue<Float32>(kVolume, FourCC("lcsv"), 0.5f), kNoErr);
    // The scalar 0.5 corresponds to -48 dB here, a factor of about 0.00398, so 0.9 comes out near
    // 0.00358. A reader still holding an old sample would give another value.
    const float gain = std::pow(10.0f, -48.0f / 20.0f);
    ASSERT_EQ(d.push({0.9f, 0.3f}), kNoErr);
    out = d.read(1);
    EXPECT_FLOAT_EQ(out[0], 0.9f * gain);
}

// --- The read cycle --------------------------------------------------------------------

TEST_F(DriverIOTest, ReadInterpolatesFromSixteenKilohertz) {
    // At 48000 Hz each frame moves a third of an input sample, so 0.3 and 0.6 give 0.3, 0.4, 0.5,
    // 0.6. With nothing after 0.6, that value is held for positions 4/3 and 5/3, and silence
    // starts at position 2.
    struct Case {
        Float64 rate;
        std::vector<float> pushed;
        std::vector<float> expected;
    } cases[] = {
        {16000, {0.25f, -0.5f, 0.75f}, {0.25f, -0.5f, 0.75f}},
        {48000, {0.3f, 0.6f}, {0.3f, 0.3f + (0.6f - 0.3f) / 3, 0.3f + 2 * (0.6f - 0.3f) / 3, 0.6f}},
        // Dry while primed: hold the last sample until it is due, then zero.
        {48000, {0.3f, 0.6f}, {0.3f, 0.4f, 0.5f, 0.6f, 0.6f, 0.6f, 0.0f, 0.0f}},
        {16000, {0.25f}, {0.25f, 0.0f, 0.0f}},
        {16000, {}, {0.0f, 0.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.expected.size()) + " frames");
        ASSERT_EQ(d.t().Initialize(d.ref(), host.ref()), kNoErr);
        useRate(c.rate);
        // Zero-length data would be a reset, so the empty row pushes nothing and checks a reader
        // that has had no input.
        if (!c.pushed.empty()) {
            ASSERT_EQ(d.push(c.pushed), kNoErr);
        }
        auto out = d.read(UInt32(c.expected.size()));
        for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.expected[i], 1e-6) << "frame " << i;
    }
}

TEST_F(DriverIOTest, RampComesOutAtTheRateRatioAtEveryRate) {
    // Interpolating a ramp reproduces the ramp: frame i sits at input
    // position i * 16000 / rate. Read in host-sized cycles so the reader's
    // state carries across cycle boundaries.
    for (Float64 rate : {16000.0, 44100.0, 48000.0}) {
        SCOPED_TRACE(rate);
        ASSERT_EQ(d.t().Initialize(d.ref(), host.ref()), kNoErr);
        useRate(rate);
        ASSERT_EQ(d.push(Ramp(0, 6000)), kNoErr);
        // The 5120 frames use at most 5120 of the 6000 samples, reached at 16000 Hz, so the ring
        // cannot run dry and silence never mixes into the comparison.
        const UInt32 cycles = 10, frames = 512;
        for (UInt32 c = 0; c < cycles; ++c) {
            auto out = d.read(frames);
            for (UInt32 i = 0; i < frames; ++i) {
                const double position = double(c * frames + i) * 16000.0 / rate;
                // The tolerance grows with the position, leaving room for rounding that adds up:
                // about 0.01 at the start and 0.015 near position 5000.
                ASSERT_NEAR(out[i], position, 0.01 + position * 1e-6) << "cycle " << c << " frame " << i;
            }
        }
        // A sample counts as consumed once the reader has moved into it: at 48000 Hz, 5120 / 3 =
        // 1706.67 rounds up to 1707, leaving about 4293. One sample of slack covers rounding at
        // the boundary.
        const double consumed = std::ceil(double(cycles * frames) * 16000.0 / rate);
        EXPECT_NEAR(double(d.queued()), 6000.0 - consumed, 1.0);
    }
}

TEST_F(DriverIOTest, ReadIgnoresOtherOperationsAndAnswersBadObjects) {
    ASSERT_EQ(d.push({0.5f}), kNoErr);
    // Nines mark the buffer as untouched; zeros would look the same as silence written by the
    // driver.
    float buffer[4] = {9, 9, 9, 9};
    auto& t = d.t();
    EXPECT_EQ(
        t.DoIOOperation(d.ref(), 3, kStream, 1, kAudioServerPlugInIOOperationReadInput, 4, nullptr, buffer, nullptr),
        kBadObject);
    EXPECT_EQ(
        t.DoIOOperation(d.ref(), kDevice, 2, 1, kAudioServerPlugInIOOperationReadInput, 4, nullptr, buffer, nullptr),
        kBadObject);
    EXPECT_EQ(t.DoIOOperation(d.ref(), kDevice, kStream, 1, FourCC("wrte"), 4, nullptr, buffer, nullptr), kNoErr);
    // The buffer is passed only in the secondary slot. The call succeeds, but without a main
    // buffer it neither writes samples nor takes any from the ring.
    EXPECT_EQ(t.DoIOOperation(d.ref(), kDevice, kStream, 1, kAudioServerPlugInIOOperationReadInput, 4, nullptr, nullptr,
                              buffer),
              kNoErr);
    for (float s : buffer) EXPECT_EQ(s, 9.0f);
    EXPECT_EQ(d.queued(), 1u);

    // Starting from 9, which is neither answer, shows that both outputs are really written.
    Boolean willDo = 9, inPlace = 9;
    EXPECT_EQ(t.WillDoIOOperation(d.ref(), kDevice, 1, kAudioServerPlugInIOOperationReadInput, &willDo, &inPlace),
              kNoErr);
    EXPECT_EQ(willDo, 1);
    EXPECT_EQ(inPlace, 1);
    // An operation the driver does not perform is still answered with success: willDo turns 0
    // while inPlace stays 1.
    EXPECT_EQ(t.WillDoIOOperation(d.ref(), kDevice, 1, FourCC("cycl"), &willDo, &inPlace), kNoErr);
    EXPECT_EQ(willDo, 0);
    EXPECT_EQ(inPlace, 1);
    EXPECT_EQ(t.WillDoIOOperation(d.ref(), 5, 1, FourCC("read"), &willDo, &inPlace), kBadObject);
    EXPECT_EQ(t.WillDoIOOperation(d.ref(), kDevice, 1, FourCC("read"), nullptr, &inPlace), kIllegal);
    EXPECT_EQ(t.WillDoIOOperation(d.ref(), kDevice, 1, FourCC("read"), &willDo, nullptr), kIllegal);

    for (auto op : {t.BeginIOOperation, t.EndIOOperation}) {
        EXPECT_EQ(op(d.ref(), kDevice, 1, FourCC("read"), 512, nullptr), kNoErr);
        EXPECT_EQ(op(d.ref(), kStream, 1, FourCC("read"), 512, nullptr), kBadObject);
    }
}

// --- IO start/stop and the clock ------------------------------------------------------------

TEST_F(DriverIOTest, StartAndStopCountClientsAndNotifyAtTheEdges) {
    const Notification running{kDevice, {FourCC("goin")}};
    auto& t = d.t();
    // The steps run in order on one running count. Notifications come only on 0 to 1 and 1 to 0,
    // so the second start and the first of two stops are silent. Stopping at zero leaves zero and
    // does not wrap the unsigned count.
    struct Step {
        bool start;
        UInt32 runningAfter;
        bool notifies;
    } steps[] = {
        {false, 0, false},  // stop without a start is ignored
        {true, 1, true},   {true, 1, false}, {false, 1, false}, {false, 0, true}, {false, 0, false},
    };
    for (const Step& s : steps) {
        host.clear();
        ASSERT_EQ(s.start ? t.StartIO(d.ref(), kDevice, 1) : t.StopIO(d.ref(), kDevice, 1), kNoErr);
        EXPECT_EQ(d.value<UInt32>(kDevice, FourCC("goin")), s.runningAfter);
        EXPECT_EQ(host.notifications(), s.notifies ? std::vector<Notification>{running} : std::vector<Notification>{});
    }
    EXPECT_EQ(t.StartIO(d.ref(), kStream, 1), kBadObject);
    EXPECT_EQ(t.StopIO(d.ref(), 0, 1), kBadObject);
    // Calls on a wrong object must leave the count alone, or the device would seem to be running
    // with no client.
    EXPECT_EQ(d.value<UInt32>(kDevice, FourCC("goin")), 0u);

    // Start/stop never touch the ring.
    ASSERT_EQ(d.push({0.1f, 0.2f}), kNoErr);
    ASSERT_EQ(t.StartIO(d.ref(), kDevice, 1), kNoErr);
    ASSERT_EQ(t.StopIO(d.ref(), kDevice, 1), kNoErr);
    EXPECT_EQ(d.queued(), 2u);
}

// Checks one zero time stamp against clock readings taken around the call
// and around the moment the timeline was anchored, so nothing depends on how
// fast the test runs.
void ExpectOnTimeline(Float64 sampleTime, UInt64 hostTime, UInt64 anchorLow, UInt64 anchorHigh, UInt64 callLow,
                      UInt64 callHigh, Float64 rate) {
    // Host ticks are nanoseconds. At 48000 Hz a frame lasts about 20833.3 ns and a period of 16384
    // frames about 341.3 ms.
    const double ticksPerFrame = 1e9 / rate;
    const double period = 16384.0 * ticksPerFrame;
    EXPECT_EQ(std::fmod(sampleTime, 16384.0), 0.0);
    // Works back from the stamp to the start of the timeline: a sample time of 16384 at 48000 Hz
    // takes 341333333 ns off the host time. The result must fall between the readings taken around
    // the anchoring call, with one tick of slack for rounding.
    const double anchor = double(hostTime) - std::floor(ticksPerFrame * sampleTime);
    EXPECT_GE(anchor, double(anchorLow) - 1.0);
    EXPECT_LE(anchor, double(anchorHigh) + 1.0);
    // The stamp is the latest period boundary at or before the call.
    EXPECT_LE(double(hostTime), double(callHigh) + 1.0);
    // The following boundary must lie after the start of the call; otherwise the driver returned a
    // period that was already over.
    EXPECT_GT(double(hostTime) + period + 1.0, double(callLow));
}

TEST_F(DriverIOTest, ZeroTimeStampsRunFromTheAnchorAtTheNominalRate) {
    auto& t = d.t();
    Float64 sampleTime = -1;
    UInt64 hostTime = 0, seed = 0;
    // Asking before any client has started is allowed. Only the seed is checked, because no
    // anchoring call has been bracketed by clock readings yet.
    ASSERT_EQ(t.GetZeroTimeStamp(d.ref(), kDevice, 1, &sampleTime, &hostTime, &seed), kNoErr);
    EXPECT_EQ(seed, 1u);  // Initialize

    const UInt64 a0 = Now();
    ASSERT_EQ(t.StartIO(d.ref(), kDevice, 1), kNoErr);
    const UInt64 a1 = Now();
    UInt64 c0 = Now();
    ASSERT_EQ(t.GetZeroTimeStamp(d.ref(), kDevice, 1, &sampleTime, &hostTime, &seed), kNoErr);
    UInt64 c1 = Now();
    // The first client anchors a new timeline, and the seed rises so that the host can tell stamps
    // of the old one from the new.
    EXPECT_EQ(seed, 2u);
    ExpectOnTimeline(sampleTime, hostTime, a0, a1, c0, c1, 48000);

    // Let more than one period (16384 frames at 48000 Hz) pass.
    const double periodNs = 16384.0 * 1e9 / 48000.0;
    while (double(Now() - a1) < periodNs * 1.2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c0 = Now();
    ASSERT_EQ(t.GetZeroTimeStamp(d.ref(), kDevice, 1, &sampleTime, &hostTime, &seed), kNoErr);
    c1 = Now();
    EXPECT_GE(sampleTime, 16384.0);
    ExpectOnTimeline(sampleTime, hostTime, a0, a1, c0, c1, 48000);
    EXPECT_EQ(seed, 2u);

    // A second client does not move the anchor.
    ASSERT_EQ(t.StartIO(d.ref(), kDevice, 2), kNoErr);
    Float64 again = 0;
    ASSERT_EQ(t.GetZeroTimeStamp(d.ref(), kDevice, 1, &again, &hostTime, &seed), kNoErr);
    // Not an equality, because another boundary may pass between the two calls.
    EXPECT_GE(again, sampleTime);
    EXPECT_EQ(seed, 2u);

    // A performed rate change restarts the timeline with the next seed.
    const UInt64 p0 = Now();
    // Performed while two clients are running. The anchor moves to this call, between p0 and p1,
    // and at 16000 Hz a period becomes 1.024 s.
    ASSERT_EQ(t.PerformDeviceConfigurationChange(d.ref(), kDevice, 16000, nullptr), kNoErr);
    const UInt64 p1 = Now();
    c0 = Now();
    ASSERT_EQ(t.GetZeroTimeStamp(d.ref(), kDevice, 1, &sampleTime, &hostTime, &seed), kNoErr);
    c1 = Now();
    EXPECT_EQ(seed, 3u);
    ExpectOnTimeline(sampleTime, hostTime, p0, p1, c0, c1, 16000);

    EXPECT_EQ(t.GetZeroTimeStamp(d.ref(), kStream, 1, &sampleTime, &hostTime, &seed), kBadObject);
    EXPECT_EQ(t.GetZeroTimeStamp(d.ref(), kDevice, 1, nullptr, &hostTime, &seed), kIllegal);
    EXPECT_EQ(t.GetZeroTimeStamp(d.ref(), kDevice, 1, &sampleTime, nullptr, &seed), kIllegal);
    EXPECT_EQ(t.GetZeroTimeStamp(d.ref(), kDevice, 1, &sampleTime, &hostTime, nullptr), kIllegal);
}

// --- Rate and buffer-size changes ---------------------------------------------------------------

AudioStreamBasicDescription Format(Float64 rate, UInt32 channels = 1, UInt32 bits = 32,
                                   UInt32 flags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
                                   AudioFormatID id = kAudioFormatLinearPCM) {
    AudioStreamBasicDescription f{};
    f.mSampleRate = rate;
    f.mFormatID = id;
    f.mFormatFlags = flags;
    f.mChannelsPerFrame = channels;
    f.mBitsPerChannel = bits;
    // Samples are packed and interleaved: one 32-bit channel takes 4 bytes per frame, two take 8.
    // For linear PCM a packet is one frame, so both sizes are equal.
    f.mBytesPerFrame = channels * bits / 8;
    f.mBytesPerPacket = f.mBytesPerFrame;
    f.mFramesPerPacket = 1;
    return f;
}

struct RateWrite {
    const char* what;
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    // Raw bytes instead of a typed value, so that one table can hold doubles, format structures
    // and values cut short.
    std::vector<std::uint8_t> data;
    OSStatus status;
    std::vector<UInt64> requests;  // with a host
};

template <typename T>
std::vector<std::uint8_t> Bytes(const T& v, size_t size = sizeof(T)) {
    std::vector<std::uint8_t> b(size);
    // The smaller of both sizes limits the copy, so a short size truncates the value (4 gives half
    // a double) and a longer one leaves zeros at the end without reading past v.
    std::memcpy(b.data(), &v, std::min(size, sizeof(T)));
    return b;
}

TEST_F(DriverIOTest, RateWritesAskTheHost) {
    // A rate is rounded to a supported one only when it is less than half a hertz away: 48000.4
    // becomes 48000, while 47999.5 is refused. Writing the current rate still asks the host. A
    // format is judged by its id, channel count, sample size, float flag and rate, and further
    // flags are tolerated.
    const RateWrite writes[] = {
        {"44100", kDevice, FourCC("nsrt"), Bytes(44100.0), kNoErr, {44100}},
        {"the current rate", kDevice, FourCC("nsrt"), Bytes(48000.0), kNoErr, {48000}},
        {"48000.4 rounds", kDevice, FourCC("nsrt"), Bytes(48000.4), kNoErr, {48000}},
        {"15999.6 rounds", kDevice, FourCC("nsrt"), Bytes(15999.6), kNoErr, {16000}},
        {"47999.5 is too far", kDevice, FourCC("nsrt"), Bytes(47999.5), kBadFormat, {}},
        {"22050", kDevice, FourCC("nsrt"), Bytes(22050.0), kBadFormat, {}},
        {"NaN", kDevice, FourCC("nsrt"), Bytes(std::nan("")), kBadFormat, {}},
        {"4-byte rate", kDevice, FourCC("nsrt"), Bytes(44100.0, 4), kBadSize, {}},
        {"virtual format 44100", kStream, FourCC("sfmt"), Bytes(Format(44100)), kNoErr, {44100}},
        {"physical format 16000", kStream, FourCC("pft "), Bytes(Format(16000)), kNoErr, {16000}},
        {"format with any other flags but float",
         kStream,
         FourCC("sfmt"),
         Bytes(Format(16000, 1, 32, kAudioFormatFlagIsFloat | kAudioFormatFlagIsNonInterleaved)),
         kNoErr,
         {16000}},
        {"two channels", kStream, FourCC("sfmt"), Bytes(Format(44100, 2)), kBadFormat, {}},
        {"16-bit integers", kStream, FourCC("sfmt"), Bytes(Format(44100, 1, 16, 0)), kBadFormat, {}},
        {"32-bit integers", kStream, FourCC("pft "), Bytes(Format(44100, 1, 32, 0)), kBadFormat, {}},
        {"not linear PCM", kStream, FourCC("sfmt"), Bytes(Format(44100, 1, 32, 9, FourCC("aac "))), kBadFormat, {}},
        {"format at 22050", kStream, FourCC("sfmt"), Bytes(Format(22050)), kBadFormat, {}},
        {"39-byte format", kStream, FourCC("sfmt"), Bytes(Format(44100), 39), kBadSize, {}},
    };
    for (const RateWrite& w : writes) {
        SCOPED_TRACE(w.what);
        host.clear();
        ASSERT_EQ(d.set(w.object, Addr(w.selector), UInt32(w.data.size()), w.data.data()), w.status);
        auto requests = host.requests();
        // Must be an ASSERT: the loop below uses the index of each recorded request to look into
        // the expected list.
        ASSERT_EQ(requests.size(), w.requests.size());
        for (size_t i = 0; i < requests.size(); ++i) {
            // The request names the device even when the write went to the stream, and carries the
            // new rate as the action with no extra info.
            EXPECT_EQ(requests[i].device, kDevice);
            EXPECT_EQ(requests[i].action, w.requests[i]);
            EXPECT_EQ(requests[i].info, nullptr);
        }
        // Until the host performs it, nothing changes.
        EXPECT_EQ(d.rate(), 48000.0);
        EXPECT_TRUE(host.notifications().empty());
    }
}

TEST_F(DriverIOTest, HostRefusalIsPassedBack) {
    host.setRequestResult(kAudioHardwareNotRunningError);
    // The host's own error code reaches the caller unchanged, and since the host refused, the rate
    // stays as it was.
    EXPECT_EQ(d.setValue<Float64>(kDevice, FourCC("nsrt"), 16000.0), kAudioHardwareNotRunningError);
    EXPECT_EQ(host.requests().size(), 1u);
    EXPECT_EQ(d.rate(), 48000.0);
}

TEST_F(DriverIOTest, WithoutAHostRateChangesAtOnce) {
    // Both forms of "no host": none at all, and a host without the request slot.
    RecordingHost partial;
    partial.table().RequestDeviceConfigurationChange = nullptr;
    for (AudioServerPlugInHostRef h : {AudioServerPlugInHostRef(nullptr), partial.ref()}) {
        SCOPED_TRACE(h ? "host without request slot" : "no host");
        ASSERT_EQ(d.t().Initialize(d.ref(), h), kNoErr);
        host.clear();
        EXPECT_EQ(d.setValue<Float64>(kDevice, FourCC("nsrt"), 16000.0), kNoErr);
        EXPECT_EQ(d.rate(), 16000.0);
        AudioStreamBasicDescription f = Format(44100);
        EXPECT_EQ(d.set(kStream, Addr(FourCC("sfmt")), sizeof f, &f), kNoErr);
        // Written as the virtual format and read back as the physical one: both, like the nominal
        // rate, show the same setting.
        EXPECT_EQ(d.value<AudioStreamBasicDescription>(kStream, FourCC("pft ")).mSampleRate, 44100.0);
        EXPECT_EQ(d.setValue<Float64>(kDevice, FourCC("nsrt"), 32000.0), kBadFormat);
        EXPECT_EQ(d.rate(), 44100.0);
        EXPECT_TRUE(host.requests().empty());
    }
    // The partial host still got the change notifications.
    EXPECT_EQ(host.notifications().size(), 4u);
}

TEST_F(DriverIOTest, PerformChangesTheRateAndNotifies) {
    auto& t = d.t();
    struct Row {
        AudioObjectID device;
        UInt64 action;
        OSStatus status;
        Float64 rateAfter;
    } rows[] = {
        {kDevice, 44100, kNoErr, 44100},     {kDevice, 16000, kNoErr, 16000},
        {kDevice, 48000, kNoErr, 48000},     {kDevice, 32000, kUnsupported, 48000},
        {kDevice, 0, kUnsupported, 48000},   {kDevice, ~UInt64(0), kUnsupported, 48000},
        {kStream, 44100, kBadObject, 48000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.action));
        host.clear();
        EXPECT_EQ(t.PerformDeviceConfigurationChange(d.ref(), r.device, r.action, nullptr), r.status);
        EXPECT_EQ(d.rate(), r.rateAfter);
        if (r.status == kNoErr) {
            // The comparison fixes the order and grouping: first the device's nominal rate, then
            // one call for the stream that carries both format selectors.
            EXPECT_EQ(host.notifications(), (std::vector<Notification>{{kDevice, {FourCC("nsrt")}},
                                                                       {kStream, {FourCC("sfmt"), FourCC("pft ")}}}));
            EXPECT_EQ(d.value<AudioStreamBasicDescription>(kStream, FourCC("sfmt")).mSampleRate, r.rateAfter);
        } else {
            EXPECT_TRUE(host.notifications().empty());
        }
    }
    // A requested change alters nothing until it is performed, so an abort has nothing to undo and
    // only checks the object.
    EXPECT_EQ(t.AbortDeviceConfigurationChange(d.ref(), kDevice, 44100, nullptr), kNoErr);
    EXPECT_EQ(t.AbortDeviceConfigurationChange(d.ref(), kStream, 44100, nullptr), kBadObject);
    EXPECT_EQ(d.rate(), 48000.0);
}

TEST_F(DriverIOTest, QueuedSamplesFollowTheNewStep) {
    ASSERT_EQ(d.push(Ramp(0, 100)), kNoErr);
    auto out = d.read(4);  // 48000: 0, 1/3, 2/3, 1
    EXPECT_NEAR(out[3], 1.0f, 1e-5);
    // Four frames at 48000 Hz leave the reader at position 4/3. The rate change keeps the queue
    // and this fraction and only turns the step from 1/3 into 1, hence 4/3, 7/3 and 10/3 below.
    useRate(16000);
    out = d.read(3);
    EXPECT_NEAR(out[0], 4.0f / 3.0f, 1e-5);
    EXPECT_NEAR(out[1], 7.0f / 3.0f, 1e-5);
    EXPECT_NEAR(out[2], 10.0f / 3.0f, 1e-5);
}

TEST_F(DriverIOTest, BufferFrameSizeAcceptsItsRange) {
    struct Row {
        std::vector<std::uint8_t> data;
        OSStatus status;
        UInt32 after;
    } rows[] = {
        {Bytes(UInt32(64)), kNoErr, 64},         {Bytes(UInt32(4096)), kNoErr, 4096},
        {Bytes(UInt32(1000)), kNoErr, 1000},     {Bytes(UInt32(63)), kIllegal, 1000},
        {Bytes(UInt32(4097)), kIllegal, 1000},   {Bytes(UInt32(0)), kIllegal, 1000},
        {Bytes(UInt32(256), 2), kBadSize, 1000},
    };
    for (const Row& r : rows) {
        host.clear();
        EXPECT_EQ(d.set(kDevice, Addr(FourCC("fsiz")), UInt32(r.data.size()), r.data.data()), r.status);
        EXPECT_EQ(d.value<UInt32>(kDevice, FourCC("fsiz")), r.after);
        const std::vector<Notification> expected =
            r.status == kNoErr ? std::vector<Notification>{{kDevice, {FourCC("fsiz")}}} : std::vector<Notification>{};
        EXPECT_EQ(host.notifications(), expected);
    }
}

// --- Lifetime ---------------------------------------------------------------------------------------

TEST_F(DriverIOTest, InitializeRestoresTheDefaults) {
    auto& t = d.t();
    // Each setting is first moved off its default, because the checks after Initialize would
    // otherwise pass even if it reset nothing.
    ASSERT_EQ(t.PerformDeviceConfigurationChange(d.ref(), kDevice, 16000, nullptr), kNoErr);
    ASSERT_EQ(d.setValue<UInt32>(kDevice, FourCC("fsiz"), 1024), kNoErr);
    ASSERT_EQ(d.setValue<Float32>(kVolume, FourCC("lcdv"), -30.0f), kNoErr);
    ASSERT_EQ(d.setValue<UInt32>(kMute, FourCC("bcvl"), 1), kNoErr);
    ASSERT_EQ(t.StartIO(d.ref(), kDevice, 1), kNoErr);
    ASSERT_EQ(d.push(Ramp(1, 50)), kNoErr);
    // Primes the reader, so that there is a held sample and a position for Initialize to forget.
    d.read(3);

    ASSERT_EQ(t.Initialize(d.ref(), host.ref()), kNoErr);
    EXPECT_EQ(d.rate(), 48000.0);
    EXPECT_EQ(d.value<UInt32>(kDevice, FourCC("fsiz")), 512u);
    EXPECT_EQ(d.value<Float32>(kVolume, FourCC("lcdv")), 0.0f);
    EXPECT_EQ(d.value<UInt32>(kMute, FourCC("bcvl")), 0u);
    // The client started above never stopped; Initialize drops it from the count all the same.
    EXPECT_EQ(d.value<UInt32>(kDevice, FourCC("goin")), 0u);
    EXPECT_EQ(d.queued(), 0u);
    Float64 sampleTime;
    UInt64 hostTime, seed;
    ASSERT_EQ(t.GetZeroTimeStamp(d.ref(), kDevice, 1, &sampleTime, &hostTime, &seed), kNoErr);
    EXPECT_EQ(seed, 1u);
    // The reader starts unprimed: old ring contents are unreachable.
    auto out = d.read(2);
    EXPECT_EQ(out[0], 0.0f);
    ASSERT_EQ(d.push({0.5f}), kNoErr);
    // An exact 0.5 also confirms that volume and mute are back, since -30 dB or mute would have
    // changed the sample.
    EXPECT_EQ(d.read(1)[0], 0.5f);
}

TEST_F(DriverIOTest, FactoryAndReferenceCounting) {
    auto& t = d.t();
    auto factory = Bundle().factory();
    ASSERT_NE(factory, nullptr);
    // The count is measured and not assumed to be 1, because the loaded bundle and the Driver
    // helper may hold references too. The later checks are relative to it.
    const ULONG base = t.AddRef(d.ref()) - 1;
    ASSERT_EQ(t.Release(d.ref()), base);

    velmora::cf::Owned<CFUUIDRef> type(CFUUIDCreateFromString(kAudioServerPlugInTypeUUIDString));
    velmora::cf::Owned<CFUUIDRef> other(CFUUIDCreateFromString(kAudioServerPlugInDriverInterfaceUUIDString));
    // Holds the same text as the valid type UUID but is a CFString, so the factory has to check
    // the kind of object it was given.
    velmora::cf::Owned<CFStringRef> notAUUID(CFStringCreateWithCString(kAudioServerPlugInTypeUUIDString));
    EXPECT_EQ(factory(nullptr, nullptr), nullptr);
    EXPECT_EQ(factory(nullptr, other.get()), nullptr);
    EXPECT_EQ(factory(nullptr, reinterpret_cast<CFUUIDRef>(notAUUID.get())), nullptr);
    // The three refused creations must not have left a reference behind.
    EXPECT_EQ(t.AddRef(d.ref()), base + 1);
    EXPECT_EQ(t.Release(d.ref()), base);

    // A second creation returns the same record, counted, and resets nothing.
    ASSERT_EQ(t.PerformDeviceConfigurationChange(d.ref(), kDevice, 16000, nullptr), kNoErr);
    void* again = factory(nullptr, type.get());
    EXPECT_EQ(again, static_cast<void*>(d.ref()));
    EXPECT_EQ(d.rate(), 16000.0);
    // Returning to base after one Release shows that the second creation added exactly one
    // reference, which the caller has to give back.
    EXPECT_EQ(t.Release(again), base);

    struct QI {
        const char* uuid;
        HRESULT result;
        bool counted;
    } queries[] = {
        {kIUnknownUUIDString, S_OK, true},
        {kAudioServerPlugInDriverInterfaceUUIDString, S_OK, true},
        {kAudioServerPlugInTypeUUIDString, E_NOINTERFACE, false},
        {"00000000-0000-0000-0000-000000000000", E_NOINTERFACE, false},
    };
    for (const QI& q : queries) {
        SCOPED_TRACE(q.uuid);
        velmora::cf::Owned<CFUUIDRef> u(CFUUIDCreateFromString(q.uuid));
        // A non-null marker, so that a refused query is seen to write null instead of leaving the
        // pointer as it was.
        void* out = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(t.QueryInterface(d.ref(), CFUUIDGetUUIDBytes(u.get()), &out), q.result);
        EXPECT_EQ(out, q.result == S_OK ? static_cast<void*>(d.ref()) : nullptr);
        if (q.counted) {
            EXPECT_EQ(t.Release(d.ref()), base);
        }
        // Repeated for each query: a successful one has just been balanced by a Release, and a
        // refused one must not have counted at all.
        EXPECT_EQ(t.AddRef(d.ref()), base + 1);
        EXPECT_EQ(t.Release(d.ref()), base);
    }
    EXPECT_EQ(t.QueryInterface(d.ref(), kIUnknownUUIDBytes, nullptr), E_POINTER);

    // Release at zero stays at zero; then the count is put back.
    for (ULONG i = base; i > 0; --i) ASSERT_EQ(t.Release(d.ref()), i - 1);
    // The count is unsigned, so going below zero would wrap to a huge value. The record itself
    // stays usable at zero, as the AddRef that follows shows.
    EXPECT_EQ(t.Release(d.ref()), 0u);
    EXPECT_EQ(t.Release(d.ref()), 0u);
    EXPECT_EQ(t.AddRef(d.ref()), 1u);
    // The AddRef above already restored one reference, so base - 1 more are added. Later tests
    // share this record and expect their references to be there.
    for (ULONG i = 1; i < base; ++i) t.AddRef(d.ref());

    EXPECT_EQ(t.CreateDevice(d.ref(), nullptr, nullptr, nullptr), kUnsupported);
    EXPECT_EQ(t.DestroyDevice(d.ref(), kDevice), kUnsupported);
    AudioServerPlugInClientInfo client{7, 1234, 1, nullptr};
    // Both calls have the same signature and rules: clients are accepted for the device object,
    // while the plug-in object is refused.
    for (auto op : {t.AddDeviceClient, t.RemoveDeviceClient}) {
        EXPECT_EQ(op(d.ref(), kDevice, &client), kNoErr);
        EXPECT_EQ(op(d.ref(), kPlugIn, &client), kBadObject);
    }
}

}  // namespace
