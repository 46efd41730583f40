#include "velmora/headless/HeadlessApp.h"

#include "velmora/core/Error.h"
#include "velmora/core/PairingLink.h"
#include "velmora/headless/TerminalQRCode.h"
#include "velmora/ingest/LANAddress.h"
#include "velmora/install/DriverInstaller.h"
#include "velmora/model/ReceiverModel.h"
#include "velmora/runtime/QtMainExecutor.h"
#include "HeadlessTexts.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora::headless {

using runtime::AppOptions;
using runtime::QtMainExecutor;

namespace {

// Every line is flushed at once: the output is often a pipe (a log, a test).
void printLine(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// --- Stop signals ----------------------------------------------------------------
//
// SIGINT and SIGTERM only write their number into a pipe; the main thread's
// event loop reads it and stops the model as ordinary code.

int gStopSignalPipe = -1;
volatile sig_atomic_t gStopRequested = 0;

void forwardStopSignal(int signal) {
    // A second signal while the first is being handled (the sinks shutting
    // down, the main thread waiting for them): the user insists.
    if (gStopRequested) ::_exit(1);
    gStopRequested = 1;
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] ssize_t written = ::write(gStopSignalPipe, &byte, 1);
    errno = saved;
}

class StopSignals {
public:
    explicit StopSignals(std::function<void()> onStop) : onStop_(std::move(onStop)) {
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
        gStopSignalPipe = fds_[1];
        struct sigaction action {};
        action.sa_handler = forwardStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, &previousInt_);
        ::sigaction(SIGTERM, &action, &previousTerm_);
        // A parent may have blocked them; threads started from here on
        // inherit this mask.
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);

        notifier_ = std::make_unique<QSocketNotifier>(fds_[0], QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] {
            unsigned char byte = 0;
            bool any = false;
            while (::read(fds_[0], &byte, 1) == 1) any = true;
            if (any) onStop_();
        });
    }

    ~StopSignals() {
        notifier_.reset();
        ::sigaction(SIGINT, &previousInt_, nullptr);
        ::sigaction(SIGTERM, &previousTerm_, nullptr);
        gStopSignalPipe = -1;
        ::close(fds_[0]);
        ::close(fds_[1]);
    }

    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    int fds_[2] = {-1, -1};
    struct sigaction previousInt_ {};
    struct sigaction previousTerm_ {};
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<void()> onStop_;
};

// --- The session -----------------------------------------------------------------

std::optional<delivery::OutputDevice> findDevice(const model::ReceiverModel& model, AudioObjectID id) {
    for (const auto& device : model.devices())
        if (device.id == id) return device;
    return std::nullopt;
}

// Drives the model the way the launch rules say and reports what it does.
// Lives on the main thread, inside the event loop.
class HeadlessSession {
public:
    HeadlessSession(const AppOptions& options, std::shared_ptr<model::ReceiverModel> model)
        : options_(options),
          model_(std::move(model)) {
        observation_ = model_->observe([this](model::ModelProperty property) { changed(property); });
        progress_.setInterval(1000);
        QObject::connect(&progress_, &QTimer::timeout, &context_, [this] { printProgress(); });
        progress_.start();
    }

    // The pairing details and the starting state, before anything happens.
    // The stored code and the host name are printed escaped: a control
    // character in either would act on the terminal instead of showing.
    void printIntroduction() {
        const std::string host = ingest::LANAddress::pairingHost();
        if (auto link = core::PairingLink::create(host, model_->token())) {
            printLine(texts::pairingLink(link->payload()));
            if (auto modules = encodeQRCode(link->payload())) {
                const std::string drawing = drawForTerminal(*modules, ::isatty(STDOUT_FILENO) == 1);
                std::fwrite(drawing.data(), 1, drawing.size(), stdout);
                std::fflush(stdout);
            }
        } else if (!core::PairingLink::acceptsCode(model_->token())) {
            printLine(texts::noPairingLinkForCode());
        } else {
            printLine(texts::noPairingLinkForHost());
        }
        printLine(texts::pairingCode(core::text::escapedForDisplay(model_->token())));
        if (const auto& warning = model_->pairingCodeWarning()) printLine(*warning);
        // It names files, whose names may hold anything.
        if (const auto warning = model_->settingsWarning()) printLine(core::text::escapedForDisplay(*warning));
        printLine(host.empty() ? texts::lanHostUnknown() : texts::lanHost(core::text::escapedForDisplay(host)));
        printLine(virtualMicrophoneLine(model_->driverState()));
        printDevice();
        lastStatus_ = model_->status();
        printLine(texts::status(*lastStatus_));
    }

    // The launch actions in order: installation, default input, then the
    // start rule. Runs inside the event loop.
    void launch() {
        if (shuttingDown_) return;
        if (options_.has(model::OptionId::installDriver)) {
            installing_ = true;
            model_->installVirtualMic();
            if (model_->installingDriver()) return;  // continues in changed()
            installing_ = false;
        }
        afterInstallation();
    }

    // SIGINT or SIGTERM: stop reception, let both sinks shut down, then quit.
    void shutDown() {
        if (shuttingDown_) return;
        shuttingDown_ = true;
        model_->stop();
        model_->waitForAudioControlIdle();
        QCoreApplication::exit(0);
    }

private:
    static std::string virtualMicrophoneLine(install::InstallState state) {
        switch (state) {
            case install::InstallState::installed: return texts::virtualMicInstalled();
            case install::InstallState::needsUpdate: return texts::virtualMicNeedsUpdate();
            case install::InstallState::needsReload: return texts::virtualMicNeedsReload();
            case install::InstallState::notInstalled: break;
        }
        return texts::virtualMicNotInstalled();
    }

    void printDevice() {
        const AudioObjectID id = model_->selectedDevice();
        if (lastDevice_ && *lastDevice_ == id) return;
        lastDevice_ = id;
        auto device = findDevice(*model_, id);
        printLine(device ? texts::device(device->label()) : texts::noDevice());
    }

    // Runs `job` on the main thread after the current notification: the
    // model is never called back from inside one of its own assignments.
    void later(std::function<void()> job) {
        QMetaObject::invokeMethod(&context_, std::move(job), Qt::QueuedConnection);
    }

    // Prints `value` when it differs from what was printed last for it.
    static void printChange(std::optional<std::string>& last, const std::string& value,
                            std::string (*line)(const std::string&), bool skipEmpty) {
        if (last && *last == value) return;
        last = value;
        if (skipEmpty && value.empty()) return;
        printLine(line(value));
    }

    void changed(model::ModelProperty property) {
        switch (property) {
            case model::ModelProperty::status: printChange(lastStatus_, model_->status(), texts::status, false); break;
            case model::ModelProperty::driverMessage:
                printChange(lastDriverMessage_, model_->driverMessage(), texts::driver, true);
                break;
            case model::ModelProperty::defaultInputError:
                printChange(lastDefaultInputError_, model_->defaultInputError().value_or(""), texts::defaultInput,
                            true);
                break;
            case model::ModelProperty::testStatus:
                printChange(lastTestStatus_, model_->testStatus(), texts::loopbackTest, true);
                break;
            case model::ModelProperty::selectedDevice: printDevice(); break;
            case model::ModelProperty::installingDriver:
                if (installing_ && !model_->installingDriver()) {
                    installing_ = false;
                    later([this] { afterInstallation(); });
                }
                break;
            case model::ModelProperty::running:
                if (model_->running() && !wasRunning_) {
                    printLine(texts::listening(std::to_string(model_->port())));
                    if (options_.has(model::OptionId::recordTest) && !testRequested_) {
                        testRequested_ = true;
                        later([this] { startTest(); });
                    }
                }
                wasRunning_ = model_->running();
                later([this] { checkSessionEnded(); });
                break;
            case model::ModelProperty::starting: later([this] { checkSessionEnded(); }); break;
            case model::ModelProperty::testing:
                if (testActive_ && !model_->testing()) {
                    testActive_ = false;
                    later([this] { printTestResult(); });
                }
                break;
            default: break;
        }
    }

    void afterInstallation() {
        // A stop signal during the installation has the last word: nothing
        // starts, and its exit status stands.
        if (shuttingDown_) return;
        if (options_.has(model::OptionId::makeDefault)) makeDefault();
        if (!model_->running() && !model_->starting() &&
            (options_.has(model::OptionId::startReceiver) || (model_->autoStart() && model_->loopbackSelected()))) {
            model_->start();
        }
        launched_ = true;
        if (model_->running() || model_->starting()) return;
        printLine(notStartedReason());
        // Asked to receive and unable to: a failure. Not asked: nothing to do.
        QCoreApplication::exit(options_.has(model::OptionId::startReceiver) ? 1 : 0);
    }

    std::string notStartedReason() {
        if (model_->selectedDevice() == 0) {
            return texts::nowhereToSend();
        }
        if (!options_.has(model::OptionId::startReceiver) && !model_->autoStart()) {
            return texts::autoStartOff();
        }
        auto device = findDevice(*model_, model_->selectedDevice());
        const std::string name = device ? device->name : std::to_string(model_->selectedDevice());
        return texts::deviceWithoutInput(name);
    }

    void makeDefault() {
        const auto mismatch = model_->defaultInputMismatch();
        model_->makeVirtualMicDefault();
        if (model_->defaultInputError()) return;  // printed as it changed
        auto device = findDevice(*model_, model_->selectedDevice());
        const std::string name = device ? device->name : std::to_string(model_->selectedDevice());
        if (mismatch && !model_->defaultInputMismatch()) {
            printLine(texts::defaultInputNow(mismatch->expected.name));
        } else if (device && (device->isVelmoraDriver || device->hasInput) && !model_->defaultInputMismatch()) {
            printLine(texts::defaultInputAlready(name));
        } else {
            printLine(texts::defaultInputUnchanged(name));
        }
    }

    void startTest() {
        if (shuttingDown_) return;
        model_->recordTest();
        if (model_->testing()) {
            testActive_ = true;
            return;
        }
        printLine(texts::loopbackTestNeedsInput());
    }

    void printTestResult() {
        if (const auto& file = model_->testURL()) printLine(texts::testRecording(file->string()));
    }

    // A session that the launch started and that ended without a stop signal
    // (a sink or the listener failed) ends the program: its status line has
    // said why.
    void checkSessionEnded() {
        if (!launched_ || shuttingDown_) return;
        if (model_->running() || model_->starting() || model_->installingDriver()) return;
        shuttingDown_ = true;
        model_->waitForAudioControlIdle();
        QCoreApplication::exit(1);
    }

    void printProgress() {
        if (!model_->receiving() || model_->packets() == lastProgressPackets_) return;
        lastProgressPackets_ = model_->packets();
        const int percent = static_cast<int>(model_->level() * 100.0f);
        const std::string level = std::to_string(percent);
        if (const auto& duration = model_->sessionDurationText())
            printLine(texts::level(level, *duration));
        else
            printLine(texts::levelAndPackets(level, std::to_string(model_->packets())));
    }

    AppOptions options_;
    std::shared_ptr<model::ReceiverModel> model_;
    QObject context_;  // addressee of later(); drops pending calls with the session
    QTimer progress_;
    model::ObservationToken observation_;

    std::optional<std::string> lastStatus_;
    std::optional<std::string> lastDriverMessage_;
    std::optional<std::string> lastDefaultInputError_;
    std::optional<std::string> lastTestStatus_;
    std::optional<AudioObjectID> lastDevice_;
    std::int64_t lastProgressPackets_ = -1;
    bool installing_ = false;
    bool launched_ = false;
    bool wasRunning_ = false;
    bool testRequested_ = false;
    bool testActive_ = false;
    bool shuttingDown_ = false;
};

}  // namespace

int runHeadless(const AppOptions& options, const runtime::ModelServicesFactory& makeServices, int& argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Output to a closed pipe must not kill the receiver.
    ::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<HeadlessSession> session;
    // Taken over before the model is made: a stop signal that arrives
    // meanwhile waits in the pipe until the loop runs, after the launch.
    StopSignals stopSignals([&session] {
        if (session) session->shutDown();
    });

    auto executor = std::make_shared<QtMainExecutor>();
    std::shared_ptr<model::ReceiverModel> model;
    try {
        model = model::ReceiverModel::create(makeServices(options, executor));
    } catch (const core::Error& e) {
        std::fprintf(stderr, "velmora: %s\n", e.localizedDescription().c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora: %s\n", e.what());
        return 1;
    }

    session = std::make_unique<HeadlessSession>(options, model);
    session->printIntroduction();
    QMetaObject::invokeMethod(
        &app, [&session] { session->launch(); }, Qt::QueuedConnection);
    const int status = app.exec();
    session.reset();
    // Last: its audio-control queue runs what is still queued before it ends.
    model.reset();
    return status;
}

}  // namespace velmora::headless
