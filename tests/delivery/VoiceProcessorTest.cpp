// The noise-suppression stage on its own and in the delivery path: off it
// is exact, on it takes steady noise down and leaves a tone that moves like
// a voice alone, the switch fades without a step, a packet that is not a whole
// number of frames loses nothing, and a packet allocates nothing. Its mains-hum
// notch tells 50 from 60 Hz, takes the hum out under a voice, leaves other
// low tones alone and engages and lets go without a jump.
#include "velmora/delivery/VoiceProcessor.h"

#include "velmora/delivery/SampleDelivery.h"
#include "AllocationCounter.h"
#include "SignalMeasures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <span>
#include <vector>

namespace velmora::delivery {
namespace {

constexpr double kRate = 16000;
constexpr std::size_t kPacket = 1600;  // 100 ms, as the phone sends

std::vector<float> tone(std::size_t n, double hz, double amplitude) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = float(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / kRate));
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
    for (std::size_t i = 1; i < input.size(); ++i)
        ownStep = std::max(ownStep, double(std::abs(input[i] - input[i - 1])));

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

// ---------------------------------------------------------------------------
// The mains-hum notch.

// The amplitude of the component at `hz` in `x` (Hann-windowed DFT).
double amplitudeAt(std::span<const float> x, double hz) {
    double re = 0, im = 0, sum = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(x.size()));
        const double phase = 2 * std::numbers::pi * hz * double(i) / kRate;
        re += w * x[i] * std::cos(phase);
        im -= w * x[i] * std::sin(phase);
        sum += w;
    }
    return 2 * std::hypot(re, im) / sum;
}

// Mains hum: the fundamental and its next two harmonics, as transformers and
// rectifiers make them.
std::vector<float> hum(std::size_t n, double hz, double amplitude) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double w = 2 * std::numbers::pi * hz * double(i) / kRate;
        x[i] = float(amplitude * (std::sin(w) + 0.7 * std::sin(2 * w + 0.3) + 0.3 * std::sin(3 * w + 1.1)));
    }
    return x;
}

// A voice's low end: a pitch that glides between 100 and 200 Hz, through the
// harmonics of both mains frequencies, in syllables.
std::vector<float> lowVoice(std::size_t n, double amplitude) {
    std::vector<float> x(n);
    double phase = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / kRate;
        phase += 2 * std::numbers::pi * (150 + 50 * std::sin(2 * std::numbers::pi * 0.4 * t)) / kRate;
        const double syllable = 0.2 + 0.8 * std::max(0.0, std::sin(2 * std::numbers::pi * 2.5 * t));
        x[i] = float(amplitude * syllable * std::sin(phase));
    }
    return x;
}

std::vector<float> sum(std::vector<float> a, const std::vector<float>& b) {
    for (std::size_t i = 0; i < a.size(); ++i) a[i] += b[i];
    return a;
}

// All of `input` through the filter in 100 ms pieces; `mains` gets what it
// notched after each piece.
std::vector<float> filtered(MainsHumFilter& filter, std::vector<float> input, std::vector<int>* mains = nullptr) {
    for (std::size_t at = 0; at < input.size(); at += kPacket) {
        filter.process(input.data() + at, std::min(kPacket, input.size() - at));
        if (mains) mains->push_back(filter.mains());
    }
    return input;
}

// The level of `signal`'s share of `out` against `signal` itself (dB).
double shareDb(std::span<const float> signal, std::span<const float> out) {
    double cross = 0, self = 0;
    for (std::size_t i = 0; i < signal.size(); ++i)
        cross += double(signal[i]) * out[i], self += double(signal[i]) * signal[i];
    return 20 * std::log10(std::max(cross / self, 1e-9));
}

TEST(MainsHumFilterTest, TakesOutTheHumUnderAVoiceAndKeepsTheVoice) {
    struct Case {
        const char* name;
        double humHz;
        int mains;
        std::vector<float> voice;
    };
    // The voice for 6 s, the hum for 9: the hum is measured on its own at
    // the end (a voice gliding through a notch leaves a little ringing at its
    // frequency, which would be counted as hum), once the voice's ringing has
    // died away.
    const std::size_t second = std::size_t(kRate), n = 9 * second, voiced = 6 * second;
    auto voiceFor6s = [&](std::vector<float> v) {
        std::fill(v.begin() + std::ptrdiff_t(voiced), v.end(), 0.0f);
        return v;
    };
    const Case cases[] = {
        {"50 Hz under a low voice", 50, 50, voiceFor6s(lowVoice(n, 0.1))},
        {"60 Hz under a low voice", 60, 60, voiceFor6s(lowVoice(n, 0.1))},
        // The grid runs fast or slow: the notches follow it.
        {"50.2 Hz under a low voice", 50.2, 50, voiceFor6s(lowVoice(n, 0.1))},
        {"59.8 Hz under a low voice", 59.8, 60, voiceFor6s(lowVoice(n, 0.1))},
        // Steady tones between the notches.
        {"50 Hz beside a 130 Hz tone", 50, 50, voiceFor6s(tone(n, 130, 0.1))},
        {"60 Hz beside a 110 Hz tone", 60, 60, voiceFor6s(tone(n, 110, 0.1))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto mainsHum = hum(n, c.humHz, 0.03);
        MainsHumFilter filter;
        std::vector<int> mains;
        const auto out = filtered(filter, sum(c.voice, mainsHum), &mains);
        // Engaged within three seconds (two blocks of listening), and on the
        // right mains frequency from then on.
        for (std::size_t p = 30; p < mains.size(); ++p) ASSERT_EQ(mains[p], c.mains) << "at " << double(p) / 10 << " s";
        EXPECT_NEAR(filter.tunedHz(), c.humHz, 0.02);
        // The voice over its last two seconds, at its level.
        const auto voiceThen = std::span(c.voice).subspan(voiced - 2 * second, 2 * second);
        EXPECT_NEAR(shareDb(voiceThen, std::span(out).subspan(voiced - 2 * second, 2 * second)), 0, 1);
        // Each harmonic 30 dB down or more over the last 1.5 s.
        const std::size_t measured = 3 * second / 2;
        for (int k = 1; k <= 3; ++k) {
            SCOPED_TRACE(k);
            const double before = amplitudeAt(std::span(mainsHum).last(measured), k * c.humHz);
            const double after = amplitudeAt(std::span(out).last(measured), k * c.humHz);
            EXPECT_LT(test::dbfs(after) - test::dbfs(before), -30);
        }
    }
}

// Without a hum nothing is engaged and the samples pass exactly, whatever
// sits near the mains frequencies: a voice gliding through their harmonics,
// steady low tones off them, a fan.
TEST(MainsHumFilterTest, LeavesEverythingElseExactlyAsItIs) {
    struct Case {
        const char* name;
        std::vector<float> input;
    };
    const std::size_t n = 8 * std::size_t(kRate);
    const Case cases[] = {
        {"low voice", lowVoice(n, 0.2)},    {"110 Hz tone", tone(n, 110, 0.2)},
        {"135 Hz tone", tone(n, 135, 0.2)}, {"175 Hz tone", tone(n, 175, 0.2)},
        {"fan", fanNoise(n, 0.05)},         {"silence", std::vector<float>(n, 0.0f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MainsHumFilter filter;
        std::vector<int> mains;
        const auto out = filtered(filter, c.input, &mains);
        EXPECT_EQ(std::count(mains.begin(), mains.end(), 0), std::ptrdiff_t(mains.size()));
        EXPECT_TRUE(out == c.input);
    }
}

// What the notches take out moves no faster than the low tones they work on,
// while they engage and while they let go of a hum that is still there
// (tones 4 Hz above each harmonic come in and hide it from the listening):
// starting from rest and fading, neither is a jump. A hard switch would jump
// by what the notches were taking out, up to 0.2 here.
TEST(MainsHumFilterTest, EngagesAndLetsGoWithoutAJump) {
    const std::size_t n = 12 * std::size_t(kRate);
    const auto mainsHum = hum(n, 50, 0.1);
    std::vector<float> hiding(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / kRate;
        const double in = std::clamp((t - 5) / 0.1, 0.0, 1.0);  // from 5 s, over 100 ms
        for (double hz : {54.0, 104.0, 154.0}) hiding[i] += float(0.1 * in * std::sin(2 * std::numbers::pi * hz * t));
    }
    const auto input = sum(mainsHum, hiding);
    MainsHumFilter filter;
    std::vector<int> mains;
    const auto out = filtered(filter, input, &mains);
    ASSERT_EQ(mains[49], 50) << "never engaged";
    ASSERT_EQ(mains.back(), 0) << "never let go";

    double ownStep = 0, worst = 0;
    std::size_t where = 0;
    for (std::size_t i = 1; i < n; ++i) {
        ownStep = std::max(ownStep, double(std::fabs(input[i] - input[i - 1])));
        const double removed = double(input[i] - out[i]) - double(input[i - 1] - out[i - 1]);
        if (std::fabs(removed) > worst) worst = std::fabs(removed), where = i;
    }
    EXPECT_LE(worst, 1.2 * ownStep) << "at " << double(where) / kRate << " s";
}

// Through the whole stage: a 60 Hz hum under a voice-like tone is gone, and
// the tone comes out at its level.
TEST(VoiceProcessorTest, TakesMainsHumOutUnderAVoice) {
    const std::size_t n = 60 * kPacket;
    std::vector<float> voice(n);
    double phase = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / kRate;
        phase += 2 * std::numbers::pi * (400 + 150 * std::sin(2 * std::numbers::pi * 0.7 * t)) / kRate;
        voice[i] = float(0.1 * std::max(0.0, std::sin(2 * std::numbers::pi * 2.5 * t)) * std::sin(phase));
    }
    const auto mainsHum = hum(n, 60, 0.03);
    Stage stage;
    stage.on->store(true);
    const auto out = stage.run(sum(voice, mainsHum));
    ASSERT_EQ(out.size(), n);
    const std::size_t second = std::size_t(kRate);
    const auto last = std::span(out).last(second);
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_LT(test::dbfs(amplitudeAt(last, 60.0 * k)) -
                      test::dbfs(amplitudeAt(std::span(mainsHum).last(second), 60.0 * k)),
                  -30);
    }
    const auto voiceThen = std::span(voice).subspan(n - second - VoiceProcessor::kDelaySamples, second);
    EXPECT_NEAR(shareDb(voiceThen, last), 0, 1);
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
}  // namespace velmora::delivery
