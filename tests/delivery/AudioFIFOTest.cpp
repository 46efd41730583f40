#include "velmora/delivery/AudioFIFO.h"
#include "CaseName.h"

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>
#include <vector>

namespace velmora {
namespace {

// Appends carry consecutive values 1, 2, 3, ... across the whole scenario, so
// what comes out shows exactly which samples survived and in what order.
struct Step {
    enum Kind { append, render, reset } kind;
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
    std::int64_t countAfter;
};
void PrintTo(const Scenario& c, std::ostream* os) { *os << c.name; }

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
INSTANTIATE_TEST_SUITE_P(
    AudioFIFO, FIFOScenario,
    ::testing::Values(
        Scenario{"NewRingIsSilent", {{S::render, 512}}, {{0, 512}}, 0},
        Scenario{"ShortRingIsPaddedInTheSameCall", {{S::append, 100}, {S::render, 160}}, {{1, 100}, {0, 60}}, 0},
        Scenario{"PartialRenderKeepsTheRest",
                 {{S::append, 100}, {S::render, 30}, {S::render, 30}},
                 {{1, 60}},
                 40},
        Scenario{"BlockThatDoesNotFitDropsEverythingBuffered",
                 {{S::append, 7000}, {S::append, 2000}, {S::render, 8000}},
                 {{7001, 2000}, {0, 6000}},
                 0},
        Scenario{"OverlongBlockKeepsItsNewestSamples", {{S::append, 9000}, {S::render, 8000}}, {{1001, 8000}}, 0},
        Scenario{"ExactlyFullThenOneMore",
                 {{S::append, 8000}, {S::append, 1}, {S::render, 2}},
                 {{8001, 1}, {0, 1}},
                 0},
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
        while (fifo.count() >= std::int64_t(out.size())) {
            fifo.render(out.data(), std::int64_t(out.size()));
            for (float v : out) ASSERT_EQ(v, expected++);
        }
    }
}

TEST(AudioFIFO, RenderWhileTheLockIsHeldPlaysSilenceAndConsumesNothing) {
    AudioFIFO fifo(8000);
    std::vector<float> block{1, 2, 3, 4};
    fifo.append(block);
    std::vector<float> out(3, -1.0f);
    fifo.render(out.data(), 1);
    EXPECT_EQ(out[0], 1.0f);
    {
        auto held = fifo.holdLockForTesting();
        std::fill(out.begin(), out.end(), -1.0f);
        fifo.render(out.data(), 3);
        EXPECT_EQ(out, std::vector<float>(3, 0.0f));
    }
    fifo.render(out.data(), 3);
    EXPECT_EQ(out, (std::vector<float>{2, 3, 4}));
}

TEST(AudioFIFO, RejectsAnEmptyRing) {
    EXPECT_THROW(AudioFIFO(0), std::invalid_argument);
    EXPECT_THROW(AudioFIFO(-1), std::invalid_argument);
}

}  // namespace
}  // namespace velmora
