// Installs a fresh simulated audio system (and English texts) for each test
// and restores the previous system afterwards.
#pragma once

#include "velmora/core/AppLocale.h"
#include "velmora/hal/AudioSystem.h"
#include "velmora/hal/SimulatedAudioSystem.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace velmora::testing {

class SimFixture : public ::testing::Test {
protected:
    void SetUp() override {
        sim = std::make_shared<hal::SimulatedAudioSystem>();
        previous_ = hal::setAudioSystem(sim);
        core::AppLocale::overridePreferredLanguages(std::vector<std::string>{"en-US"});
    }
    void TearDown() override {
        core::AppLocale::overridePreferredLanguages(std::nullopt);
        hal::setAudioSystem(previous_);
    }

    static void useChinese() { core::AppLocale::overridePreferredLanguages(std::vector<std::string>{"zh-Hans-CN"}); }

    std::shared_ptr<hal::SimulatedAudioSystem> sim;

private:
    std::shared_ptr<hal::AudioSystem> previous_;
};

}  // namespace velmora::testing
