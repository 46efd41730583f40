// The desktop application as a user meets it, on the real platform: a
// private X display (Xvfb), a private audio session whose session bus also
// carries this test's own StatusNotifierWatcher, velmora-halhost hosting the
// plug-in that the installer helper put into a plug-in directory of the
// test's own, and the application built the way the program builds it (real
// PipeWire audio system, Qt executor and clock, --start-receiver on a free
// port). velmora-send plays the phone. The test then reads what the user
// would see and hear: the window's status and meter, the tray's tooltip over
// D-Bus, and a recording of the Velmora source. Everything started here is
// stopped by its PID.
#include "velmora/app/RealServices.h"
#include "velmora/delivery/DriverBridge.h"
#include "velmora/gui/AppDelegate.h"
#include "velmora/gui/AudioLevelBars.h"
#include "velmora/gui/ContentView.h"
#include "velmora/hal/PipeWireAudioSystem.h"
#include "velmora/model/ModelServices.h"
#include "velmora/model/ReceiverModel.h"
#include "velmora/runtime/QtMainExecutor.h"
#include "velmora/test/InMemoryStores.h"
#include "AudioSession.h"
#include "GuiTestSupport.h"
#include "HostedSession.h"
#include "StatusNotifierWatcher.h"
#include "ToolProcess.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <QAccessible>
#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QLabel>
#include <QMutex>
#include <QThread>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::gui::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::test::AudioSession;
using velmora::test::ToolProcess;

constexpr const char* kVirtualSourceName = "com.velmora.driver.device";
constexpr const char* kPairingCode = "0123456789ab";
constexpr int kToneHz = 1000;

// ---------------------------------------------------------------------------
// What main() starts before any thread exists: the environment variables the
// application and its children read are set once, here.

// Xvfb on the first free display, which it reports on its standard output
// (-displayfd 1). setpriv ends it with the test should the test die without
// stopping it.
class XDisplay {
public:
    bool start() {
        ToolProcess::Options options;
        options.searchPath = true;
        options.captureErrors = false;  // its warnings would only fill a pipe
        try {
            process_ = std::make_unique<ToolProcess>(
                std::vector<std::string>{"setpriv", "--pdeathsig", "TERM", "Xvfb", "-displayfd", "1", "-screen", "0",
                                         "1024x768x24", "-nolisten", "tcp"},
                options);
        } catch (const std::exception&) {
            return false;
        }
        const std::optional<std::string> number = process_->waitForLine("", 60s);
        if (!number || number->empty()) {
            stop();
            return false;
        }
        display_ = ":" + *number;
        return true;
    }
    void stop() {
        if (process_) process_->stop(SIGTERM, 5s);
        process_.reset();
    }
    ~XDisplay() { stop(); }
    const std::string& display() const { return display_; }

private:
    std::unique_ptr<ToolProcess> process_;
    std::string display_;
};

// The private audio session with the plug-in the installer helper put in
// place and velmora-halhost serving it, and the display.
struct Stage {
    std::unique_ptr<velmora::test::HostedSession> hosted;
    XDisplay x;
    std::string error;  // why the stage is not set, when it is not
};
Stage* gStage = nullptr;

// ---------------------------------------------------------------------------
// The watcher a panel would run. It answers on its own thread, as a panel
// would from its own process: the application asks it questions synchronously.
// Only its methods and properties are exported: it never announces anything,
// and the application does not wait for announcements.

using Watcher = StatusNotifierWatcher;

using velmora::test::toneFrequency;

class DesktopEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!gStage || !gStage->error.empty()) return;
        previous_ = hal::setAudioSystem(std::make_shared<hal::PipeWireAudioSystem>());
    }

    static void TearDownTestSuite() {
        if (previous_) hal::setAudioSystem(previous_);
        previous_.reset();
    }

    void SetUp() override {
        ASSERT_NE(gStage, nullptr);
        ASSERT_TRUE(gStage->error.empty()) << gStage->error;
        ASSERT_TRUE(pumpUntil([] { return delivery::DriverBridge::installedDeviceID().has_value(); }, 60s))
            << "velmora-halhost never published the Velmora source";

        // The watcher, on the session bus the application will use.
        watcherBus_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("e2e-watcher")));
        ASSERT_TRUE(watcherBus_->isConnected());
        watcherThread_.start();
        watcher_ = std::make_unique<Watcher>();
        ASSERT_TRUE(
            watcherBus_->registerObject(QStringLiteral("/StatusNotifierWatcher"), watcher_.get(),
                                        QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties));
        watcher_->moveToThread(&watcherThread_);
        ASSERT_TRUE(watcherBus_->registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
    }

    void TearDown() override {
        if (model_) {
            model_->stop();
            model_->waitForAudioControlIdle();
            pumpUntil([&] { return !model_->running() && !model_->starting(); }, 20s);
        }
        delegate_.reset();
        model_.reset();
        pumpUntil([] { return true; }, 1s);
        executor_.reset();
        if (watcherBus_) {
            watcherBus_->unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
            watcherBus_->unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
        }
        watcherThread_.quit();
        watcherThread_.wait();
        watcher_.reset();
        watcherBus_.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("e2e-watcher"));
    }

    // Runs the Qt event loop (and with it the model's main-thread jobs) until
    // `done` holds or a generous deadline passes.
    static bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            if (done()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
    }

    // The application as the program builds it, but with in-memory stores
    // (no keyring needed) and a pairing code already kept.
    void makeApplication(std::uint16_t port) {
        executor_ = std::make_shared<runtime::QtMainExecutor>();
        runtime::AppOptions commandLine;
        commandLine.given.set(model::OptionId::port, port);
        model::ModelServices services = app::makeRealServices(commandLine, executor_);
        auto settings = std::make_shared<velmora::test::InMemorySettingsStore>();
        // Reception starts because of --start-receiver, not auto-start; and no
        // one-time install prompt: the plug-in is installed already.
        settings->setBool(model::kAutoStartReceiverKey, false);
        settings->setBool(model::kDidShowVirtualMicSetupKey, true);
        services.settings = settings;
        services.credentials = std::make_shared<velmora::test::InMemoryCredentialStore>(std::string(kPairingCode));
        model_ = model::ReceiverModel::create(std::move(services));

        AppDelegate::Options options;
        options.startReceiver = true;
        // Quitting is not under test; it must not end the test's event loop.
        options.terminate = [] {};
        delegate_ = std::make_unique<AppDelegate>(model_, settings, options);
    }

    // The tray item's ToolTip title, read over D-Bus as a panel reads it.
    QString trayToolTip() {
        const QString service = watcher_->lastService();
        if (service.isEmpty()) return {};
        QDBusMessage get =
            QDBusMessage::createMethodCall(service, QStringLiteral("/StatusNotifierItem"),
                                           QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("ToolTip");
        const QDBusMessage reply = watcherBus_->call(get, QDBus::BlockWithGui, 10000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
        const QDBusArgument arg = reply.arguments().at(0).value<QDBusVariant>().variant().value<QDBusArgument>();
        QString iconName, title, description;
        arg.beginStructure();
        arg >> iconName;
        arg.beginArray();
        while (!arg.atEnd()) {
            int w = 0, h = 0;
            QByteArray bytes;
            arg.beginStructure();
            arg >> w >> h >> bytes;
            arg.endStructure();
        }
        arg.endArray();
        arg >> title >> description;
        arg.endStructure();
        return title.isEmpty() ? description : title;
    }

    // The one widget of the window whose accessible name is "Input level".
    static QWidget* meterOf(QWidget* window) {
        QWidget* found = nullptr;
        for (QWidget* widget : window->findChildren<QWidget*>()) {
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
            if (accessible && accessible->text(QAccessible::Name) == QLatin1String("Input level")) {
                if (found) return nullptr;  // the meter must be one element
                found = widget;
            }
        }
        return found;
    }

    static std::shared_ptr<hal::AudioSystem> previous_;

    std::unique_ptr<QDBusConnection> watcherBus_;
    QThread watcherThread_;
    std::unique_ptr<Watcher> watcher_;
    std::shared_ptr<runtime::QtMainExecutor> executor_;
    std::shared_ptr<model::ReceiverModel> model_;
    std::unique_ptr<AppDelegate> delegate_;
};

std::shared_ptr<hal::AudioSystem> DesktopEndToEnd::previous_;

TEST_F(DesktopEndToEnd, AToneFromTheWatchShowsInTheWindowAndTrayAndReachesTheVelmoraSource) {
    EnglishTexts english;
    const std::uint16_t port = velmora::test::unusedPort();
    ASSERT_NE(port, 0);
    makeApplication(port);
    delegate_->launch();
    ASSERT_NE(delegate_->tray(), nullptr) << "the tray was not offered although a watcher runs";
    MainWindow* window = delegate_->window();
    ASSERT_NE(window, nullptr);
    QLabel* status = window->content()->statusLabel();
    QWidget* meter = meterOf(window);
    ASSERT_NE(meter, nullptr) << "no single element named \"Input level\"";
    QAccessibleInterface* meterAccessible = QAccessible::queryAccessibleInterface(meter);
    auto* bars = qobject_cast<AudioLevelBars*>(meter);
    ASSERT_NE(bars, nullptr);

    // --start-receiver: the session comes up on the chosen port and says so
    // in the window and in the tray.
    ASSERT_TRUE(pumpUntil([&] { return model_->running(); }, 60s)) << model_->status();
    EXPECT_EQ(model_->port(), port);
    ASSERT_TRUE(pumpUntil([&] { return status->text() == QLatin1String("Waiting for Watch"); }, 30s))
        << status->text().toStdString();
    ASSERT_TRUE(pumpUntil([&] { return !watcher_->lastService().isEmpty(); }, 30s)) << "the tray item never registered";
    ASSERT_TRUE(pumpUntil([&] { return trayToolTip() == QString::fromUtf8("Velmora · Waiting for Watch"); }, 30s))
        << trayToolTip().toStdString();
    EXPECT_EQ(meterAccessible->text(QAccessible::Value), QLatin1String("0%"));

    // The phone: a tone long enough for every check below; stopped by its PID.
    ToolProcess sender(VELMORA_TEST_SEND, {"--port", std::to_string(port), "--token", kPairingCode, "--tone",
                                           std::to_string(kToneHz), "--seconds", "40"});

    EXPECT_TRUE(pumpUntil([&] { return status->text() == QLatin1String("Receiving"); }, 60s))
        << status->text().toStdString() << " / model: " << model_->status();
    EXPECT_TRUE(pumpUntil([&] { return bars->level() > 0.0F && bars->displayedLevel() > 0.0; }, 30s))
        << "level " << bars->level();
    EXPECT_TRUE(pumpUntil([&] { return meterAccessible->text(QAccessible::Value) != QLatin1String("0%"); }, 30s))
        << meterAccessible->text(QAccessible::Value).toStdString();
    EXPECT_TRUE(pumpUntil([&] { return trayToolTip() == QString::fromUtf8("Velmora · Receiving"); }, 30s))
        << trayToolTip().toStdString();

    // What another application hears from the "Velmora" source: recorded on a
    // worker thread while the event loop keeps running; a few tries, since a
    // loaded machine may link the recorder late.
    std::optional<double> frequency;
    for (int attempt = 0; attempt < 3 && !frequency; ++attempt) {
        auto recording = std::async(std::launch::async, [] {
            return velmora::test::recordFromNode(kVirtualSourceName, 2.0, 48000, 1, velmora::test::RecordFrom::source);
        });
        pumpUntil([&] { return recording.wait_for(0s) == std::future_status::ready; }, 120s);
        const velmora::test::Recording r = recording.get();
        ASSERT_TRUE(r.ok) << r.error;
        if (r.channels == 1) frequency = toneFrequency(r.samples, r.sampleRate);
    }
    ASSERT_TRUE(frequency.has_value()) << "the Velmora source carried no tone";
    EXPECT_NEAR(*frequency, kToneHz, 20.0);

    sender.signal(SIGTERM);
    sender.wait();
}

}  // namespace
}  // namespace velmora::gui::test

int main(int argc, char** argv) {
    using velmora::gui::test::Stage;
    namespace fs = std::filesystem;
    static Stage stage;
    // Everything the application and its children read from the environment
    // is set here, before the first thread: the audio session sets its own
    // variables (XDG_RUNTIME_DIR, the session bus, PipeWire) and the plug-in
    // directory, then the display and the application's own follow.
    try {
        velmora::test::HostedSession::Options options = velmora::test::hostedSessionDefaults();
        // The application runs the same helper when it installs the plug-in.
        options.environment = {{"VELMORA_INSTALLER", VELMORA_TEST_INSTALLER},
                               {"VELMORA_RESOURCE_DIR", VELMORA_TEST_RESOURCE_DIR}};
        stage.hosted = std::make_unique<velmora::test::HostedSession>(options);
    } catch (const std::exception& e) {
        stage.error = std::string("the private audio session with the plug-in did not start: ") + e.what();
    }
    if (stage.error.empty() && !stage.x.start()) stage.error = "Xvfb did not start";
    if (stage.error.empty()) {
        velmora::test::HostedSession& hosted = *stage.hosted;
        hosted.setEnvironment("VELMORA_CONFIG_DIR", (fs::path(hosted.session().directory()) / "config").string());
        hosted.setEnvironment("DISPLAY", stage.x.display());
        hosted.setEnvironment("QT_QPA_PLATFORM", "xcb");
        // The machine's desktop theme must not pick the tray implementation.
        ::unsetenv("XDG_CURRENT_DESKTOP");
        ::unsetenv("QT_QPA_PLATFORMTHEME");
    } else {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    ::setenv("QT_ACCESSIBILITY", "0", 0);
    velmora::gui::test::gStage = &stage;
    int result = 0;
    {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    stage.x.stop();
    stage.hosted.reset();
    return result;
}
