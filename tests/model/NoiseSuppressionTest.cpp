// Noise suppression as the model keeps it: off unless the command line
// (--noise-suppression) or the "noiseSuppression" setting says on, the
// command line going over the setting; the window's switch changes a running
// session at its next packet, is written to the settings and is what the
// next launch starts with. The meter always sees the samples as received.
#include <random>

#include "CaseName.h"
#include "ModelFixture.h"
#include "velmora/model/SessionActivity.h"

namespace velmora::testing {
namespace {

std::vector<float> noisePacket(unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uniform(-0.1f, 0.1f);
    std::vector<float> packet(1600);
    for (float& v : packet) v = uniform(rng);
    return packet;
}

struct NoiseCase {
    const char* name;
    std::optional<SettingValue> setting;
    std::optional<bool> commandLine;
    bool suppressed;
};

class NoiseSuppressionChoice : public ModelFixture, public ::testing::WithParamInterface<NoiseCase> {};

TEST_P(NoiseSuppressionChoice, DecidesWhatReachesTheVirtualMicrophone) {
    const NoiseCase& c = GetParam();
    addVirtualMicAndSpeakers();
    // Without the controller's resampling, a packet that is not processed
    // arrives sample for sample.
    doubles.settings->set(kLatencyControlKey, SettingValue{false});
    if (c.setting) doubles.settings->set(kNoiseSuppressionKey, *c.setting);
    ModelServices services = doubles.services();
    services.noiseSuppression = c.commandLine;
    model = ReceiverModel::create(services);
    EXPECT_EQ(model->noiseSuppression(), c.suppressed);
    model->setSelectedDevice(kVirtualMicID);
    startSession();

    const auto packet = noisePacket(1);
    deliver(packet);
    const auto pushes = audiblePushes();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].samples() == packet, !c.suppressed);
    EXPECT_NEAR(model->level(), meterLevel(rootMeanSquare(packet)), 1e-6f) << "measured as received";
}

INSTANTIATE_TEST_SUITE_P(
    Settings, NoiseSuppressionChoice,
    ::testing::Values(NoiseCase{"offByDefault", std::nullopt, std::nullopt, false},
                      NoiseCase{"settingOn", SettingValue{true}, std::nullopt, true},
                      NoiseCase{"settingOfAnotherTypeIsTheDefault", SettingValue{std::string("true")},
                                std::nullopt, false},
                      NoiseCase{"commandLineOn", std::nullopt, true, true},
                      NoiseCase{"commandLineOffOverSettingOn", SettingValue{true}, false, false}),
    velmora::testing::CaseName());

TEST_F(ModelFixture, TheSwitchChangesARunningSessionAndTheNextLaunch) {
    addVirtualMicAndSpeakers();
    doubles.settings->set(kLatencyControlKey, SettingValue{false});
    make();
    int notified = 0;
    auto token = model->observe([&](ModelProperty p) { notified += p == ModelProperty::noiseSuppression; });
    model->setSelectedDevice(kVirtualMicID);
    startSession();

    const auto first = noisePacket(1), second = noisePacket(2);
    deliver(first);
    model->setNoiseSuppression(true);
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(doubles.settings->value(kNoiseSuppressionKey), std::optional<SettingValue>(true));
    EXPECT_TRUE(model->running()) << "reception goes on";
    deliver(second);
    const auto pushes = audiblePushes();
    ASSERT_EQ(pushes.size(), 2u);
    EXPECT_EQ(pushes[0].samples(), first);
    EXPECT_NE(pushes[1].samples(), second);
    EXPECT_EQ(pushes[1].samples().size(), second.size());

    // The next launch starts where the switch was left.
    model->stop();
    model = ReceiverModel::create(doubles.services());
    EXPECT_TRUE(model->noiseSuppression());
}

}  // namespace
}  // namespace velmora::testing
