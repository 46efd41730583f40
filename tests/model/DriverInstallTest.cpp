// Installing the virtual microphone: the installer runs off the main thread,
// its result comes back as a main-thread job and ends in driverMessage.
#include "CaseName.h"
#include "ModelFixture.h"

#include <fstream>

namespace velmora::testing {
namespace {

using Outcome = test::FakeInstaller::Outcome;

// Writes the least a bundle needs for its version to be read: version 7 gives {"CFBundleVersion":
// "7"}. The temporary stream closes at the end of the statement, so the text is on disk when the
// function returns. The version is not escaped and must not contain quotes.
void writeBundle(const std::filesystem::path& bundle, const std::string& version) {
    std::filesystem::create_directories(bundle / "Contents");
    std::ofstream(bundle / "Contents/Info.json") << R"({"CFBundleVersion": ")" << version << R"("})";
}

// The two paths are public because the table's effects are plain lambdas outside the class that
// reach them through a DriverInstall reference.
class DriverInstall : public ModelFixture {
public:
    std::filesystem::path installedBundle() const { return tempDir() / "hal" / "VelmoraDriver.driver"; }
    std::filesystem::path shippedBundle() const { return tempDir() / "resources" / "VelmoraDriver.driver"; }

protected:
    // Runs one installation to its end.
    void install() {
        // The request only queues the start, so the main-thread queue must run once to launch the
        // installer. Pumping then delivers its result. A failed assertion leaves this helper only,
        // not the calling test.
        model->installVirtualMic();
        doubles.mainThread->runAll();
        ASSERT_TRUE(pumpUntil([&] { return !model->installingDriver(); }));
    }
};

struct InstallCase {
    const char* name;
    Outcome outcome;
    // Used as the message unchanged, so the failing case expects the same text in both languages.
    const char* failure;
    // What the installation leaves behind (run on the installer's thread).
    std::function<void(DriverInstall&, hal::SimulatedAudioSystem&)> effect;
    const char* english;
    const char* chinese;
    // The state is worked out again after the installer ends; the outcome alone does not decide
    // it.
    install::InstallState state;
};

class InstallOutcome : public DriverInstall, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(InstallOutcome, EndsInTheMessageOfTheNewState) {
    const auto& c = GetParam();
    // Counts across both languages, because the same fake installer serves both models: the wait
    // is for one call in the first pass and two in the second.
    std::size_t runs = 0;
    for (bool chinese : {false, true}) {
        SCOPED_TRACE(chinese ? "Chinese" : "English");
        chinese ? useChinese() : useEnglish();
        sim->addDevice(speakers());
        make();
        doubles.installer->setOutcome(c.outcome, c.failure);
        // The hook runs later on the installer's thread. It carries its own copy of the effect,
        // which may be null when nothing is left behind.
        doubles.installer->setHook([this, effect = c.effect] {
            if (effect) effect(*this, *sim);
        });
        // Holding comes before the request. Otherwise the installer could finish early, and the
        // checks on the state in between would depend on timing.
        doubles.installer->hold();
        model->installVirtualMic();
        // The flag and the message are set within the call itself, before any main-thread job has
        // run.
        EXPECT_TRUE(model->installingDriver());
        EXPECT_EQ(model->driverMessage(),
                  chinese ? "请在身份验证对话框中完成 Velmora 虚拟麦克风安装。"
                          : "Complete the Velmora virtual microphone setup in the authentication dialog.");
        doubles.mainThread->runAll();
        ASSERT_TRUE(doubles.installer->waitForCalls(++runs));
        EXPECT_TRUE(model->installingDriver());  // the main thread stays free meanwhile
        doubles.installer->release();
        ASSERT_TRUE(pumpUntil([&] { return !model->installingDriver(); }));
        EXPECT_EQ(model->driverMessage(), chinese ? c.chinese : c.english);
        EXPECT_EQ(model->driverState(), c.state);
        // autoStart is on: a loaded virtual microphone (selected, a loopback) starts a session.
        EXPECT_EQ(model->starting() || model->running(), c.state == install::InstallState::installed);
        // Fresh machine for the second language.
        model.reset();
        // Jobs still queued for the destroyed model run now, so they cannot mix with those of the
        // next one.
        doubles.mainThread->runAll();
        sim->removeDevice(kVirtualMicID);
        // The overload that takes an error code does not throw, so a failed clean-up cannot end
        // the test.
        std::error_code ignored;
        std::filesystem::remove_all(installedBundle(), ignored);
        std::filesystem::remove_all(shippedBundle(), ignored);
    }
}

// A visible device with no older bundle counts as installed, and an installed bundle without a
// device needs a reload. With neither, nothing is installed, even if the installer reported
// success. A cancelled run leaves an empty message, not an error.
INSTANTIATE_TEST_SUITE_P(
    Model, InstallOutcome,
    ::testing::Values(
        InstallCase{"installedAndLoaded", Outcome::succeed, "",
                    [](DriverInstall&, hal::SimulatedAudioSystem& sim) {
                        sim.addDevice(hal::SimDevice::velmoraDevice(kVirtualMicID));
                    },
                    "Velmora virtual microphone is ready.", "Velmora 虚拟麦克风已就绪。",
                    install::InstallState::installed},
        InstallCase{"installedNotLoaded", Outcome::succeed, "",
                    [](DriverInstall& t, hal::SimulatedAudioSystem&) { writeBundle(t.installedBundle(), "7"); },
                    "The driver is installed and waiting to load. Refresh devices or log out and back in.",
                    "驱动已安装，尚未载入。请刷新设备或重新登录。", install::InstallState::needsReload},
        InstallCase{"installerEndedWithNothingInstalled", Outcome::succeed, "", nullptr,
                    "Installation did not complete.", "安装未完成。", install::InstallState::notInstalled},
        InstallCase{"installedVersionStillOlder", Outcome::succeed, "",
                    [](DriverInstall& t, hal::SimulatedAudioSystem& sim) {
                        // The installed version 6 is older than the shipped 7, so an update is
                        // still needed although the device is loaded. This is also why no session
                        // starts in this case.
                        writeBundle(t.installedBundle(), "6");
                        writeBundle(t.shippedBundle(), "7");
                        sim.addDevice(hal::SimDevice::velmoraDevice(kVirtualMicID));
                    },
                    "Installation did not complete.", "安装未完成。", install::InstallState::needsUpdate},
        InstallCase{"installerFailed", Outcome::fail, "The installer could not be started.", nullptr,
                    "The installer could not be started.", "The installer could not be started.",
                    install::InstallState::notInstalled},
        InstallCase{"installerCancelled", Outcome::cancel, "", nullptr, "", "", install::InstallState::notInstalled}),
    velmora::testing::CaseName());

TEST_F(DriverInstall, ASecondRequestWhileInstallingIsIgnored) {
    sim->addDevice(speakers());
    make();
    // Keeps the first installation open, so the second request is certain to arrive while it runs.
    doubles.installer->hold();
    model->installVirtualMic();
    doubles.mainThread->runAll();
    ASSERT_TRUE(doubles.installer->waitForCalls(1));
    int notices = 0;
    // Every property is counted, so a refused request may not even set the message again.
    auto token = model->observe([&](model::ModelProperty) { ++notices; });
    model->installVirtualMic();
    doubles.mainThread->runAll();
    EXPECT_EQ(notices, 0);
    doubles.installer->release();
    ASSERT_TRUE(pumpUntil([&] { return !model->installingDriver(); }));
    EXPECT_EQ(doubles.installer->calls(), 1u);
    // Once finished, a new request runs the installer again.
    install();
    EXPECT_EQ(doubles.installer->calls(), 2u);
}

struct RestartCase {
    const char* name;
    bool autoStart;
    bool virtualMicLoads;  // the selection after the installation is a loopback
    bool restarts;
};

// Covers an installation that begins while a session is running, which has to end first.
class InstallDuringSession : public DriverInstall, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(InstallDuringSession, StopsTheSessionAndRestartsOnlyForAutoStartOnALoopback) {
    const auto& c = GetParam();
    sim->addDevice(speakers());
    make();
    model->setAutoStart(c.autoStart);
    startSession();
    // Kept so that the stop can be recognised by a changed generation as well as by the status
    // text.
    const std::string sessionGeneration = model->generationText();
    doubles.installer->setHook([&] {
        if (c.virtualMicLoads) sim->addDevice(hal::SimDevice::velmoraDevice(kVirtualMicID));
    });
    doubles.installer->hold();
    model->installVirtualMic();
    // The session ends inside installVirtualMic itself: the queued job that launches the installer
    // has not run yet.
    EXPECT_FALSE(model->running());
    EXPECT_EQ(model->status(), "Stopped");
    EXPECT_NE(model->generationText(), sessionGeneration);
    doubles.mainThread->runAll();
    ASSERT_TRUE(doubles.installer->waitForCalls(1));
    doubles.installer->release();
    ASSERT_TRUE(pumpUntil([&] { return !model->installingDriver(); }));
    // The restart may already have gone on to the sink start.
    EXPECT_EQ(model->starting() || model->running(), c.restarts);
    if (c.restarts) {
        EXPECT_EQ(model->selectedDevice(), kVirtualMicID);
        // A restart only begins with the installer's result. The audio control work must finish
        // before pumping can bring the model to running.
        model->waitForAudioControlIdle();
        ASSERT_TRUE(pumpUntil([&] { return model->running(); }));
    } else {
        EXPECT_EQ(model->status(), "Stopped");
    }
}

// Both conditions are needed: with autoStart but only the speakers selected, or with a loopback
// but autoStart off, the session stays stopped.
INSTANTIATE_TEST_SUITE_P(Model, InstallDuringSession,
                         ::testing::Values(RestartCase{"autoStartOnLoopback", true, true, true},
                                           RestartCase{"autoStartOff", false, true, false},
                                           RestartCase{"noLoopbackSelected", true, false, false}),
                         velmora::testing::CaseName());

TEST_F(DriverInstall, ASessionCanStartWhileTheInstallerRuns) {
    sim->addDevice(speakers());
    make();
    doubles.installer->hold();
    model->installVirtualMic();
    doubles.mainThread->runAll();
    ASSERT_TRUE(doubles.installer->waitForCalls(1));
    // The installer is still held, so this session starts after the request and was not there for
    // it to stop.
    startSession();
    EXPECT_TRUE(model->installingDriver());
    doubles.installer->release();
    ASSERT_TRUE(pumpUntil([&] { return !model->installingDriver(); }));
    // The result changes the driver message only. A running session is neither stopped nor
    // replaced when nothing was installed.
    EXPECT_TRUE(model->running());
    EXPECT_EQ(model->driverMessage(), "Installation did not complete.");
}

// A stop while the installer runs (a stop signal during --install-driver)
// supersedes the session the installation would start: nothing follows
// "Stopped", however the installation ends.
TEST_F(DriverInstall, AStopWhileInstallingSupersedesTheRestart) {
    sim->addDevice(speakers());
    make();
    // With autoStart off no session would follow anyway, and the test would pass without showing
    // anything.
    ASSERT_TRUE(model->autoStart());
    // Loading the virtual microphone completes the conditions under which an installation normally
    // starts a session.
    doubles.installer->setHook([&] { sim->addDevice(hal::SimDevice::velmoraDevice(kVirtualMicID)); });
    doubles.installer->hold();
    model->installVirtualMic();
    doubles.mainThread->runAll();
    ASSERT_TRUE(doubles.installer->waitForCalls(1));
    // No session is running at this point, yet the stop must still cancel the start that would
    // follow the installation.
    model->stop();
    EXPECT_EQ(model->status(), "Stopped");
    std::vector<model::ModelProperty> after;
    // Observing begins after the stop, so its own notices are not counted. Driver and device
    // properties are ignored because the installation may still change those.
    auto token = model->observe([&](model::ModelProperty p) {
        if (p == model::ModelProperty::status || p == model::ModelProperty::starting ||
            p == model::ModelProperty::running)
            after.push_back(p);
    });
    doubles.installer->release();
    ASSERT_TRUE(pumpUntil([&] { return !model->installingDriver(); }));
    // The order matters: the result may set off audio work, and that work may post jobs, so both
    // are drained before the checks.
    model->waitForAudioControlIdle();
    doubles.mainThread->runAll();
    EXPECT_EQ(model->driverMessage(), "Velmora virtual microphone is ready.");
    EXPECT_FALSE(model->starting() || model->running());
    EXPECT_EQ(model->status(), "Stopped");
    EXPECT_TRUE(after.empty()) << after.size() << " session changes after the stop";
    // The user's own start afterwards works as ever.
    startSession();
}

TEST_F(DriverInstall, DestroyingTheModelCancelsTheWaitAndALateResultDoesNothing) {
    sim->addDevice(speakers());
    make();
    doubles.installer->hold();  // ends only through its cancellation
    model->installVirtualMic();
    doubles.mainThread->runAll();
    ASSERT_TRUE(doubles.installer->waitForCalls(1));
    // The installer is still held, so destruction must cancel it rather than wait for someone to
    // release it.
    model.reset();
    EXPECT_TRUE(doubles.installer->waitForFinished(1));
    // The late result must already be queued, or runAll would find nothing and the test would miss
    // the case.
    ASSERT_TRUE(waitForPosted());
    doubles.mainThread->runAll();  // the result finds no model
}

TEST_F(DriverInstall, AModelDestroyedBeforeTheInstallerStartsNeverRunsIt) {
    sim->addDevice(speakers());
    make();
    model->installVirtualMic();
    // The launch is still a queued job here. When that job runs it has to notice that the model is
    // gone and leave the installer alone.
    model.reset();
    doubles.mainThread->runAll();
    EXPECT_EQ(doubles.installer->calls(), 0u);
}

}  // namespace
}  // namespace velmora::testing
