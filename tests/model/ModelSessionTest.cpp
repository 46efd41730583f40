// The receiver model on the real platform: a private PipeWire session with
// null devices, velmora-halhost hosting the plug-in from a plug-in directory
// of the test's own, the PipeWire AudioSystem, and the model's main thread in
// a Qt event loop that the test runs while it waits. The stores, the
// microphone permission and the player are in-memory doubles; velmora-send
// plays the phone. Everything started here is stopped by its PID.
#include "velmora/core/AppLocale.h"
#include "velmora/delivery/DriverBridge.h"
#include "velmora/hal/CoreFoundation.h"
#include "velmora/hal/PipeWireAudioSystem.h"
#include "velmora/install/DriverInstaller.h"
#include "velmora/model/ReceiverModel.h"
#include "velmora/runtime/QtMainExecutor.h"
#include "velmora/runtime/QtModelClock.h"
#include "velmora/test/ModelDoubles.h"
#include "AudioSession.h"
#include "HostedSession.h"
#include "ToolProcess.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace velmora::model {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The suite shares one hosted audio session, while a test gets its own model and doubles. The
// model's jobs and timers run in the Qt loop, so waiting goes through runUntil(), which spins that
// loop in short turns. A test makes the model, starts a session and only then launches the sender,
// which needs the port the model listens on. Sound is judged from outside the model, by recording
// a PipeWire node and measuring the tone's frequency.
constexpr const char* kVirtualSourceName = "com.velmora.driver.device";
// Used on both sides: makeModel() puts it in the credentials store and sendTone() passes it as the
// token.
constexpr const char* kCode = "0123456789ab";
// sendTone() spells the same frequency out as text in its arguments; change the two together.
constexpr double kToneHz = 440.0;

// Runs the model's event loop until `done` holds; false at a generous
// deadline (which only keeps a broken run from hanging; nothing is timed).
bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    // The condition is tested first, so one that already holds returns without a turn of the loop.
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        QEventLoop loop;
        // Scheduled before exec(), which would otherwise not return. Each turn gives queued jobs
        // and timers about 20 ms before the condition is looked at again.
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

using velmora::test::toneFrequency;

// Records mono 48 kHz from `target` until the tone shows up, at most three
// times (a loaded machine may link the recorder late); the model's loop runs
// between attempts.
std::optional<double> recordTone(const std::string& target, test::RecordFrom from) {
    // The first attempt that yields a frequency ends the loop. Three recordings of 2 s make 6 s of
    // audio, so the sender has to play for clearly longer than that.
    std::optional<double> frequency;
    for (int attempt = 0; attempt < 3 && !frequency; ++attempt) {
        test::Recording r = test::recordFromNode(target, 2.0, 48000, 1, from);
        // Recordings that failed or are not mono are dropped: interleaved channels would falsify
        // the measured frequency.
        if (r.ok && r.channels == 1) frequency = toneFrequency(r.samples, r.sampleRate);
        runUntil([] { return true; });
    }
    return frequency;
}

// The first match wins. 0 stands for no such device, so callers must check for it before
// selecting.
AudioObjectID deviceNamed(const std::vector<delivery::OutputDevice>& devices, const std::string& name) {
    for (const auto& d : devices)
        if (d.name == name) return d.id;
    return 0;
}

std::string defaultSource() {
    // The command ends its output with a newline, which would spoil the comparison with a node
    // name. Empty output stays empty.
    std::string out = test::runCommand("pactl get-default-source").output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

class ModelSession : public ::testing::Test {
protected:
    // An exception is kept as text instead of escaping; SetUp() then fails the tests with it. The
    // early return leaves previous_ null, which tells the teardown that no audio system was
    // replaced.
    static void SetUpTestSuite() {
        try {
            // Set before any thread of this process starts; installVirtualMic()
            // runs the helper directly (no pkexec) into the plug-in directory.
            test::HostedSession::Options options = test::hostedSessionDefaults();
            options.environment = {{"VELMORA_INSTALLER", VELMORA_TEST_INSTALLER},
                                   {"VELMORA_RESOURCE_DIR", VELMORA_TEST_RESOURCE_DIR}};
            hosted_ = std::make_unique<test::HostedSession>(options);
        } catch (const std::exception& e) {
            setupError_ = e.what();
            return;
        }
        plugIns_ = hosted_->pluginDirectory();
        // Created only once the hosted session is up. The system it replaces is kept for
        // TearDownTestSuite() to put back.
        previous_ = hal::setAudioSystem(std::make_shared<hal::PipeWireAudioSystem>());
        // The tests compare English texts, so the machine's own language must not decide.
        core::AppLocale::overridePreferredLanguages(std::vector<std::string>{"en"});
    }

    static void TearDownTestSuite() {
        core::AppLocale::overridePreferredLanguages(std::nullopt);
        // The former audio system is put back before hosted_ goes, so the PipeWire one is no
        // longer current when its session ends.
        if (previous_) hal::setAudioSystem(previous_);
        previous_.reset();
        hosted_.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(setupError_.empty()) << setupError_;
        // The source is published some time after the host starts or the plug-in changes, and the
        // tests expect to find it in the model's device list.
        ASSERT_TRUE(runUntil([] { return delivery::DriverBridge::installedDeviceID().has_value(); }))
            << "velmora-halhost never published the Velmora source";
    }

    void TearDown() override {
        if (model_) {
            // The order matters: stop() first, then the wait for outstanding audio control work,
            // and only then is the model released.
            model_->stop();
            model_->waitForAudioControlIdle();
            model_.reset();
        }
        runUntil([] { return true; });
    }

    // The model as the program makes it, with in-memory stores and a pairing
    // code already kept.
    void makeModel(std::uint16_t port = 0) {
        // With the default port 0 no fixed port is asked for; sendTone() reads the one in use from
        // the model.
        doubles_.credentials->setCode(std::string(kCode));
        ModelServices services = doubles_.services(port);
        // The doubled main thread and clock move only when a test steps them. Here sockets and
        // audio run in real time, so the Qt versions take their place.
        services.mainThread = std::make_shared<runtime::QtMainExecutor>();
        services.clock = std::make_shared<runtime::QtModelClock>();
        services.installDriver = nullptr;  // the real installer: the helper, run directly
        model_ = ReceiverModel::create(std::move(services));
    }

    // Starts a session and waits until the listener is ready.
    void startSession() {
        model_->start();
        // An ASSERT in a helper leaves only the helper, so a test goes on after a failure here and
        // fails again at its next wait.
        ASSERT_TRUE(runUntil([&] { return model_->running(); })) << model_->status();
        EXPECT_EQ(model_->status(), "Waiting for Watch");
    }

    // Call it after startSession(), when the port is known. The tests hold the result in a local
    // variable, so it is destroyed when the test body ends, before TearDown() stops the model.
    std::unique_ptr<test::ToolProcess> sendTone(int seconds) {
        return std::make_unique<test::ToolProcess>(
            VELMORA_TEST_SEND, std::vector<std::string>{"--port", std::to_string(model_->port()), "--token", kCode,
                                                        "--tone", "440", "--seconds", std::to_string(seconds)});
    }

    static std::unique_ptr<test::HostedSession> hosted_;
    static std::shared_ptr<hal::AudioSystem> previous_;
    static std::string setupError_;
    static fs::path plugIns_;

    // Declared before the model, so the doubles are destroyed after it.
    test::ModelDoubles doubles_;
    std::shared_ptr<ReceiverModel> model_;
};

std::unique_ptr<test::HostedSession> ModelSession::hosted_;
std::shared_ptr<hal::AudioSystem> ModelSession::previous_;
std::string ModelSession::setupError_;
fs::path ModelSession::plugIns_;

TEST_F(ModelSession, AToneIsReceivedIntoTheVirtualMicrophone) {
    makeModel();
    ASSERT_FALSE(model_->devices().empty());
    EXPECT_TRUE(model_->devices().front().isVelmoraDriver);
    EXPECT_EQ(model_->selectedDevice(), model_->devices().front().id);
    startSession();

    auto sender = sendTone(20);
    ASSERT_TRUE(runUntil([&] { return model_->receiving() && model_->packets() > 0; })) << model_->status();
    EXPECT_EQ(model_->status(), "Receiving");
    // Remembered so that the later wait proves packets still arrive after the recording, not just
    // that some once did.
    const std::int64_t first = model_->packets();

    auto frequency = recordTone(kVirtualSourceName, test::RecordFrom::source);
    ASSERT_TRUE(frequency) << "no tone recorded from the Velmora source";
    // Accepts 415 to 465 Hz, room enough for the measurement's error.
    EXPECT_NEAR(*frequency, kToneHz, 25.0);

    ASSERT_TRUE(runUntil([&] { return model_->packets() > first; }));
    EXPECT_GT(model_->level(), 0.0f);
    EXPECT_TRUE(model_->sessionDurationText().has_value());
    EXPECT_EQ(model_->iconState(), core::MenuBarWatchState::receiving);
}

TEST_F(ModelSession, TheNullSinkSelectedPlaysTheToneOnIt) {
    makeModel();
    const AudioObjectID sink = deviceNamed(model_->devices(), "Velmora Test Sink");
    ASSERT_NE(sink, 0u);
    // Selected before the session starts, so the tone goes to this sink from the first packet.
    model_->setSelectedDevice(sink);
    EXPECT_FALSE(model_->loopbackSelected());
    startSession();

    auto sender = sendTone(20);
    ASSERT_TRUE(runUntil([&] { return model_->receiving(); })) << model_->status();
    // A sink is for playing; what it plays can be recorded from its monitor.
    auto frequency = recordTone(test::AudioSession::kSinkName, test::RecordFrom::sinkMonitor);
    ASSERT_TRUE(frequency) << "no tone recorded from the sink's monitor";
    EXPECT_NEAR(*frequency, kToneHz, 25.0);
}

TEST_F(ModelSession, MakeVirtualMicDefaultMakesTheVelmoraSourceTheDefault) {
    makeModel();
    ASSERT_TRUE(runUntil([&] { return model_->defaultInputMismatch().has_value(); }))
        << "the session's default source is its duplex device, not the virtual microphone";
    EXPECT_TRUE(model_->defaultInputMismatch()->expected.isVelmoraDriver);

    model_->makeVirtualMicDefault();
    // Checked without running the loop: the call itself must have updated the model by the time it
    // returns. The last check asks the sound server directly, independently of the model.
    EXPECT_EQ(model_->defaultInputError(), std::nullopt);
    EXPECT_FALSE(model_->defaultInputMismatch().has_value());
    EXPECT_EQ(defaultSource(), kVirtualSourceName);

    // A change made elsewhere reaches the model through its observation.
    test::runCommand(std::string("pactl set-default-source ") + test::AudioSession::kDuplexName);
    // This change does need the loop to reach the model. It also leaves the duplex device as the
    // default again, as the test found it.
    EXPECT_TRUE(runUntil([&] { return model_->defaultInputMismatch().has_value(); }));
}

TEST_F(ModelSession, TheLoopbackTestRecordsTheToneIntoACAFFile) {
    makeModel();
    startSession();
    // The recording takes ten seconds of real time, so the tone is sent for thirty to cover all of
    // it.
    auto sender = sendTone(30);
    ASSERT_TRUE(runUntil([&] { return model_->receiving(); })) << model_->status();

    model_->recordTest();
    ASSERT_TRUE(model_->testing());
    // The limit is above the usual 60 s because the recording's own length comes on top of any
    // delay.
    ASSERT_TRUE(runUntil([&] { return !model_->testing(); }, 90s)) << model_->testStatus();
    EXPECT_EQ(model_->testStatus(), "Recording ready");
    ASSERT_TRUE(model_->testURL().has_value());
    // Copied now, because the path is still needed after stop().
    const fs::path file = *model_->testURL();
    SF_INFO info{};
    SNDFILE* recording = sf_open(file.c_str(), SFM_READ, &info);
    ASSERT_NE(recording, nullptr) << file;
    // The format value also holds the sample encoding and byte order; the mask leaves just the
    // container type.
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_CAF);
    EXPECT_GT(info.frames, 0);
    sf_close(recording);

    // Stopping the session removes the recording with the test.
    model_->stop();
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(ModelSession, TheLoopbackTestWithoutSoundSaysSo) {
    makeModel();
    startSession();
    // No sender is started, so the virtual microphone carries silence. The file is kept all the
    // same.
    model_->recordTest();
    ASSERT_TRUE(model_->testing());
    ASSERT_TRUE(runUntil([&] { return !model_->testing(); }, 90s)) << model_->testStatus();
    EXPECT_EQ(model_->testStatus(), "No sound detected");
    EXPECT_TRUE(model_->testURL().has_value());
}

TEST_F(ModelSession, InstallVirtualMicInstallsThePlugInAndListsItFirst) {
    // Start from a machine without the plug-in.
    fs::remove_all(plugIns_ / "VelmoraDriver.driver");
    // The host must have dropped the device before the model is made, or the model would start
    // with the microphone still listed.
    ASSERT_TRUE(runUntil([] { return !delivery::DriverBridge::installedDeviceID().has_value(); }))
        << "velmora-halhost kept the removed plug-in";
    makeModel();
    EXPECT_EQ(model_->driverState(), install::InstallState::notInstalled);
    EXPECT_TRUE(std::none_of(model_->devices().begin(), model_->devices().end(),
                             [](const delivery::OutputDevice& d) { return d.isVelmoraDriver; }));

    model_->installVirtualMic();
    EXPECT_TRUE(model_->installingDriver());
    // Installing includes running the helper and waiting for the device to appear, so the limit is
    // twice the usual one. Success also puts the plug-in back, which the SetUp() of a later test
    // waits for.
    ASSERT_TRUE(runUntil([&] { return !model_->installingDriver(); }, 120s)) << model_->driverMessage();
    EXPECT_EQ(model_->driverMessage(), "Velmora virtual microphone is ready.");
    EXPECT_EQ(model_->driverState(), install::InstallState::installed);
    ASSERT_FALSE(model_->devices().empty());
    EXPECT_TRUE(model_->devices().front().isVelmoraDriver);
    EXPECT_EQ(model_->selectedDevice(), model_->devices().front().id);
}

TEST_F(ModelSession, APortInUseEndsInTheListenerFailure) {
    // A listener of the test's own holds a loopback port.
    const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one at bind(); getsockname() below reads which
    // one it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    ASSERT_EQ(::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length), 0);

    // The address holds the port in network byte order, while the model takes it in host order.
    makeModel(ntohs(address.sin_port));
    model_->start();
    // The blocking socket is closed only after the start has ended; closed sooner, it could free
    // the port and let the listener succeed.
    ASSERT_TRUE(runUntil([&] { return !model_->starting(); })) << model_->status();
    ::close(blocker);
    EXPECT_FALSE(model_->running());
    // The reason comes from the system's own message for the error code, so the test does not
    // depend on its wording.
    EXPECT_EQ(model_->status(), "Listener failed: " + std::system_category().message(EADDRINUSE));
}

}  // namespace
}  // namespace velmora::model

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The application object must exist before runUntil() uses an event loop or a timer.
    // GoogleTest has already taken its own flags out of the arguments.
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
