/*
 * Exercises an audio ring buffer by feeding it ramps of consecutive numbers and comparing what
 * render returns, so a lost, repeated or reordered sample shows up as a wrong value. A table of
 * scenarios covers append, render and reset, while separate tests cover wrapping, a held lock and
 * the provisional tail, which plays once the buffered samples run out. Output buffers for single
 * renders usually start at -1, a value the ramps never contain, so a frame that render leaves
 * unwritten cannot pass for silence. Each test builds its own ring, so no state carries over
 * between them.
 */
#include "velmora/delivery/AudioFIFO.h"

#include "CaseName.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <vector>

namespace velmora::delivery {
namespace {

// Appends carry consecutive values 1, 2, 3, ... across the whole scenario, so
// what comes out shows exactly which samples survived and in what order.
struct Step {
    enum Kind { append, render, reset } kind;
    // Stays 0 for a reset step, which has no length.
    int n = 0;
};
// Expected output as runs: {first value, length}; first value 0 means zeros.
struct Run {
    int first;
    int length;
};
struct Scenario {
    const char* name;
    std::vector<Step> steps;
    std::vector<Run> expected;
    // Samples still buffered after the last step; it catches a render that outputs the right
    // values but consumes the wrong number.
    std::int64_t countAfter;
};
// GoogleTest finds this by argument-dependent lookup and prints the name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const Scenario& c, std::ostream* os) { *os << c.name; }

// Turns runs into samples: {{7001, 2000}, {0, 6000}} becomes 7001 to 9000 followed by 6000 zeros.
// Zero can mark silence because appended values start at 1.
std::vector<float> expand(const std::vector<Run>& runs) {
    std::vector<float> out;
    for (const Run& r : runs)
        for (int i = 0; i < r.length; ++i) out.push_back(r.first == 0 ? 0.0f : float(r.first + i));
    return out;
}

class FIFOScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(FIFOScenario, PlaysWhatSurvives) {
    const Scenario& s = GetParam();
    AudioFIFO fifo(8000);
    int next = 1;
    std::vector<float> played;
    for (const Step& step : s.steps) {
        if (step.kind == Step::append) {
            std::vector<float> block(std::size_t(step.n));
            std::iota(block.begin(), block.end(), float(next));
            // Advances by the whole block even when the ring drops part of it, so a value always
            // equals its position in the appended stream.
            next += step.n;
            fifo.append(block);
        } else if (step.kind == Step::render) {
            std::vector<float> out(std::size_t(step.n), -1.0f);
            fifo.render(out.data(), step.n);
            played.insert(played.end(), out.begin(), out.end());
        } else {
            fifo.reset();
        }
    }
    EXPECT_EQ(played, expand(s.expected));
    EXPECT_EQ(fifo.count(), s.countAfter);
}

using S = Step;
// The expected values follow from the capacity of 8000. Buffering 7000 and adding 2000 would need
// 9000, so the older 7000 go and 7001 to 9000 remain. A single block of 9000 loses its first 1000
// and starts at 1001. Filling to exactly 8000 drops nothing, but one more sample discards all
// 8000.
INSTANTIATE_TEST_SUITE_P(
    AudioFIFO, FIFOScenario,
    ::testing::Values(
        Scenario{"NewRingIsSilent", {{S::render, 512}}, {{0, 512}}, 0},
        Scenario{"ShortRingIsPaddedInTheSameCall", {{S::append, 100}, {S::render, 160}}, {{1, 100}, {0, 60}}, 0},
        Scenario{"PartialRenderKeepsTheRest", {{S::append, 100}, {S::render, 30}, {S::render, 30}}, {{1, 60}}, 40},
        Scenario{"BlockThatDoesNotFitDropsEverythingBuffered",
                 {{S::append, 7000}, {S::append, 2000}, {S::render, 8000}},
                 {{7001, 2000}, {0, 6000}},
                 0},
        Scenario{"OverlongBlockKeepsItsNewestSamples", {{S::append, 9000}, {S::render, 8000}}, {{1001, 8000}}, 0},
        Scenario{"ExactlyFullThenOneMore", {{S::append, 8000}, {S::append, 1}, {S::render, 2}}, {{8001, 1}, {0, 1}}, 0},
        Scenario{"ExactlyFullIsKept", {{S::append, 8000}, {S::render, 8000}}, {{1, 8000}}, 0},
        // The overflow moves the read position to the write position, which
        // is in the middle of the storage here, and the new block wraps.
        Scenario{"OverflowWithWrappedIndices",
                 {{S::append, 5000}, {S::render, 3000}, {S::append, 7000}, {S::render, 8000}},
                 {{1, 3000}, {5001, 7000}, {0, 1000}},
                 0},
        Scenario{"ResetSilencesUntilTheNextAppend",
                 {{S::append, 300}, {S::render, 100}, {S::reset}, {S::render, 50}, {S::append, 10}, {S::render, 20}},
                 {{1, 100}, {0, 50}, {301, 10}, {0, 10}},
                 0},
        Scenario{"EmptyAppendChangesNothing", {{S::append, 5}, {S::append, 0}, {S::render, 6}}, {{1, 5}, {0, 1}}, 0},
        Scenario{"ZeroFrameRenderConsumesNothing", {{S::append, 5}, {S::render, 0}}, {}, 5}),
    velmora::testing::CaseName());

// Appends 217400 samples in total, well below 2^24, so every value is exact as a float and can be
// compared for equality.
TEST(AudioFIFO, OrderSurvivesManyWrapArounds) {
    // Block and cycle sizes that do not divide the capacity, so the indices
    // wrap at every possible offset; the ring never overflows here.
    AudioFIFO fifo(997);
    float next = 1;
    float expected = 1;
    std::vector<float> out(173);
    for (int round = 0; round < 2000; ++round) {
        std::vector<float> block(std::size_t(50 + round % 120));
        for (float& v : block) v = next++;
        fifo.append(block);
        // Draining until fewer than 173 samples remain bounds the fill level: at most 172 left
        // over plus a block of at most 169 makes 341, far below 997.
        while (fifo.count() >= std::int64_t(out.size())) {
            fifo.render(out.data(), std::int64_t(out.size()));
            for (float v : out) ASSERT_EQ(v, expected++);
        }
    }
}

// Render must give up on the lock rather than wait: the same thread holds it here, so a blocking
// render would never return.
TEST(AudioFIFO, RenderWhileTheLockIsHeldPlaysSilenceAndConsumesNothing) {
    AudioFIFO fifo(8000);
    std::vector<float> block{1, 2, 3, 4};
    fifo.append(block);
    std::vector<float> out(3, -1.0f);
    fifo.render(out.data(), 1);
    EXPECT_EQ(out[0], 1.0f);
    {
        // Held only to the end of this block, so that the render after it can take the lock again.
        auto held = fifo.holdLockForTesting();
        std::fill(out.begin(), out.end(), -1.0f);
        fifo.render(out.data(), 3);
        EXPECT_EQ(out, std::vector<float>(3, 0.0f));
    }
    // Samples 2, 3 and 4 are still there, because the silent render did not move the read
    // position.
    fifo.render(out.data(), 3);
    EXPECT_EQ(out, (std::vector<float>{2, 3, 4}));
}

// --- The provisional tail -------------------------------------------------------------

std::vector<float> Ramp(float first, int count) {
    std::vector<float> v(static_cast<std::size_t>(count));
    std::iota(v.begin(), v.end(), first);
    return v;
}

std::vector<float> Render(AudioFIFO& fifo, int frames) {
    std::vector<float> out(std::size_t(frames), -1.0f);
    fifo.render(out.data(), frames);
    return out;
}

std::vector<float> Concat(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(AudioFIFOTail, PlaysWhereTheBufferRunsOutAndCountsWhatItPlayed) {
    AudioFIFO fifo(8000);
    fifo.append(Ramp(1, 5));
    fifo.setProvisional(Ramp(6, 4));
    AudioFIFO::Level level = fifo.level();
    EXPECT_EQ(level.queued, 5);
    EXPECT_EQ(level.provisional, 4);
    EXPECT_EQ(level.lastRenderFrames, 0);

    // Five buffered samples, four from the tail and three zeros, in one call. The tail values
    // continue the ramp, so the joined output reads 1 to 9.
    EXPECT_EQ(Render(fifo, 12), Concat(Ramp(1, 9), std::vector<float>(3, 0.0f)));
    level = fifo.level();
    EXPECT_EQ(level.queued, 0);
    EXPECT_EQ(level.provisional, 0);
    EXPECT_EQ(level.lastRenderFrames, 12);
    EXPECT_EQ(level.counters.fillInSamples, 4u);
    EXPECT_EQ(level.counters.zeroFramesEmpty, 3u);
    EXPECT_EQ(level.counters.zeroFramesBusy, 0u);
    EXPECT_EQ(level.counters.skippedCycles, 0u);

    {
        // Silence caused by the lock is counted apart from silence caused by an empty ring, and
        // the size of the last render is still recorded.
        auto held = fifo.holdLockForTesting();
        Render(fifo, 7);
    }
    level = fifo.level();
    EXPECT_EQ(level.counters.zeroFramesBusy, 7u);
    EXPECT_EQ(level.counters.zeroFramesEmpty, 3u);
    EXPECT_EQ(level.lastRenderFrames, 7);
}

// A replacement tail covers the same stretch of time as the earlier one, so it resumes at the
// offset already played. After 10 samples, a tail starting at 200 continues at 210; if it has only
// 12 samples, just 210 and 211 are left before silence.
TEST(AudioFIFOTail, NothingOfTheTailIsPlayedTwice) {
    struct Case {
        const char* name;
        int playedBeforeReplace;  // tail samples played before the second tail
        std::vector<float> secondTail;
        bool appendInstead;           // a block of 100, 101 ... comes instead of a second tail
        std::vector<float> expected;  // the next 8 frames
    } cases[] = {
        {"a later tail skips what of the earlier one was played", 10, Ramp(200, 100), false, Ramp(210, 8)},
        {"a tail set before any of it played starts at its beginning", 0, Ramp(200, 100), false, Ramp(200, 8)},
        {"a later tail shorter than what was played gives silence", 10, Ramp(200, 12), false,
         Concat(Ramp(210, 2), std::vector<float>(6, 0.0f))},
        {"an empty tail clears it", 3, {}, false, std::vector<float>(8, 0.0f)},
        {"a block before the tail played drops it", 0, {}, true, Concat(Ramp(100, 4), std::vector<float>(4, 0.0f))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AudioFIFO fifo(8000);
        fifo.append(Ramp(1, 4));
        fifo.setProvisional(Ramp(50, 40));
        // Takes exactly the four buffered samples, leaving the tail untouched until the next
        // render.
        EXPECT_EQ(Render(fifo, 4), Ramp(1, 4));
        if (c.playedBeforeReplace > 0) {
            EXPECT_EQ(Render(fifo, c.playedBeforeReplace), Ramp(50, c.playedBeforeReplace));
        }
        if (c.appendInstead) {
            fifo.append(Ramp(100, 4));
        } else {
            fifo.setProvisional(c.secondTail);
        }
        EXPECT_EQ(Render(fifo, 8), c.expected);
    }
}

// With 10 buffered samples and 30 frames rendered, 20 of the 400 tail samples have played and the
// blend starts from 1. With a tail of 20 and 40 frames rendered, the last 10 frames were silent
// and it starts from 0.
TEST(AudioFIFOTail, ABlockAfterPartOfTheTailPlayedIsBlendedInWithoutAStep) {
    struct Case {
        const char* name;
        int tailLength;    // of 1.0s, behind 10 buffered 1.0s
        int renderBefore;  // frames played before the block comes
        float from;        // where the block's start is blended in from
    } cases[] = {
        {"from the tail's continuation", 400, 30, 1.0f},
        {"from silence once the tail ran out", 20, 40, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AudioFIFO fifo(8000);
        fifo.append(std::vector<float>(10, 1.0f));
        fifo.setProvisional(std::vector<float>(std::size_t(c.tailLength), 1.0f));
        const auto before = Render(fifo, c.renderBefore);
        EXPECT_EQ(before.back(), c.from);
        fifo.append(std::vector<float>(400, -1.0f));
        EXPECT_EQ(fifo.level().provisional, 0);
        const auto after = Render(fifo, 300);
        EXPECT_NEAR(after.front(), c.from, 0.05f);
        // Starting from the last frame before the block includes the join itself in the step
        // check.
        float previous = before.back();
        for (std::size_t i = 0; i < after.size(); ++i) {
            ASSERT_LT(std::fabs(after[i] - previous), 0.05f) << "frame " << i;
            previous = after[i];
        }
        // The blend must end within 80 frames, leaving 300 - 80 = 220 untouched block samples.
        // Going from 1 to -1 in steps below 0.05 takes more than 40 frames, so the two checks
        // bound its length from both sides.
        EXPECT_EQ(std::count(after.begin() + 80, after.end(), -1.0f), 220);
    }
}

TEST(AudioFIFOTail, ResetClearsTheTailAndAnOverlongTailKeepsItsStart) {
    AudioFIFO fifo(8000);
    fifo.append(Ramp(1, 4));
    fifo.setProvisional(Ramp(50, 40));
    fifo.reset();
    EXPECT_EQ(fifo.level().provisional, 0);
    EXPECT_EQ(Render(fifo, 4), std::vector<float>(4, 0.0f));

    // An overlong tail loses its end, whereas an overlong append loses its beginning. The four
    // silent frames rendered just before do not count as played tail, so output starts at 0.
    fifo.setProvisional(Ramp(0, int(AudioFIFO::kTailCapacity) + 500));
    EXPECT_EQ(fifo.level().provisional, AudioFIFO::kTailCapacity);
    EXPECT_EQ(Render(fifo, 3), Ramp(0, 3));
}

TEST(AudioFIFO, RejectsAnEmptyRing) {
    EXPECT_THROW(AudioFIFO(0), std::invalid_argument);
    EXPECT_THROW(AudioFIFO(-1), std::invalid_argument);
}

}  // namespace
}  // namespace velmora::delivery
