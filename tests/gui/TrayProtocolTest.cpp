// The tray item at the protocol level: a private X display and session bus,
// this test's own StatusNotifierWatcher, and the item read back over D-Bus
// (tooltip, icon name and pixmap, the dbusmenu layout, a click on a menu item
// and Activate). Menu items are found by label; their IDs are not stable.
// The tray's symbolic icons, as the build writes them, sit in an icon theme
// of the test's own (the only data directory the test's Qt reads).
#include "velmora/gui/AppDelegate.h"
#include "velmora/gui/ContentView.h"
#include "velmora/gui/MenuBarIcon.h"
#include "StatusNotifierWatcher.h"
#include "TestSessions.h"
#include "WindowFixture.h"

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
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace velmora::gui::test {
namespace {

// ---------------------------------------------------------------------------
// A private X display and session bus, stopped by PID when the test ends.

struct Environment {
    XvfbDisplay x;
    PrivateBus bus;
    // Holds the bus socket and the data directories that main() points Qt to.
    std::string dir;
    std::string display;
    std::string busAddress;

    bool start() {
        dir = makePrivateDirectory("velmora-tray");
        // The directory comes first because the bus listens in it. The chain stops at the first
        // failure; stop() copes with whatever was not started.
        if (dir.empty() || !x.start() || !bus.start(dir)) return false;
        display = x.display;
        busAddress = bus.address;
        return true;
    }
    void stop() {
        bus.stop();
        x.stop();
        std::error_code ignored;
        // Removed last, after the bus that has its socket in it has ended.
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }
};

// Set by main() before the tests run, and only when both the display and the bus came up. Null
// makes the tests skip.
Environment* gEnvironment = nullptr;
// Why the icon theme could not be made, when it could not.
std::string gThemeError;

// The theme the panel would read: the icons exactly as the build wrote them.
bool installTrayIcons(const std::string& dataDir) {
    QMap<QString, QByteArray> icons;
    for (auto state :
         {core::MenuBarWatchState::stopped, core::MenuBarWatchState::waiting, core::MenuBarWatchState::receiving}) {
        const QString name = MenuBarIcon::themeName(state);
        QFile file(QString::fromUtf8(VELMORA_TEST_TRAY_ICON_DIR) + QStringLiteral("/") + name + QStringLiteral(".svg"));
        if (!file.open(QIODevice::ReadOnly)) {
            gThemeError = "the build did not write " + file.fileName().toStdString();
            return false;
        }
        icons.insert(name, file.readAll());
    }
    // Icon themes are looked up in the "icons" subdirectory of each data directory, and main()
    // puts `dataDir` in XDG_DATA_DIRS.
    if (!writeSymbolicIconTheme(QString::fromStdString(dataDir + "/icons"), icons)) {
        gThemeError = "cannot write the icon theme in " + dataDir;
        return false;
    }
    return true;
}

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

// Flattens one dbusmenu node and its subtree into `out`, parents before children. A node is a
// structure of ID, property map and an array of variants, each wrapping a child node; the reads
// must follow that order exactly.
void readLayout(const QDBusArgument& arg, QList<MenuItem>& out) {
    arg.beginStructure();
    MenuItem item;
    QVariantMap props;
    arg >> item.id;
    arg >> props;
    // Underscores mark the access key in dbusmenu labels, so "_Open Velmora" becomes "Open
    // Velmora". Removing them lets tests search by the visible text.
    item.label = props.value(QStringLiteral("label")).toString().remove(QLatin1Char('_'));
    item.separator = props.value(QStringLiteral("type")).toString() == QLatin1String("separator");
    arg.beginArray();
    // Children are collected first and visited only once this node has been read to its end.
    QList<QDBusArgument> children;
    while (!arg.atEnd()) {
        QDBusVariant child;
        arg >> child;
        children << child.variant().value<QDBusArgument>();
    }
    arg.endArray();
    arg.endStructure();
    // ID 0 is the root that holds the menu, not an entry in it.
    if (item.id != 0) out << item;
    for (const auto& child : children) readLayout(child, out);
}

class TrayProtocolTest : public WindowFixture {
public:
    void SetUp() override {
        WindowFixture::SetUp();
        if (!gEnvironment) GTEST_SKIP() << "no Xvfb or dbus-daemon";
        // A named connection separate from the application's own, so the test is another peer on
        // the bus with its own unique name, as a panel would be.
        watcherBus = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromStdString(gEnvironment->busAddress), QStringLiteral("watcher")));
        ASSERT_TRUE(watcherBus->isConnected());
    }
    void TearDown() override {
        // The order matters. The delegate goes while the watcher can still answer it, then the
        // object leaves the bus, and the thread has ended before the watcher is deleted, so no
        // slot can be running in it. After a skipped SetUp the connection is null and the thread
        // never started; both are harmless here.
        delegate.reset();
        if (watcherBus) watcherBus->unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
        watcherThread.quit();
        watcherThread.wait();
        watcher.reset();
        WindowFixture::TearDown();
    }

    // Reads one property of the item that registered last. An error or timeout gives an invalid
    // QVariant, which turns into an empty string or path in the callers.
    QVariant itemProperty(const char* name) {
        QDBusMessage get =
            QDBusMessage::createMethodCall(watcher->lastService(), QStringLiteral("/StatusNotifierItem"),
                                           QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get << QStringLiteral("org.kde.StatusNotifierItem") << QString::fromLatin1(name);
        // BlockWithGui keeps the event loop turning during the call. The item lives in this same
        // thread, so a plain blocking call would keep it from answering and run into the 10 s
        // limit.
        const QDBusMessage reply = watcherBus->call(get, QDBus::BlockWithGui, 10000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
        return reply.arguments().at(0).value<QDBusVariant>().variant();
    }

    // The tooltip is a structure of icon name, pixmap array, title and description. The pixmaps
    // are of no interest but have to be read, because the two texts come after them.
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
        // Takes the description when the title is empty, so the text is found in either field.
        return title.isEmpty() ? description : title;
    }

    // Joins all sizes into one value such as "22x22:" followed by the pixel bytes. It serves only
    // to tell whether two icons differ, not to be decoded again.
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
        // The item says where its menu lives, so the path is asked for on each call and not
        // assumed.
        const QString path = itemProperty("Menu").value<QDBusObjectPath>().path();
        QDBusMessage call = QDBusMessage::createMethodCall(
            watcher->lastService(), path, QStringLiteral("com.canonical.dbusmenu"), QString::fromLatin1(method));
        call.setArguments(args);
        return watcherBus->call(call, QDBus::BlockWithGui, 10000);
    }

    QList<MenuItem> menuItems() {
        // Tells the application that the menu is about to open, so it can bring the entries up to
        // date before the layout is read.
        menuCall("AboutToShow", {0});
        // From the root (0), to any depth (-1), with all properties (the empty list).
        const QDBusMessage reply = menuCall("GetLayout", {0, -1, QStringList()});
        QList<MenuItem> items;
        // A good reply holds the layout revision and then the root node, hence index 1 below. An
        // error reply has fewer arguments and yields an empty list.
        if (reply.arguments().size() < 2) return items;
        readLayout(reply.arguments().at(1).value<QDBusArgument>(), items);
        return items;
    }

    // Reads the menu afresh on every call, so the ID is valid for the current layout. Gives -1
    // when no entry has the label.
    int idOf(const QString& label) {
        for (const MenuItem& item : menuItems())
            if (item.label == label) return item.id;
        return -1;
    }

    std::unique_ptr<QDBusConnection> watcherBus;
    // Runs the event loop in which the watcher's slots are called.
    QThread watcherThread;
    std::unique_ptr<Watcher> watcher;
    std::unique_ptr<AppDelegate> delegate;
};

// Checks the condition before the clock, so one that already holds succeeds at once. `done` may
// itself make D-Bus calls, so the wait can run past `ms` by the length of one such call.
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
    // The object is on the bus and in its thread before the service name is taken. Whoever sees
    // the name can therefore call the object straight away.
    watcher->moveToThread(&watcherThread);
    ASSERT_TRUE(watcherBus->registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
    ASSERT_TRUE(gThemeError.empty()) << gThemeError;

    addVirtualMicAndSpeakers();
    // Without this the model could start receiving by itself, and the stopped icon and the "Start
    // Receiving" entry checked below would not be certain.
    doubles.settings->setBool(model::kAutoStartReceiverKey, false);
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
    // The icon goes by its theme name, so the panel tints it; the pixmap
    // stays for hosts that do not look names up.
    auto iconNameIs = [&](core::MenuBarWatchState state) {
        // Polled, because the item follows a change of the model only after events have been
        // processed.
        return waitFor([&] { return itemProperty("IconName").toString() == MenuBarIcon::themeName(state); }, *this);
    };
    EXPECT_TRUE(iconNameIs(core::MenuBarWatchState::stopped)) << itemProperty("IconName").toString().toStdString();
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
    // The argument types make up the D-Bus signature: the data must be wrapped as a variant and
    // the timestamp must be unsigned, so a plain 0 would not match.
    menuCall("Event", {start, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
    // Accepts either state, as the start may already be complete when the condition is first
    // checked.
    ASSERT_TRUE(waitFor([&] { return model->starting() || model->running(); }, *this));
    model->waitForAudioControlIdle();
    ASSERT_TRUE(pumpUntil([&] { return model->running(); }));
    ASSERT_TRUE(waitFor([&] { return toolTipTitle() == QString::fromUtf8("Velmora · Waiting for Watch"); }, *this));
    EXPECT_TRUE(iconNameIs(core::MenuBarWatchState::waiting)) << itemProperty("IconName").toString().toStdString();
    const QByteArray waitingIcon = iconPixmap();
    // The pixmap has to change with the state too, for hosts that ignore the icon name.
    EXPECT_NE(waitingIcon, stoppedIcon);
    // The same entry now has the opposite label, which shows that the menu follows the model.
    EXPECT_GE(idOf(QStringLiteral("Stop Receiving")), 0);

    // Audio reaching the model is what moves it from waiting to receiving.
    deliver(constant(0.2F));
    ASSERT_TRUE(waitFor([&] { return toolTipTitle() == QString::fromUtf8("Velmora · Receiving"); }, *this));
    EXPECT_TRUE(iconNameIs(core::MenuBarWatchState::receiving)) << itemProperty("IconName").toString().toStdString();
    EXPECT_NE(iconPixmap(), waitingIcon);

    // Activate toggles the window.
    MainWindow* window = delegate->window();
    // Waiting until the window is active fixes the starting point: the first Activate must hide it
    // and the second bring it back.
    ASSERT_TRUE(waitFor([&] { return window->isActiveWindow(); }, *this, 10000)) << "window never became active";
    auto activate = [&] {
        QDBusMessage call =
            QDBusMessage::createMethodCall(watcher->lastService(), QStringLiteral("/StatusNotifierItem"),
                                           QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("Activate"));
        // Activate takes a screen position as two integers; the test does not depend on the
        // values.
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

// The environment is changed before QApplication exists, because Qt picks its platform, display
// and theme directories from it at start. Without a display or bus the offscreen platform still
// lets the program run, and the tests skip.
int main(int argc, char** argv) {
    using velmora::gui::test::Environment;
    // Static, so it outlives every test that reaches it through gEnvironment.
    static Environment environment;
    const bool ready = environment.start();
    if (ready) {
        ::setenv("DISPLAY", environment.display.c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", environment.busAddress.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::unsetenv("XDG_CURRENT_DESKTOP");
        ::unsetenv("QT_QPA_PLATFORMTHEME");
        // Icon themes come from the test's own data directory only.
        ::setenv("XDG_DATA_DIRS", (environment.dir + "/data").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (environment.dir + "/data-home").c_str(), 1);
        velmora::gui::test::installTrayIcons(environment.dir + "/data");
        velmora::gui::test::gEnvironment = &environment;
    } else {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    int result = 0;
    {
        // The inner scope destroys the application, and with it the connection to the X server,
        // before stop() ends that server.
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    // Also runs when start() failed, to end whatever part did come up.
    environment.stop();
    return result;
}
