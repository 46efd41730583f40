// The player of the test recording: files it cannot play, no audio system,
// and real playback on a private audio session's default sink.
#include "velmora/core/AppLocale.h"
#include "velmora/core/Error.h"
#include "velmora/services/PlatformServices.h"
#include "AudioSession.h"
#include "CaseName.h"
#include "ServicesTestSupport.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <future>
#include <numbers>
#include <thread>

namespace velmora::services {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;

// A sine tone of `seconds` at `rate`, the same in every channel.
void writeTone(const fs::path& path, int format, int rate, int channels, double seconds, float amplitude = 0.5f) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    // A fatal assertion in a helper leaves only the helper. The calling test goes on, with the
    // failure recorded.
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    // Frames, not samples: 0.1 s at 48000 gives 4800 frames, whatever the number of channels.
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<float> data(frames * static_cast<std::size_t>(channels));
    // Samples are interleaved by frame: in stereo, channel 1 of frame 3 lands at index 3 * 2 + 1 =
    // 7.
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            data[i * channels + c] =
                amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * double(i) / rate));
    sf_writef_float(f, data.data(), static_cast<sf_count_t>(frames));
    // Closing completes the file, so a caller may read or cut it as soon as this returns.
    sf_close(f);
}

// The language override outlives the test that sets it, so it is lifted in TearDown, which also
// runs after a failed assertion.
class LanguageReset : public ::testing::Test {
protected:
    void TearDown() override { core::AppLocale::overridePreferredLanguages(std::nullopt); }
};

// ---------------------------------------------------------------------------
// Files that cannot be played: the factory throws an error whose description
// says what is wrong, in the user's language.

struct BadFileCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything; the path is
    // all they get.
    void (*make)(const fs::path& file);
    const char* domain;
    const char* english;  // the description begins with this
    const char* chinese;
};

// The base already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class PlayerBadFile : public LanguageReset, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(PlayerBadFile, ThrowsWithALocalisedDescription) {
    const auto& c = GetParam();
    TempDir dir;
    const fs::path file = dir.path() / "velmora-test-x.caf";
    c.make(file);
    // One factory serves both languages. The override changes after it is made, so the text may
    // not be fixed at this point.
    auto factory = services::makeAudioPlayerFactory();
    for (const bool chinese : {false, true}) {
        core::AppLocale::overridePreferredLanguages(std::vector<std::string>{chinese ? "zh-CN" : "en-US"});
        try {
            // The error must come from making the player, before any play().
            factory(file);
            ADD_FAILURE() << "no error for " << c.name;
        } catch (const core::Error& e) {
            EXPECT_EQ(e.domain(), c.domain);
            const std::string prefix = chinese ? c.chinese : c.english;
            // rfind with position 0 can match only at the start, so a result of 0 means that the
            // description begins with the prefix.
            EXPECT_EQ(e.localizedDescription().rfind(prefix, 0), 0u) << e.localizedDescription();
            // The prefix ends in a colon; a longer text shows that something follows it.
            EXPECT_GT(e.localizedDescription().size(), prefix.size()) << "the reason is missing";
        }
    }
}

// The domain tells two kinds of failure apart: a path that cannot be opened as a file, which
// includes a directory, reports a POSIX error, while a file that opens but holds no readable sound
// reports an OSStatus.
INSTANTIATE_TEST_SUITE_P(
    Files, PlayerBadFile,
    ::testing::Values(BadFileCase{"Missing", [](const fs::path&) {}, core::kPOSIXErrorDomain,
                                  "Cannot open the test recording: ", "无法打开测试录音："},
                      BadFileCase{"Directory", [](const fs::path& f) { fs::create_directory(f); },
                                  core::kPOSIXErrorDomain, "Cannot open the test recording: ", "无法打开测试录音："},
                      BadFileCase{"Text", [](const fs::path& f) { writeFile(f, "this is not a sound file\n"); },
                                  core::kOSStatusErrorDomain, "Cannot read the test recording: ", "无法读取测试录音："},
                      BadFileCase{"Empty", [](const fs::path& f) { writeFile(f, ""); }, core::kOSStatusErrorDomain,
                                  "Cannot read the test recording: ", "无法读取测试录音："},
                      BadFileCase{"TruncatedHeader",
                                  [](const fs::path& f) {
                                      writeTone(f, SF_FORMAT_CAF | SF_FORMAT_FLOAT, 48000, 1, 0.1);
                                      // A valid file is cut to 12 bytes: the 8-byte CAF file
                                      // header and the type of the first chunk remain, without
                                      // that chunk's size or contents. The file is thus
                                      // recognisable as CAF but cannot be described.
                                      fs::resize_file(f, 12);
                                  },
                                  core::kOSStatusErrorDomain,
                                  "Cannot read the test recording: ", "无法读取测试录音："}),
    velmora::testing::CaseName());

TEST(Player, MissingFileCarriesItsErrno) {
    try {
        services::makeAudioPlayerFactory()("/nonexistent/velmora-test.caf");
        FAIL() << "no error";
    } catch (const core::Error& e) {
        // In the POSIX domain the code is the errno value itself, so a caller can tell a missing
        // file from other failures without reading the text.
        EXPECT_EQ(e.code(), ENOENT);
    }
}

// ---------------------------------------------------------------------------
// No audio system: play() answers false, and the player can still be stopped
// and destroyed.

TEST(Player, PlayIsFalseWithoutPipeWire) {
    TempDir dir;
    const fs::path file = dir.path() / "tone.caf";
    writeTone(file, SF_FORMAT_CAF | SF_FORMAT_FLOAT, 48000, 1, 0.5);
    test::ScopedEnv env;
    // An empty runtime directory holds no server socket. Both directory variables point there and
    // the remote name is one nobody serves, so a PipeWire running on the machine is not found.
    fs::create_directory(dir.path() / "runtime");
    env.set("XDG_RUNTIME_DIR", (dir.path() / "runtime").string());
    env.set("PIPEWIRE_RUNTIME_DIR", (dir.path() / "runtime").string());
    env.set("PIPEWIRE_REMOTE", "velmora-test-no-such-server");

    // Making the player must succeed, because the file is good; the missing audio system shows
    // only in play().
    auto player = services::makeAudioPlayerFactory(std::chrono::milliseconds(2000))(file);
    EXPECT_FALSE(player->play());
    EXPECT_FALSE(player->play()) << "a second attempt fails the same way";
    player->stop();
}

// ---------------------------------------------------------------------------
// A real audio session: the file is heard on the default sink, stop() silences
// it, and destroying a playing player returns.

struct PlayCase {
    const char* name;
    int format;
    int rate;
    int channels;
};

class PlayerSession : public ::testing::TestWithParam<PlayCase> {
protected:
    // The session is set up once per suite and shared by its cases. The parameterised cases and
    // the plain TEST_F below count as two suites, so this runs once for each.
    static void SetUpTestSuite() {
        session_ = new test::AudioSession();
        // The player is given no output to use, so the sink that the tests record from has to be
        // the default one.
        const auto r = test::runCommand(std::string("pactl set-default-sink ") + test::AudioSession::kSinkName);
        ASSERT_EQ(r.exitStatus, 0) << r.output;
    }
    static void TearDownTestSuite() {
        delete session_;
        // Cleared because the second suite sets the pointer up again.
        session_ = nullptr;
    }
    static test::AudioSession* session_;
};
test::AudioSession* PlayerSession::session_ = nullptr;

// Records the default sink's monitor while `during` runs.
test::Recording recordWhile(double seconds, const std::function<void()>& during) {
    // launch::async forces a thread of its own. A deferred task would start only at get(), after
    // `during` had already returned.
    auto recording = std::async(std::launch::async, [seconds] {
        return test::recordFromNode(test::AudioSession::kSinkName, seconds, 48000, 1);
    });
    // Give the recorder a head start; the tone outlasts the recording anyway.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    during();
    // Blocks until the full length is recorded, so the caller gets its recording only after
    // `during` has returned.
    return recording.get();
}

TEST_P(PlayerSession, FileIsHeardOnTheDefaultSinkUntilStopped) {
    const auto& c = GetParam();
    TempDir dir;
    // No extension, although the cases write CAF and WAV: the type has to be found from the
    // contents.
    const fs::path file = dir.path() / "tone";
    // Six seconds outlast the 2 s recording and the 1 s one after stop(). Silence in the latter
    // then comes from stop() and not from the end of the file.
    writeTone(file, c.format, c.rate, c.channels, 6.0);
    auto player = services::makeAudioPlayerFactory()(file);

    bool played = false;
    const auto heard = recordWhile(2.0, [&] { played = player->play(); });
    ASSERT_TRUE(played);
    ASSERT_TRUE(heard.ok) << heard.error;
    // The tone peaks at 0.5, so 0.2 leaves room for a lower level on the way and is still far
    // above the 0.01 that counts as silence.
    EXPECT_GT(heard.peak(), 0.2f) << "the tone did not reach the default sink";

    player->stop();
    const auto after = test::recordFromNode(test::AudioSession::kSinkName, 1.0, 48000, 1);
    ASSERT_TRUE(after.ok) << after.error;
    EXPECT_LT(after.peak(), 0.01f) << "playback went on after stop()";

    // Played again from the start, then destroyed while playing.
    const auto again = recordWhile(1.0, [&] { played = player->play(); });
    EXPECT_TRUE(played);
    EXPECT_GT(again.peak(), 0.2f);
    player.reset();
}

INSTANTIATE_TEST_SUITE_P(Formats, PlayerSession,
                         ::testing::Values(PlayCase{"MonoFloatCaf48k", SF_FORMAT_CAF | SF_FORMAT_FLOAT, 48000, 1},
                                           PlayCase{"StereoPcmWav44k", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2}),
                         velmora::testing::CaseName());

// A plain TEST_F on a parameterised fixture: it has no parameter, so GetParam() must not be called
// here.
TEST_F(PlayerSession, ShortFileEndsByItself) {
    TempDir dir;
    const fs::path file = dir.path() / "short.caf";
    writeTone(file, SF_FORMAT_CAF | SF_FORMAT_FLOAT, 48000, 1, 0.2);
    auto player = services::makeAudioPlayerFactory()(file);
    ASSERT_TRUE(player->play());
    // The 0.2 s tone has ended well within this second. stop() is not called, so the silence
    // measured next is the player's own ending.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto after = test::recordFromNode(test::AudioSession::kSinkName, 1.0, 48000, 1);
    ASSERT_TRUE(after.ok) << after.error;
    EXPECT_LT(after.peak(), 0.01f);
}

}  // namespace
}  // namespace velmora::services
