// The player of the test recording: the whole file is read into memory at
// construction (libsndfile), and play() hands it to a sound playback unit of
// the audio system, which plays it on the default output.
#include "velmora/core/Error.h"
#include "velmora/hal/PipeWireAudioSystem.h"
#include "velmora/services/PlatformServices.h"
#include "ServicesTexts.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace velmora::services {

namespace {

constexpr std::chrono::milliseconds kDefaultConnectTimeout{3000};
// A test recording is ten seconds; anything beyond ~11 minutes of 48 kHz
// stereo is not one, and would only exhaust memory.
constexpr sf_count_t kMaxSamples = sf_count_t(1) << 25;
constexpr int kMaxChannels = int(hal::Sound::kMaximumChannels);

// The status codes the platform's own player reports for these failures.
constexpr std::int64_t kUnsupportedFileTypeError = 0x7479703f;    // 'typ?'
constexpr std::int64_t kUnsupportedDataFormatError = 0x666d743f;  // 'fmt?'

[[noreturn]] void throwCannotOpen(int error) {
    const std::string reason = std::generic_category().message(error);
    throw core::Error(core::kPOSIXErrorDomain, error, texts::cannotOpenRecording(reason));
}

[[noreturn]] void throwCannotRead(const std::string& reason) {
    throw core::Error(core::kOSStatusErrorDomain, kUnsupportedFileTypeError, texts::cannotReadRecording(reason));
}

hal::Sound decodeFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throwCannotOpen(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        throwCannotOpen(error);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throwCannotOpen(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    }
    SF_INFO info{};
    SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);  // closes fd, even on failure
    if (!file) throwCannotRead(sf_strerror(nullptr));
    struct Closer {
        SNDFILE* f;
        ~Closer() { sf_close(f); }
    } closer{file};

    if (info.channels < 1 || info.channels > kMaxChannels || info.samplerate < 1)
        throw core::Error(core::kOSStatusErrorDomain, kUnsupportedDataFormatError, texts::recordingFormatUnplayable());
    if (info.frames < 0 || info.frames > kMaxSamples / info.channels)
        throw core::Error(core::kOSStatusErrorDomain, kUnsupportedDataFormatError, texts::recordingTooLong());

    auto samples = std::make_shared<std::vector<float>>(static_cast<std::size_t>(info.frames) *
                                                        static_cast<std::size_t>(info.channels));
    const sf_count_t got = info.frames > 0 ? sf_readf_float(file, samples->data(), info.frames) : 0;
    if (got < 0 || (got == 0 && info.frames > 0)) throwCannotRead(sf_strerror(file));
    // A truncated file plays what it holds.
    samples->resize(static_cast<std::size_t>(got) * static_cast<std::size_t>(info.channels));
    hal::Sound sound;
    sound.samples = std::move(samples);
    sound.rate = static_cast<UInt32>(info.samplerate);
    sound.channels = static_cast<UInt32>(info.channels);
    return sound;
}

// The audio system players of one factory play on: the one it was given, or
// a PipeWire system of its own made at the first play.
class SystemSource {
public:
    explicit SystemSource(std::shared_ptr<hal::AudioSystem> system) : system_(std::move(system)) {}
    std::shared_ptr<hal::AudioSystem> get() {
        std::lock_guard lk(mutex_);
        if (!system_) system_ = std::make_shared<hal::PipeWireAudioSystem>();
        return system_;
    }

private:
    std::mutex mutex_;
    std::shared_ptr<hal::AudioSystem> system_;
};

class SoundFilePlayer final : public model::AudioPlayer {
public:
    SoundFilePlayer(hal::Sound sound, std::shared_ptr<SystemSource> systems, std::chrono::milliseconds openTimeout)
        : sound_(std::move(sound)),
          systems_(std::move(systems)),
          timeout_(openTimeout) {}
    ~SoundFilePlayer() override { stop(); }

    SoundFilePlayer(const SoundFilePlayer&) = delete;
    SoundFilePlayer& operator=(const SoundFilePlayer&) = delete;

    bool play() override {
        if (!unit_) unit_ = systems_->get()->makeSoundPlaybackUnit(sound_, timeout_);
        return unit_ && unit_->start() == kAudioHardwareNoError;
    }

    void stop() override {
        if (unit_) unit_->stop();
    }

private:
    const hal::Sound sound_;
    const std::shared_ptr<SystemSource> systems_;
    const std::chrono::milliseconds timeout_;
    std::unique_ptr<hal::SoundPlaybackUnit> unit_;
};

}  // namespace

model::AudioPlayerFactory makeAudioPlayerFactory() { return makeAudioPlayerFactory(kDefaultConnectTimeout); }

model::AudioPlayerFactory makeAudioPlayerFactory(std::chrono::milliseconds connectTimeout) {
    return makeAudioPlayerFactory(nullptr, connectTimeout);
}

model::AudioPlayerFactory makeAudioPlayerFactory(std::shared_ptr<hal::AudioSystem> system,
                                                 std::chrono::milliseconds openTimeout) {
    auto systems = std::make_shared<SystemSource>(std::move(system));
    return [systems, openTimeout](const std::filesystem::path& path) -> std::unique_ptr<model::AudioPlayer> {
        return std::make_unique<SoundFilePlayer>(decodeFile(path), systems, openTimeout);
    };
}

}  // namespace velmora::services
