// The tray item at the protocol level: a private X display and session bus,
// this test's own StatusNotifierWatcher, and the item read back over D-Bus
// (tooltip, icon pixmap, the dbusmenu layout, a click on a menu item and
// Activate). Menu items are found by label; their IDs are not stable.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QMutex>
#include <QTest>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "StatusNotifierWatcher.h"
#include "WindowFixture.h"
#include "velmora/gui/AppDelegate.h"
#include "velmora/gui/ContentView.h"

namespace velmora::gui::test {
namespace {

// ---------------------------------------------------------------------------
// Processes this test starts and stops by PID.

pid_t spawn(const std::vector<std::string>& args, int outFd = -1) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Ends with the test even if the test is killed.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (outFd >= 0) ::dup2(outFd, 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

void stopProcess(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

std::string readLine(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

struct Environment {
    pid_t xvfb = -1;
    pid_t bus = -1;
    std::string display;
    std::string busAddress;
    std::string dir;

    bool start() {
        char pattern[] = "/tmp/velmora-tray-XXXXXX";
        if (!::mkdtemp(pattern)) return false;
        dir = pattern;
        int fds[2];
        if (::pipe(fds) != 0) return false;
        xvfb = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
        ::close(fds[1]);
        const std::string number = readLine(fds[0]);
        ::close(fds[0]);
        if (number.empty()) return false;
        display = ":" + number;

        const std::string address = "unix:path=" + dir + "/bus";
        if (::pipe(fds) != 0) return false;
        bus = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=" + std::to_string(fds[1]),
                     "--address=" + address},
                    -1);
        ::close(fds[1]);
        busAddress = readLine(fds[0]);
        ::close(fds[0]);
        return !busAddress.empty();
    }
    void stop() {
        stopProcess(bus);
        stopProcess(xvfb);
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }
};

Environment* gEnvironment = nullptr;

// ---------------------------------------------------------------------------
// The watcher a panel would run.

using Watcher = StatusNotifierWatcher;

// ---------------------------------------------------------------------------
// Reading the item.

struct MenuItem {
    int id = 0;
    QString label;
    bool separator = false;
};

void readLayout(const QDBusArgument& arg, QList<MenuItem>& out) {
    arg.beginStructure();
    MenuItem item;
    QVariantMap props;
    arg >> item.id;
    arg >> props;
    item.label = props.value(QStringLiteral("label")).toString().remove(QLatin1Char('_'));
    item.separator = props.value(QStringLiteral("type")).toString() == QLatin1String("separator");
    arg.beginArray();
    QList<QDBusArgument> children;
    while (!arg.atEnd()) {
        QDBusVariant child;
        arg >> child;
        children << child.variant().value<QDBusArgument>();
    }
    arg.endArray();
    arg.endStructure();
    if (item.id != 0) out << item;
    for (const auto& child : children) readLayout(child, out);
}

class TrayProtocolTest : public WindowFixture {
public:
    void SetUp() override {
        WindowFixture::SetUp();
        if (!gEnvironment) GTEST_SKIP() << "no Xvfb or dbus-daemon";
        watcherBus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(
            QString::fromStdString(gEnvironment->busAddress), QStringLiteral("watcher")));
        ASSERT_TRUE(watcherBus->isConnected());
    }
    void TearDown() override {
        delegate.reset();
        if (watcherBus) watcherBus->unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
        watcherThread.quit();
        watcherThread.wait();
        watcher.reset();
        WindowFixture::TearDown();
    }

    QVariant itemProperty(const char* name) {
        QDBusMessage get = QDBusMessage::createMethodCall(
            watcher->lastService(), QStringLiteral("/StatusNotifierItem"), QStringLiteral("org.freedesktop.DBus.Properties"),
            QStringLiteral("Get"));
        get << QStringLiteral("org.kde.StatusNotifierItem") << QString::fromLatin1(name);
        const QDBusMessage reply = watcherBus->call(get, QDBus::BlockWithGui, 10000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
        return reply.arguments().at(0).value<QDBusVariant>().variant();
    }

    QString toolTipTitle() {
        const QDBusArgument arg = itemProperty("ToolTip").value<QDBusArgument>();
        QString iconName, title, description;
        arg.beginStructure();
        arg >> iconName;
        arg.beginArray();
        while (!arg.atEnd()) {
            arg.beginStructure();
            int w = 0, h = 0;
            QByteArray bytes;
            arg >> w >> h >> bytes;
            arg.endStructure();
        }
        arg.endArray();
        arg >> title >> description;
        arg.endStructure();
        return title.isEmpty() ? description : title;
    }

    QByteArray iconPixmap() {
        const QDBusArgument arg = itemProperty("IconPixmap").value<QDBusArgument>();
        QByteArray all;
        arg.beginArray();
        while (!arg.atEnd()) {
            arg.beginStructure();
            int w = 0, h = 0;
            QByteArray bytes;
            arg >> w >> h >> bytes;
            arg.endStructure();
            all += QByteArray::number(w) + "x" + QByteArray::number(h) + ":" + bytes;
        }
        arg.endArray();
        return all;
    }

    QDBusMessage menuCall(const char* method, const QVariantList& args) {
        const QString path = itemProperty("Menu").value<QDBusObjectPath>().path();
        QDBusMessage call = QDBusMessage::createMethodCall(watcher->lastService(), path,
                                                           QStringLiteral("com.canonical.dbusmenu"),
                                                           QString::fromLatin1(method));
        call.setArguments(args);
        return watcherBus->call(call, QDBus::BlockWithGui, 10000);
    }

    QList<MenuItem> menuItems() {
        menuCall("AboutToShow", {0});
        const QDBusMessage reply = menuCall("GetLayout", {0, -1, QStringList()});
        QList<MenuItem> items;
        if (reply.arguments().size() < 2) return items;
        readLayout(reply.arguments().at(1).value<QDBusArgument>(), items);
        return items;
    }

    int idOf(const QString& label) {
        for (const MenuItem& item : menuItems())
            if (item.label == label) return item.id;
        return -1;
    }

    std::unique_ptr<QDBusConnection> watcherBus;
    QThread watcherThread;
    std::unique_ptr<Watcher> watcher;
    std::unique_ptr<AppDelegate> delegate;
};

bool waitFor(const std::function<bool()>& done, WindowFixture& f, int ms = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms) return false;
        f.settle();
        QTest::qWait(20);
    }
    return true;
}

TEST_F(TrayProtocolTest, RegistersAndFollowsTheModelOverDBus) {
    // The watcher answers on its own thread, as a panel would from its own
    // process: the application asks it questions synchronously.
    watcherThread.start();
    watcher = std::make_unique<Watcher>();
    ASSERT_TRUE(watcherBus->registerObject(QStringLiteral("/StatusNotifierWatcher"), watcher.get(),
                                           QDBusConnection::ExportAllContents));
    watcher->moveToThread(&watcherThread);
    ASSERT_TRUE(watcherBus->registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));

    addVirtualMicAndSpeakers();
    doubles.settings->setBool(kAutoStartReceiverKey, false);
    make();
    AppDelegate::Options options;
    options.host = [] { return std::string("192.168.1.20"); };
    delegate = std::make_unique<AppDelegate>(model, doubles.settings, options);
    delegate->launch();
    ASSERT_NE(delegate->tray(), nullptr) << "the tray was not offered although a watcher runs";

    // It registers.
    ASSERT_TRUE(waitFor([&] { return !watcher->lastService().isEmpty(); }, *this));
    // Before the first observer event the tooltip is the product name; the
    // event at subscription then adds the status.
    const QString first = toolTipTitle();
    EXPECT_TRUE(first == "Velmora" || first == QString::fromUtf8("Velmora · Ready")) << first.toStdString();
    const QByteArray stoppedIcon = iconPixmap();
    EXPECT_FALSE(stoppedIcon.isEmpty());

    // The menu: four entries, found by label.
    const QList<MenuItem> items = menuItems();
    QStringList labels;
    for (const auto& item : items) labels << (item.separator ? QStringLiteral("-") : item.label);
    EXPECT_EQ(labels, (QStringList{"Open Velmora", "Start Receiving", "-", "Quit Velmora"}));

    // A click on "Start Receiving" starts the model.
    const int start = idOf(QStringLiteral("Start Receiving"));
    ASSERT_GE(start, 0);
    menuCall("Event", {start, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
    ASSERT_TRUE(waitFor([&] { return model->starting() || model->running(); }, *this));
    model->waitForAudioControlIdle();
    ASSERT_TRUE(pumpUntil([&] { return model->running(); }));
    ASSERT_TRUE(waitFor([&] { return toolTipTitle() == QString::fromUtf8("Velmora · Waiting for Watch"); }, *this));
    const QByteArray waitingIcon = iconPixmap();
    EXPECT_NE(waitingIcon, stoppedIcon);
    EXPECT_GE(idOf(QStringLiteral("Stop Receiving")), 0);

    deliver(constant(0.2F));
    ASSERT_TRUE(waitFor([&] { return toolTipTitle() == QString::fromUtf8("Velmora · Receiving"); }, *this));
    EXPECT_NE(iconPixmap(), waitingIcon);

    // Activate toggles the window.
    MainWindow* window = delegate->window();
    ASSERT_TRUE(waitFor([&] { return window->isActiveWindow(); }, *this, 10000)) << "window never became active";
    auto activate = [&] {
        QDBusMessage call = QDBusMessage::createMethodCall(watcher->lastService(), QStringLiteral("/StatusNotifierItem"),
                                                           QStringLiteral("org.kde.StatusNotifierItem"),
                                                           QStringLiteral("Activate"));
        call << 10 << 10;
        watcherBus->call(call, QDBus::BlockWithGui, 10000);
    };
    activate();
    ASSERT_TRUE(waitFor([&] { return !window->isVisible(); }, *this));
    activate();
    ASSERT_TRUE(waitFor([&] { return window->isVisible(); }, *this));
}

}  // namespace
}  // namespace velmora::gui::test

int main(int argc, char** argv) {
    using velmora::gui::test::Environment;
    static Environment environment;
    const bool ready = environment.start();
    if (ready) {
        ::setenv("DISPLAY", environment.display.c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", environment.busAddress.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::unsetenv("XDG_CURRENT_DESKTOP");
        ::unsetenv("QT_QPA_PLATFORMTHEME");
        velmora::gui::test::gEnvironment = &environment;
    } else {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    int result = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    environment.stop();
    return result;
}

