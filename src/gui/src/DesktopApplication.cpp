/*
 * Runs the desktop form from the first display check to the exit status. It probes for a display,
 * claims the single instance, builds the QApplication, then creates the model and the delegate and
 * enters the event loop. The display check and the claim come first because they can end the start
 * early. The signal pipe links a handler, which may do almost nothing, to a notifier inside the
 * event loop. Shutdown first cuts off the signal and instance callbacks, then stops the model,
 * then destroys the delegate.
 */
#include "velmora/gui/DesktopApplication.h"

#include "velmora/gui/AppDelegate.h"
#include "velmora/gui/MenuBarIcon.h"
#include "velmora/gui/SingleInstance.h"
#include "velmora/model/ReceiverModel.h"
#include "velmora/runtime/AppOptions.h"
#include "velmora/runtime/QtMainExecutor.h"
#include "GuiTexts.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QPointer>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace velmora::gui {
namespace {

// SIGINT and SIGTERM (a logout, `kill`) end the application like "Quit":
// the handler only writes a byte; the event loop does the rest.
int gSignalPipe[2] = {-1, -1};

// Only async-signal-safe calls may be made here, and write() is one. Its result can be ignored: if
// the non-blocking pipe is full, a wake-up is already pending.
void onTerminationSignal(int) {
    const char byte = 1;
    (void)!::write(gSignalPipe[1], &byte, 1);
}

// Abstract names begin with a zero byte. With an offset of 1 the name goes behind the first byte,
// which the value-initialised address already holds as zero.
bool canConnect(const std::string& path, bool abstract) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    if (path.size() + offset >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    // An abstract name is as long as this length says, so passing the full struct size would name
    // another socket. On Linux "/tmp/.X11-unix/X0" gives 2 + 1 + 17 = 20.
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
    ::close(fd);
    return ok;
}

// DISPLAY of the form ":N", ":N.S" or "unix:N": the local socket must answer
// (Xlib tries the abstract name first). Other forms (TCP) are left to Qt.
bool xDisplayAnswers(const std::string& display) {
    std::string rest = display;
    // Drops four characters, not five, so "unix:0" becomes ":0" and passes the colon test below.
    if (rest.rfind("unix:", 0) == 0) rest = rest.substr(4);
    if (rest.empty() || rest[0] != ':') return true;
    // The screen number is not part of the socket name: in ":12.1" the dot is at 3, so two
    // characters are taken, "12".
    const std::string number =
        rest.substr(1, rest.find('.') == std::string::npos ? std::string::npos : rest.find('.') - 1);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
    const std::string path = "/tmp/.X11-unix/X" + number;
    return canConnect(path, true) || canConnect(path, false);
}

bool waylandAnswers(const std::string& name) {
    std::string path = name;
    if (path.empty()) return false;
    if (path[0] != '/') {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (!runtime) return false;
        path = std::string(runtime) + "/" + path;
    }
    return canConnect(path, false);
}

// Looks at file names only and loads nothing.
bool hasPlatformPlugin(const char* prefix) {
    const QDir dir(QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms"));
    return !dir.entryList({QString::fromLatin1(prefix) + QLatin1Char('*')}, QDir::Files).isEmpty();
}

}  // namespace

// True with an empty `platform` means the choice is already made elsewhere and must be left alone;
// otherwise `platform` names what to set.
bool displayAvailable(std::string& platform, const std::string& chosenPlatform, const std::string& xDisplay) {
    platform.clear();
    if (!chosenPlatform.empty()) return true;
    if (const char* chosen = std::getenv("QT_QPA_PLATFORM"); chosen && *chosen) return true;
    // -display names the X server to use, whatever DISPLAY says.
    if (!xDisplay.empty()) {
        if (!xDisplayAnswers(xDisplay)) return false;
        platform = "xcb";
        return true;
    }
    // The plugin is part of the test because an answering compositor is no use to Qt without it;
    // the X server is then tried instead.
    if (const char* wayland = std::getenv("WAYLAND_DISPLAY");
        wayland && *wayland && waylandAnswers(wayland) && hasPlatformPlugin("libqwayland")) {
        platform = "wayland";
        return true;
    }
    if (const char* display = std::getenv("DISPLAY"); display && *display && xDisplayAnswers(display)) {
        platform = "xcb";
        return true;
    }
    return false;
}

int runDesktopApplication(const runtime::AppOptions& options, const runtime::ModelServicesFactory& makeServices,
                          int& argc, char** argv) {
    std::string platform;
    // Has to precede the QApplication, whose constructor aborts the process when no platform can
    // be initialised.
    if (!displayAvailable(platform, options.qtPlatform, options.qtDisplay)) {
        std::fprintf(stderr, "velmora: %s\n", texts::noDisplay().c_str());
        return 2;
    }
    if (!platform.empty()) ::setenv("QT_QPA_PLATFORM", platform.c_str(), 1);

    // Normally claimed by the program's entry already; claiming again is a no-op.
    if (auto status = claimSingleInstance(false)) return *status;

    // Qt keeps the reference to argc, so argc and argv must outlive `app`.
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velmora"));
    QApplication::setDesktopFileName(QStringLiteral("velmora"));
    // The tray and the window hide, they do not end the application.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(MenuBarIcon::applicationIcon(MenuBarIcon::trayInk(QApplication::palette())));

    auto mainThread = std::make_shared<runtime::QtMainExecutor>();
    model::ModelServices services = makeServices(options, mainThread);
    // Copied out now, since `services` is moved from when the model is created.
    std::shared_ptr<model::SettingsStore> settings = services.settings;
    std::shared_ptr<model::ReceiverModel> model;
    try {
        model = model::ReceiverModel::create(std::move(services));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora: %s\n", e.what());
        return 1;
    }

    AppDelegate::Options delegateOptions;
    delegateOptions.startReceiver = options.has(model::OptionId::startReceiver);
    delegateOptions.background = options.has(model::OptionId::background);
    auto delegate = std::make_unique<AppDelegate>(model, settings, delegateOptions);
    // Becomes null once the delegate is destroyed, so a call still queued by then does nothing.
    QPointer<AppDelegate> target(delegate.get());
    setShowWindowHandler([target] {
        // From the instance thread: post, never wait for the main thread.
        QMetaObject::invokeMethod(
            qApp,
            [target] {
                if (target) target->showWindow();
            },
            Qt::QueuedConnection);
    });
    std::unique_ptr<QSocketNotifier> signalNotifier;
    // If the pipe cannot be made, no handler is installed and both signals keep their previous
    // action.
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        signalNotifier = std::make_unique<QSocketNotifier>(gSignalPipe[0], QSocketNotifier::Read);
        QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, delegate.get(), [&delegate] {
            char byte = 0;
            // The notifier fires for as long as data is left, so the pipe is emptied; several
            // signals then lead to one quit(). Being non-blocking, the last read fails instead of
            // waiting.
            while (::read(gSignalPipe[0], &byte, 1) > 0) {}
            delegate->quit();
        });
        struct sigaction action {};
        action.sa_handler = onTerminationSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
    }
    delegate->launch();
    const int status = QApplication::exec();
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    // Destroyed before the delegate, to which its slot holds a reference. The signals have their
    // default action again, so another one ends the process at once.
    signalNotifier.reset();
    setShowWindowHandler({});
    model->stop();
    delegate.reset();
    return status;
}

}  // namespace velmora::gui
