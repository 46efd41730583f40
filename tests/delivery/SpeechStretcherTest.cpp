// The catch-up's time-scale modification on its own: faster without a pitch
// change, nothing lost when it stops, untouched at speed 1, no allocation.
#include "velmora/delivery/SpeechStretcher.h"

#include "AllocationCounter.h"
#include "SignalMeasures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace velmora::delivery {
namespace {

constexpr double kRate = 16000;

std::vector<float> tone(std::size_t n, double& phase, double hz = 440) {
    std::vector<float> x(n);
    for (float& v : x) {
        v = float(0.5 * std::sin(phase));
        phase += 2 * std::numbers::pi * hz / kRate;
    }
    return x;
}

TEST(SpeechStretcher, AtSpeedOnePassesTheBlockItselfThrough) {
    SpeechStretcher stretcher(16000, 8000);
    double phase = 0;
    const std::vector<float> block = tone(1600, phase);
    const std::span<const float> out = stretcher.process(block, 1.0);
    EXPECT_EQ(out.data(), block.data());
    EXPECT_EQ(out.size(), block.size());
    EXPECT_FALSE(stretcher.holding());
}

// Per speed: the tone keeps its pitch while the output shortens by the speed;
// then, back at speed 1, everything held comes out and the books balance.
class StretchSpeeds : public ::testing::TestWithParam<double> {};

TEST_P(StretchSpeeds, ShortensByTheSpeedKeepsThePitchAndLosesNothing) {
    const double speed = GetParam();
    SpeechStretcher stretcher(16000, 8000);
    double phase = 0;
    std::vector<float> out;
    std::size_t fastIn = 0;
    for (int k = 0; k < 50; ++k) {  // 5 s in 100 ms packets
        const std::vector<float> block = tone(1600, phase);
        fastIn += block.size();
        const auto o = stretcher.process(block, speed);
        out.insert(out.end(), o.begin(), o.end());
    }
    EXPECT_TRUE(stretcher.holding());
    const std::size_t fastOut = out.size();
    // Within what is held back (two longest periods).
    EXPECT_NEAR(double(fastOut), double(fastIn) / speed, 600.0);
    const auto f = test::toneFrequency(std::span<const float>(out).subspan(8000, 32000), kRate);
    ASSERT_TRUE(f);
    EXPECT_NEAR(*f, 440, 2.0) << "pitch changed at speed " << speed;

    // Back to speed 1: the held samples come out with the next block.
    std::size_t slowIn = 0;
    for (int k = 0; k < 5; ++k) {
        const std::vector<float> block = tone(1600, phase);
        slowIn += block.size();
        const auto o = stretcher.process(block, 1.0);
        out.insert(out.end(), o.begin(), o.end());
        EXPECT_FALSE(stretcher.holding());
    }
    // Each removal takes out one period of the input; what is not removed
    // is all there: output = input less whole periods, as many as the speed
    // asks to within 1 % (the periods are whole samples, the tone's is not).
    const double removed = double(fastIn + slowIn) - double(out.size());
    const double asked = double(fastIn) * (1 - 1 / speed);
    EXPECT_NEAR(removed, asked, 0.01 * asked + 40.0);
    // The tone after the catch-up is still the same tone.
    const auto after = test::toneFrequency(std::span<const float>(out).last(6400), kRate);
    ASSERT_TRUE(after);
    EXPECT_NEAR(*after, 440, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Speeds, StretchSpeeds, ::testing::Values(1.05, 1.125, 1.25, 1.4));

TEST(SpeechStretcher, ClampsTheSpeedAndTheInput) {
    SpeechStretcher stretcher(16000, 8000);
    std::vector<float> loud(1600);
    double phase = 0;
    for (float& v : loud) {
        v = float(3.0 * std::sin(phase));  // far beyond full scale
        phase += 2 * std::numbers::pi * 440 / kRate;
    }
    std::size_t in = 0, out = 0;
    for (int k = 0; k < 20; ++k) {
        const auto o = stretcher.process(loud, 9.0);  // clamped to kMaxSpeed
        in += loud.size();
        out += o.size();
        for (float v : o) ASSERT_LE(std::fabs(v), 1.0f) << "wrapped instead of clipped";
    }
    EXPECT_NEAR(double(out), double(in) / SpeechStretcher::kMaxSpeed, 600.0);
}

TEST(SpeechStretcher, ResetDropsWhatIsHeld) {
    SpeechStretcher stretcher(16000, 8000);
    double phase = 0;
    for (int k = 0; k < 5; ++k) stretcher.process(tone(1600, phase), 1.25);
    ASSERT_TRUE(stretcher.holding());
    stretcher.reset();
    EXPECT_FALSE(stretcher.holding());
    const std::vector<float> block = tone(1600, phase);
    EXPECT_EQ(stretcher.process(block, 1.0).data(), block.data());
}

TEST(SpeechStretcher, ProcessesWithoutAllocating) {
    if (!test::allocationCountingAvailable()) GTEST_SKIP() << "the allocator cannot be replaced in a sanitizer build";
    SpeechStretcher stretcher(16000, 8000);
    double phase = 0;
    std::vector<std::vector<float>> blocks;
    for (std::size_t n : {1600u, 8000u, 7u, 8000u, 320u, 8000u}) blocks.push_back(tone(n, phase));
    test::CountAllocations counting;
    for (double speed : {1.25, 1.5, 1.0, 1.1, 1.25, 1.0}) {
        for (const auto& b : blocks) stretcher.process(b, speed);
    }
    EXPECT_EQ(counting.count(), 0);
}

TEST(SpeechStretcher, RejectsARateOrBlockOutsideItsBounds) {
    EXPECT_THROW(SpeechStretcher(4000, 1600), std::invalid_argument);
    EXPECT_THROW(SpeechStretcher(16000, 0), std::invalid_argument);
}

}  // namespace
}  // namespace velmora::delivery
