// `velmora --background`, the way the autostart entry starts it at login,
// run as the real program under a private X display (Xvfb) and session bus.
// With a tray host (this test's own StatusNotifierWatcher) it comes up in
// the tray with no window; without one it shows its window, or the user
// could not reach it. Whether a window is on the screen is read from the X
// server (xwininfo), as a user would see it. The program gets a home,
// runtime directory and audio environment of the test's own, and is stopped
// by its PID.
#include "StatusNotifierWatcher.h"
#include "TestSessions.h"
#include "ToolProcess.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace velmora::gui::test {
namespace {

namespace fs = std::filesystem;

struct Stage {
    XvfbDisplay x;
    PrivateBus bus;
    std::string dir;
    std::string error;

    void start() {
        dir = makePrivateDirectory("velmora-launch");
        if (dir.empty())
            error = "cannot create a directory";
        else if (!x.start())
            error = "Xvfb did not start";
        else if (!bus.start(dir))
            error = "dbus-daemon did not start";
    }
    void stop() {
        bus.stop();
        x.stop();
        std::error_code ignored;
        if (!dir.empty()) fs::remove_all(dir, ignored);
    }
};
Stage* gStage = nullptr;

// xwininfo's answer about the display (what it wrote to stdout).
std::string xwininfo(const std::vector<std::string>& args) {
    velmora::test::ToolProcess::Options options;
    options.searchPath = true;
    options.captureErrors = false;
    std::vector<std::string> argv{"xwininfo"};
    argv.insert(argv.end(), args.begin(), args.end());
    try {
        velmora::test::ToolProcess process(argv, options);
        process.wait();
        return process.out();
    } catch (const std::exception&) {
        return {};
    }
}

// Whether a window titled "Velmora" is mapped and viewable on the display.
bool velmoraWindowOnScreen(const std::string& display) {
    const std::string tree = xwininfo({"-display", display, "-root", "-tree"});
    std::size_t at = 0;
    while ((at = tree.find("\"Velmora\"", at)) != std::string::npos) {
        const std::size_t lineStart = tree.rfind('\n', at) + 1;
        const std::size_t id = tree.find("0x", lineStart);
        at += 1;
        if (id == std::string::npos || id > at) continue;
        const std::string window = tree.substr(id, tree.find(' ', id) - id);
        if (xwininfo({"-display", display, "-id", window}).find("Map State: IsViewable") != std::string::npos)
            return true;
    }
    return false;
}

struct LaunchCase {
    const char* name;
    bool background;
    bool trayHost;
    bool windowShown;
};

void PrintTo(const LaunchCase& c, std::ostream* os) { *os << c.name; }

class BackgroundLaunch : public ::testing::TestWithParam<LaunchCase> {
protected:
    void SetUp() override {
        ASSERT_NE(gStage, nullptr);
        ASSERT_TRUE(gStage->error.empty()) << gStage->error;
        home_ = makePrivateDirectory("velmora-launch-home");
        ASSERT_FALSE(home_.empty());
        fs::create_directories(home_ + "/run");
        fs::permissions(home_ + "/run", fs::perms::owner_all, fs::perm_options::replace);
        const QString connection = QStringLiteral("watcher-%1").arg(++connections_);
        connectionName_ = connection;
        watcherBus_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromStdString(gStage->bus.address), connection));
        ASSERT_TRUE(watcherBus_->isConnected());
    }

    void TearDown() override {
        stopProcess(program_);
        if (watcherBus_) {
            watcherBus_->unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
            watcherBus_->unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
        }
        watcherThread_.quit();
        watcherThread_.wait();
        watcher_.reset();
        watcherBus_.reset();
        QDBusConnection::disconnectFromBus(connectionName_);
        std::error_code ignored;
        if (!home_.empty()) fs::remove_all(home_, ignored);
    }

    void runTrayHost() {
        watcherThread_.start();
        watcher_ = std::make_unique<StatusNotifierWatcher>();
        ASSERT_TRUE(watcherBus_->registerObject(QStringLiteral("/StatusNotifierWatcher"), watcher_.get(),
                                                QDBusConnection::ExportAllContents));
        watcher_->moveToThread(&watcherThread_);
        ASSERT_TRUE(watcherBus_->registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
    }

    void launch(bool background) {
        std::vector<std::string> args{VELMORA_TEST_PROGRAM, "--port", "0"};
        if (background) args.emplace_back("--background");
        // Nothing of the user's session: no real audio server, keyring,
        // settings, desktop theme or Wayland compositor.
        program_ = spawn(args, -1,
                         {{"DISPLAY", gStage->x.display},
                          {"DBUS_SESSION_BUS_ADDRESS", gStage->bus.address},
                          {"QT_QPA_PLATFORM", "xcb"},
                          {"QT_ACCESSIBILITY", "0"},
                          {"HOME", home_},
                          {"XDG_CONFIG_HOME", home_ + "/config"},
                          {"XDG_DATA_HOME", home_ + "/data"},
                          {"XDG_CACHE_HOME", home_ + "/cache"},
                          {"XDG_RUNTIME_DIR", home_ + "/run"},
                          {"PIPEWIRE_RUNTIME_DIR", home_ + "/run"},
                          {"VELMORA_HAL_PLUGIN_DIR", home_ + "/hal"},
                          {"VELMORA_RESOURCE_DIR", home_ + "/resources"},
                          {"LANGUAGE", "en"},
                          {"PIPEWIRE_REMOTE", std::nullopt},
                          {"VELMORA_CONFIG_DIR", std::nullopt},
                          {"WAYLAND_DISPLAY", std::nullopt},
                          {"XDG_CURRENT_DESKTOP", std::nullopt},
                          {"QT_QPA_PLATFORMTHEME", std::nullopt}},
                         home_ + "/velmora.log");
        ASSERT_TRUE(program_);
    }

    // Waits for `done` while the program runs (a generous deadline only
    // guards against a hang).
    bool waitFor(const std::function<bool()>& done, int ms = 60000) {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > ms || hasEnded(program_)) return done();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(20);
        }
        return true;
    }

    QDBusMessage callItem(const QString& interface, const QString& method, const QVariantList& args) {
        QDBusMessage call = QDBusMessage::createMethodCall(watcher_->lastService(),
                                                           QStringLiteral("/StatusNotifierItem"), interface, method);
        call.setArguments(args);
        return watcherBus_->call(call, QDBus::Block, 10000);
    }

    std::string log() const { return readFile(home_ + "/velmora.log"); }

    Child program_;
    std::string home_;
    QString connectionName_;
    std::unique_ptr<QDBusConnection> watcherBus_;
    QThread watcherThread_;
    std::unique_ptr<StatusNotifierWatcher> watcher_;
    static inline int connections_ = 0;
};

TEST_P(BackgroundLaunch, ShowsTheWindowOnlyWithoutATray) {
    const LaunchCase& c = GetParam();
    if (c.trayHost) runTrayHost();
    launch(c.background);
    const std::string& display = gStage->x.display;

    if (c.trayHost) {
        ASSERT_TRUE(waitFor([&] { return !watcher_->lastService().isEmpty(); }))
            << "the tray item never registered; velmora said:\n"
            << log();
        // Two round trips through the program's event loop: by then its
        // launch, window or not, has reached the X server.
        for (int i = 0; i < 2; ++i) {
            const QDBusMessage reply =
                callItem(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                         {QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("ToolTip")});
            ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        }
    }
    if (c.windowShown) {
        EXPECT_TRUE(waitFor([&] { return velmoraWindowOnScreen(display); }))
            << "no Velmora window on the screen; velmora said:\n"
            << log();
        EXPECT_FALSE(hasEnded(program_)) << log();
        return;
    }
    EXPECT_FALSE(velmoraWindowOnScreen(display)) << "a window showed although the tray is up";
    // A click on the tray item opens it: the window was only kept back.
    callItem(QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("Activate"), {10, 10});
    EXPECT_TRUE(waitFor([&] { return velmoraWindowOnScreen(display); }))
        << "the tray did not open the window; velmora said:\n"
        << log();
    EXPECT_FALSE(hasEnded(program_)) << log();
}

INSTANTIATE_TEST_SUITE_P(Launches, BackgroundLaunch,
                         ::testing::Values(LaunchCase{"backgroundWithTray", true, true, false},
                                           LaunchCase{"backgroundWithoutTray", true, false, true},
                                           LaunchCase{"plainWithTray", false, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::gui::test

int main(int argc, char** argv) {
    using velmora::gui::test::Stage;
    static Stage stage;
    // Listing the tests (as the build does to register them) needs no stage.
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::string(argv[i]) == "--gtest_list_tests";
    if (!listing) stage.start();
    velmora::gui::test::gStage = &stage;
    int result = 0;
    {
        QCoreApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    stage.stop();
    return result;
}
