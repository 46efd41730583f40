// The latency controller with its measured target, catch-up and concealment,
// against a simulated sink that keeps the samples it is given and plays them
// in device cycles (1024 frames at 48 kHz: 341.33 samples at 16 kHz), so the
// tests can listen to what the device played: silence, concealment, and the
// tone's pitch. Packets, device cycles and the receiver's 5 ms timer run on
// one simulated clock, so every run is exact and fast.
#include "velmora/delivery/AudioFIFO.h"
#include "velmora/delivery/LatencyController.h"
#include "velmora/delivery/SampleDelivery.h"
#include "AllocationCounter.h"
#include "SignalMeasures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <thread>
#include <vector>

namespace velmora::delivery {
namespace {

using Clock = LatencyController::Clock;
using test::dbfs;
using test::rms;

constexpr double kRate = 16000;
constexpr double kCycleSeconds = 1024.0 / 48000.0;
constexpr double kCycleSamples = 1024.0 / 3.0;
constexpr double kTickSeconds = 0.005;
constexpr std::size_t kRing = 16384;

Clock::time_point at(double seconds) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

enum class Source : std::uint8_t { packet, concealment, catchUp, fillIn };

// The consumer of a sink: how much it reads at once and how often, and
// whether it sometimes skips a read (a graph cycle missed by a busy machine).
struct Device {
    double frames = 1024;
    double rate = 48000;
    bool reportsRead = true;  // the sink tells the controller its read size
    int skipEvery = 0;        // every n-th read is skipped (0: none)
    double readSamples() const { return frames * kRate / rate; }
    double cycleSeconds() const { return frames / rate; }
};

// The plug-in's ring, sample for sample: a fixed ring (no allocation once
// made) that drops its oldest on overflow, drained one read at a time into
// what the listener heard. With fill-ins at the read it keeps the
// provisional tail behind the real samples, plays it when they run out,
// drops its unplayed rest with the next real write and crossfades that
// write's start from the tail where it was left.
class Sink final : public velmora::delivery::Sink {
public:
    explicit Sink(bool record, bool fillsIn = false, Device device = {})
        : samples_(kRing),
          sources_(kRing),
          tail_(kTail),
          record_(record),
          fillsIn_(fillsIn),
          device_(device) {}
    void start(AudioObjectID) override {}
    void stop() override {}

    OSStatus write(const float* samples, std::size_t count) override {
        const Source source = inTick
                                  ? Source::concealment
                                  : (controller && controller->stats().speed > 1.0 ? Source::catchUp : Source::packet);
        for (std::size_t i = 0; i < count; ++i) {
            if (count_ == kRing) {
                head_ = (head_ + 1) % kRing;
                --count_;
                ++overflowed;
            }
            float x = samples[i];
            if (tailPlayed_ > 0 && i < kJoin) {
                const double w = (double(i) + 0.5) / double(kJoin);
                const float from = tailPlayed_ + i < tailLength_ ? tail_[tailPlayed_ + i] : 0.0f;
                x = float(w * x + (1 - w) * from);
            }
            const std::size_t slot = (head_ + count_) % kRing;
            samples_[slot] = x;
            sources_[slot] = source;
            ++count_;
        }
        tailLength_ = 0;
        tailPlayed_ = 0;
        written += count;
        started_ = true;
        return kAudioHardwareNoError;
    }
    std::optional<std::int64_t> backlog() override {
        ++reads;
        if (!readable) return std::nullopt;
        return std::int64_t(count_);
    }
    std::optional<SinkLevel> level() override {
        const auto queued = backlog();
        if (!queued) return std::nullopt;
        const auto read = device_.reportsRead && cycles_ > 0 ? std::int64_t(std::ceil(device_.readSamples())) : 0;
        return SinkLevel{*queued, std::int64_t(tailLength_ - std::min(tailLength_, tailPlayed_)), read};
    }
    bool fillsInAtRead() const override { return fillsIn_; }
    OSStatus writeProvisional(const float* samples, std::size_t count) override {
        if (!fillsIn_) return kAudioHardwareUnsupportedOperationError;
        tailLength_ = std::min(count, kTail);
        std::copy_n(samples, tailLength_, tail_.begin());
        ++provisionalWrites;
        return kAudioHardwareNoError;
    }

    // One read of the consumer (or none, when it skips this one).
    void cycle() {
        ++cycles_;
        if (device_.skipEvery > 0 && cycles_ % std::uint64_t(device_.skipEvery) == 0) {
            ++skipped;
            return;  // the ring keeps what this read would have taken
        }
        owed_ += device_.readSamples();
        const auto due = std::size_t(owed_);
        owed_ -= double(due);
        for (std::size_t i = 0; i < due; ++i) {
            if (count_ == 0) {
                if (!started_) continue;
                if (tailPlayed_ < tailLength_) {
                    if (record_) heard.push_back(tail_[tailPlayed_]), heardFrom.push_back(Source::fillIn);
                    ++tailPlayed_;
                    ++fillIn;
                    continue;
                }
                if (measuring) ++silence;
                if (record_) heard.push_back(0), heardFrom.push_back(Source::packet);
                continue;
            }
            if (record_) heard.push_back(samples_[head_]), heardFrom.push_back(sources_[head_]);
            head_ = (head_ + 1) % kRing;
            --count_;
        }
    }
    std::size_t count() const { return count_; }
    const Device& device() const { return device_; }

    const LatencyController* controller = nullptr;
    bool inTick = false;
    bool readable = true;
    bool measuring = false;
    std::uint64_t reads = 0;
    std::uint64_t written = 0;
    std::uint64_t overflowed = 0;
    std::uint64_t provisionalWrites = 0;
    std::uint64_t fillIn = 0;   // provisional samples played
    std::uint64_t skipped = 0;  // reads skipped
    std::int64_t silence = 0;   // samples the device played as silence while measuring
    std::vector<float> heard;
    std::vector<Source> heardFrom;

private:
    static constexpr std::size_t kTail = 48000;
    static constexpr std::size_t kJoin = 80;  // 5 ms
    std::vector<float> samples_;
    std::vector<Source> sources_;
    std::vector<float> tail_;
    std::size_t tailLength_ = 0;
    std::size_t tailPlayed_ = 0;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    double owed_ = 0;
    std::uint64_t cycles_ = 0;
    bool started_ = false;
    bool record_;
    bool fillsIn_;
    Device device_;
};

// The phone: a 440 Hz tone at 0.5 with a pause of 300 ms every two seconds
// that carries the microphone's noise (-60 dBFS) and nothing else.
class Phone {
public:
    void fill(std::span<float> packet) {
        for (float& x : packet) {
            const bool pause = at_ % 32000 < 4800;
            x = float(noise_(random_) + (pause ? 0.0 : 0.5 * std::sin(phase_)));
            phase_ += 2 * std::numbers::pi * 440 / kRate;
            ++at_;
        }
    }

private:
    std::mt19937 random_{3};
    std::normal_distribution<double> noise_{0, 0.001};
    double phase_ = 0;
    std::uint64_t at_ = 0;
};

struct Scenario {
    const char* name = "";
    double seconds = 60;
    double jitterMs = 0;
    double ppm = 0;
    std::vector<double> stallsAt{};      // phone seconds
    std::vector<double> stallLengths{};  // per stall; 470 ms when missing
    double warmUp = 5;                   // silence before this is not counted
    bool unreadableFrom = false;         // the backlog cannot be read from unreadableAt
    double unreadableAt = 0;
    double burstAt = -1;  // phone seconds: burstPackets more packets arrive at once
    int burstPackets = 0;
    double deviceStart = 0;  // the consumer's first read, in receiver seconds
    std::size_t packetSamples = 1600;
    double queueSpacing = 0;            // least time between two arrivals (a round trip)
    double tickSeconds = kTickSeconds;  // the receiver's timer (slower: one a loaded machine wakes late)
};

struct Reading {
    double time;
    std::int64_t backlog;  // just before the packet
    double target;
    // A low point of the saw-tooth: neither inside a burst (the previous
    // packet has just gone in) nor the end of a stall (concealment held the
    // level up).
    bool lowPoint;
    // From when the packet's first sample was made on the phone until the
    // device plays it, less the packet's own length: what a marker in the
    // audio would show. Jitter does not change it (a late packet waits less
    // in the sink); stalls, concealment and catch-up do.
    double latency;
};

struct Trace {
    std::vector<Reading> readings;
    std::vector<double> stallEnds;  // receiver seconds at which each stall's burst arrived
    std::uint64_t sent = 0;
    double expectedOut = 0;  // what the packets should come to, at the ratios and speeds used
};

// Streams `s` through `controller` into `sink` in 100 ms packets.
Trace simulate(const Scenario& s, LatencyController& controller, Sink& sink) {
    std::mt19937 random(7);
    std::normal_distribution<double> jitter(0.0, s.jitterMs / 1000.0);
    const double p = double(s.packetSamples) / kRate;
    const int packets = int(s.seconds / p) + s.burstPackets;
    std::vector<double> arrivals(static_cast<std::size_t>(packets));
    std::vector<double> made(static_cast<std::size_t>(packets));
    Trace run;
    double last = 0;
    for (int k = 0; k < packets; ++k) {
        double ready = (k + 1) * p / (1.0 + s.ppm * 1e-6);
        if (s.burstAt >= 0 && ready >= s.burstAt) ready = std::max(s.burstAt, ready - s.burstPackets * p);
        made[std::size_t(k)] = ready - p / (1.0 + s.ppm * 1e-6);
        double t = ready + (s.jitterMs > 0 ? std::max(0.0, jitter(random)) : 0.0);
        for (std::size_t i = 0; i < s.stallsAt.size(); ++i) {
            const double length = i < s.stallLengths.size() ? s.stallLengths[i] : 0.47;
            if (ready >= s.stallsAt[i] && ready < s.stallsAt[i] + length) t = std::max(t, s.stallsAt[i] + length);
        }
        // One connection: in order, and a queue comes one round trip apart.
        t = k > 0 ? std::max(t, last + s.queueSpacing) : t;
        last = t;
        arrivals[std::size_t(k)] = t;
    }
    for (std::size_t i = 0; i < s.stallsAt.size(); ++i) {
        const double length = i < s.stallLengths.size() ? s.stallLengths[i] : 0.47;
        run.stallEnds.push_back(s.stallsAt[i] + length);
    }
    run.readings.reserve(std::size_t(packets));

    Phone phone;
    std::vector<float> packet(s.packetSamples);
    sink.controller = &controller;
    std::size_t next = 0;
    std::uint64_t cycles = 0, ticks = 0;
    // Until the last packet is in: what follows is the end of the stream.
    const double end = arrivals.back() + 0.05;
    for (;;) {
        const double tc = s.deviceStart + double(cycles) * sink.device().cycleSeconds();
        const double tt = double(ticks) * s.tickSeconds;
        const double ta = next < arrivals.size() ? arrivals[next] : 1e300;
        const double t = std::min({tc, tt, ta});
        if (t > end) break;
        sink.measuring = t >= s.warmUp;
        if (s.unreadableFrom && t >= s.unreadableAt) sink.readable = false;
        if (ta == t) {
            phone.fill(packet);
            const std::int64_t before = std::int64_t(sink.count());
            EXPECT_EQ(controller.deliver(packet, at(t)), kAudioHardwareNoError);
            const LatencyStats st = controller.stats();
            const double gap = next > 0 ? t - arrivals[next - 1] : p;
            const double latency = t - (made[next] + p) + double(before) / kRate;
            run.readings.push_back({t, before, st.targetSamples, gap >= 0.25 * p && gap <= 1.5 * p, latency});
            run.expectedOut += double(packet.size()) * controller.ratio() / st.speed;
            run.sent += packet.size();
            ++next;
        } else if (tc == t) {
            sink.cycle();
            ++cycles;
        } else {
            sink.inTick = true;
            controller.tick(at(t));
            sink.inTick = false;
            ++ticks;
        }
    }
    return run;
}

// The median latency of the low points over [from, to), in seconds.
double medianLatency(const Trace& r, double from, double to) {
    std::vector<double> l;
    for (const Reading& x : r.readings)
        if (x.lowPoint && x.time >= from && x.time < to) l.push_back(x.latency);
    if (l.empty()) return 0;
    std::nth_element(l.begin(), l.begin() + long(l.size() / 2), l.end());
    return l[l.size() / 2];
}

// Seconds from `from` until the latency is back within `band` seconds of
// `reference`: the first packet at or after `from` that is. With `stay`, it
// must also hold for every later one before `until`.
std::optional<double> backWithin(const Trace& r, double from, double until, double reference, double band,
                                 bool stay = false) {
    std::optional<double> since;
    for (const Reading& x : r.readings) {
        if (!x.lowPoint || x.time < from || x.time >= until) continue;
        if (std::fabs(x.latency - reference) <= band) {
            if (!since) since = x.time - from;
            if (!stay) break;
        } else if (stay) {
            since.reset();
        }
    }
    return since;
}

// ---------------------------------------------------------------------------
// Scenarios end to end: what the listener hears and what the delay does.

struct LinkCase {
    Scenario scenario;
    bool fillsIn;                    // the sink plays fill-ins at the read (else: tick() conceals)
    double maxConcealedMsPerMinute;  // after warm-up
    double maxLatencyMs;             // after warm-up, median
    double recoverSeconds;           // back within 20 ms of the target after each stall
};

class Link : public ::testing::TestWithParam<LinkCase> {};

TEST_P(Link, NoSilenceAfterWarmUpAndABoundedDelay) {
    const LinkCase& c = GetParam();
    Sink sink(false, c.fillsIn);
    LatencyController controller(sink);
    const Trace r = simulate(c.scenario, controller, sink);
    const LatencyStats st = controller.stats();
    const double minutes = c.scenario.seconds / 60;
    // What the listener heard in place of late packets.
    const double filledIn = double(c.fillsIn ? sink.fillIn : st.concealedSamples);

    EXPECT_EQ(sink.silence, 0) << "the device played silence after warm-up";
    EXPECT_EQ(sink.overflowed, 0u);
    EXPECT_EQ(st.samplesIn, r.sent) << "every packet delivered";
    // Nothing dropped (a packet is 1600 samples) and nothing made up, to
    // within the resampler's delay and the stretcher's rounding (it removes
    // whole periods, slightly fewer than the speed asks).
    EXPECT_GT(double(st.samplesOut), r.expectedOut - 800) << "speech dropped";
    EXPECT_LT(double(st.samplesOut), r.expectedOut + 800 + 0.01 * double(st.catchUpSamples)) << "speech made up";
    const double held = r.stallEnds.empty() ? 0 : medianLatency(r, c.scenario.warmUp, r.stallEnds[0] - 0.6);
    EXPECT_LE(filledIn / kRate * 1000 / minutes, c.maxConcealedMsPerMinute);
    EXPECT_LE(medianLatency(r, c.scenario.warmUp, c.scenario.seconds) * 1000, c.maxLatencyMs);
    // After each stall, back within 20 ms of the latency held before the
    // first one.
    for (std::size_t i = 0; i < r.stallEnds.size(); ++i) {
        const double until = i + 1 < r.stallEnds.size() ? r.stallEnds[i + 1] - 0.5 : c.scenario.seconds;
        const auto back = backWithin(r, r.stallEnds[i], until, held, 0.02);
        ASSERT_TRUE(back) << "not back within 20 ms of the target after the stall at " << r.stallEnds[i];
        EXPECT_LE(*back, c.recoverSeconds) << "stall at " << r.stallEnds[i];
    }
    // Readings stay bounded: per packet one, plus a few per device cycle
    // near the low point.
    const double cycles = c.scenario.seconds / kCycleSeconds;
    EXPECT_LE(double(st.tickReads), 4.0 * cycles);
}

// The floor of the measured target: a margin above the jitter, and for a
// sink without fill-ins at the read one read of its consumer more.
const double kMarginMs = DelayTargetConfig{}.floorSeconds * 1000;
const double kFloorMs = kMarginMs + LatencyControlConfig{}.timerReserveSeconds * 1000 + kCycleSeconds * 1000;

const Scenario kStallsOverJitter{.name = "stallsOverJitter",
                                 .seconds = 120,
                                 .jitterMs = 20,
                                 .stallsAt = {12.3, 21.0, 33.7, 41.2, 52.9, 64.4, 71.5, 83.3, 95.1, 104.8},
                                 .stallLengths = {0.25, 0.47, 0.2, 0.5, 0.33, 0.41, 0.29, 0.5, 0.22, 0.38}};

// The latency bounds are the playout delay beyond the packet's own length:
// on a clean link the floor and half a device cycle (the packets land at
// every phase of the device's cycle), with jitter the 98th percentile of the
// lateness on top.
INSTANTIATE_TEST_SUITE_P(
    TimerConcealment, Link,
    ::testing::Values(
        // A clean link: the delay ends at the floor, nothing concealed.
        LinkCase{{.name = "clean", .seconds = 60, .warmUp = 1}, false, 0, kFloorMs + 15, 0},
        // Jitter: the target rises to cover it; the odd very late packet is
        // concealed rather than heard as a hole.
        LinkCase{{.name = "jitter20ms", .seconds = 180, .jitterMs = 20}, false, 70, kFloorMs + 60, 0},
        // Stalls of 200 to 500 ms every ten seconds or so, over jitter: each
        // concealed, then drained within five seconds.
        LinkCase{kStallsOverJitter, false, 2000, kFloorMs + 80, 5},
        // A phone clock 300 ppm off either way: no periodic holes.
        LinkCase{{.name = "phone300ppmFast", .seconds = 600, .ppm = 300}, false, 0, kFloorMs + 15, 0},
        LinkCase{{.name = "phone300ppmSlow", .seconds = 600, .ppm = -300}, false, 0, kFloorMs + 15, 0}),
    [](const auto& info) { return std::string(info.param.scenario.name); });

// With fill-ins at the read the floor holds no read of the consumer: the
// same links at a delay lower by a device cycle.
INSTANTIATE_TEST_SUITE_P(
    FillInsAtTheRead, Link,
    ::testing::Values(LinkCase{{.name = "clean", .seconds = 60, .warmUp = 1}, true, 0, kMarginMs + 15, 0},
                      LinkCase{{.name = "jitter20ms", .seconds = 180, .jitterMs = 20}, true, 70, kMarginMs + 60, 0},
                      LinkCase{kStallsOverJitter, true, 2000, kMarginMs + 80, 5},
                      LinkCase{{.name = "phone300ppmFast", .seconds = 600, .ppm = 300}, true, 0, kMarginMs + 15, 0},
                      LinkCase{{.name = "phone300ppmSlow", .seconds = 600, .ppm = -300}, true, 0, kMarginMs + 15, 0}),
    [](const auto& info) { return std::string(info.param.scenario.name); });

// A phone clock 300 ppm off: after two minutes the low points hold still.
struct OffsetCase {
    double ppm;
    bool fillsIn;
};

class ClockOffset : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(ClockOffset, DelayHasNoSlope) {
    const double ppm = GetParam().ppm;
    Sink sink(false, GetParam().fillsIn);
    LatencyController controller(sink);
    const Trace r = simulate({.seconds = 600, .ppm = ppm}, controller, sink);
    // Slope of the low points between two times, in ms per minute.
    const auto slope = [&](double from, double to) {
        double st = 0, sl = 0, stt = 0, stl = 0;
        int n = 0;
        for (const Reading& x : r.readings) {
            if (x.time < from || x.time >= to) continue;
            const double l = double(x.backlog) / kRate * 1000;
            st += x.time, sl += l, stt += x.time * x.time, stl += x.time * l, ++n;
        }
        return (n * stl - st * sl) / (n * stt - st * st) * 60;
    };
    EXPECT_LT(std::fabs(slope(120, 600)), 1.0) << "ms per minute, minutes two to ten";
    // Also early on, as a measurement of a minute or so sees it: the clock
    // offset does not walk the delay across the steering's dead band first.
    EXPECT_LT(std::fabs(slope(10, 80)), 1.0) << "ms per minute, 10 s to 80 s";
    // The ratio settles on the one that matches the clocks.
    EXPECT_NEAR(controller.ratio(), 1.0 / (1.0 + ppm * 1e-6), 0.001);
    // The integral term carries the offset, so the error itself is gone.
    EXPECT_NEAR(controller.stats().integral, 1.0 / (1.0 + ppm * 1e-6) - 1.0, 60e-6);
    EXPECT_EQ(sink.silence, 0);
}

INSTANTIATE_TEST_SUITE_P(Phone, ClockOffset,
                         ::testing::Values(OffsetCase{300, false}, OffsetCase{-300, false}, OffsetCase{300, true},
                                           OffsetCase{-300, true}),
                         [](const auto& info) {
                             return std::string(info.param.ppm > 0 ? "fast" : "slow") +
                                    (info.param.fillsIn ? "FillsIn" : "TimerConcealment");
                         });

// ---------------------------------------------------------------------------
// The target's floor: the jitter's quantile and a margin, and one read of the
// consumer more only where a timer conceals.

struct FloorCase {
    const char* name;
    bool fillsIn;
    double jitterMs;
    double lowMs, highMs;  // where the target ends, less the read it keeps in reserve
};

class TargetFloor : public ::testing::TestWithParam<FloorCase> {};

TEST_P(TargetFloor, FollowsTheJitterQuantile) {
    const FloorCase& c = GetParam();
    Sink sink(false, c.fillsIn);
    LatencyController controller(sink);
    simulate({.seconds = 60, .jitterMs = c.jitterMs}, controller, sink);
    const LatencyStats st = controller.stats();
    EXPECT_EQ(st.readSamples, 342) << "the read size the sink told";
    const double reserve = c.fillsIn ? 0.0 : 342.0 + LatencyControlConfig{}.timerReserveSeconds * kRate;
    const double targetMs = (st.targetSamples - reserve) / kRate * 1000;
    EXPECT_GE(targetMs, c.lowMs);
    EXPECT_LE(targetMs, c.highMs);
}

// Sigma 20 ms (a normal cut at zero): its 98th percentile is about 41 ms.
INSTANTIATE_TEST_SUITE_P(Cases, TargetFloor,
                         ::testing::Values(FloorCase{"cleanFillsIn", true, 0, kMarginMs, kMarginMs + 1.1},
                                           FloorCase{"cleanTimerConcealment", false, 0, kMarginMs, kMarginMs + 1.1},
                                           FloorCase{"jitterFillsIn", true, 20, kMarginMs + 33, kMarginMs + 50},
                                           FloorCase{"jitterTimerConcealment", false, 20, kMarginMs + 33,
                                                     kMarginMs + 50}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The consumer's read size as the sink tells it: 256, 1024 and 2048 frames at
// 48 kHz and 1024 at 44.1 kHz, with one read about every twenty seconds
// skipped by a busy machine (the ring keeps what it would have taken).

struct QuantumCase {
    const char* name;
    Device device;
    bool fillsIn;
};

class Quantum : public ::testing::TestWithParam<QuantumCase> {};

TEST_P(Quantum, FollowsTheReadSizeAndDrainsWhatASkippedReadLeft) {
    const QuantumCase& c = GetParam();
    Sink sink(false, c.fillsIn, c.device);
    LatencyController controller(sink);
    const Scenario s{.seconds = 120, .warmUp = 2};
    const Trace r = simulate(s, controller, sink);
    const LatencyStats st = controller.stats();
    const double read = c.device.readSamples();
    EXPECT_EQ(st.readSamples, std::int64_t(std::ceil(read)));
    EXPECT_EQ(sink.silence, 0) << "the device played silence after warm-up";
    ASSERT_GE(sink.skipped, 5u);
    // Each skipped read leaves a read's worth more in the ring. Drained as
    // they come, the delay of the last half minute is no more than the one
    // of the second quarter minute...
    const double early = medianLatency(r, 15, 30);
    const double late = medianLatency(r, 90, 120);
    EXPECT_LE(late, early + 0.004) << "skipped reads piled up";
    // ...the floor and what the read size adds (a packet lands at any phase
    // of the read), and for a sink without fill-ins one read more.
    const double expected = kMarginMs / 1000 + (c.fillsIn ? 0.5 : 1.5) * read / kRate;
    EXPECT_LE(late, expected + 0.012);
    // The low points settle on the target: the read size came from the sink,
    // not the configuration's 1024 frames at 48 kHz.
    std::vector<std::int64_t> lows;
    for (const Reading& x : r.readings)
        if (x.lowPoint && x.time >= 90) lows.push_back(x.backlog);
    EXPECT_NEAR(double(*std::min_element(lows.begin(), lows.end())), st.targetSamples, 0.5 * read + 64);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, Quantum,
    ::testing::Values(QuantumCase{"frames256FillsIn", {.frames = 256, .skipEvery = 3750}, true},
                      QuantumCase{"frames1024FillsIn", {.frames = 1024, .skipEvery = 937}, true},
                      QuantumCase{"frames2048FillsIn", {.frames = 2048, .skipEvery = 469}, true},
                      QuantumCase{"frames1024At44100FillsIn", {.frames = 1024, .rate = 44100, .skipEvery = 860}, true},
                      QuantumCase{"frames256TimerConcealment", {.frames = 256, .skipEvery = 3750}, false},
                      QuantumCase{"frames2048TimerConcealment", {.frames = 2048, .skipEvery = 469}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A packet late by less than the provisional tail: the sink plays the tail
// and the listener hears no zeros; the tail is extended only for a stall.

TEST(FillInsAtTheRead, APacketLateByLessThanTheTailLeavesNoHole) {
    Sink sink(true, true);
    LatencyController controller(sink);
    // Packets every ten seconds late by 40 to 100 ms (the tail is 150 ms;
    // tick() extends it two reads and a tick before it runs out), then one
    // stall of 450 ms (a sink keeps at most 512 ms of tail).
    const Scenario s{.seconds = 60,
                     .stallsAt = {10, 20, 30, 40, 50, 55},
                     .stallLengths = {0.04, 0.08, 0.1, 0.09, 0.1, 0.45},
                     .warmUp = 1};
    const Trace r = simulate(s, controller, sink);
    const LatencyStats st = controller.stats();
    EXPECT_EQ(test::longestZeroRun(std::span<const float>(sink.heard).subspan(1600)), 0u);
    EXPECT_EQ(sink.silence, 0);
    EXPECT_GT(sink.fillIn, std::uint64_t(0.3 * kRate)) << "the late packets were filled in";
    EXPECT_EQ(st.concealments, 1u) << "only the stall outlived the tail";
    EXPECT_GE(st.provisionalWrites, st.packets);
    EXPECT_EQ(st.samplesIn, r.sent);
    // Where the fill-in joins the late packet there is no step.
    for (std::size_t i = 1; i < sink.heard.size(); ++i) {
        if (sink.heardFrom[i - 1] == Source::fillIn && sink.heardFrom[i] != Source::fillIn) {
            EXPECT_LT(std::fabs(sink.heard[i] - sink.heard[i - 1]), 0.1) << "a click at " << double(i) / kRate;
        }
    }
}

// A target with no margin at all on a clean link: the lowest phase of the
// consumer's reads now and then finds the ring a few samples short and plays
// a few samples of fill-in. The reading after such a fill-in still measures
// the sink (below zero), so the steering lifts the level and the fill-ins stay
// rare; forgetting it (as after a stall) would start a cycle of draining to
// the next fill-in, about two a second.
TEST(FillInsAtTheRead, AShortFillInIsMeasuredAndTheLevelLifted) {
    Sink sink(false, true);
    LatencyControlConfig config;
    config.delay.floorSeconds = 0;
    LatencyController controller(sink, config);
    simulate({.seconds = 60, .warmUp = 1}, controller, sink);
    const double filledInMsPerMinute = double(sink.fillIn) / kRate * 1000;
    EXPECT_LT(filledInMsPerMinute, 30.0) << "forgotten, they come to about 260 ms a minute";
    EXPECT_EQ(sink.silence, 0);
    EXPECT_EQ(controller.stats().concealments, 0u) << "no fill-in was long enough to extend the tail";
}

// A machine too busy to wake the receiver's timer on time: ticks 40 ms apart
// instead of 5 ms (nearly two device cycles), wherever the stall falls in
// the device's cycle. A stall's fill-in is extended early enough that a tick
// that late still finds some of it left, so the listener hears the fill-in
// all the way to the late packets, not a run of zeros (extended one read
// before running out, as before, it ran out).
TEST(FillInsAtTheRead, ATimerWokenACycleLateStillExtendsTheTailInTime) {
    for (int phase = 0; phase < 8; ++phase) {
        Sink sink(false, true);
        LatencyController controller(sink);
        const double at = 5 + phase * kCycleSeconds / 8;
        const Scenario s{.seconds = 10, .stallsAt = {at}, .stallLengths = {0.47}, .warmUp = 1, .tickSeconds = 0.04};
        simulate(s, controller, sink);
        EXPECT_EQ(sink.silence, 0) << "the device played silence after warm-up, stall at " << at;
        EXPECT_EQ(controller.stats().concealments, 1u);
    }
}

// ---------------------------------------------------------------------------
// Odd traffic: 500 packets at once, and a stall's queue of short packets one
// round trip apart. Within seconds the delay is back where it was held.

struct BurstCase {
    const char* name;
    Scenario scenario;
    double burstEnd;  // receiver seconds
};

class Burst : public ::testing::TestWithParam<BurstCase> {};

TEST_P(Burst, BacklogReturnsToTheTargetWithinSeconds) {
    const BurstCase& c = GetParam();
    Sink sink(false, true);
    LatencyController controller(sink);
    const Trace r = simulate(c.scenario, controller, sink);
    const double held = medianLatency(r, 2, c.scenario.burstAt >= 0 ? c.scenario.burstAt : c.scenario.stallsAt[0]);
    const auto back = backWithin(r, c.burstEnd, c.scenario.seconds, held, 0.02, true);
    ASSERT_TRUE(back) << "not back within 20 ms of " << held * 1000 << " ms";
    EXPECT_LE(*back, 8.0);
    // The target did not take the burst for jitter.
    EXPECT_LE(controller.stats().targetSamples, (kMarginMs + 2) / 1000 * kRate);
}

INSTANTIATE_TEST_SUITE_P(OddTraffic, Burst,
                         ::testing::Values(BurstCase{"fiveHundredPacketsAtOnce",
                                                     {.seconds = 40,
                                                      .warmUp = 1,
                                                      .burstAt = 10,
                                                      .burstPackets = 500,
                                                      .packetSamples = 320,
                                                      .queueSpacing = 0.0005},
                                                     10.3},
                                           BurstCase{"stallQueueOneRoundTripApart",
                                                     {.seconds = 40,
                                                      .stallsAt = {10},
                                                      .stallLengths = {0.5},
                                                      .warmUp = 1,
                                                      .packetSamples = 320,
                                                      .queueSpacing = 0.006},
                                                     10.7}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The start of a stream: wherever the consumer's reads fall against the first
// packet, and when the first level cannot be read, no run of zeros once the
// stream is heard.

TEST(StreamStart, NoRunOfZerosOnceTheStreamIsHeard) {
    for (bool fillsIn : {true, false}) {
        for (bool firstUnreadable : {false, true}) {
            for (int run = 0; run < 12; ++run) {
                Sink sink(true, fillsIn);
                LatencyController controller(sink);
                if (firstUnreadable) sink.readable = false;
                // The first packet arrives at 100 ms; the consumer's reads start
                // anywhere in the cycle around it; the second packet is 30 ms late.
                Scenario s{.seconds = 3,
                           .stallsAt = {0.2},
                           .stallLengths = {0.03},
                           .warmUp = 0,
                           .deviceStart = 0.08 + run * kCycleSeconds / 12};
                if (firstUnreadable) {
                    s.unreadableFrom = false;
                    // Readable again from the second packet on.
                    controller.deliver(std::vector<float>(1600, 0.25f), at(0.0));
                    sink.readable = true;
                }
                simulate(s, controller, sink);
                const auto first = std::find_if(sink.heard.begin(), sink.heard.end(), [](float x) { return x != 0; });
                ASSERT_NE(first, sink.heard.end());
                EXPECT_EQ(test::longestZeroRun(std::span<const float>(&*first, std::size_t(sink.heard.end() - first))),
                          0u)
                    << (fillsIn ? "fills in" : "timer") << (firstUnreadable ? ", first level unreadable" : "")
                    << ", run " << run;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// One stall, listened to.

TEST(LatencyAdaptive, StallIsConcealedThenDrainedWithoutAPitchChange) {
    Sink sink(true);
    LatencyController controller(sink);
    const Scenario s{.seconds = 40, .stallsAt = {20.5}, .warmUp = 1};
    const Trace r = simulate(s, controller, sink);
    const LatencyStats st = controller.stats();
    const std::vector<float>& heard = sink.heard;

    // No run of zeros reached the listener once the stream had begun.
    EXPECT_EQ(test::longestZeroRun(std::span<const float>(heard).subspan(16000)), 0u);
    EXPECT_EQ(st.concealments, 1u);
    EXPECT_EQ(st.samplesIn, r.sent) << "the late packets were all delivered";
    EXPECT_GT(double(st.samplesOut), r.expectedOut - 800);

    // The concealment as heard: the tone fading, then the stream's noise.
    const auto first = std::find(sink.heardFrom.begin(), sink.heardFrom.end(), Source::concealment);
    ASSERT_NE(first, sink.heardFrom.end());
    const auto start = std::size_t(first - sink.heardFrom.begin());
    std::size_t length = 0;
    while (start + length < heard.size() && sink.heardFrom[start + length] == Source::concealment) ++length;
    EXPECT_NEAR(double(length) / kRate, 0.47, 0.05) << "concealed for as long as the stall lasted";
    const std::span<const float> concealed(heard.data() + start, length);
    EXPECT_GT(rms(concealed.first(160)), 0.3) << "the tone continues into the stall";
    EXPECT_LT(std::fabs(heard[start] - heard[start - 1]), 0.1) << "a click into the concealment";
    EXPECT_NEAR(dbfs(rms(concealed.subspan(1600, length - 1600))), -60, 3) << "comfort noise at the floor";

    // Catch-up: back within 20 ms of the latency before the stall within
    // five seconds, and staying there, having played the burst faster...
    EXPECT_GT(st.catchUpSamples, 16000u);
    const double held = medianLatency(r, 5, 20);
    const auto back = backWithin(r, r.stallEnds[0], s.seconds - 1, held, 0.02, true);
    ASSERT_TRUE(back);
    EXPECT_LE(*back, 5.0);
    // ...at the tone's own pitch: every 40 ms of steady tone played during the
    // catch-up measures 440 Hz (a resampler draining as fast would have
    // played it at 550), and after it within the fine resampling's 3 %.
    int fast = 0;
    for (std::size_t w = start + length + 3200; w + 640 < heard.size(); w += 640) {
        const std::span<const float> window(heard.data() + w, 640);
        if (rms(window) < 0.3) continue;  // a pause, or a window across one
        const bool caughtUp = std::all_of(sink.heardFrom.begin() + long(w), sink.heardFrom.begin() + long(w + 640),
                                          [](Source x) { return x == Source::catchUp; });
        const auto f = test::toneFrequency(window, kRate, 200, 1000, 0.8);
        ASSERT_TRUE(f) << "at " << double(w) / kRate << " s";
        EXPECT_NEAR(*f, 440, caughtUp ? 2.0 : 440 * 0.03) << "at " << double(w) / kRate << " s";
        fast += caughtUp;
    }
    EXPECT_GT(fast, 15) << "too little catch-up audio to judge";
}

// ---------------------------------------------------------------------------
// A backlog that cannot be read: plain delivery goes on.

TEST(LatencyAdaptive, UnreadableBacklogDeliversEverythingAtTheNominalRate) {
    for (double from : {0.0, 20.0}) {
        Sink sink(false);
        LatencyController controller(sink);
        const Scenario s{.seconds = 40, .jitterMs = 20, .stallsAt = {25}, .unreadableFrom = true, .unreadableAt = from};
        const Trace r = simulate(s, controller, sink);
        const LatencyStats st = controller.stats();
        EXPECT_EQ(st.samplesIn, r.sent);
        EXPECT_EQ(controller.ratio(), 1.0);
        EXPECT_EQ(st.speed, 1.0);
        // Nothing concealed once the readings stopped (nothing is known of
        // the sink), and what was written is what came, less the resampler's
        // constant delay.
        if (from == 0) {
            EXPECT_EQ(st.concealedSamples, 0u);
            EXPECT_EQ(st.primedSamples, 0u);
            EXPECT_NEAR(double(sink.written), double(r.sent), 64);
        }
        EXPECT_GE(st.unreadableBacklogs, std::uint64_t((s.seconds - from) * 10) - 2);
    }
}

// ---------------------------------------------------------------------------
// The trace velmora-receive writes for studying the law on a real run: the
// levels it records, fed back in the order they were read, must lead a fresh
// controller to exactly the same decisions, or a replay of a real run would
// study something the run never did.

// Keeps every record, in memory reserved up front.
class RecordingTrace final : public LatencyTraceSink {
public:
    RecordingTrace() { records.reserve(1 << 16); }
    void record(const LatencyTraceRecord& r) noexcept override { records.push_back(r); }
    std::vector<LatencyTraceRecord> records;
};

// Hands back the recorded levels, one per read.
class ReplaySink final : public velmora::delivery::Sink {
public:
    void start(AudioObjectID) override {}
    void stop() override {}
    explicit ReplaySink(bool fillsIn) : fillsIn_(fillsIn) {}
    OSStatus write(const float*, std::size_t) override { return kAudioHardwareNoError; }
    std::optional<std::int64_t> backlog() override { return next ? std::optional(next->queued) : std::nullopt; }
    std::optional<SinkLevel> level() override {
        ++reads;
        return next;
    }
    bool fillsInAtRead() const override { return fillsIn_; }
    OSStatus writeProvisional(const float*, std::size_t) override {
        return fillsIn_ ? kAudioHardwareNoError : kAudioHardwareUnsupportedOperationError;
    }
    std::optional<SinkLevel> next;
    std::uint64_t reads = 0;

private:
    bool fillsIn_;
};

class TraceReplay : public ::testing::TestWithParam<bool> {};

TEST_P(TraceReplay, RecordedLevelsLeadAFreshControllerToTheSameDecisions) {
    const bool fillsIn = GetParam();
    Sink sink(false, fillsIn);
    LatencyController controller(sink);
    RecordingTrace trace;
    controller.setTrace(&trace);
    // Jitter, a clock offset and two stalls: steering, the integral, catch-up
    // and fill-ins all take part.
    const Trace run = simulate({.seconds = 40, .jitterMs = 20, .ppm = 300, .stallsAt = {12, 27}}, controller, sink);

    // One record per packet, and one per level read of the timer.
    std::size_t packets = 0, tickReads = 0;
    for (const LatencyTraceRecord& r : trace.records) {
        (r.kind == LatencyTraceRecord::packet ? packets : tickReads) += 1;
    }
    EXPECT_EQ(packets, run.readings.size());
    EXPECT_EQ(tickReads, controller.stats().tickReads);
    EXPECT_EQ(packets + tickReads, sink.reads);
    ASSERT_GT(controller.stats().catchUpSamples, 0u);
    ASSERT_GT(tickReads, 0u);

    ReplaySink replay(fillsIn);
    LatencyController again(replay);
    std::vector<float> packet;
    std::size_t differing = 0;
    for (const LatencyTraceRecord& r : trace.records) {
        replay.next = r.readable ? std::optional(r.level) : std::nullopt;
        const std::uint64_t before = replay.reads;
        if (r.kind == LatencyTraceRecord::packet) {
            packet.assign(r.samples, 0.0f);
            (void)again.deliver(packet, r.time);
            if (again.ratio() != r.ratio || again.stats().integral != r.integral || again.stats().speed != r.speed ||
                again.stats().targetSamples != r.target) {
                ++differing;
            }
        } else {
            again.tick(r.time);
        }
        // Each record is exactly one read: a replayed tick that does not read
        // (or a packet that reads twice) has left the recorded run.
        if (replay.reads != before + 1) ++differing;
    }
    EXPECT_EQ(differing, 0u);
    EXPECT_EQ(again.stats().integral, controller.stats().integral);
    EXPECT_EQ(again.stats().concealments, controller.stats().concealments);

    // Taken off again, the controller records nothing more.
    controller.setTrace(nullptr);
    const std::size_t recorded = trace.records.size();
    std::vector<float> one(1600, 0.0f);
    (void)controller.deliver(one, at(60));
    EXPECT_EQ(trace.records.size(), recorded);
}

INSTANTIATE_TEST_SUITE_P(Sinks, TraceReplay, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "FillsInAtTheRead" : "TimerConcealment"; });

// ---------------------------------------------------------------------------
// Allocation-free after construction: packets, ticks, concealment, catch-up.

TEST(LatencyAdaptive, DeliversTicksConcealsAndCatchesUpWithoutAllocating) {
    if (!test::allocationCountingAvailable()) GTEST_SKIP() << "the allocator cannot be replaced in a sanitizer build";
    Sink sink(false);
    LatencyController controller(sink);
    Phone phone;
    std::vector<float> packet(1600);
    auto advance = [&](double from, double to, double& next, bool deliverPackets) {
        for (double t = from; t < to; t += 0.001) {
            if (std::fmod(t, kCycleSeconds) < 0.001) sink.cycle();
            if (std::fmod(t, kTickSeconds) < 0.001) controller.tick(at(t));
            if (deliverPackets && t >= next) {
                phone.fill(packet);
                controller.deliver(packet, at(t));
                next += 0.1;
            }
        }
    };
    double next = 0.1;
    advance(0, 5, next, true);  // warmed up
    test::CountAllocations counting;
    advance(5, 5.5, next, false);  // a stall: concealment
    // The burst, then the catch-up.
    for (int k = 0; k < 5; ++k) {
        phone.fill(packet);
        controller.deliver(packet, at(5.5));
    }
    next = 5.6;
    advance(5.5, 9, next, true);
    EXPECT_EQ(counting.count(), 0);
    EXPECT_GT(controller.stats().concealedSamples, 0u);
    EXPECT_GT(controller.stats().catchUpSamples, 0u);
}

// ---------------------------------------------------------------------------
// The threads as a session runs them: packets on one thread, the timer's
// ticks on another, the device's reads on a third (for the sanitizers).

TEST(SampleDeliveryOn, TicksFromItsTimerWhilePacketsArriveAndTheDeviceReads) {
    AudioFIFO fifo(16384);
    // The FIFO itself, as the monitor output's sink reaches it.
    struct FIFOOnly final : velmora::delivery::Sink {
        AudioFIFO* fifo = nullptr;
        void start(AudioObjectID) override {}
        void stop() override {}
        OSStatus write(const float* samples, std::size_t count) override {
            fifo->append({samples, count});
            return kAudioHardwareNoError;
        }
        std::optional<std::int64_t> backlog() override { return fifo->count(); }
    };
    auto sink = std::make_shared<FIFOOnly>();
    sink->fifo = &fifo;
    std::atomic<bool> running{true};
    std::thread device([&] {
        std::vector<float> out(341);
        while (running) {
            fifo.render(out.data(), std::int64_t(out.size()));
            std::this_thread::sleep_for(std::chrono::microseconds(21333));
        }
    });
    std::uint64_t sent = 0;
    {
        SampleDelivery delivery(sink, true);
        std::vector<float> packet(320);
        Phone phone;
        for (int k = 0; k < 40; ++k) {
            phone.fill(packet);
            EXPECT_EQ(delivery.deliver(packet), kAudioHardwareNoError);
            sent += packet.size();
            // A stall now and then, for the timer to conceal.
            std::this_thread::sleep_for(std::chrono::milliseconds(k % 10 == 9 ? 120 : 20));
        }
        EXPECT_EQ(delivery.controller()->stats().samplesIn, sent);
    }  // the timer stops before the controller goes
    running = false;
    device.join();
}

}  // namespace
}  // namespace velmora::delivery
