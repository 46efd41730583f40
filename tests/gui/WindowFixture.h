// A receiver model on the simulated audio system with its services doubled,
// for the window, popover and delegate tests. The test runs the model's
// main-thread jobs and Qt's events itself. XDG_CONFIG_HOME points into the
// test's temporary directory, so "Open at Login" never touches the user's
// autostart entries.
#pragma once

#include "velmora/hal/AudioSystem.h"
#include "velmora/hal/SimulatedAudioSystem.h"
#include "velmora/model/ReceiverModel.h"
#include "velmora/test/ModelDoubles.h"
#include "velmora/test/SimulatedModelEnvironment.h"
#include "GuiTestSupport.h"

#include <gtest/gtest.h>
#include <stdlib.h>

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

namespace velmora::gui::test {

using namespace std::chrono_literals;

using velmora::test::blackHole;
using velmora::test::constant;
using velmora::test::headset;
using velmora::test::kBlackHoleID;
using velmora::test::kHeadsetID;
using velmora::test::kSpeakersID;
using velmora::test::kVirtualMicID;
using velmora::test::speakers;

class WindowFixture : public ::testing::Test, public velmora::test::SimulatedModelEnvironment {
public:
    void TearDown() override {
        if (model) model->stop();
        settle();
        model.reset();
        doubles.mainThread->runAll();
        QCoreApplication::processEvents();
    }

    // The XDG_CONFIG_HOME of the test (not created beforehand).
    std::filesystem::path configHome() const { return tempDir() / "config"; }

    // A bundle directory with a version, installed or shipped.
    void writeBundle(const std::filesystem::path& where, const std::string& version) {
        std::filesystem::create_directories(where / "Contents");
        std::ofstream(where / "Contents" / "Info.json") << "{\"CFBundleVersion\": \"" << version << "\"}";
    }
    void installBundle(const std::string& version) { writeBundle(tempDir() / "hal" / "VelmoraDriver.driver", version); }
    void shipBundle(const std::string& version) {
        writeBundle(tempDir() / "resources" / "VelmoraDriver.driver", version);
    }

    model::ReceiverModel& make() {
        model = model::ReceiverModel::create(doubles.services());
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

    std::shared_ptr<model::ReceiverModel> model;

private:
    velmora::test::ScopedEnv configHome_{"XDG_CONFIG_HOME", configHome().string()};
};

}  // namespace velmora::gui::test
