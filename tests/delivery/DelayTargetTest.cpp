// The delay target against simulated arrivals: 100 ms packets from a phone
// whose clock may be off, over a link whose delay varies (a normal spread
// above its fastest) and which may stall (the queued packets then arrive
// together, in order).
#include "velmora/delivery/DelayTarget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <stdexcept>
#include <vector>

namespace velmora::delivery {
namespace {

struct Link {
    double jitterMs = 0;             // sigma of the delay above its fastest
    double ppm = 0;                  // phone clock offset
    std::vector<double> stallsAt{};  // phone seconds; each stalls 470 ms
    double pauseAt = -1;             // phone seconds: five seconds without packets
};

// Arrival times (receiver seconds) of packets [first, last) on `link`.
class Arrivals {
public:
    explicit Arrivals(Link link, unsigned seed = 11) : link_(std::move(link)), random_(seed) {}

    double arrival(int k) {
        double made = (k + 1) * 0.1 / (1 + link_.ppm * 1e-6);
        if (link_.pauseAt >= 0 && made >= link_.pauseAt) made += 5;
        std::normal_distribution<double> jitter(0, link_.jitterMs / 1000);
        double t = made + 0.02 + (link_.jitterMs > 0 ? std::max(0.0, jitter(random_)) : 0.0);
        for (double s : link_.stallsAt)
            if (made >= s && made < s + 0.47) t = std::max(t, s + 0.47 + 0.02);
        t = std::max(t, last_);  // one connection: in order
        last_ = t;
        return t;
    }
    Link& link() { return link_; }

private:
    Link link_;
    std::mt19937 random_;
    double last_ = 0;
};

// Feeds packets [from, to) and returns the target after each.
std::vector<double> feed(DelayTarget& target, Arrivals& arrivals, int from, int to) {
    std::vector<double> targets;
    for (int k = from; k < to; ++k) {
        target.arrival(arrivals.arrival(k), 1600);
        targets.push_back(target.target());
    }
    return targets;
}

// ---------------------------------------------------------------------------
// Rise and fall.

TEST(DelayTarget, RisesWithinSecondsOfJitterAndFallsOnlySlowlyAfterIt) {
    DelayTarget target;
    const double floor = target.config().floorSeconds;
    Arrivals arrivals({});
    // A clean link: the floor (and the histogram's 1 ms resolution).
    feed(target, arrivals, 0, 300);
    EXPECT_NEAR(target.target(), floor, 0.0011);

    // Jitter starts (sigma 20 ms): two seconds later the target covers a good
    // share of it, thirty seconds later about its 98th percentile (41 ms).
    arrivals.link().jitterMs = 20;
    const std::vector<double> rising = feed(target, arrivals, 300, 600);
    EXPECT_GT(rising[20] - floor, 0.019) << "after 2 s of jitter";
    EXPECT_NEAR(rising.back() - floor, 0.041, 0.010) << "after 30 s of jitter";
    const double peak = *std::max_element(rising.begin(), rising.end());
    EXPECT_LE(peak, target.config().ceilingSeconds);

    // Clean again: the target falls no faster than its pace (5 ms a second)
    // and, a minute on, is back at the floor.
    arrivals.link().jitterMs = 0;
    const double before = target.target();
    const std::vector<double> falling = feed(target, arrivals, 600, 1200);
    for (std::size_t i = 0; i < falling.size(); ++i) {
        ASSERT_GE(falling[i], before - 0.005 * 0.1 * double(i + 1) - 1e-9) << "packet " << i;
    }
    EXPECT_GT(falling[30], floor + 0.02) << "3 s after the jitter ended";
    EXPECT_NEAR(falling.back(), floor, 0.0011) << "60 s after the jitter ended";
}

// ---------------------------------------------------------------------------
// What must not move it.

struct CalmCase {
    const char* name;
    Link link;
    double allowedMs;  // above the floor, at any time after the first second
};

class CalmLink : public ::testing::TestWithParam<CalmCase> {};

TEST_P(CalmLink, TargetStaysNearTheFloor) {
    const CalmCase& c = GetParam();
    DelayTarget target;
    Arrivals arrivals(c.link);
    const std::vector<double> targets = feed(target, arrivals, 0, 1200);  // two minutes
    const double highest = *std::max_element(targets.begin() + 10, targets.end());
    EXPECT_LE(highest - target.config().floorSeconds, c.allowedMs / 1000);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CalmLink,
    ::testing::Values(
        // Stalls are the concealment's: one a minute, one every ten seconds,
        // two in quick succession, or one in the first seconds of a session
        // count once each and little, and stay above the quantile.
        CalmCase{"stallEveryMinute", {.stallsAt = {30, 90}}, 1.1},
        CalmCase{"stallEveryTenSeconds", {.stallsAt = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110}}, 1.1},
        CalmCase{"stallsInQuickSuccession", {.stallsAt = {20, 21.5, 23, 24.5, 60, 61}}, 1.1},
        CalmCase{"stallAtTheStart", {.stallsAt = {1, 3}}, 1.1},
        // A phone clock 300 ppm off: "on time" is the last four seconds'
        // best, so the drift adds at most about a millisecond.
        CalmCase{"phone300ppmSlow", {.ppm = -300}, 2.1}, CalmCase{"phone300ppmFast", {.ppm = 300}, 1.1},
        // Five seconds without packets is a gap in the stream, not lateness.
        CalmCase{"pausedPhone", {.pauseAt = 40}, 1.1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DelayTarget, StaysWithinItsCeilingAndResetsToTheFloor) {
    DelayTarget target;
    Arrivals arrivals({.jitterMs = 400});
    const std::vector<double> targets = feed(target, arrivals, 0, 600);
    EXPECT_DOUBLE_EQ(*std::max_element(targets.begin(), targets.end()), target.config().ceilingSeconds);
    target.reset();
    EXPECT_DOUBLE_EQ(target.target(), target.config().floorSeconds);
    EXPECT_EQ(target.quantileLateness(), 0);
}

TEST(DelayTarget, CountsNeitherTheFirstPacketNorOnesInsideABurst) {
    DelayTarget target;
    EXPECT_FALSE(target.arrival(10.0, 1600));      // the first
    EXPECT_TRUE(target.arrival(10.1, 1600));       // on time: counted
    const auto late = target.arrival(10.5, 1600);  // 300 ms late
    ASSERT_TRUE(late);
    EXPECT_NEAR(*late, 0.3, 1e-9);
    EXPECT_FALSE(target.arrival(10.505, 1600));  // held behind it: 5 ms after
}

// A stall's queue of short packets arrives one round trip apart, which is
// more than a quarter of their length: held behind the stall's first packet
// all the same, none of them counted, the target stays at the floor.
TEST(DelayTarget, AStallsQueueOneRoundTripApartIsOneObservation) {
    for (double spacing : {0.001, 0.006, 0.012}) {
        DelayTarget target;
        double last = 0;
        double highest = 0;
        for (int k = 0; k < 2000; ++k) {  // 20 ms packets, 40 s
            const double made = (k + 1) * 0.02;
            double t = made;
            if (made >= 10 && made < 10.5) t = 10.5;
            t = k > 0 ? std::max(t, last + spacing) : t;
            last = t;
            target.arrival(t, 320);
            highest = std::max(highest, target.target());
        }
        EXPECT_LE(highest, target.config().floorSeconds + 0.0011) << "queue " << spacing * 1000 << " ms apart";
    }
}

// Between bins the quantile is interpolated, and moves of the wanted target
// within the hold leave it where it is.
TEST(DelayTarget, InterpolatesTheQuantileAndHoldsAgainstSmallMoves) {
    DelayTarget target({.priorPackets = 0});
    // Latenesses spread evenly over 0 to 39 ms: the 98th percentile lies
    // inside the last bins, not on an edge.
    double media = 0.1;
    target.arrival(media, 1600);
    for (int i = 0; i < 400; ++i) target.arrival((media += 0.1) + double(i % 40) / 1000, 1600);
    EXPECT_NEAR(target.quantileLateness(), 0.0385, 0.0015);
    EXPECT_GT(std::fabs(target.quantileLateness() / target.config().binSeconds -
                        std::round(target.quantileLateness() / target.config().binSeconds)),
              1e-6)
        << "a bin edge";
    // The same spread goes on: the quantile wobbles with each packet's share
    // of the histogram, the target holds still.
    const double held = target.target();
    double lowest = 1, highest = 0;
    for (int i = 0; i < 400; ++i) {
        target.arrival((media += 0.1) + double(i % 40) / 1000, 1600);
        lowest = std::min(lowest, target.quantileLateness());
        highest = std::max(highest, target.quantileLateness());
        ASSERT_EQ(target.target(), held) << "packet " << i;
    }
    EXPECT_GT(highest - lowest, 0.0001) << "nothing for the hold to hold against";
}

TEST(DelayTarget, RejectsAConfigurationOutsideItsBounds) {
    for (DelayTargetConfig c : {DelayTargetConfig{.floorSeconds = 0.5, .ceilingSeconds = 0.3},
                                DelayTargetConfig{.quantile = 1.0}, DelayTargetConfig{.memorySeconds = 0},
                                DelayTargetConfig{.binSeconds = 0.0001}, DelayTargetConfig{.burstFraction = 1}}) {
        EXPECT_THROW(DelayTarget{c}, std::invalid_argument);
    }
}

}  // namespace
}  // namespace velmora::delivery
