// Every boolean setting of the option table that has switches, decided the
// same way: the command line's choice for the run, else the stored value
// when it is a boolean, else the table's default (a string that reads as the
// other choice is no boolean). Each case is then checked by what the model
// does with the option, so a row the model ignores fails here: a new toggle
// with a switch gets its check below.
#include "velmora/model/OptionTable.h"
#include "velmora/model/SessionActivity.h"
#include "CaseName.h"
#include "ModelFixture.h"

namespace velmora::testing {
namespace {

struct ChoiceCase {
    std::string name;
    model::OptionId id;
    std::optional<model::SettingValue> setting;
    std::optional<bool> commandLine;
    bool on;
};

std::string describe(const std::optional<model::SettingValue>& value) {
    if (!value) return "none";
    if (const bool* b = std::get_if<bool>(&*value)) return *b ? "on" : "off";
    return "ofAnotherType";
}

// Every toggle with a switch, under every setting and every command line.
std::vector<ChoiceCase> everyChoice() {
    std::vector<ChoiceCase> cases;
    for (const model::OptionSpec& option : model::kOptionTable) {
        if (option.kind != model::OptionKind::toggle || option.switches[0].name.empty()) continue;
        const std::optional<model::SettingValue> settings[] = {
            std::nullopt, model::SettingValue{true}, model::SettingValue{false},
            model::SettingValue{std::string(option.defaultOn ? "false" : "true")}};
        for (const auto& setting : settings) {
            for (const std::optional<bool> commandLine :
                 {std::optional<bool>(), std::optional<bool>(true), std::optional<bool>(false)}) {
                bool on = option.defaultOn;
                if (commandLine) {
                    on = *commandLine;
                } else if (setting && std::holds_alternative<bool>(*setting)) {
                    on = std::get<bool>(*setting);
                }
                const std::string line = commandLine ? (*commandLine ? "on" : "off") : "none";
                cases.push_back(
                    {std::string(option.settingKey) + "_setting_" + describe(setting) + "_commandLine_" + line,
                     option.id, setting, commandLine, on});
            }
        }
    }
    return cases;
}

class OptionChoice : public ModelFixture, public ::testing::WithParamInterface<ChoiceCase> {
protected:
    // On, each packet is resampled by the session's controller; off, it
    // reaches the sink exactly as it came. Either way the meter and the
    // packet count see the samples as received.
    void checkLatencyControl(bool on) {
        model->setSelectedDevice(kVirtualMicID);
        startSession();
        const std::vector<float> packet(1600, 0.1f);
        deliver(packet);
        deliver(packet);
        // The session's start empties the ring with an empty write, latency
        // control may put silence ahead of the first packet; the packets follow.
        const auto pushes = audiblePushes();
        ASSERT_EQ(pushes.size(), 2u);
        if (on) {
            // The converter holds back its filter's delay at the start; the
            // rest follows in the next packet, so nothing is lost.
            EXPECT_LT(pushes[0].samples().size(), 1600u);
            EXPECT_NEAR(double(pushes[0].samples().size() + pushes[1].samples().size()), 3200.0, 64.0);
        } else {
            EXPECT_EQ(pushes[0].samples(), packet);
            EXPECT_EQ(pushes[1].samples(), packet);
        }
        EXPECT_NEAR(model->level(), 0.5f, 1e-5f);
        EXPECT_EQ(model->packets(), 2);
        EXPECT_TRUE(model->receiving());
    }

    // On, the voice is cleaned up before the virtual microphone; off, it
    // arrives sample for sample. The meter measures it as received.
    void checkNoiseSuppression(bool on) {
        EXPECT_EQ(model->noiseSuppression(), on);
        model->setSelectedDevice(kVirtualMicID);
        startSession();
        const auto packet = noisePacket(1);
        deliver(packet);
        const auto pushes = audiblePushes();
        ASSERT_EQ(pushes.size(), 1u);
        EXPECT_EQ(pushes[0].samples() == packet, !on);
        EXPECT_NEAR(model->level(), model::meterLevel(model::rootMeanSquare(packet)), 1e-6f) << "measured as received";
    }
};

TEST_P(OptionChoice, DecidesWhatTheModelDoes) {
    const ChoiceCase& c = GetParam();
    addVirtualMicAndSpeakers();
    // Without the controller's resampling, a packet that is not otherwise
    // processed arrives sample for sample: the other toggles are set off.
    if (c.id != model::OptionId::latencyControl)
        doubles.settings->set(model::kLatencyControlKey, model::SettingValue{false});
    if (c.setting) doubles.settings->set(model::optionSpec(c.id).settingKey, *c.setting);
    model::ModelServices services = doubles.services();
    if (c.commandLine) services.commandLine.set(c.id, *c.commandLine);
    EXPECT_EQ(services.toggle(c.id), c.on);
    model = model::ReceiverModel::create(services);
    switch (c.id) {
        case model::OptionId::latencyControl: checkLatencyControl(c.on); break;
        case model::OptionId::noiseSuppression: checkNoiseSuppression(c.on); break;
        default:
            FAIL() << model::optionSpec(c.id).settingKey << " has switches but no check of what the model does with it";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, OptionChoice, ::testing::ValuesIn(everyChoice()), velmora::testing::CaseName());

}  // namespace
}  // namespace velmora::testing
