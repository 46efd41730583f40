// The window and the tray under a Wayland compositor: weston's headless
// backend on a socket and runtime directory of the test's own, a private
// session bus with this test's StatusNotifierWatcher, and the application on
// Qt's Wayland platform. The window must open (shown, exposed by the
// compositor, at its size) and the tray item must register and answer over
// D-Bus. Everything started here is stopped by its PID.
#include "velmora/gui/AppDelegate.h"
#include "velmora/gui/ContentView.h"
#include "StatusNotifierWatcher.h"
#include "TestSessions.h"
#include "WindowFixture.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTest>
#include <QThread>
#include <QWindow>
#include <cstdlib>
#include <memory>
#include <string>

namespace velmora::gui::test {
namespace {

struct Stage {
    HeadlessWeston weston;
    PrivateBus bus;
    std::string dir;
    std::string error;  // why the stage is not set, when it is not

    void start() {
        dir = makePrivateDirectory("velmora-wayland-bus");
        if (dir.empty()) {
            error = "cannot create a directory for the session bus";
            return;
        }
        if (!bus.start(dir)) {
            error = "dbus-daemon did not start";
            return;
        }
        std::string why;
        if (!weston.start(why)) error = "weston's headless backend did not start: " + why;
    }
    void stop() {
        weston.stop();
        bus.stop();
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }
};
Stage* gStage = nullptr;

class WaylandTest : public WindowFixture {
public:
    void SetUp() override {
        WindowFixture::SetUp();
        ASSERT_NE(gStage, nullptr);
        ASSERT_TRUE(gStage->error.empty()) << gStage->error;
        watcherBus = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromStdString(gStage->bus.address), QStringLiteral("watcher")));
        ASSERT_TRUE(watcherBus->isConnected());
    }
    void TearDown() override {
        delegate.reset();
        if (watcherBus) {
            watcherBus->unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
            watcherBus->unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
        }
        watcherThread.quit();
        watcherThread.wait();
        watcher.reset();
        WindowFixture::TearDown();
    }

    bool waitFor(const std::function<bool()>& done, int ms = 20000) {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > ms) return false;
            settle();
            QTest::qWait(20);
        }
        return true;
    }

    QVariant itemProperty(const char* name) {
        QDBusMessage get =
            QDBusMessage::createMethodCall(watcher->lastService(), QStringLiteral("/StatusNotifierItem"),
                                           QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get << QStringLiteral("org.kde.StatusNotifierItem") << QString::fromLatin1(name);
        const QDBusMessage reply = watcherBus->call(get, QDBus::BlockWithGui, 10000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
        return reply.arguments().at(0).value<QDBusVariant>().variant();
    }

    std::unique_ptr<QDBusConnection> watcherBus;
    QThread watcherThread;
    std::unique_ptr<StatusNotifierWatcher> watcher;
    std::unique_ptr<AppDelegate> delegate;
};

TEST_F(WaylandTest, TheWindowOpensAndTheTrayRegisters) {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("wayland"));
    // The watcher answers on its own thread, as a panel would from its own process.
    watcherThread.start();
    watcher = std::make_unique<StatusNotifierWatcher>();
    ASSERT_TRUE(watcherBus->registerObject(QStringLiteral("/StatusNotifierWatcher"), watcher.get(),
                                           QDBusConnection::ExportAllContents));
    watcher->moveToThread(&watcherThread);
    ASSERT_TRUE(watcherBus->registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));

    addVirtualMicAndSpeakers();
    doubles.settings->setBool(model::kAutoStartReceiverKey, false);
    make();
    AppDelegate::Options options;
    options.host = [] { return std::string("192.168.1.20"); };
    delegate = std::make_unique<AppDelegate>(model, doubles.settings, options);
    delegate->launch();

    // The tray: offered, registered with the watcher, and answering.
    ASSERT_NE(delegate->tray(), nullptr) << "the tray was not offered although a watcher runs";
    ASSERT_TRUE(waitFor([&] { return !watcher->lastService().isEmpty(); })) << "the tray item never registered";
    EXPECT_TRUE(itemProperty("ToolTip").isValid());
    EXPECT_TRUE(itemProperty("Menu").isValid());

    // The window: shown, exposed by the compositor, at its size.
    MainWindow* window = delegate->window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    ASSERT_TRUE(waitFor([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }))
        << "the compositor never showed the window";
    EXPECT_EQ(window->size(), QSize(ContentView::kWidth, ContentView::kHeight));
    EXPECT_EQ(window->windowHandle()->size(), QSize(ContentView::kWidth, ContentView::kHeight));

    // Hidden from the tray's menu and shown again, it comes back.
    window->hide();
    ASSERT_TRUE(waitFor([&] { return !window->windowHandle() || !window->windowHandle()->isExposed(); }));
    delegate->showWindow();
    ASSERT_TRUE(waitFor([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }));
}

}  // namespace
}  // namespace velmora::gui::test

#if defined(__SANITIZE_ADDRESS__)
// The leak checker runs at exit, after Qt has torn down its EGL display, and
// eglTerminate has unloaded Mesa's DRI driver (swrast_dri.so) with the
// libraries it pulled in. A leak allocated in a module that is gone by then is
// reported from an "unknown module", which no suppression can name. This
// process therefore never unloads a library: every frame of a report keeps
// its module's name. (Libraries call the executable's dlclose, which the
// sanitizer build exports.)
extern "C" int dlclose(void*) noexcept { return 0; }

// Full stacks for allocations: the system libraries here have no frame
// pointers, so a frame-pointer walk stops in the first of them and a
// suppression could only name the library that called malloc, not the one
// that asked it to.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif

// What is left allocated at exit and not ours:
// - libwayland-client: Qt's Wayland platform leaves a few proxies of the
//   display's globals behind when it disconnects at exit.
// - swrast_dri.so: Mesa's software GL driver, which Qt's Wayland EGL
//   integration loads when it probes EGL; what it keeps depends on the
//   machine's CPU and devices.
// (Looked up in the dynamic symbol table.)
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libwayland-client.so\n"
           "leak:swrast_dri.so\n";
}

int main(int argc, char** argv) {
    using velmora::gui::test::Stage;
    static Stage stage;
    // Listing the tests (as the build does to register them) needs no stage.
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::string(argv[i]) == "--gtest_list_tests";
    if (!listing) stage.start();
    velmora::gui::test::gStage = &stage;
    if (!listing && stage.error.empty()) {
        ::setenv("XDG_RUNTIME_DIR", stage.weston.runtimeDir.c_str(), 1);
        ::setenv("WAYLAND_DISPLAY", stage.weston.socket.c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", stage.bus.address.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "wayland", 1);
        ::unsetenv("DISPLAY");
    } else {
        // The test reports why the stage is missing; Qt still needs a platform.
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::unsetenv("QT_QPA_PLATFORMTHEME");
    ::setenv("QT_ACCESSIBILITY", "0", 1);
    int result = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    stage.stop();
    return result;
}
