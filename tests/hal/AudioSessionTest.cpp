// The private audio session that real-platform tests run in.
#include "AudioSession.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

namespace velmora::test {
namespace {

TEST(AudioSessionTest, StartsPrivateSessionWithNullDevicesAndStopsIt) {
    std::string dir;
    {
        AudioSession session;
        dir = session.directory();
        ASSERT_STREQ(std::getenv("XDG_RUNTIME_DIR"), session.runtimeDirectory().c_str());
        EXPECT_EQ(std::filesystem::status(session.runtimeDirectory()).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all);

        auto sinks = runCommand("pactl list short sinks");
        ASSERT_EQ(sinks.exitStatus, 0) << sinks.output;
        EXPECT_NE(sinks.output.find(AudioSession::kSinkName), std::string::npos) << sinks.output;
        EXPECT_NE(sinks.output.find(AudioSession::kDuplexName), std::string::npos) << sinks.output;

        auto sources = runCommand("pactl list short sources");
        EXPECT_NE(sources.output.find(AudioSession::kDuplexName), std::string::npos) << sources.output;

        session.stop();
        EXPECT_NE(runCommand("pactl info").exitStatus, 0);
        session.restart();
        EXPECT_EQ(runCommand("pactl info").exitStatus, 0);
    }
    EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(AudioSessionTest, RecordsSilenceFromAnIdleSink) {
    AudioSession session;
    Recording rec = recordFromNode(AudioSession::kSinkName, 1.0);
    ASSERT_TRUE(rec.ok) << rec.error;
    EXPECT_EQ(rec.channels, 1);
    EXPECT_EQ(rec.sampleRate, 48000);
    EXPECT_GT(rec.frames(), 0u);
    EXPECT_EQ(rec.peak(), 0.0f);
}

// The pitch measure the session suites judge recordings by: the silence a
// loaded graph leaves in a recording takes crossings away but is not time of
// the tone, so it does not pull the pitch down; a recording that is mostly
// dropout has no pitch.
TEST(AudioSessionTest, ToneFrequencyLeavesDropoutsOut) {
    constexpr double kRate = 48000, kTone = 440;
    // Inside a dropout: exact zeros, or faint noise that crosses zero at
    // every other sample.
    const auto toneWithDropouts = [&](std::size_t every, std::size_t length, float noise) {
        std::vector<float> x(std::size_t(kRate) * 2);
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = i % every < length ? (i % 2 ? noise : -noise)
                                      : float(0.5 * std::sin(2 * std::numbers::pi * kTone * double(i) / kRate));
        return x;
    };
    struct Case {
        const char* name;
        std::size_t every, length;  // a dropout of `length` samples every `every`
        float noise;
        bool measured;
    } cases[] = {
        {"no dropouts", 4800, 0, 0.0f, true},
        {"5 ms every 52 ms", 2503, 240, 0.0f, true},
        {"one quantum every 100 ms, straddling windows", 4700, 1024, 0.0f, true},
        {"faint noise in the dropouts", 2503, 480, 1e-4f, true},
        {"more dropout than tone", 2400, 1300, 0.0f, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto f = toneFrequency(toneWithDropouts(c.every, c.length, c.noise), kRate);
        ASSERT_EQ(f.has_value(), c.measured);
        if (f) {
            EXPECT_NEAR(*f, kTone, 15.0);
        }
    }
}

}  // namespace
}  // namespace velmora::test
