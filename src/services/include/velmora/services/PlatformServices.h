// The real Linux implementations of the receiver model's platform services.
#pragma once

#include <filesystem>
#include <memory>

#include "velmora/ModelServices.h"

namespace velmora::services {

// $VELMORA_CONFIG_DIR, else $XDG_CONFIG_HOME/velmora, else ~/.config/velmora.
std::filesystem::path configDirectory();

// settings.json in `directory` (configDirectory() by default).
std::shared_ptr<SettingsStore> makeSettingsStore();
std::shared_ptr<SettingsStore> makeSettingsStore(const std::filesystem::path& directory);

// The Secret Service through libsecret; where none answers, a private file in
// the config directory.
std::shared_ptr<CredentialStore> makeCredentialStore();

// Linux lets native programs record: always authorised.
std::shared_ptr<MicrophonePermission> makeMicrophonePermission();

// Plays a sound file on the default output through PipeWire.
AudioPlayerFactory makeAudioPlayerFactory();

}  // namespace velmora::services
