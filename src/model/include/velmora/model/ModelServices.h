// The platform services the receiver model calls on, each behind a small
// interface: the shipped program passes the real Linux implementations, tests
// pass doubles. Nothing here depends on a widget toolkit.
#pragma once

#include "velmora/delivery/DriverBridge.h"
#include "velmora/hal/AudioSystem.h"
#include "velmora/install/DriverInstaller.h"
#include "velmora/model/OptionTable.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velmora::model {

// ---------------------------------------------------------------------------
// Settings: a typed key-value store, so that "a value of another type" can be
// told apart from a missing one. Arrays, objects and null stored under a key
// read back as OtherSettingValue.
struct OtherSettingValue {
    friend bool operator==(const OtherSettingValue&, const OtherSettingValue&) = default;
};
using SettingValue = std::variant<bool, std::int64_t, double, std::string, OtherSettingValue>;

class SettingsStore {
public:
    virtual ~SettingsStore() = default;
    // The value under `key` whatever its type; none when missing.
    virtual std::optional<SettingValue> value(std::string_view key) = 0;
    // The value under `key` when it is a string.
    virtual std::optional<std::string> string(std::string_view key) = 0;
    virtual void remove(std::string_view key) = 0;
    virtual void setBool(std::string_view key, bool value) = 0;
    // What the user should know about where the settings are kept, localised:
    // the file could not be used whole, or the last write failed (the values
    // then live only as long as the program). None while all is well.
    virtual std::optional<std::string> problem() { return std::nullopt; }
};

// The settings keys the application reads or writes by name (all of them,
// with their defaults, are rows of kOptionTable).
inline constexpr const char* kAutoStartReceiverKey = optionSpec(OptionId::autoStartReceiver).settingKey;
inline constexpr const char* kDidShowVirtualMicSetupKey = optionSpec(OptionId::didShowVirtualMicSetup).settingKey;
inline constexpr const char* kLegacyPairingCodeKey = optionSpec(OptionId::legacyPairingCode).settingKey;
inline constexpr const char* kLatencyControlKey = optionSpec(OptionId::latencyControl).settingKey;
inline constexpr const char* kNoiseSuppressionKey = optionSpec(OptionId::noiseSuppression).settingKey;
inline constexpr bool kNoiseSuppressionByDefault = optionSpec(OptionId::noiseSuppression).defaultOn;

// ---------------------------------------------------------------------------
// The credential store holding the application's one pairing-code item.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The stored pairing code; none when there is none or it cannot be read.
    virtual std::optional<std::string> readPairingCode() = 0;
    // Adds or replaces the item. False when the store did not accept it.
    virtual bool storePairingCode(const std::string& code) = 0;
};

// ---------------------------------------------------------------------------
// Microphone permission, with the platform's four answers.
enum class MicrophoneAuthorization { notDetermined = 0, restricted = 1, denied = 2, authorized = 3 };

class MicrophonePermission {
public:
    virtual ~MicrophonePermission() = default;
    virtual MicrophoneAuthorization authorizationStatus() = 0;
    // Asks the user; `completion` receives the answer on any thread.
    virtual void requestAccess(std::function<void(bool granted)> completion) = 0;
};

// ---------------------------------------------------------------------------
// The player of the test recording.
class AudioPlayer {
public:
    virtual ~AudioPlayer() = default;
    // Starts playback on the default output; false when no output can be opened.
    virtual bool play() = 0;
    virtual void stop() = 0;
};
// Makes a player for a file; throws velmora::Error with a localised
// description when the file cannot be read.
using AudioPlayerFactory = std::function<std::unique_ptr<AudioPlayer>(const std::filesystem::path&)>;

// ---------------------------------------------------------------------------
// Time as the model sees it: wall-clock "now" for timestamps, and timers that
// fire on the main thread. Tests step a manual clock.
class ModelTimer {
public:
    virtual ~ModelTimer() = default;
    // No fire starts after this returns (called on the main thread).
    virtual void invalidate() = 0;
};

class ModelClock {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    virtual ~ModelClock() = default;
    virtual TimePoint now() = 0;
    // Calls `fire` on the main thread after `interval` (measured on a monotonic
    // clock), then every `interval` when `repeats`. Destroying the timer
    // invalidates it.
    virtual std::unique_ptr<ModelTimer> schedule(std::chrono::nanoseconds interval, bool repeats,
                                                 std::function<void()> fire) = 0;
};

// ---------------------------------------------------------------------------
// Everything the model is built from. Empty members take the real default
// where one exists without a platform (installDriver); the others must be set.
struct ModelServices {
    // The main thread: jobs posted here run one at a time, in order, on the
    // thread that owns the model.
    std::shared_ptr<hal::Executor> mainThread;
    std::shared_ptr<ModelClock> clock;
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<CredentialStore> credentials;
    std::shared_ptr<MicrophonePermission> microphone;
    AudioPlayerFactory makePlayer;
    // Runs the driver installer and blocks until it ends (called off the main
    // thread). Defaults to DriverInstaller::installBundledDriver.
    std::function<void(const install::CancellationToken&)> installDriver;
    // The upload port (the phone app expects 8439; tests pick a free one).
    std::uint16_t port = optionSpec(OptionId::port).defaultPort;
    // What the command line chose for this run; a choice goes over the
    // setting (see toggle()).
    OptionValues commandLine;

    // A boolean setting of kOptionTable as this run has it: the command
    // line's choice, else the stored value when it is a boolean, else the
    // table's default.
    bool toggle(OptionId id) const {
        if (auto chosen = commandLine.choice(id)) return *chosen;
        if (auto stored = settings->value(optionSpec(id).settingKey)) {
            if (const bool* flag = std::get_if<bool>(&*stored)) return *flag;
        }
        return optionSpec(id).defaultOn;
    }
};

}  // namespace velmora::model
