// The window's noise-suppression switch: it changes a running session at its
// next packet, is written to the settings and is what the next launch starts
// with. (How the command line and the setting decide at launch is in
// OptionChoiceTest.cpp.)
#include "ModelFixture.h"

namespace velmora::testing {
namespace {

TEST_F(ModelFixture, TheSwitchChangesARunningSessionAndTheNextLaunch) {
    addVirtualMicAndSpeakers();
    doubles.settings->set(model::kLatencyControlKey, model::SettingValue{false});
    make();
    int notified = 0;
    auto token =
        model->observe([&](model::ModelProperty p) { notified += p == model::ModelProperty::noiseSuppression; });
    model->setSelectedDevice(kVirtualMicID);
    startSession();

    const auto first = noisePacket(1), second = noisePacket(2);
    deliver(first);
    model->setNoiseSuppression(true);
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(doubles.settings->value(model::kNoiseSuppressionKey), std::optional<model::SettingValue>(true));
    EXPECT_TRUE(model->running()) << "reception goes on";
    deliver(second);
    const auto pushes = audiblePushes();
    ASSERT_EQ(pushes.size(), 2u);
    EXPECT_EQ(pushes[0].samples(), first);
    EXPECT_NE(pushes[1].samples(), second);
    EXPECT_EQ(pushes[1].samples().size(), second.size());

    // The next launch starts where the switch was left.
    model->stop();
    model = model::ReceiverModel::create(doubles.services());
    EXPECT_TRUE(model->noiseSuppression());
}

}  // namespace
}  // namespace velmora::testing
