// The simulator's sound playback units: a default output that takes a sound
// whole, so tests see what was played without running a clock.
#include "velmora/hal/SimulatedAudioSystem.h"

#include <mutex>

namespace velmora::hal {

// Shared by the system and each unit it makes: a unit holds its own reference, so the stop() in
// its destructor still has a mutex and a count to work on.
struct SimulatedAudioSystem::SoundCore {
    mutable std::mutex mutex;
    bool available = true;
    OSStatus startStatus = kAudioHardwareNoError;
    std::vector<PlayedSound> played;
    // Counts units, not starts: two start() calls on one unit add two entries to played but raise
    // this by one.
    std::size_t playing = 0;
};

namespace {

class SimulatedSoundUnit final : public SoundPlaybackUnit {
public:
    SimulatedSoundUnit(std::shared_ptr<SimulatedAudioSystem::SoundCore> core, Sound sound)
        : core_(std::move(core)),
          sound_(std::move(sound)) {}
    ~SimulatedSoundUnit() override { stop(); }

    OSStatus start() override {
        std::lock_guard lk(core_->mutex);
        // A refused start changes nothing: no entry is recorded, and a unit already playing stays
        // counted.
        if (core_->startStatus != kAudioHardwareNoError) return core_->startStatus;
        SimulatedAudioSystem::PlayedSound played;
        played.rate = sound_.rate;
        played.channels = sound_.channels;
        // 960 samples in 2 channels make 480 frames. The divisor is nonzero because
        // makeSoundPlaybackUnit refuses a sound without channels.
        played.frames = sound_.samples->size() / sound_.channels;
        played.samples = *sound_.samples;
        core_->played.push_back(std::move(played));
        if (!playing_) ++core_->playing;
        playing_ = true;
        return kAudioHardwareNoError;
    }

    void stop() override {
        std::lock_guard lk(core_->mutex);
        // The flag makes a second stop(), or the destructor's after an explicit one, harmless;
        // without it the unsigned count would wrap below zero.
        if (playing_) --core_->playing;
        playing_ = false;
    }

private:
    std::shared_ptr<SimulatedAudioSystem::SoundCore> core_;
    const Sound sound_;
    bool playing_ = false;  // under core_->mutex
};

}  // namespace

std::shared_ptr<SimulatedAudioSystem::SoundCore> SimulatedAudioSystem::makeSoundCore() {
    return std::make_shared<SoundCore>();
}

void SimulatedAudioSystem::setSoundPlaybackAvailable(bool available) {
    std::lock_guard lk(sounds_->mutex);
    sounds_->available = available;
}

void SimulatedAudioSystem::setSoundStartStatus(OSStatus status) {
    std::lock_guard lk(sounds_->mutex);
    sounds_->startStatus = status;
}

std::vector<SimulatedAudioSystem::PlayedSound> SimulatedAudioSystem::playedSounds() const {
    std::lock_guard lk(sounds_->mutex);
    return sounds_->played;
}

std::size_t SimulatedAudioSystem::playingSounds() const {
    std::lock_guard lk(sounds_->mutex);
    return sounds_->playing;
}

std::unique_ptr<SoundPlaybackUnit> SimulatedAudioSystem::makeSoundPlaybackUnit(Sound sound, std::chrono::milliseconds) {
    {
        // Availability is read only here, so clearing it later leaves existing units able to
        // start.
        std::lock_guard lk(sounds_->mutex);
        if (!sounds_->available) return nullptr;
    }
    // Refuses what start() could not handle: null samples it would dereference, or zero channels
    // it would divide by.
    if (!sound.samples || sound.rate == 0 || sound.channels == 0 || sound.channels > Sound::kMaximumChannels)
        return nullptr;
    return std::make_unique<SimulatedSoundUnit>(sounds_, std::move(sound));
}

}  // namespace velmora::hal
