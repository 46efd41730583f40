// The real Linux implementations of the receiver model's platform services.
#pragma once

#include "velmora/model/ModelServices.h"

#include <chrono>
#include <filesystem>
#include <memory>

namespace velmora::services {

// $VELMORA_CONFIG_DIR, else $XDG_CONFIG_HOME/velmora, else ~/.config/velmora.
std::filesystem::path configDirectory();

// settings.json in `directory` (configDirectory() by default).
std::shared_ptr<model::SettingsStore> makeSettingsStore();
std::shared_ptr<model::SettingsStore> makeSettingsStore(const std::filesystem::path& directory);

// The Secret Service through libsecret; where none answers, a private file in
// the config directory.
std::shared_ptr<model::CredentialStore> makeCredentialStore();

// How long a caller waits for one Secret Service call before it gives up on
// the keyring and uses the private file.
inline constexpr std::chrono::milliseconds kKeyringTimeout{5000};

// The same with the private file in `directory` ("pairing-code", mode 0600;
// the directory is created 0700) and another wait for the Secret Service.
// Reads prefer the keyring's item and fall back to the file; a file code found
// while the keyring answers is moved into the keyring. Stores go to the
// keyring when it answers, else to the file.
std::shared_ptr<model::CredentialStore> makeCredentialStore(const std::filesystem::path& directory,
                                                            std::chrono::milliseconds keyringTimeout);

// Linux lets native programs record: always authorised.
std::shared_ptr<model::MicrophonePermission> makeMicrophonePermission();

// Plays a sound file on the default output through a sound playback unit of
// `system` (by default a PipeWire audio system of the factory's own, made at
// the first play). The factory reads the whole file with libsndfile and
// throws velmora::Error with a localised description when it cannot (the
// file is missing, unreadable, not audio, or too long to hold in memory).
// play() starts from the beginning and returns false when no output stream
// can be opened (waiting at most `connectTimeout`); stop() and destruction
// end playback without hanging.
model::AudioPlayerFactory makeAudioPlayerFactory();
model::AudioPlayerFactory makeAudioPlayerFactory(std::chrono::milliseconds connectTimeout);
model::AudioPlayerFactory makeAudioPlayerFactory(std::shared_ptr<hal::AudioSystem> system,
                                                 std::chrono::milliseconds connectTimeout);

}  // namespace velmora::services
