// A receiver model on the simulated audio system with every service doubled:
// the test runs the main thread's jobs and steps the clock itself.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velmora/AppLocale.h"
#include "velmora/ReceiverModel.h"
#include "velmora/hal/AudioSystem.h"
#include "velmora/hal/SimulatedAudioSystem.h"
#include "velmora/test/ModelDoubles.h"

namespace velmora::testing {

using namespace std::chrono_literals;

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
inline hal::SimDevice blackHole() {
    return {.id = kBlackHoleID, .uid = "bh", .name = "BlackHole 2ch", .outputStreams = 1, .inputStreams = 1};
}
inline hal::SimDevice microphone() {
    return {.id = kMicrophoneID, .uid = "mic", .name = "Built-in Microphone", .inputStreams = 1};
}

// Sets an environment variable for the fixture's life.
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

class ModelFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmora-model-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        tempDir_ = pattern;
        // The install state and the installer look here, never at the machine's.
        plugInDir_.emplace("VELMORA_HAL_PLUGIN_DIR", (tempDir_ / "hal").string());
        resourceDir_.emplace("VELMORA_RESOURCE_DIR", (tempDir_ / "resources").string());
        sim = std::make_shared<hal::SimulatedAudioSystem>();
        previous_ = hal::setAudioSystem(sim);
        AppLocale::overridePreferredLanguages(std::vector<std::string>{"en-US"});
    }

    void TearDown() override {
        if (model) {
            model->stop();
            model.reset();
        }
        doubles.mainThread->runAll();
        AppLocale::overridePreferredLanguages(std::nullopt);
        hal::setAudioSystem(previous_);
        plugInDir_.reset();
        resourceDir_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(tempDir_, ignored);
    }

    static void useChinese() { AppLocale::overridePreferredLanguages(std::vector<std::string>{"zh-Hans-CN"}); }
    static void useEnglish() { AppLocale::overridePreferredLanguages(std::vector<std::string>{"en-US"}); }

    // The usual machine: the loaded virtual microphone and ordinary speakers.
    void addVirtualMicAndSpeakers() {
        sim->addDevice(hal::SimDevice::velmoraDevice(kVirtualMicID));
        sim->addDevice(speakers());
    }

    ReceiverModel& make() {
        model = ReceiverModel::create(doubles.services());
        return *model;
    }

    // Runs main-thread jobs until `done` holds or a generous deadline passes.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            doubles.mainThread->runAll();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
    }

    // Waits (generously) until at least one main-thread job is queued.
    bool waitForPosted(std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (doubles.mainThread->pending() == 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // start() → begin → sink start → receiver ready, with no job left behind.
    void startSession() {
        model->start();
        ASSERT_TRUE(model->starting());
        doubles.mainThread->runAll();  // begin: submits the sink start
        model->waitForAudioControlIdle();
        ASSERT_TRUE(pumpUntil([&] { return model->running() || !model->starting(); })) << model->status();
        ASSERT_TRUE(model->running()) << model->status();
    }

    // After start(): runs exactly the begin job, waits for the sink start and
    // runs exactly its continuation, which creates and starts the receiver.
    // Whatever the receiver reports afterwards stays queued.
    void runBeginAndContinuation() {
        ASSERT_TRUE(doubles.mainThread->runOne());
        model->waitForAudioControlIdle();
        ASSERT_TRUE(doubles.mainThread->runOne());
    }

    // One packet through the session's samples handler, and its update.
    void deliver(std::vector<float> samples) {
        ASSERT_TRUE(model->deliverSamplesForTesting(std::move(samples)));
        doubles.mainThread->runAll();
    }

    // Steps the clock; ticks fired on the way are run as main-thread jobs.
    void advance(std::chrono::nanoseconds duration) {
        doubles.clock->advance(duration);
        doubles.mainThread->runAll();
    }

    const std::filesystem::path& tempDir() const { return tempDir_; }

    test::ModelDoubles doubles;
    std::shared_ptr<hal::SimulatedAudioSystem> sim;
    std::shared_ptr<ReceiverModel> model;

private:
    std::filesystem::path tempDir_;
    std::optional<ScopedEnv> plugInDir_;
    std::optional<ScopedEnv> resourceDir_;
    std::shared_ptr<hal::AudioSystem> previous_;
};

inline std::vector<float> constant(float value, std::size_t count = 160) { return std::vector<float>(count, value); }

}  // namespace velmora::testing
