// The receiver model built on the real settings file and credential store
// (the rest of its services doubled, the audio system simulated): the pairing
// code's move out of the settings, its survival across launches, and a
// configuration directory that cannot be written.
#include "velmora/core/AppLocale.h"
#include "velmora/hal/AudioSystem.h"
#include "velmora/hal/SimulatedAudioSystem.h"
#include "velmora/model/ReceiverModel.h"
#include "velmora/services/PlatformServices.h"
#include "velmora/test/ModelDoubles.h"
#include "ServicesTestSupport.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>

namespace velmora::services {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

// The wait for launches where no keyring is expected to answer; tests that start one pass the
// program's own timeout instead.
constexpr std::chrono::milliseconds kShortWait{1500};

bool isGeneratedCode(const std::string& code) {
    // The length check also rules out an empty code, which has no character outside the set and
    // would pass the second test alone.
    return code.size() == 12 && code.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Asks the Secret Service directly and not through the store, so a test sees what was really saved
// there.
std::optional<std::string> keyringItem() {
    static const SecretSchema schema = [] {
        // Zeroed first: the attribute list ends at the first entry without a name.
        SecretSchema s{};
        s.name = "com.velmora.PairingCode";
        s.attributes[0].name = "account";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    // No error is asked for, so a failed lookup and a missing item both come back as nullopt.
    gchar* secret = secret_password_lookup_sync(&schema, nullptr, nullptr, "account", "pairing-code", nullptr);
    // libsecret keeps a shared service proxy for the process. Each test has its own session, so
    // the proxy is dropped before it can be used against the next one.
    secret_service_disconnect();
    if (!secret) return std::nullopt;
    std::string code(secret);
    secret_password_free(secret);
    return code;
}

class ModelWithRealStores : public ::testing::Test {
protected:
    void SetUp() override {
        // Both paths lie below the session's own home, so the models do not look in the machine's
        // real directories.
        env_.set("VELMORA_HAL_PLUGIN_DIR", (session_.home() / "hal").string());
        env_.set("VELMORA_RESOURCE_DIR", (session_.home() / "resources").string());
        sim_ = std::make_shared<hal::SimulatedAudioSystem>();
        sim_->addDevice(hal::SimDevice::velmoraDevice(70));
        // The audio system is shared by the whole process; the one replaced is kept to be put back
        // in TearDown.
        previous_ = hal::setAudioSystem(sim_);
        core::AppLocale::overridePreferredLanguages(std::vector<std::string>{"en-US"});
    }
    // The order matters: the models are stopped and released first, then the jobs still queued for
    // the main thread run, and only after that does the simulated audio system give way to the
    // previous one.
    void TearDown() override {
        for (auto& m : models_) m->stop();
        models_.clear();
        doubles_.mainThread->runAll();
        hal::setAudioSystem(previous_);
        core::AppLocale::overridePreferredLanguages(std::nullopt);
    }

    // A model as the program makes it at launch, on the real stores in `config`.
    model::ReceiverModel& launch(const fs::path& config, std::chrono::milliseconds keyringWait = kShortWait) {
        // Starts from doubles and replaces the settings, the credentials and the microphone
        // permission with real ones. The stores are made anew at each launch, so a second launch
        // can know only what the first one saved.
        model::ModelServices services = doubles_.services();
        services.settings = services::makeSettingsStore(config);
        services.credentials = services::makeCredentialStore(config, keyringWait);
        services.microphone = services::makeMicrophonePermission();
        // Models stay alive until TearDown. The vector may move its pointers as it grows, but not
        // the models, so references from earlier launches stay valid.
        models_.push_back(model::ReceiverModel::create(std::move(services)));
        // Jobs that creation put on the main thread have run before the caller looks at the model.
        doubles_.mainThread->runAll();
        return *models_.back();
    }

    fs::path config() const { return session_.configDirectory(); }

    void writeSettings(const nlohmann::json& values) {
        fs::create_directories(config());
        writeFile(config() / "settings.json", values.dump());
    }
    nlohmann::json settingsOnDisk() const { return nlohmann::json::parse(readFile(config() / "settings.json")); }

    // Declared first and so destroyed last: the members below are gone before the session is.
    test::KeyringSession session_;
    test::ScopedEnv env_;
    test::ModelDoubles doubles_;
    std::shared_ptr<hal::SimulatedAudioSystem> sim_;
    std::shared_ptr<hal::AudioSystem> previous_;
    std::vector<std::shared_ptr<model::ReceiverModel>> models_;
};

TEST_F(ModelWithRealStores, LegacySettingsCodeMovesIntoTheKeyring) {
    session_.startKeyring();
    writeSettings({{"pairingCode", "0123456789ab"}, {"autoStartReceiver", false}});

    auto& model = launch(config(), services::kKeyringTimeout);
    EXPECT_EQ(model.token(), "0123456789ab");
    EXPECT_FALSE(model.autoStart());
    EXPECT_EQ(keyringItem(), "0123456789ab");
    // Only the code leaves the settings; the other member stays as it was.
    EXPECT_EQ(settingsOnDisk(), nlohmann::json({{"autoStartReceiver", false}}));
    EXPECT_FALSE(fs::exists(config() / "pairing-code"));

    // The settings no longer hold the code, so this launch can have it only from the keyring.
    EXPECT_EQ(launch(config(), services::kKeyringTimeout).token(), "0123456789ab") << "the next launch";
}

TEST_F(ModelWithRealStores, LegacySettingsCodeMovesIntoThePrivateFileWithoutAKeyring) {
    writeSettings({{"pairingCode", "0123456789ab"}});

    EXPECT_EQ(launch(config()).token(), "0123456789ab");
    EXPECT_EQ(readFile(config() / "pairing-code"), "0123456789ab\n");
    EXPECT_EQ(test::modeOf(config() / "pairing-code"), 0600u);
    EXPECT_FALSE(settingsOnDisk().contains("pairingCode"));

    EXPECT_EQ(launch(config()).token(), "0123456789ab") << "the next launch";
}

TEST_F(ModelWithRealStores, GeneratedCodeSurvivesTheNextLaunch) {
    const std::string first = launch(config()).token();
    EXPECT_TRUE(isGeneratedCode(first)) << first;
    // Two launches that each made up a code would practically never agree on 12 hex digits, so
    // equality means the first one was saved.
    EXPECT_EQ(launch(config()).token(), first);
}

TEST_F(ModelWithRealStores, CorruptSettingsFileStillGivesAWorkingModel) {
    fs::create_directories(config());
    // The text breaks off inside the code. The four characters left must not be taken for one: the
    // check below wants 12.
    writeFile(config() / "settings.json", "{\"pairingCode\": \"0123");
    auto& model = launch(config());
    EXPECT_TRUE(isGeneratedCode(model.token()));
    EXPECT_TRUE(model.autoStart()) << "an unreadable setting counts as missing";
    model.setAutoStart(false);
    // The change replaces the broken text with valid JSON. The new code is not in it, since it
    // goes to the credential store.
    EXPECT_EQ(settingsOnDisk(), nlohmann::json({{"autoStartReceiver", false}}));
}

// One bad byte in a member the application does not know used to cost the
// whole file, and with it the pairing code kept there by an earlier version.
TEST_F(ModelWithRealStores, AnOldCodeSurvivesASettingsFileRejectedWhole) {
    fs::create_directories(config());
    // The raw string keeps the backslash, so the file holds an escape for half a surrogate pair. A
    // strict JSON parser rejects the whole document for it, though the other two members are well
    // formed.
    writeFile(config() / "settings.json",
              R"({"window": "\ud800", "pairingCode": "0123456789ab", "autoStartReceiver": false})");
    auto& model = launch(config());
    EXPECT_EQ(model.token(), "0123456789ab");
    EXPECT_FALSE(model.autoStart());
    // Moving the code out of the settings rewrote them, the old file kept.
    ASSERT_TRUE(model.settingsWarning().has_value());
    // The text is compared only up to ".corrupt-"; the end of the kept file's name is left open.
    EXPECT_NE(model.settingsWarning()->find("The file as it was is kept as " + (config() / "settings.json").string() +
                                            ".corrupt-"),
              std::string::npos)
        << *model.settingsWarning();
    // The unknown "window" member is not carried over into the rewritten file.
    EXPECT_EQ(settingsOnDisk(), nlohmann::json({{"autoStartReceiver", false}}));

    auto& next = launch(config());
    EXPECT_EQ(next.token(), "0123456789ab") << "the next launch";
    // The rewritten file parses, so the warning belongs to the launch that found the damage and
    // does not come back.
    EXPECT_EQ(next.settingsWarning(), std::nullopt);
}

TEST_F(ModelWithRealStores, UnwritableConfigDirectoryStillGivesACodeForThisRun) {
    // A regular file where the directory's parent must be: nothing can be
    // created below it, not even by root.
    writeFile(session_.home() / "blocked", "x");
    const fs::path blocked = session_.home() / "blocked" / "velmora";

    auto& model = launch(blocked);
    EXPECT_TRUE(isGeneratedCode(model.token())) << model.token();
    EXPECT_TRUE(model.autoStart());
    model.setAutoStart(false);
    // The change holds in memory for this run even though it could not be saved.
    EXPECT_FALSE(model.autoStart());
    ASSERT_TRUE(model.settingsWarning().has_value()) << "the user hears that nothing is saved";
    EXPECT_NE(model.settingsWarning()->find("could not save its settings"), std::string::npos)
        << *model.settingsWarning();

    // An output device is added, and the refresh makes the model look at the devices again before
    // start().
    sim_->addDevice(hal::SimDevice{.id = 40, .uid = "speakers", .name = "Speakers", .outputStreams = 1});
    model.refreshDevices();
    model.start();
    EXPECT_TRUE(model.starting()) << "the model keeps working: " << model.status();
}

TEST_F(ModelWithRealStores, ACodeThatNoStoreKeepsIsAnnouncedAsChangingAtTheNextLaunch) {
    struct Case {
        const char* name;
        bool keyring;
        bool writableConfig;
        bool warns;
    };
    writeFile(session_.home() / "blocked", "x");
    // Cases two and three use this path, so the code that the first case left in the normal
    // directory cannot reach them.
    const fs::path blocked = session_.home() / "blocked" / "velmora";
    // The keyring cases last: the daemon, once started, stays for the test.
    const Case cases[] = {
        {"private file", false, true, false},
        {"neither keyring nor file", false, false, true},
        {"keyring", true, false, false},
    };
    for (const auto& c : cases) {
        // With the same blocked directory as the case before, the keyring alone now decides
        // whether the code is kept.
        if (c.keyring) session_.startKeyring();
        const fs::path dir = c.writableConfig ? config() : blocked;
        auto& model = launch(dir, services::kKeyringTimeout);
        EXPECT_EQ(model.pairingCodeWarning().has_value(), c.warns) << c.name;
        // The warning has to match what happens: with neither store the second launch makes
        // another code, so the tokens differ and `warns` is true; with either store they are equal
        // and there is no warning.
        EXPECT_EQ(launch(dir, services::kKeyringTimeout).token() != model.token(), c.warns)
            << c.name << ": the next launch";
    }
}

}  // namespace
}  // namespace velmora::services
