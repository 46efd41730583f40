// A pairing code that cannot be stored: the model says that it will change at
// the next launch, and why, exactly when no store keeps it.
#include "ModelFixture.h"

#include <optional>
#include <string>

namespace velmora::testing {
namespace {

struct WarningCase {
    const char* name;
    std::optional<std::string> credential;  // what the credential store holds
    std::optional<std::string> legacy;      // the old settings entry
    bool refusesWrites;
    bool warns;
};

class PairingCodeWarning : public ModelFixture, public ::testing::WithParamInterface<WarningCase> {};

TEST_P(PairingCodeWarning, ShowsExactlyWhenTheNextLaunchGetsAnotherCode) {
    const auto& c = GetParam();
    doubles.credentials->setCode(c.credential);
    doubles.credentials->setRefusesWrites(c.refusesWrites);
    if (c.legacy) doubles.settings->set(model::kLegacyPairingCodeKey, *c.legacy);

    const std::string first = make().token();
    EXPECT_EQ(model->pairingCodeWarning().has_value(), c.warns);
    if (c.warns) {
        EXPECT_NE(model->pairingCodeWarning()->find("will change the next time Velmora starts"), std::string::npos);
        EXPECT_NE(model->pairingCodeWarning()->find("keyring"), std::string::npos) << "it says why";
    }

    // The warning tells the truth: the next launch gets the same code exactly
    // when there was no warning.
    model.reset();
    doubles.mainThread->runAll();
    EXPECT_EQ(make().token() != first, c.warns);
}

INSTANTIATE_TEST_SUITE_P(
    Model, PairingCodeWarning,
    ::testing::Values(WarningCase{"storedCode", "0123456789ab", std::nullopt, true, false},
                      WarningCase{"newCodeStored", std::nullopt, std::nullopt, false, false},
                      WarningCase{"newCodeRefused", std::nullopt, std::nullopt, true, true},
                      WarningCase{"legacyCodeStaysWhereItIs", std::nullopt, "a1b2c3d4e5f6", true, false},
                      WarningCase{"badLegacyAndRefused", std::nullopt, "short", true, true},
                      WarningCase{"shortStoredCodeAndRefused", "0123456789a", std::nullopt, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModelFixture, ThePairingCodeWarningIsInTheUsersLanguage) {
    doubles.credentials->setRefusesWrites(true);
    useChinese();
    ASSERT_TRUE(make().pairingCodeWarning().has_value());
    EXPECT_NE(model->pairingCodeWarning()->find("下次启动 Velmora 时配对码会改变"), std::string::npos)
        << *model->pairingCodeWarning();
}

}  // namespace
}  // namespace velmora::testing
