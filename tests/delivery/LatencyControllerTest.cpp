// The latency controller against a simulated sink and clock: a ring drained
// by a device clock in 1024-frame cycles at 48 kHz (341.33 samples at 16 kHz),
// fed by a phone whose clock may run fast or slow, over a network with jitter
// and stalls. Everything runs in simulated time, so the tests are exact and
// fast.
#include "velmora/delivery/LatencyController.h"

#include "velmora/delivery/AudioFIFO.h"
#include "velmora/delivery/AudioOutput.h"
#include "velmora/delivery/DriverBridge.h"
#include "velmora/delivery/SampleDelivery.h"
#include "velmora/hal/SimulatedAudioSystem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <vector>

namespace velmora::delivery {
namespace {

using Clock = LatencyController::Clock;

constexpr double kRate = 16000.0;
constexpr double kCycleSamples = 1024.0 / 3.0;  // one 48 kHz device cycle, in 16 kHz samples
constexpr std::int64_t kRing = 16384;

// The fixed-target resampling loop on its own, as these tests pin it: no
// measured target, no catch-up, no concealment, no silence ahead of a stream
// (LatencyAdaptiveTest covers those).
LatencyControlConfig classic(std::int64_t target = 800) {
    return {
        .targetSamples = target, .adaptiveTarget = false, .catchUp = false, .conceal = false, .primeOnStart = false};
}

Clock::time_point at(double seconds) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

// The plug-in's ring as far as timing goes: a count that grows with writes
// (dropping the oldest on overflow) and shrinks by one device cycle at a time.
// Counts the samples the device had to play as silence after it had started.
class SimulatedRing final : public Sink {
public:
    void start(AudioObjectID) override {}
    void stop() override {}
    OSStatus write(const float* samples, std::size_t count) override {
        written += count;
        for (std::size_t i = 0; i < count; ++i) last.push_back(samples[i]);
        while (last.size() > 4096) last.pop_front();
        count_ = std::min<std::int64_t>(kRing, count_ + std::int64_t(count));
        started_ = true;
        return status;
    }
    std::optional<std::int64_t> backlog() override {
        ++reads;
        if (!readable) return std::nullopt;
        return fixedBacklog ? *fixedBacklog : count_;
    }

    // Runs the device clock up to `seconds`.
    void runUntil(double seconds) {
        while (nextCycle_ <= seconds) {
            owed_ += kCycleSamples;
            const auto due = std::int64_t(owed_);
            owed_ -= double(due);
            const std::int64_t played = std::min(due, count_);
            count_ -= played;
            if (started_ && measuring) silence += due - played;
            nextCycle_ += 1024.0 / 48000.0;
        }
    }
    std::int64_t count() const { return count_; }
    void prefill(std::int64_t n) {
        count_ = n;
        started_ = true;
    }

    bool readable = true;
    std::optional<std::int64_t> fixedBacklog;  // a reading that never moves
    bool measuring = true;
    OSStatus status = kAudioHardwareNoError;
    std::uint64_t reads = 0;
    std::uint64_t written = 0;
    std::int64_t silence = 0;
    std::deque<float> last;

private:
    std::int64_t count_ = 0;
    double owed_ = 0;
    double nextCycle_ = 0;
    bool started_ = false;
};

struct Scenario {
    const char* name = "";
    double ppm = 0;                  // phone clock offset
    double jitterMs = 0;             // sigma of the network delay
    std::int64_t prefill = 0;        // backlog before the first packet
    std::vector<double> stallsAt{};  // seconds of phone time; each stalls 470 ms
    double seconds = 120;
};

struct Trace {
    std::vector<double> time;
    std::vector<std::int64_t> backlog;  // count just before each packet
    std::vector<double> ratio;
    double largestDeviation = 0;
    std::int64_t silenceAfterWarmUp = 0;
    double ratioAtEnd = 1;
};

// Streams a 440 Hz tone in 100 ms packets from a phone clock through the
// controller into the ring, and records what the controller saw and did.
Trace run(const Scenario& s, SimulatedRing& ring, LatencyController& controller, double warmUp) {
    std::mt19937 random(7);
    std::normal_distribution<double> jitter(0.0, s.jitterMs / 1000.0);
    ring.prefill(s.prefill);
    std::vector<float> packet(1600);
    double phase = 0;
    Trace t;
    double stallUntil = -1;
    double lastArrival = 0;
    std::size_t nextStall = 0;
    const int packets = int(s.seconds * 10);
    for (int k = 0; k < packets; ++k) {
        // Packet k is complete on the phone at (k+1) * 100 ms of phone time.
        const double made = (k + 1) * 0.1 / (1.0 + s.ppm * 1e-6);
        if (nextStall < s.stallsAt.size() && made >= s.stallsAt[nextStall]) {
            stallUntil = made + 0.47;
            ++nextStall;
        }
        double arrival = made + std::max(0.0, jitter(random));
        if (arrival < stallUntil) arrival = stallUntil;
        arrival = std::max(arrival, lastArrival);  // one connection: in order
        lastArrival = arrival;

        ring.measuring = arrival >= warmUp;
        ring.runUntil(arrival);
        for (float& x : packet) {
            x = float(0.5 * std::sin(phase));
            phase += 2 * std::numbers::pi * 440.0 / kRate;
        }
        t.time.push_back(arrival);
        t.backlog.push_back(ring.count());
        EXPECT_EQ(controller.deliver(packet, at(arrival)), kAudioHardwareNoError);
        t.ratio.push_back(controller.ratio());
        t.largestDeviation = std::max(t.largestDeviation, std::fabs(controller.ratio() - 1.0));
    }
    t.silenceAfterWarmUp = ring.silence;
    t.ratioAtEnd = controller.ratio();
    return t;
}

// The lowest backlog reading over [from, to) seconds.
std::int64_t lowest(const Trace& t, double from, double to) {
    std::int64_t low = INT64_MAX;
    for (std::size_t i = 0; i < t.time.size(); ++i)
        if (t.time[i] >= from && t.time[i] < to) low = std::min(low, t.backlog[i]);
    return low;
}

// ---------------------------------------------------------------------------
// Convergence: wherever the backlog starts and however the clocks differ, its
// low-water mark ends near the target, without gaps once warmed up, with a
// settled ratio and no slope.

struct ConvergenceCase {
    Scenario scenario;
    double warmUp;  // seconds before which gaps are allowed
};

class Convergence : public ::testing::TestWithParam<ConvergenceCase> {};

TEST_P(Convergence, LowWaterSettlesOnTheTargetWithoutGapsOrSlope) {
    const ConvergenceCase& c = GetParam();
    SimulatedRing ring;
    LatencyController controller(ring, classic());
    const auto target = controller.config().targetSamples;
    Trace t = run(c.scenario, ring, controller, c.warmUp);

    EXPECT_LE(t.largestDeviation, 0.03 + 1e-12);
    EXPECT_EQ(t.silenceAfterWarmUp, 0) << "gaps after warm-up";
    const double end = c.scenario.seconds;
    // Settled: the low point of the last 20 s is near the target (one device
    // cycle plus the dead band either way), and so was it 20 s earlier.
    const std::int64_t margin = std::int64_t(kCycleSamples) + controller.config().deadbandSamples + 100;
    const std::int64_t late = lowest(t, end - 20, end);
    const std::int64_t earlier = lowest(t, end - 40, end - 20);
    EXPECT_NEAR(double(late), double(target), double(margin));
    EXPECT_NEAR(double(earlier), double(target), double(margin));
    if (c.scenario.jitterMs == 0) {
        // No slope: a clock offset is held at a constant error.
        EXPECT_LE(std::abs(late - earlier), 60) << "backlog still moving";
        // Settled within +-0.1 % of the rate that matches the clocks.
        EXPECT_NEAR(t.ratioAtEnd, 1.0 / (1.0 + c.scenario.ppm * 1e-6), 0.001);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, Convergence,
    ::testing::Values(ConvergenceCase{{.name = "fromEmptyRing"}, 5},
                      ConvergenceCase{{.name = "fromHalfASecond", .prefill = 8000}, 30},
                      ConvergenceCase{{.name = "fromAFullRing", .prefill = kRing}, 45},
                      ConvergenceCase{{.name = "phone300ppmFast", .ppm = 300, .seconds = 600}, 5},
                      ConvergenceCase{{.name = "phone300ppmSlow", .ppm = -300, .seconds = 600}, 5},
                      ConvergenceCase{{.name = "jitter20ms", .jitterMs = 20, .seconds = 180}, 5},
                      ConvergenceCase{{.name = "afterStalls", .jitterMs = 20, .stallsAt = {30, 60}, .seconds = 120},
                                      90}),
    [](const auto& info) { return std::string(info.param.scenario.name); });

TEST(LatencyControl, StallExcessDrainsWithinTwentySeconds) {
    SimulatedRing ring;
    LatencyController controller(ring, classic());
    Scenario s{.name = "stall", .stallsAt = {20}, .seconds = 60};
    Trace t = run(s, ring, controller, 0);
    const auto target = double(controller.config().targetSamples);
    // Right after the stall the backlog carries the stall's length...
    EXPECT_GT(double(lowest(t, 21, 22)), target + 0.3 * kRate);
    // ...and 20 s later its low point is back within 20 ms of the target.
    EXPECT_NEAR(double(lowest(t, 40.5, 42)), target, 0.02 * kRate);
}

// ---------------------------------------------------------------------------
// Bounds and the unreadable sink.

TEST(LatencyControl, RatioStaysWithinThreePercentAndMovesSmoothly) {
    for (std::int64_t backlog : {std::int64_t(0), kRing}) {
        SimulatedRing ring;
        // A backlog that never moves, far from the target, drives the
        // controller to its bound.
        LatencyController controller(ring, classic(8000));
        ring.fixedBacklog = backlog;
        std::vector<float> packet(1600, 0.1f);
        double previous = 1.0;
        double previousRatio = 1.0;
        for (int k = 0; k < 600; ++k) {
            const std::uint64_t before = ring.written;
            controller.deliver(packet, at(k * 0.1));
            const double r = controller.ratio();
            EXPECT_LE(std::fabs(r - 1.0), 0.03 + 1e-12);
            // 2 % per second of audio: 0.2 % per 100 ms packet.
            EXPECT_LE(std::fabs(r - previous), 0.002 + 1e-12);
            previous = r;
            if (k > 10) {
                // The converter glides from the previous ratio to this one
                // within the packet.
                const double out = double(ring.written - before);
                EXPECT_NEAR(out, 1600 * (r + previousRatio) / 2, 3) << "packet " << k;
            }
            previousRatio = r;
        }
        EXPECT_NEAR(controller.ratio(), backlog == 0 ? 1.03 : 0.97, 1e-9) << "backlog " << backlog;
    }
}

TEST(LatencyControl, UnreadableBacklogHoldsTheRatioAtOneAndKeepsDelivering) {
    SimulatedRing ring;
    LatencyController controller(ring, classic());
    std::vector<float> packet(1600, 0.1f);
    ring.prefill(kRing);  // would drive the ratio down
    double t = 0;
    for (int k = 0; k < 50; ++k, t += 0.1) controller.deliver(packet, at(t));
    ASSERT_LT(controller.ratio(), 0.99);

    ring.readable = false;
    for (int k = 0; k < 100; ++k, t += 0.1) {
        const std::uint64_t before = ring.written;
        EXPECT_EQ(controller.deliver(packet, at(t)), kAudioHardwareNoError);
        EXPECT_EQ(controller.ratio(), 1.0);
        // Every packet is delivered at the nominal rate (the converter's
        // glide from the old ratio happens within the first one).
        if (k > 0) {
            EXPECT_NEAR(double(ring.written - before), 1600.0, 1.0) << "packet " << k;
        }
    }
    EXPECT_EQ(controller.stats().unreadableBacklogs, 100u);

    // Readings resume: so does the control.
    ring.readable = true;
    for (int k = 0; k < 50; ++k, t += 0.1) controller.deliver(packet, at(t));
    EXPECT_LT(controller.ratio(), 0.99);
}

TEST(LatencyControl, SinkFailuresAreReportedAndTheNextPacketGoesOn) {
    SimulatedRing ring;
    LatencyController controller(ring, classic());
    std::vector<float> packet(1600, 0.1f);
    ring.status = kAudioHardwareBadDeviceError;
    EXPECT_EQ(controller.deliver(packet, at(0)), kAudioHardwareBadDeviceError);
    ring.status = kAudioHardwareNoError;
    EXPECT_EQ(controller.deliver(packet, at(0.1)), kAudioHardwareNoError);
    EXPECT_EQ(controller.deliver({}, at(0.2)), kAudioHardwareNoError);
    EXPECT_EQ(ring.reads, 2u) << "an empty block reads nothing";
}

// ---------------------------------------------------------------------------
// The resampler's accounting: over a long run the output is exactly the
// input times the ratio, less the converter's constant delay. A drift from
// rounding would grow with the run.

TEST(LatencyControl, SampleCountsHoldExactlyOverALongRun) {
    struct Case {
        bool readable;
        std::int64_t backlog;
        double ratio;
    };
    for (Case c : {Case{false, 0, 1.0}, Case{true, kRing, 0.97}, Case{true, 0, 1.03}}) {
        SimulatedRing ring;
        ring.readable = c.readable;
        ring.fixedBacklog = c.backlog;
        LatencyController controller(ring, classic(8000));
        // Odd packet lengths, so fractions of a sample carry from packet to
        // packet; a 440 Hz tone, so a seam between packets would show.
        std::vector<float> packet(1597);
        double phase = 0;
        std::uint64_t in = 0;
        double delay = -1;
        float largestStep = 0;
        float previous = 0;
        const int packets = 6000;  // 10 minutes of audio
        for (int k = 0; k < packets; ++k) {
            for (float& x : packet) {
                x = float(0.5 * std::sin(phase));
                phase += 2 * std::numbers::pi * 440.0 / kRate;
            }
            const std::size_t first = ring.last.size();
            controller.deliver(packet, at(k * 0.1));
            in += packet.size();
            if (k >= 100) {  // glided to its bound by now
                ASSERT_NEAR(controller.ratio(), c.ratio, 1e-12);
                for (std::size_t i = std::min(first, ring.last.size()); i < ring.last.size(); ++i) {
                    largestStep = std::max(largestStep, std::fabs(ring.last[i] - previous));
                    previous = ring.last[i];
                }
                const double missing = double(in) * controller.ratio() - double(ring.written);
                if (delay < 0) {
                    delay = missing;
                    previous = ring.last.back();
                }
                ASSERT_NEAR(missing, delay, 2.0) << "drift after " << k << " packets (ratio " << c.ratio << ")";
            }
        }
        // 440 Hz at amplitude 0.5, even played 3 % slower, moves at most
        // 0.5 * 2 pi * 454 / 16000 = 0.089 per sample.
        EXPECT_LT(largestStep, 0.095f) << "a seam between packets (ratio " << c.ratio << ")";
        EXPECT_EQ(controller.stats().samplesIn, in);
        EXPECT_EQ(controller.stats().samplesOut, ring.written);
    }
}

// ---------------------------------------------------------------------------
// With latency control off the sink gets every packet as it came, and its
// backlog is never read.

TEST(SampleDeliveryOff, PassesEveryPacketUnchangedAndReadsNoBacklog) {
    auto owner = std::make_shared<SimulatedRing>();
    SimulatedRing& ring = *owner;
    SampleDelivery delivery(owner, false);
    EXPECT_EQ(delivery.controller(), nullptr);
    std::vector<float> all;
    std::mt19937 random(3);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (std::size_t n : {1u, 1600u, 8000u, 7u}) {
        std::vector<float> packet(n);
        for (float& x : packet) x = value(random);
        all.insert(all.end(), packet.begin(), packet.end());
        EXPECT_EQ(delivery.deliver(packet), kAudioHardwareNoError);
    }
    EXPECT_EQ(ring.reads, 0u);
    ASSERT_EQ(ring.written, all.size());
    std::vector<float> tail(ring.last.begin(), ring.last.end());
    EXPECT_EQ(tail, std::vector<float>(all.end() - std::ptrdiff_t(tail.size()), all.end()));
}

TEST(SampleDeliveryOn, ReadsTheFIFOCountOncePerPacket) {
    auto output = std::make_shared<AudioOutput>();
    const AudioFIFO& fifo = output->fifo();
    // The fixed-target loop, without the ticker's reads between packets.
    SampleDelivery delivery(output, true, classic());
    ASSERT_NE(delivery.controller(), nullptr);
    EXPECT_FALSE(delivery.ticking());
    std::vector<float> packet(1600, 0.25f);
    EXPECT_EQ(delivery.deliver(packet), kAudioHardwareNoError);
    EXPECT_EQ(delivery.controller()->stats().lastBacklog, 0);
    const std::int64_t first = fifo.count();
    EXPECT_GT(first, 1500);  // less the converter's delay
    EXPECT_EQ(delivery.deliver(packet), kAudioHardwareNoError);
    EXPECT_EQ(delivery.controller()->stats().lastBacklog, first);
}

// The driver bridge's sink: a ring count that cannot be read (the read fails,
// or answers something other than a 4-byte CFData) holds the ratio at 1 and
// every packet is still pushed.
TEST(DriverBridgeSink, AnUnreadableRingCountHoldsTheRatioAndPushesGoOn) {
    auto sim = std::make_shared<hal::SimulatedAudioSystem>();
    sim->addDevice(hal::SimDevice::velmoraDevice(70));
    auto previous = hal::setAudioSystem(sim);
    {
        auto bridge = std::make_shared<DriverBridge>();
        EXPECT_FALSE(bridge->queuedSamples()) << "detached";
        bridge->start(70);
        // Nor does it answer the status that a plug-in with fill-ins at the
        // read gives, so the sink falls back to the ring count.
        sim->failNext(hal::SimOp::getPropertyData, kVelmoraStatusPropertySelector, kAudioHardwareUnknownPropertyError,
                      1000);
        LatencyController controller(*bridge, classic());
        std::vector<float> packet(1600, 0.1f);
        // The simulated device has no readable count at first; then one that
        // answers four raw bytes instead of a CFData reference.
        for (int k = 0; k < 20; ++k) {
            if (k == 10) {
                sim->setCustomProperty(
                    70,
                    {kVelmoraPushPropertySelector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
                    {0, 0, 0, 0});
            }
            EXPECT_EQ(controller.deliver(packet, at(k * 0.1)), kAudioHardwareNoError);
            EXPECT_EQ(controller.ratio(), 1.0);
        }
        EXPECT_EQ(controller.stats().unreadableBacklogs, 20u);
        // One reset write, then one push per packet.
        EXPECT_EQ(sim->pushWrites().size(), 21u);
        bridge->stop();
    }
    hal::setAudioSystem(previous);
}

TEST(LatencyControl, ResetForgetsTheSessionAndReturnsToRatioOne) {
    SimulatedRing ring;
    LatencyController controller(ring, classic());
    ring.prefill(kRing);
    std::vector<float> packet(1600, 0.1f);
    for (int k = 0; k < 50; ++k) controller.deliver(packet, at(k * 0.1));
    ASSERT_LT(controller.ratio(), 0.99);
    controller.reset();
    EXPECT_EQ(controller.ratio(), 1.0);
}

TEST(LatencyControl, RejectsAConfigurationOutsideItsBounds) {
    SimulatedRing ring;
    EXPECT_THROW(LatencyController(ring, {.maxDeviation = 0}), std::invalid_argument);
    EXPECT_THROW(LatencyController(ring, {.maxDeviation = 0.6}), std::invalid_argument);
    EXPECT_THROW(LatencyController(ring, {.windowSeconds = 0}), std::invalid_argument);
    EXPECT_THROW(LatencyController(ring, {.targetSamples = -1}), std::invalid_argument);
}

}  // namespace
}  // namespace velmora::delivery
