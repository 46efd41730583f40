// Concealment on its own: what it plays after a tone, after noise and after
// silence, how it joins real audio again, and where it stops.
#include "velmora/delivery/Concealer.h"

#include "AllocationCounter.h"
#include "SignalMeasures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

namespace velmora::delivery {
namespace {

using test::dbfs;
using test::rms;

constexpr double kRate = 16000;

// A stream as a phone sends it: a 440 Hz tone at 0.5 with pauses that carry
// the microphone's noise at `noiseDbfs` (300 ms of every second).
struct Stream {
    double noiseDbfs = -55;
    double phase = 0;
    std::size_t at = 0;
    std::mt19937 random{5};

    std::vector<float> next(std::size_t n, bool tone) {
        std::normal_distribution<double> noise(0, std::pow(10, noiseDbfs / 20));
        std::vector<float> x(n);
        for (float& v : x) {
            v = float(noise(random) + (tone ? 0.5 * std::sin(phase) : 0.0));
            phase += 2 * std::numbers::pi * 440 / kRate;
            ++at;
        }
        return x;
    }
    // Two seconds with pauses, ending on a second of tone.
    std::vector<float> warmUp() {
        std::vector<float> all;
        for (int s = 0; s < 2; ++s) {
            auto pause = next(4800, false);
            auto tone = next(11200, true);
            all.insert(all.end(), pause.begin(), pause.end());
            all.insert(all.end(), tone.begin(), tone.end());
        }
        return all;
    }
};

std::span<const float> span(const std::vector<float>& x, double fromSeconds, double toSeconds) {
    return std::span<const float>(x).subspan(std::size_t(fromSeconds * kRate),
                                             std::size_t((toSeconds - fromSeconds) * kRate));
}

TEST(Concealer, ContinuesATonesPeriodThenFadesIntoNoiseAtTheStreamsFloor) {
    Concealer concealer;
    Stream stream;
    const std::vector<float> played = stream.warmUp();
    concealer.observe(played);
    // What the tone would have gone on to be.
    Stream would = stream;
    const std::vector<float> expected = would.next(160, true);

    std::vector<float> out(16000);                       // one second of stall
    for (std::size_t at = 0; at < out.size(); at += 80)  // in ticks' worth
        concealer.conceal(std::span<float>(out).subspan(at, 80));

    EXPECT_TRUE(concealer.voiced());
    // The join: the first samples follow on from the tone as it would have
    // gone on, within the noise (-55 dBFS) and a fraction of one step.
    for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR(out[i], expected[i], 0.03) << i;
    // The first 20 ms carry the tone's pitch while fading.
    const auto f = test::toneFrequency(span(out, 0, 0.02), kRate, 200, 1000, 0.8);
    ASSERT_TRUE(f);
    EXPECT_NEAR(*f, 440, 4);
    EXPECT_GT(rms(span(out, 0, 0.01)), 0.3);
    EXPECT_LT(rms(span(out, 0.04, 0.05)), 0.1);
    // From 60 ms: comfort noise at the level of the stream's pauses.
    EXPECT_NEAR(dbfs(rms(span(out, 0.1, 1.0))), -55, 2.0);
    EXPECT_EQ(test::longestZeroRun(out), 0u);
}

// The noise floor is the stream's quietest frame, kept within -70 and -45
// dBFS, and a sound that does not repeat fades out faster.
struct FloorCase {
    const char* name;
    double noiseDbfs;     // of the pauses; +inf: no pauses (tone only)
    bool silentPauses;    // exact zeros instead of noise
    double expectedDbfs;  // comfort noise
};

class ConcealerFloor : public ::testing::TestWithParam<FloorCase> {};

TEST_P(ConcealerFloor, ComfortNoiseSitsAtTheHeldFloor) {
    const FloorCase& c = GetParam();
    Concealer concealer;
    Stream stream{.noiseDbfs = std::isinf(c.noiseDbfs) ? -200 : c.noiseDbfs};
    if (std::isinf(c.noiseDbfs)) {
        concealer.observe(stream.next(32000, true));
    } else {
        std::vector<float> x = stream.warmUp();
        if (c.silentPauses)
            for (std::size_t i = 0; i < x.size(); ++i)
                if (i % 16000 < 4800) x[i] = 0;
        concealer.observe(x);
    }
    std::vector<float> out(8000);
    concealer.conceal(out);
    EXPECT_NEAR(dbfs(rms(span(out, 0.1, 0.5))), c.expectedDbfs, 2.0);
    EXPECT_EQ(test::longestZeroRun(span(out, 0.1, 0.5)), 0u) << "never exact silence";
}

INSTANTIATE_TEST_SUITE_P(Levels, ConcealerFloor,
                         ::testing::Values(FloorCase{"quietRoom", -62, false, -62},
                                           FloorCase{"noisyRoom", -48, false, -48},
                                           FloorCase{"toneOnlyIsCappedAtMinus45", INFINITY, false, -45},
                                           FloorCase{"digitalSilenceIsRaisedToMinus70", -62, true, -70}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Concealer, NoiseThatDoesNotRepeatFadesWithinTwentyMilliseconds) {
    Concealer concealer;
    std::mt19937 random(9);
    std::normal_distribution<double> noise(0, 0.2);
    std::vector<float> x(32000);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = float(i < 16000 ? noise(random) * 0.01 : noise(random));
    concealer.observe(x);
    std::vector<float> out(1600);
    concealer.conceal(out);
    EXPECT_FALSE(concealer.voiced());
    EXPECT_GT(rms(span(out, 0, 0.005)), 0.1);
    EXPECT_LT(dbfs(rms(span(out, 0.025, 0.1))), -40);
}

TEST(Concealer, JoinCrossfadesIntoRealAudioAndEndsTheConcealment) {
    Concealer concealer;
    Stream stream;
    concealer.observe(stream.warmUp());
    std::vector<float> gap(3200);  // 200 ms: deep in the comfort noise
    concealer.conceal(gap);
    ASSERT_TRUE(concealer.concealing());

    // Real audio resumes at full level, mid-cycle: without the crossfade the
    // first sample would jump by up to 0.5.
    Stream resumed = stream;
    resumed.phase += 1.3;
    std::vector<float> block = resumed.next(1600, true);
    const std::vector<float> original = block;
    concealer.join(block);
    EXPECT_FALSE(concealer.concealing());
    EXPECT_LT(std::fabs(block[0] - gap.back()), 0.05) << "a step at the join";
    for (std::size_t i = 1; i < 80; ++i) EXPECT_LT(std::fabs(block[i] - block[i - 1]), 0.15) << i;
    // After 5 ms the audio is the real audio, untouched.
    for (std::size_t i = 80; i < block.size(); ++i) ASSERT_EQ(block[i], original[i]) << i;
    // A join with no concealment running leaves the audio alone.
    std::vector<float> again = original;
    concealer.join(again);
    EXPECT_EQ(again, original);
}

TEST(Concealer, RunsOutAfterItsLongestAndFadesToSilence) {
    Concealer concealer({.maxSeconds = 0.5});
    Stream stream;
    concealer.observe(stream.warmUp());
    std::vector<float> out(16000);
    concealer.conceal(out);
    EXPECT_TRUE(concealer.exhausted());
    EXPECT_GT(rms(span(out, 0.3, 0.5)), 0);
    // 20 ms of fade, then nothing.
    EXPECT_EQ(rms(span(out, 0.52, 1.0)), 0);
    EXPECT_LE(std::fabs(out[std::size_t(0.519 * kRate)]), 0.01);
}

TEST(Concealer, ConcealsAndJoinsWithoutAllocating) {
    if (!test::allocationCountingAvailable()) GTEST_SKIP() << "the allocator cannot be replaced in a sanitizer build";
    Concealer concealer;
    Stream stream;
    const std::vector<float> played = stream.warmUp();
    std::vector<float> out(400);
    std::vector<float> block = stream.next(1600, true);
    test::CountAllocations counting;
    concealer.observe(played);
    for (int i = 0; i < 10; ++i) concealer.conceal(out);
    concealer.join(block);
    concealer.observe(block);
    EXPECT_EQ(counting.count(), 0);
}

TEST(Concealer, RejectsAConfigurationOutsideItsBounds) {
    for (ConcealerConfig c :
         {ConcealerConfig{.sampleRate = 96000}, ConcealerConfig{.voicedFadeSeconds = 0},
          ConcealerConfig{.floorMinDbfs = -40, .floorMaxDbfs = -50}, ConcealerConfig{.maxSeconds = 0}}) {
        EXPECT_THROW(Concealer{c}, std::invalid_argument);
    }
}

}  // namespace
}  // namespace velmora::delivery
