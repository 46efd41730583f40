// A receiver model on the simulated audio system with every service doubled:
// the test runs the main thread's jobs and steps the clock itself.
#pragma once

#include "velmora/core/AppLocale.h"
#include "velmora/hal/AudioSystem.h"
#include "velmora/hal/SimulatedAudioSystem.h"
#include "velmora/model/ReceiverModel.h"
#include "velmora/test/ModelDoubles.h"
#include "velmora/test/SimulatedModelEnvironment.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

using namespace std::chrono_literals;

using test::blackHole;
using test::constant;
using test::headset;
using test::kBlackHoleID;
using test::kHeadsetID;
using test::kMicrophoneID;
using test::kSpeakersID;
using test::kVirtualMicID;
using test::microphone;
using test::speakers;

class ModelFixture : public ::testing::Test, public test::SimulatedModelEnvironment {
protected:
    void TearDown() override {
        if (model) {
            model->stop();
            model.reset();
        }
        doubles.mainThread->runAll();
    }

    model::ReceiverModel& make() {
        model = model::ReceiverModel::create(doubles.services());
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

    // The pushes into the virtual microphone that carry sound: neither the
    // empty write that resets the ring nor the silence latency control puts
    // ahead of a stream's first packet (it primes the ring up to its target).
    std::vector<hal::SimWrite> audiblePushes() const {
        auto pushes = sim->pushWrites();
        std::erase_if(pushes, [](const hal::SimWrite& w) {
            const auto samples = w.samples();
            return std::all_of(samples.begin(), samples.end(), [](float x) { return x == 0.0f; });
        });
        return pushes;
    }

    std::shared_ptr<model::ReceiverModel> model;
};

// A packet of 100 ms of quiet noise (a given seed gives the same samples),
// for the tests that judge what the noise-suppression stage does to it.
inline std::vector<float> noisePacket(unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uniform(-0.1f, 0.1f);
    std::vector<float> packet(1600);
    for (float& v : packet) v = uniform(rng);
    return packet;
}

}  // namespace velmora::testing
