// The noise-suppression stage on its own and in the delivery path: off it
// is exact, on it takes steady noise down and leaves a tone that moves like
// a voice alone, the switch fades without a step, a packet that is not a whole
// number of frames loses nothing, and a packet allocates nothing.
#include "velmora/delivery/VoiceProcessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <span>
#include <vector>

#include "AllocationCounter.h"
#include "SignalMeasures.h"
#include "velmora/delivery/SampleDelivery.h"

namespace velmora {
namespace {

using delivery::NoiseSuppressionSwitch;
using delivery::VoiceProcessor;

constexpr double kRate = 16000;
constexpr std::size_t kPacket = 1600;  // 100 ms, as the phone sends

std::vector<float> tone(std::size_t n, double hz, double amplitude) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = float(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / kRate));
    return x;
}

// Pink-ish noise (white through Kellet's three-pole filter), like a fan.
std::vector<float> fanNoise(std::size_t n, double rmsLevel) {
    std::mt19937 rng(11);
    std::normal_distribution<double> white(0, 1);
    std::vector<float> x(n);
    double b0 = 0, b1 = 0, b2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = white(rng);
        b0 = 0.99765 * b0 + w * 0.0990460;
        b1 = 0.96300 * b1 + w * 0.2965164;
        b2 = 0.57000 * b2 + w * 1.0526913;
        x[i] = float(b0 + b1 + b2 + w * 0.1848);
    }
    const double scale = rmsLevel / test::rms(x);
    for (float& v : x) v = float(v * scale);
    return x;
}

struct Stage {
    std::shared_ptr<NoiseSuppressionSwitch> on = std::make_shared<NoiseSuppressionSwitch>(false);
    VoiceProcessor processor{on, kPacket};

    // All of `input` through the stage in packets of `packet` samples.
    std::vector<float> run(std::span<const float> input, std::size_t packet = kPacket) {
        std::vector<float> out;
        for (std::size_t at = 0; at < input.size(); at += packet) {
            const auto result = processor.process(input.subspan(at, std::min(packet, input.size() - at)));
            out.insert(out.end(), result.begin(), result.end());
        }
        return out;
    }
};

TEST(VoiceProcessorTest, OffPassesThePacketItself) {
    Stage stage;
    const auto input = fanNoise(3 * kPacket, 0.05);
    for (std::size_t at = 0; at < input.size(); at += kPacket) {
        const std::span<const float> packet(input.data() + at, kPacket);
        const auto out = stage.processor.process(packet);
        EXPECT_EQ(out.data(), packet.data());
        EXPECT_EQ(out.size(), packet.size());
    }
}

TEST(VoiceProcessorTest, OnReducesSteadyNoiseAndKeepsAVoiceLikeTone) {
    struct Case {
        const char* name;
        std::vector<float> input;
        double minDb, maxDb;  // level change over the last second
    };
    const std::size_t n = 40 * kPacket;
    const Case cases[] = {
        {"fan noise", fanNoise(n, 0.03), -60, -12},
        // A tone the way a voice carries one: its pitch moves (250 to 550 Hz)
        // and it comes in syllables (2.5 a second). A tone that never changes
        // is taken down like any whine of a machine would be.
        {"voice-like tone",
         [&] {
             std::vector<float> x(n);
             double phase = 0;
             for (std::size_t i = 0; i < n; ++i) {
                 const double t = double(i) / kRate;
                 phase += 2 * std::numbers::pi * (400 + 150 * std::sin(2 * std::numbers::pi * 0.7 * t)) / kRate;
                 const double syllable = std::max(0.0, std::sin(2 * std::numbers::pi * 2.5 * t));
                 x[i] = float(0.1 * syllable * std::sin(phase));
             }
             return x;
         }(),
         -1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stage stage;
        stage.on->store(true);
        const auto out = stage.run(c.input);
        ASSERT_EQ(out.size(), c.input.size());
        const std::size_t second = std::size_t(kRate);
        const double in = test::rms(std::span(c.input).last(second));
        const double got = test::rms(std::span(out).last(second));
        const double change = test::dbfs(got) - test::dbfs(in);
        EXPECT_GE(change, c.minDb);
        EXPECT_LE(change, c.maxDb);
    }
}

TEST(VoiceProcessorTest, TheSwitchFadesWithoutAStep) {
    // A low tone has small steps of its own; a hard switch between it and
    // its delayed copy would step by far more.
    const auto input = tone(40 * kPacket, 233, 0.3);
    double ownStep = 0;
    for (std::size_t i = 1; i < input.size(); ++i) ownStep = std::max(ownStep, double(std::abs(input[i] - input[i - 1])));

    Stage stage;
    std::vector<float> out;
    for (std::size_t p = 0; p < 40; ++p) {
        // On at 0.7 s, off at 1.9 s, on again at 2.3 s and off at 2.7 s: the
        // tone is mid-swing at each, and the second time the suppressor
        // starts from what it last saw a while ago.
        stage.on->store((p >= 7 && p < 19) || (p >= 23 && p < 27));
        const auto result = stage.processor.process(std::span(input).subspan(p * kPacket, kPacket));
        out.insert(out.end(), result.begin(), result.end());
    }
    ASSERT_EQ(out.size(), input.size());
    double worst = 0;
    for (std::size_t i = 1; i < out.size(); ++i) worst = std::max(worst, double(std::abs(out[i] - out[i - 1])));
    EXPECT_LE(worst, 1.2 * ownStep);
    // Off again, it is exact once the fade is over.
    for (std::size_t i = 28 * kPacket; i < out.size(); ++i) ASSERT_EQ(out[i], input[i]) << i;
}

// Switched off for just the packet it fades out in, then on again: the
// suppressor restarts from the sound just before, not from what it saw
// before it was last switched on, so nothing of a tone that has stopped
// comes back.
TEST(VoiceProcessorTest, OnAgainRightAfterTheFadeRestartsFromTheSoundJustBefore) {
    Stage stage;
    stage.run(tone(10 * kPacket, 1000, 0.5));  // off: the stage remembers the tone
    stage.on->store(true);
    stage.run(tone(10 * kPacket, 1000, 0.5));
    const std::vector<float> quiet(kPacket, 0.0f);
    stage.on->store(false);
    stage.run(quiet);  // the fade out, on silence
    stage.on->store(true);
    const std::vector<float> out = stage.run(quiet);
    ASSERT_FALSE(out.empty());
    double loudest = 0;
    for (float x : out) loudest = std::max(loudest, double(std::fabs(x)));
    EXPECT_LT(loudest, 1e-3) << "the stopped tone came back";
}

TEST(VoiceProcessorTest, PacketsOfPartFramesLoseNothing) {
    Stage stage;
    stage.on->store(true);
    // 70 ms packets: 7 frames and a remainder that moves with each packet.
    const std::size_t packet = 1130;
    const auto input = tone(12 * packet, 300, 0.1);
    std::size_t delivered = 0;
    for (std::size_t at = 0; at < input.size(); at += packet) {
        delivered += stage.processor.process(std::span(input).subspan(at, packet)).size();
        EXPECT_LT(stage.processor.heldSamples(), VoiceProcessor::kFrameSamples);
        EXPECT_EQ(delivered + stage.processor.heldSamples(), at + packet);
    }
    // Switched off, what was held goes out first with the next packet.
    stage.on->store(false);
    for (int k = 0; k < 2; ++k) delivered += stage.processor.process(std::span(input).first(packet)).size();
    EXPECT_EQ(stage.processor.heldSamples(), 0u);
    EXPECT_EQ(delivered, input.size() + 2 * packet);
}

TEST(VoiceProcessorTest, APacketAllocatesNothing) {
    if (!test::allocationCountingAvailable()) GTEST_SKIP() << "allocations are not counted in this build";
    Stage stage;
    const auto input = fanNoise(20 * kPacket, 0.03);
    stage.on->store(true);
    (void)stage.run(std::span(input).first(kPacket));
    test::CountAllocations allocations;
    for (std::size_t p = 1; p < 20; ++p) {
        stage.on->store(p < 10);
        (void)stage.processor.process(std::span(input).subspan(p * kPacket, kPacket));
    }
    EXPECT_EQ(allocations.count(), 0);
}

// The delivery path: the stage sits before the sink and follows the switch.
class RecordingSink final : public Sink {
public:
    void start(AudioObjectID) override {}
    void stop() override {}
    OSStatus write(const float* samples, std::size_t count) override {
        written.insert(written.end(), samples, samples + count);
        return kAudioHardwareNoError;
    }
    std::optional<std::int64_t> backlog() override { return std::nullopt; }
    std::vector<float> written;
};

TEST(VoiceProcessorTest, DeliveryRunsTheStageOnlyWhileSwitchedOn) {
    const auto noise = fanNoise(30 * kPacket, 0.03);
    auto on = std::make_shared<NoiseSuppressionSwitch>(false);
    auto owner = std::make_shared<RecordingSink>();
    const RecordingSink& sink = *owner;
    SampleDelivery delivery(owner, std::nullopt, on);
    ASSERT_TRUE(delivery.processing());
    for (std::size_t p = 0; p < 30; ++p) {
        on->store(p >= 10);
        ASSERT_EQ(delivery.deliver(std::span(noise).subspan(p * kPacket, kPacket)), kAudioHardwareNoError);
    }
    ASSERT_EQ(sink.written.size(), noise.size());
    EXPECT_TRUE(std::equal(noise.begin(), noise.begin() + 10 * kPacket, sink.written.begin()));
    const double out = test::rms(std::span(sink.written).last(kPacket * 5));
    const double in = test::rms(std::span(noise).last(kPacket * 5));
    EXPECT_LT(test::dbfs(out) - test::dbfs(in), -12);

    // Without a switch there is no stage at all.
    auto plain = std::make_shared<RecordingSink>();
    EXPECT_FALSE(SampleDelivery(plain, std::nullopt).processing());
}

// The stage's delay comes off what the controller may add, so the delay a
// listener gets stays where it was: off the ceiling always, off a fixed
// target when the stage is on from the start.
TEST(VoiceProcessorTest, TheStageDelayComesOffTheControllersBudget) {
    LatencyControlConfig config;
    config.adaptiveTarget = false;
    config.targetSamples = 800;
    const double ceiling = config.delay.ceilingSeconds;
    const double stageSeconds = double(VoiceProcessor::kDelaySamples) / kRate;
    struct Case {
        bool onAtStart;
        std::int64_t target;
    };
    for (const Case c : {Case{true, 800 - std::int64_t(VoiceProcessor::kDelaySamples)}, Case{false, 800}}) {
        SCOPED_TRACE(c.onAtStart ? "on at start" : "off at start");
        auto sink = std::make_shared<RecordingSink>();
        SampleDelivery delivery(sink, config, std::make_shared<NoiseSuppressionSwitch>(c.onAtStart));
        ASSERT_NE(delivery.controller(), nullptr);
        EXPECT_EQ(delivery.controller()->config().targetSamples, c.target);
        EXPECT_DOUBLE_EQ(delivery.controller()->config().delay.ceilingSeconds, ceiling - stageSeconds);
    }
    auto sink = std::make_shared<RecordingSink>();
    SampleDelivery without(sink, config);
    EXPECT_EQ(without.controller()->config().targetSamples, 800);
}

}  // namespace
}  // namespace velmora
