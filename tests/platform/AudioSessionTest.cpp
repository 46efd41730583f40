// The private audio session that real-platform tests run in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "AudioSession.h"

namespace velmora::test {
namespace {

TEST(AudioSessionTest, StartsPrivateSessionWithNullDevicesAndStopsIt) {
    // Declared outside the inner scope so the path outlives the session and can be looked up once
    // the destructor has run.
    std::string dir;
    {
        AudioSession session;
        dir = session.directory();
        // An unset variable gives a null pointer, which ASSERT_STREQ reports as a mismatch instead
        // of reading through it.
        ASSERT_STREQ(std::getenv("XDG_RUNTIME_DIR"), session.runtimeDirectory().c_str());
        // The mask keeps the set-id and sticky bits as well, so only exactly 0700 passes; 0750 or
        // 02700 would fail.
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
    // Rules out a recording with no samples, for which a peak of zero would prove nothing about
    // the sink.
    EXPECT_GT(rec.frames(), 0u);
    EXPECT_EQ(rec.peak(), 0.0f);
}

}  // namespace
}  // namespace velmora::test
