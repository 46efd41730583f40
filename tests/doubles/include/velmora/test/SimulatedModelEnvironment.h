// What every test of the receiver model on the simulated audio system needs
// around the model: a private temporary directory that the plug-in and
// resource look-ups point into (never the machine's), the simulated audio
// system installed as the current one, English texts, and the service
// doubles. Everything is put back when it goes away.
#pragma once

#include "velmora/core/AppLocale.h"
#include "velmora/hal/AudioSystem.h"
#include "velmora/hal/SimulatedAudioSystem.h"
#include "velmora/test/ModelDoubles.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace velmora::test {

// Sets an environment variable for the object's life.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (previous_) {
            ::setenv(name_, previous_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> previous_;
};

// Devices the tests combine.
inline constexpr AudioObjectID kVirtualMicID = 70;
inline constexpr AudioObjectID kSpeakersID = 40;
inline constexpr AudioObjectID kHeadsetID = 41;     // output and input
inline constexpr AudioObjectID kBlackHoleID = 42;   // output and input, named like the loopback driver
inline constexpr AudioObjectID kMicrophoneID = 43;  // input only: never listed

inline hal::SimDevice speakers() {
    return {.id = kSpeakersID, .uid = "speakers", .name = "Speakers", .outputStreams = 1};
}
inline hal::SimDevice headset() {
    return {.id = kHeadsetID, .uid = "headset", .name = "Headset", .outputStreams = 1, .inputStreams = 1};
}
inline hal::SimDevice blackHole(std::string name = "BlackHole 2ch", bool withInput = true) {
    return {.id = kBlackHoleID,
            .uid = "bh",
            .name = std::move(name),
            .outputStreams = 1,
            .inputStreams = withInput ? 1u : 0u};
}
inline hal::SimDevice microphone() {
    return {.id = kMicrophoneID, .uid = "mic", .name = "Built-in Microphone", .inputStreams = 1};
}

inline std::vector<float> constant(float value, std::size_t count = 160) { return std::vector<float>(count, value); }

class SimulatedModelEnvironment {
public:
    SimulatedModelEnvironment() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmora-model-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        tempDir_ = pattern;
        plugInDir_.emplace("VELMORA_HAL_PLUGIN_DIR", (tempDir_ / "hal").string());
        resourceDir_.emplace("VELMORA_RESOURCE_DIR", (tempDir_ / "resources").string());
        sim = std::make_shared<hal::SimulatedAudioSystem>();
        previous_ = hal::setAudioSystem(sim);
        useEnglish();
    }
    ~SimulatedModelEnvironment() {
        core::AppLocale::overridePreferredLanguages(std::nullopt);
        hal::setAudioSystem(previous_);
        plugInDir_.reset();
        resourceDir_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(tempDir_, ignored);
    }
    SimulatedModelEnvironment(const SimulatedModelEnvironment&) = delete;
    SimulatedModelEnvironment& operator=(const SimulatedModelEnvironment&) = delete;

    static void useChinese() { core::AppLocale::overridePreferredLanguages(std::vector<std::string>{"zh-Hans-CN"}); }
    static void useEnglish() { core::AppLocale::overridePreferredLanguages(std::vector<std::string>{"en-US"}); }

    // The usual machine: the loaded virtual microphone and ordinary speakers.
    void addVirtualMicAndSpeakers() {
        sim->addDevice(hal::SimDevice::velmoraDevice(kVirtualMicID));
        sim->addDevice(speakers());
    }

    const std::filesystem::path& tempDir() const { return tempDir_; }

    ModelDoubles doubles;
    std::shared_ptr<hal::SimulatedAudioSystem> sim;

private:
    std::filesystem::path tempDir_;
    std::optional<ScopedEnv> plugInDir_;
    std::optional<ScopedEnv> resourceDir_;
    std::shared_ptr<hal::AudioSystem> previous_;
};

}  // namespace velmora::test
