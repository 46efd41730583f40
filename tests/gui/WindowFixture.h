// A receiver model on the simulated audio system with its services doubled,
// for the window, popover and delegate tests. The test runs the model's
// main-thread jobs and Qt's events itself.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

#include "GuiTestSupport.h"
#include "velmora/ReceiverModel.h"
#include "velmora/hal/AudioSystem.h"
#include "velmora/hal/SimulatedAudioSystem.h"
#include "velmora/test/ModelDoubles.h"

namespace velmora::gui::test {

using namespace std::chrono_literals;

inline constexpr AudioObjectID kVirtualMicID = 70;
inline constexpr AudioObjectID kSpeakersID = 40;
inline constexpr AudioObjectID kHeadsetID = 41;    // output and input
inline constexpr AudioObjectID kBlackHoleID = 42;  // output and input, named like the loopback driver

inline hal::SimDevice speakers() {
    return {.id = kSpeakersID, .uid = "speakers", .name = "Speakers", .outputStreams = 1};
}
inline hal::SimDevice headset() {
    return {.id = kHeadsetID, .uid = "headset", .name = "Headset", .outputStreams = 1, .inputStreams = 1};
}
inline hal::SimDevice blackHole(std::string name = "BlackHole 2ch", bool withInput = true) {
    return {.id = kBlackHoleID, .uid = "bh", .name = std::move(name), .outputStreams = 1,
            .inputStreams = withInput ? 1u : 0u};
}

// Sets an environment variable for the object's life.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (previous_) ::setenv(name_, previous_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> previous_;
};

class WindowFixture : public ::testing::Test {
public:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmora-gui-test-XXXXXX").string();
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
        if (model) model->stop();
        settle();
        model.reset();
        doubles.mainThread->runAll();
        QCoreApplication::processEvents();
        AppLocale::overridePreferredLanguages(std::nullopt);
        hal::setAudioSystem(previous_);
        plugInDir_.reset();
        resourceDir_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(tempDir_, ignored);
    }

    static void useChinese() { AppLocale::overridePreferredLanguages(std::vector<std::string>{"zh-Hans-CN"}); }

    void addVirtualMicAndSpeakers() {
        sim->addDevice(hal::SimDevice::velmoraDevice(kVirtualMicID));
        sim->addDevice(speakers());
    }

    // A bundle directory with a version, installed or shipped.
    void writeBundle(const std::filesystem::path& where, const std::string& version) {
        std::filesystem::create_directories(where / "Contents");
        std::ofstream(where / "Contents" / "Info.json") << "{\"CFBundleVersion\": \"" << version << "\"}";
    }
    void installBundle(const std::string& version) { writeBundle(tempDir_ / "hal" / "VelmoraDriver.driver", version); }
    void shipBundle(const std::string& version) {
        writeBundle(tempDir_ / "resources" / "VelmoraDriver.driver", version);
    }

    ReceiverModel& make() {
        model = ReceiverModel::create(doubles.services());
        return *model;
    }

    // Runs model jobs and Qt events until neither has work left.
    void settle() {
        for (int round = 0; round < 100; ++round) {
            const std::size_t ran = doubles.mainThread->runAll();
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            if (ran == 0 && doubles.mainThread->pending() == 0) {
                QCoreApplication::processEvents(QEventLoop::AllEvents);
                if (doubles.mainThread->pending() == 0) return;
            }
        }
    }

    // Runs model jobs and Qt events until `done` holds or a generous deadline passes.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            settle();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
    }

    // start() through to "Waiting for Watch".
    void startSession() {
        model->start();
        ASSERT_TRUE(model->starting());
        doubles.mainThread->runAll();
        model->waitForAudioControlIdle();
        ASSERT_TRUE(pumpUntil([&] { return model->running() || !model->starting(); })) << model->status();
        ASSERT_TRUE(model->running()) << model->status();
    }

    void deliver(std::vector<float> samples) {
        ASSERT_TRUE(model->deliverSamplesForTesting(std::move(samples)));
        settle();
    }

    const std::filesystem::path& tempDir() const { return tempDir_; }

    velmora::test::ModelDoubles doubles;
    std::shared_ptr<hal::SimulatedAudioSystem> sim;
    std::shared_ptr<ReceiverModel> model;

private:
    std::filesystem::path tempDir_;
    std::optional<ScopedEnv> plugInDir_;
    std::optional<ScopedEnv> resourceDir_;
    std::shared_ptr<hal::AudioSystem> previous_;
};

inline std::vector<float> constant(float value, std::size_t count = 160) { return std::vector<float>(count, value); }

}  // namespace velmora::gui::test
