// The provisional tail ('vlpt') and the read's status ('vlst'), through the
// loaded bundle: the tail plays where the pushed samples run out, is dropped
// or blended away by the next push and never played twice, and the status
// counts every silent frame by its cause. A writer that only pushes sees the
// read exactly as before the tail existed.
#include "TestHost.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <random>

using namespace drivertest;

namespace {

std::vector<float> Ramp(float first, UInt32 count) {
    std::vector<float> v(count);
    for (UInt32 i = 0; i < count; ++i) v[i] = first + float(i);
    return v;
}

std::vector<float> Constant(float value, UInt32 count) { return std::vector<float>(count, value); }

std::vector<float> Concat(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

AudioServerPlugInIOCycleInfo CycleAt(Float64 sampleTime, UInt32 flags = kAudioTimeStampSampleTimeValid) {
    AudioServerPlugInIOCycleInfo info{};
    info.mInputTime.mSampleTime = sampleTime;
    info.mInputTime.mFlags = flags;
    return info;
}

// The read as it was before the tail: a 16000 Hz ring, linear interpolation
// to the device rate, silence and a fresh start once the ring runs dry.
class PushOnlyReference {
public:
    explicit PushOnlyReference(Float64 rate) : step_(16000.0 / rate) {}
    void push(const std::vector<float>& samples) {
        if (samples.empty()) {
            ring_.clear();
            primed_ = false;
            last_ = 0.0f;
            phase_ = 0.0;
            return;
        }
        ring_.insert(ring_.end(), samples.begin(), samples.end());
        while (ring_.size() > kRingCapacity) ring_.pop_front();
    }
    float next() {
        while (phase_ >= 1.0) {
            if (ring_.empty()) {
                primed_ = false;
                last_ = 0.0f;
                phase_ = 0.0;
                return 0.0f;
            }
            last_ = pop();
            phase_ -= 1.0;
        }
        if (primed_) {
            const float next = ring_.empty() ? last_ : ring_.front();
            const float sample = last_ + (next - last_) * float(phase_);
            phase_ += step_;
            return sample;
        }
        if (ring_.empty()) return 0.0f;
        last_ = pop();
        primed_ = true;
        phase_ = step_;
        return last_;
    }

private:
    float pop() {
        const float v = ring_.front();
        ring_.pop_front();
        return v;
    }
    const double step_;
    std::deque<float> ring_;
    bool primed_ = false;
    float last_ = 0.0f;
    double phase_ = 0.0;
};

class DriverTailTest : public ::testing::Test {
protected:
    void SetUp() override { begin(16000); }
    // A freshly initialised plug-in at `rate`.
    void begin(Float64 rate) {
        ASSERT_EQ(d.t().Initialize(d.ref(), host.ref()), kNoErr);
        ASSERT_EQ(d.t().PerformDeviceConfigurationChange(d.ref(), kDevice, UInt64(rate), nullptr), kNoErr);
        host.clear();
    }
    RecordingHost host;
    Driver d;
};

TEST_F(DriverTailTest, APushOnlyWriterReadsExactlyAsBefore) {
    // Random pushes (an empty one now and then: the ring reset) and reads of
    // host sizes, sample for sample against the read without a tail.
    for (Float64 rate : {16000.0, 44100.0, 48000.0}) {
        SCOPED_TRACE(rate);
        begin(rate);
        PushOnlyReference reference(rate);
        std::mt19937 random(42);
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        const UInt32 readSizes[] = {256, 512, 1024};
        for (int step = 0; step < 300; ++step) {
            if (random() % 2 == 0) {
                const UInt32 n = random() % 20 == 0 ? 0 : 1 + random() % 600;
                std::vector<float> block(n);
                for (float& v : block) v = value(random);
                ASSERT_EQ(d.push(block), kNoErr);
                reference.push(block);
            } else {
                const auto out = d.read(readSizes[random() % 3]);
                for (size_t i = 0; i < out.size(); ++i)
                    ASSERT_EQ(out[i], reference.next()) << "step " << step << " frame " << i;
            }
        }
        const VelmoraSinkStatus st = d.status();
        EXPECT_EQ(st.mFillInSamples, 0u);
        EXPECT_EQ(st.mProvisionalSamples, 0u);
    }
}

TEST_F(DriverTailTest, TheTailContinuesTheStreamAtEveryRateAndReadSize) {
    // A ramp pushed and its continuation as the tail come out as one ramp,
    // interpolated across the join; silence only once both are used up.
    struct Case {
        Float64 rate;
        UInt32 frames;
    } cases[] = {{16000, 256}, {16000, 2048}, {44100, 1024}, {44100, 256}, {48000, 2048}, {48000, 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.frames) + " frames");
        begin(c.rate);
        ASSERT_EQ(d.push(Ramp(0, 3000)), kNoErr);
        ASSERT_EQ(d.pushTail(Ramp(3000, 3000)), kNoErr);
        VelmoraSinkStatus st = d.status();
        EXPECT_EQ(st.mQueuedSamples, 3000u);
        EXPECT_EQ(st.mProvisionalSamples, 3000u);
        EXPECT_EQ(st.mLastReadFrames, 0u);

        const UInt32 total = UInt32(std::ceil(6100.0 * c.rate / 16000.0));
        UInt32 silent = 0;
        for (UInt32 done = 0; done < total; done += c.frames) {
            const auto out = d.read(c.frames);
            for (UInt32 i = 0; i < c.frames; ++i) {
                const double position = double(done + i) * 16000.0 / c.rate;
                if (position <= 5999.0) {
                    ASSERT_NEAR(out[i], position, 0.01 + position * 1e-6) << "frame " << done + i;
                } else if (position >= 6001.0) {
                    ASSERT_EQ(out[i], 0.0f) << "frame " << done + i;
                }
                if (out[i] == 0.0f && position > 1.0) ++silent;
            }
        }
        st = d.status();
        EXPECT_EQ(st.mLastReadFrames, c.frames);
        EXPECT_EQ(st.mNominalSampleRate, c.rate);
        EXPECT_EQ(st.mQueuedSamples, 0u);
        EXPECT_EQ(st.mProvisionalSamples, 0u);
        EXPECT_EQ(st.mFillInSamples, 3000u);
        // Every silent frame is counted as "empty", and only those.
        EXPECT_EQ(st.mZeroFramesEmpty, silent);
        EXPECT_EQ(st.mZeroFramesBusy, 0u);
    }
}

TEST_F(DriverTailTest, APushAfterPartOfTheTailPlayedIsBlendedInWithoutAStep) {
    // The tail holds 1.0; the late samples hold -1.0. Their start comes from
    // the tail's value at the played point, in small steps, and only then at
    // their own value. Also at 48 kHz, where the join is interpolated.
    for (Float64 rate : {16000.0, 48000.0}) {
        SCOPED_TRACE(rate);
        begin(rate);
        const UInt32 perSample = UInt32(rate / 16000.0);
        ASSERT_EQ(d.push(Constant(1.0f, 10)), kNoErr);
        ASSERT_EQ(d.pushTail(Constant(1.0f, 400)), kNoErr);
        auto before = d.read(30 * perSample);  // 10 pushed, 20 of the tail
        for (float v : before) ASSERT_EQ(v, 1.0f);
        ASSERT_EQ(d.push(Constant(-1.0f, 400)), kNoErr);
        const VelmoraSinkStatus st = d.status();
        EXPECT_EQ(st.mProvisionalSamples, 0u) << "the unplayed tail is dropped";
        EXPECT_EQ(st.mQueuedSamples, 400u);

        const auto after = d.read(300 * perSample);
        float previous = before.back();
        float largestStep = 0.0f;
        for (float v : after) {
            largestStep = std::max(largestStep, std::fabs(v - previous));
            previous = v;
        }
        EXPECT_GT(after.front(), 0.9f);
        EXPECT_LT(largestStep, 0.05f);
        EXPECT_EQ(after.back(), -1.0f);
        // Only -1.0 once the blend is over: nothing of the tail comes back.
        EXPECT_EQ(std::count(after.begin() + 80 * perSample, after.end(), -1.0f), 220 * perSample);
    }
}

TEST_F(DriverTailTest, APushAfterTheTailRanOutFadesInFromSilence) {
    ASSERT_EQ(d.push(Constant(0.5f, 4)), kNoErr);
    ASSERT_EQ(d.pushTail(Constant(0.5f, 4)), kNoErr);
    const auto dry = d.read(16);
    EXPECT_EQ(dry[7], 0.5f);
    EXPECT_EQ(dry[8], 0.0f);
    ASSERT_EQ(d.push(Constant(1.0f, 200)), kNoErr);
    const auto out = d.read(200);
    EXPECT_LT(out.front(), 0.05f);
    for (size_t i = 1; i < out.size(); ++i) ASSERT_LE(out[i] - out[i - 1], 0.02f) << "frame " << i;
    EXPECT_EQ(out.back(), 1.0f);
}

TEST_F(DriverTailTest, TheTailIsNeverPlayedTwice) {
    struct Case {
        const char* name;
        std::vector<float> firstTail;
        UInt32 readBeforeReplace;  // frames at 16000 Hz, after the 4 pushed ones
        std::vector<float> secondTail;
        std::vector<float> expected;  // what the next 8 frames hold
    } cases[] = {
        {"a later tail skips what of the earlier one was played", Ramp(100, 100), 10, Ramp(200, 100), Ramp(210, 8)},
        {"a tail set before any of it played starts at its beginning", Ramp(100, 100), 0, Ramp(200, 100), Ramp(200, 8)},
        {"a later tail shorter than what was played gives silence", Ramp(100, 100), 10, Ramp(200, 12),
         Concat(Ramp(210, 2), Constant(0.0f, 6))},
        {"an empty tail clears it", Ramp(100, 100), 3, {}, Constant(0.0f, 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        begin(16000);
        ASSERT_EQ(d.push(Ramp(1, 4)), kNoErr);
        ASSERT_EQ(d.pushTail(c.firstTail), kNoErr);
        EXPECT_EQ(d.read(4), Ramp(1, 4));
        if (c.readBeforeReplace > 0) {
            EXPECT_EQ(d.read(c.readBeforeReplace), Ramp(100, c.readBeforeReplace));
        }
        ASSERT_EQ(d.pushTail(c.secondTail), kNoErr);
        EXPECT_EQ(d.read(8), c.expected);
        EXPECT_EQ(d.status().mFillInSamples,
                  c.readBeforeReplace +
                      UInt64(std::count_if(c.expected.begin(), c.expected.end(), [](float v) { return v != 0.0f; })));
    }
}

TEST_F(DriverTailTest, APushDropsTheUnplayedTailAndAResetClearsEverything) {
    // Pushed while real samples were still queued: the tail never plays.
    ASSERT_EQ(d.push(Ramp(1, 10)), kNoErr);
    ASSERT_EQ(d.pushTail(Constant(7.0f, 50)), kNoErr);
    EXPECT_EQ(d.read(5), Ramp(1, 5));
    ASSERT_EQ(d.push(Ramp(11, 10)), kNoErr);
    EXPECT_EQ(d.read(20), Concat(Ramp(6, 15), Constant(0.0f, 5)));
    EXPECT_EQ(d.status().mFillInSamples, 0u);

    // An empty push (the ring reset) takes the tail with it.
    ASSERT_EQ(d.push(Ramp(1, 10)), kNoErr);
    ASSERT_EQ(d.pushTail(Constant(7.0f, 50)), kNoErr);
    ASSERT_EQ(d.push({}), kNoErr);
    const VelmoraSinkStatus st = d.status();
    EXPECT_EQ(st.mQueuedSamples, 0u);
    EXPECT_EQ(st.mProvisionalSamples, 0u);
    EXPECT_EQ(d.read(8), Constant(0.0f, 8));
}

TEST_F(DriverTailTest, AnOverlongTailKeepsItsFirstPart) {
    ASSERT_EQ(d.pushTail(Ramp(0, 10000)), kNoErr);
    const UInt32 kept = d.status().mProvisionalSamples;
    EXPECT_GE(kept, 4000u);  // a few hundred milliseconds
    EXPECT_LT(kept, 10000u);
    EXPECT_EQ(d.read(4), Ramp(0, 4));
}

TEST_F(DriverTailTest, RejectedTailsLeaveTheTailAlone) {
    ASSERT_EQ(d.pushTail(Ramp(1, 8)), kNoErr);
    CFStringRef notData = CFStringCreateWithCString("x");
    CFDataRef odd = CFDataCreate("abcdef", 6);
    CFTypeRef none = nullptr;
    const AudioObjectPropertyAddress tail = Addr(kVelmoraProvisionalPropertySelector);
    EXPECT_EQ(d.set(kDevice, tail, sizeof notData, &notData), kIllegal);
    EXPECT_EQ(d.set(kDevice, tail, sizeof odd, &odd), kBadSize);
    EXPECT_EQ(d.set(kDevice, tail, sizeof none, &none), kIllegal);
    EXPECT_EQ(d.set(kDevice, tail, 4, &odd), kBadSize);
    CFRelease(notData);
    CFRelease(odd);
    EXPECT_EQ(d.status().mProvisionalSamples, 8u);
}

TEST_F(DriverTailTest, SkippedCyclesAreCountedFromTheInputSampleTime) {
    struct Read {
        Float64 sampleTime;
        UInt32 frames;
        UInt32 flags;
    };
    struct Case {
        const char* name;
        std::vector<Read> reads;
        bool resetBeforeLast;
        UInt64 skipped;
    } cases[] = {
        {"back to back", {{0, 256, 1}, {256, 256, 1}, {512, 512, 1}, {1024, 256, 1}}, false, 0},
        {"one read missed", {{0, 256, 1}, {256, 256, 1}, {768, 256, 1}}, false, 1},
        {"three reads missed", {{1000, 512, 1}, {1512, 512, 1}, {3560, 512, 1}}, false, 3},
        {"a frame more or less is no skip", {{0, 441, 1}, {442, 441, 1}, {882, 441, 1}, {1324, 441, 1}}, false, 0},
        {"a host without sample times is not judged", {{0, 256, 0}, {5000, 256, 0}, {9000, 256, 0}}, false, 0},
        {"an invalid time breaks the comparison", {{0, 256, 1}, {256, 256, 0}, {9000, 256, 1}}, false, 0},
        {"a step back is a new timeline", {{5000, 256, 1}, {0, 256, 1}, {256, 256, 1}}, false, 0},
        {"a ring reset starts a new timeline", {{0, 256, 1}, {256, 256, 1}, {9000, 256, 1}}, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        begin(48000);
        for (size_t i = 0; i < c.reads.size(); ++i) {
            if (c.resetBeforeLast && i + 1 == c.reads.size()) {
                ASSERT_EQ(d.push({}), kNoErr);
            }
            const AudioServerPlugInIOCycleInfo info = CycleAt(c.reads[i].sampleTime, c.reads[i].flags);
            d.read(c.reads[i].frames, &info);
        }
        EXPECT_EQ(d.status().mSkippedCycles, c.skipped);
    }
}

TEST_F(DriverTailTest, StatusIsAVersionedRecordAndInitializeRestartsItsCounters) {
    d.read(100);
    ASSERT_EQ(d.push(Ramp(1, 4)), kNoErr);
    ASSERT_EQ(d.pushTail(Ramp(5, 4)), kNoErr);
    d.read(10);
    VelmoraSinkStatus st = d.status();
    EXPECT_EQ(st.mVersion, kVelmoraSinkStatusVersion);
    EXPECT_EQ(st.mSize, sizeof(VelmoraSinkStatus));
    EXPECT_EQ(st.mZeroFramesEmpty, 102u);
    EXPECT_EQ(st.mFillInSamples, 4u);
    EXPECT_EQ(st.mLastReadFrames, 10u);

    // The counters outlive a ring reset (a session's end), not a new load.
    ASSERT_EQ(d.push({}), kNoErr);
    EXPECT_EQ(d.status().mZeroFramesEmpty, 102u);
    begin(16000);
    st = d.status();
    EXPECT_EQ(st.mZeroFramesEmpty, 0u);
    EXPECT_EQ(st.mFillInSamples, 0u);
    EXPECT_EQ(st.mLastReadFrames, 0u);

    CFDataRef data = nullptr;
    UInt32 outSize = 0;
    EXPECT_EQ(d.get(kDevice, Addr(kVelmoraStatusPropertySelector), 4, &outSize, &data), kBadSize);
}

}  // namespace
