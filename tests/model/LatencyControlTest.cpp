// Latency control in the session's samples handler: on unless the command
// line (--no-latency-control) or the "latencyControl" setting says off; the
// command line's choice goes over the setting. Off,
// each packet reaches the sink exactly as it came; on, it is resampled by the
// session's controller. Either way the meter and the packet count see the
// samples as received.
#include "ModelFixture.h"
#include "CaseName.h"

namespace velmora::testing {
namespace {

struct LatencyCase {
    const char* name;
    std::optional<SettingValue> setting;
    std::optional<bool> commandLine;
    bool controlled;
};

class LatencyControlChoice : public ModelFixture, public ::testing::WithParamInterface<LatencyCase> {};

TEST_P(LatencyControlChoice, DecidesHowPacketsReachTheVirtualMicrophone) {
    const LatencyCase& c = GetParam();
    addVirtualMicAndSpeakers();
    if (c.setting) doubles.settings->set(kLatencyControlKey, *c.setting);
    ModelServices services = doubles.services();
    services.latencyControl = c.commandLine;
    model = ReceiverModel::create(services);
    model->setSelectedDevice(kVirtualMicID);
    startSession();

    const std::vector<float> packet(1600, 0.1f);
    deliver(packet);
    deliver(packet);
    // The session's start empties the ring with an empty write, latency
    // control may put silence ahead of the first packet; the packets follow.
    const auto pushes = audiblePushes();
    ASSERT_EQ(pushes.size(), 2u);
    if (c.controlled) {
        // The converter holds back its filter's delay at the start; the rest
        // follows in the next packet, so nothing is lost.
        EXPECT_LT(pushes[0].samples().size(), 1600u);
        EXPECT_NEAR(double(pushes[0].samples().size() + pushes[1].samples().size()), 3200.0, 64.0);
    } else {
        EXPECT_EQ(pushes[0].samples(), packet);
        EXPECT_EQ(pushes[1].samples(), packet);
    }
    // Measured as received.
    EXPECT_NEAR(model->level(), 0.5f, 1e-5f);
    EXPECT_EQ(model->packets(), 2);
    EXPECT_TRUE(model->receiving());
}

INSTANTIATE_TEST_SUITE_P(
    Settings, LatencyControlChoice,
    ::testing::Values(LatencyCase{"onByDefault", std::nullopt, std::nullopt, true},
                      LatencyCase{"settingOff", SettingValue{false}, std::nullopt, false},
                      LatencyCase{"settingOn", SettingValue{true}, std::nullopt, true},
                      LatencyCase{"settingOfAnotherTypeIsTheDefault", SettingValue{std::string("false")},
                                  std::nullopt, true},
                      LatencyCase{"commandLineOff", std::nullopt, false, false},
                      LatencyCase{"commandLineOffOverSettingOn", SettingValue{true}, false, false},
                      LatencyCase{"commandLineOnOverSettingOff", SettingValue{false}, true, true}),
    velmora::testing::CaseName());

TEST_F(ModelFixture, LatencyControlOnTheMonitorOutputReadsTheFIFO) {
    addVirtualMicAndSpeakers();
    doubles.settings->set(kLatencyControlKey, SettingValue{true});
    make();
    model->setSelectedDevice(kSpeakersID);
    startSession();
    deliver(std::vector<float>(1600, 0.1f));
    EXPECT_NEAR(model->level(), 0.5f, 1e-5f);
    EXPECT_EQ(model->packets(), 1);
    for (const auto& w : sim->pushWrites()) EXPECT_TRUE(w.bytes.empty()) << "only the ring's reset";
}

}  // namespace
}  // namespace velmora::testing
