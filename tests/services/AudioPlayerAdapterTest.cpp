// The player of the test recording over a simulated audio system: the file's
// frames reach the sound unit unchanged, play() is false whenever the system
// cannot play, and stop() ends what plays.
#include "velmora/hal/SimulatedAudioSystem.h"
#include "velmora/services/PlatformServices.h"
#include "ServicesTestSupport.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <filesystem>
#include <vector>

namespace velmora::services {
namespace {

namespace fs = std::filesystem;

// A short stereo WAV file whose every sample differs.
std::vector<float> writeRamp(const fs::path& path, int rate) {
    std::vector<float> samples(2 * 300);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(i) / float(samples.size()) - 0.5f;
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
    if (!f) return {};
    sf_writef_float(f, samples.data(), sf_count_t(samples.size() / 2));
    sf_close(f);
    return samples;
}

TEST(PlayerOverTheAudioSystem, PlaysTheFileAsReadAndAnswersFalseWhenTheSystemCannot) {
    test::TempDir dir;
    const fs::path file = dir.path() / "ramp.wav";
    const std::vector<float> written = writeRamp(file, 22050);
    auto sim = std::make_shared<hal::SimulatedAudioSystem>();
    auto factory = services::makeAudioPlayerFactory(sim, std::chrono::milliseconds(100));

    auto player = factory(file);
    ASSERT_TRUE(player->play());
    ASSERT_TRUE(player->play()) << "playing again starts over";
    player->stop();
    EXPECT_EQ(sim->playingSounds(), 0u);
    const auto played = sim->playedSounds();
    ASSERT_EQ(played.size(), 2u);
    EXPECT_EQ(played[0].rate, 22050u);
    EXPECT_EQ(played[0].channels, 2u);
    EXPECT_EQ(played[0].samples, written);

    struct Case {
        const char* what;
        bool available;
        OSStatus startStatus;
    };
    const Case cases[] = {
        {"no output to play on", true, kAudioHardwareNotRunningError},
        {"no sound units at all", false, kAudioHardwareNoError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim->setSoundPlaybackAvailable(c.available);
        sim->setSoundStartStatus(c.startStatus);
        auto failing = factory(file);
        EXPECT_FALSE(failing->play());
        failing->stop();
    }
    EXPECT_EQ(sim->playedSounds().size(), 2u);

    // A player destroyed while it plays ends its sound.
    sim->setSoundPlaybackAvailable(true);
    sim->setSoundStartStatus(kAudioHardwareNoError);
    auto playing = factory(file);
    ASSERT_TRUE(playing->play());
    EXPECT_EQ(sim->playingSounds(), 1u);
    playing.reset();
    EXPECT_EQ(sim->playingSounds(), 0u);
}

}  // namespace
}  // namespace velmora::services
