#include "velmora/ReceiverModel.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "AttemptID.h"
#include "ModelTexts.h"
#include "velmora/Error.h"
#include "velmora/LoopbackCapture.h"
#include "velmora/PairingLink.h"
#include "velmora/Receiver.h"
#include "velmora/SampleDelivery.h"
#include "velmora/SerialQueue.h"
#include "velmora/SessionActivity.h"
#include "velmora/hal/AudioSystem.h"

namespace velmora {

namespace {

using Seconds = std::chrono::duration<double>;

constexpr std::chrono::seconds kRecordingLength{10};
constexpr double kRecordingSeconds = 10.0;
constexpr std::size_t kPairingCodeLength = 12;
// How long the model's teardown waits for a cancelled installer to return
// before it leaves the installer's thread to finish on its own.
constexpr std::chrono::seconds kInstallerTeardownWait{2};

// The localised description of whatever a failed operation threw.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.localizedDescription();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return texts::unknownError();
    }
}

bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Characters, not bytes: a code is "12 characters" whatever script it is in.
std::size_t characterCount(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

const OutputDevice* findDevice(const std::vector<OutputDevice>& devices, AudioObjectID id) {
    auto found = std::find_if(devices.begin(), devices.end(), [id](const OutputDevice& d) { return d.id == id; });
    return found == devices.end() ? nullptr : &*found;
}

// The background run of the driver installer. Shared between the model and
// the installer's thread, so whichever ends last frees it.
struct InstallJob {
    CancellationToken token;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread thread;
};

// One loopback test: the handle that stop() cancels.
struct TestJob {
    bool cancelled = false;
    AudioObjectID device = 0;
    std::unique_ptr<ModelTimer> wait;  // the ten-second wait while it runs

    void cancel() {
        cancelled = true;
        if (wait) wait->invalidate();
        wait.reset();
    }
};

}  // namespace

struct ReceiverModel::State : std::enable_shared_from_this<State> {
    explicit State(ModelServices s) : services(std::move(s)) {}
    ~State();

    void construct();

    // --- Observation ----------------------------------------------------------
    void notify(ModelProperty property);
    template <typename T, typename V>
    void assign(T& field, V&& value, ModelProperty property) {
        field = std::forward<V>(value);
        notify(property);
    }

    // --- Session ----------------------------------------------------------------
    void start();
    void begin(const AttemptID& attempt);
    void sinkStarted(const AttemptID& attempt, const std::exception_ptr& error, SinkChoice choice);
    void didStart(const AttemptID& attempt);
    void listenerFailed(const std::string& description, const AttemptID& attempt);
    void stop();
    void packetUpdate(const AttemptID& attempt, float rms, OSStatus pushStatus);
    void tick(const AttemptID& attempt);
    void updateDurationText(TimePoint now);

    // --- Devices and installation ---------------------------------------------------
    void setSelectedDevice(AudioObjectID id);
    void refreshDevices();
    bool loopbackSelected() const;
    std::optional<DefaultInputMismatch> defaultInputMismatch() const;
    void makeVirtualMicDefault();
    void installVirtualMic();
    void launchInstaller();
    void installFinished(const std::exception_ptr& error);

    // --- Loopback test -------------------------------------------------------------
    void recordTest();
    void testCheckPermission(const std::shared_ptr<TestJob>& job);
    void testPermissionAnswered(const std::shared_ptr<TestJob>& job, bool granted);
    void testWaitEnded(const std::shared_ptr<TestJob>& job);
    void testFailed(const std::exception_ptr& error);
    void playTest();

    std::string pairingCode();
    std::weak_ptr<State> weak() { return weak_from_this(); }

    ModelServices services;

    // Observable properties.
    std::vector<OutputDevice> devices;
    AudioObjectID selectedDevice = 0;
    std::optional<DefaultInputDevice> defaultInput;
    std::optional<std::string> defaultInputError;
    InstallState driverState = InstallState::notInstalled;
    bool installingDriver = false;
    std::string driverMessage;
    bool running = false;
    bool starting = false;
    bool receiving = false;
    std::string status;
    float level = 0;
    std::int64_t packets = 0;
    std::optional<std::string> sessionDurationText;
    bool autoStart = true;
    std::string token;
    std::optional<TimePoint> lastAudio;
    std::optional<TimePoint> sessionStart;
    bool testing = false;
    std::string testStatus;
    std::optional<std::filesystem::path> testURL;
    std::optional<std::string> pairingCodeWarning;

    // Internal fields.
    std::unique_ptr<LoopbackCapture> capture;
    std::shared_ptr<TestJob> captureTask;
    std::unique_ptr<AudioPlayer> player;
    std::shared_ptr<AudioOutput> output;
    std::shared_ptr<DriverBridge> driverBridge;
    std::unique_ptr<SerialQueue> audioQueue;
    std::unique_ptr<Receiver> receiver;
    std::unique_ptr<ModelTimer> refreshTimer;
    std::optional<Cancellable> defaultInputObservation;
    AttemptID generation;
    std::optional<TimePoint> lastSignal;
    std::shared_ptr<InstallJob> install;

    std::map<std::uint64_t, Observer> observers;
    std::uint64_t nextObserver = 0;
};

// ---------------------------------------------------------------------------
// Construction and teardown

void ReceiverModel::State::construct() {
    // 1-4
    devices = AudioOutput::devices();
    selectedDevice = 0;
    defaultInput.reset();
    defaultInputError.reset();
    driverState = DriverBridge::installState();
    installingDriver = false;
    driverMessage.clear();
    running = starting = receiving = false;
    status = texts::ready();
    level = 0;
    packets = 0;
    sessionDurationText.reset();
    // 5: a missing value, or one of another type, counts as on.
    autoStart = true;
    if (auto stored = services.settings->value(kAutoStartReceiverKey)) {
        if (auto flag = std::get_if<bool>(&*stored)) autoStart = *flag;
    }
    // 6
    token = pairingCode();
    // 7
    lastAudio.reset();
    sessionStart.reset();
    testing = false;
    testStatus.clear();
    testURL.reset();
    // 8
    output = std::make_shared<AudioOutput>();
    driverBridge = std::make_shared<DriverBridge>();
    audioQueue = std::make_unique<SerialQueue>(ReceiverModel::audioControlQueueLabel);
    // 9
    generation = AttemptID::random();
    lastSignal.reset();
    // 10: the observation delivers on the main thread already.
    defaultInputObservation = AudioOutput::observeDefaultInput(
        [weak = weak()] {
            if (auto self = weak.lock()) self->assign(self->defaultInput, AudioOutput::defaultInputDevice(),
                                                      ModelProperty::defaultInput);
        },
        services.mainThread);
    // 11
    refreshDevices();
}

std::string ReceiverModel::State::pairingCode() {
    if (auto stored = services.credentials->readPairingCode(); stored && characterCount(*stored) == kPairingCodeLength) {
        return *stored;
    }
    std::string code;
    const auto legacy = services.settings->string(kLegacyPairingCodeKey);
    const bool fromLegacy = legacy && characterCount(*legacy) == kPairingCodeLength;
    if (fromLegacy) {
        code = *legacy;
    } else {
        code = PairingLink::generateCode();
    }
    // The old entry goes only once the credential store holds the code, so a
    // store that refuses writes never costs the user their pairing.
    if (services.credentials->storePairingCode(code)) {
        services.settings->remove(kLegacyPairingCodeKey);
    } else if (!fromLegacy) {
        // Kept nowhere: the next launch makes another one, and the phone
        // must pair again. The user has to hear it from us.
        assign(pairingCodeWarning, texts::pairingCodeNotStored(), ModelProperty::pairingCodeWarning);
    }
    return code;
}

ReceiverModel::State::~State() {
    // Nobody is left to tell about the teardown.
    observers.clear();
    // Ends the session and the test as stop() does: the receiver's thread is
    // joined, the sinks' shutdown is queued and the test file is deleted.
    stop();
    defaultInputObservation.reset();
    // Runs the queued sink jobs (the shutdown last) and ends the worker.
    audioQueue.reset();
    if (install) {
        install->token.cancel();
        std::unique_lock lock(install->mutex);
        const bool ended = install->finished.wait_for(lock, kInstallerTeardownWait, [&] { return install->done; });
        lock.unlock();
        // An installer that ignores its cancellation must not hang the
        // teardown; its thread owns everything it still uses.
        if (ended) {
            install->thread.join();
        } else {
            install->thread.detach();
        }
    }
}

// ---------------------------------------------------------------------------
// Observation

void ReceiverModel::State::notify(ModelProperty property) {
    if (observers.empty()) return;
    // An observer may add or remove observers, or call an operation that
    // notifies again; iterate over the identities known now and skip any
    // that has gone in the meantime.
    std::vector<std::uint64_t> ids;
    ids.reserve(observers.size());
    for (const auto& entry : observers) ids.push_back(entry.first);
    for (auto id : ids) {
        auto found = observers.find(id);
        if (found == observers.end()) continue;
        Observer observer = found->second;  // survives its own removal
        observer(property);
    }
}

// ---------------------------------------------------------------------------
// Session

void ReceiverModel::State::start() {
    if (running || starting || selectedDevice == 0) return;
    assign(starting, true, ModelProperty::starting);
    assign(status, texts::starting(), ModelProperty::status);
    const AttemptID attempt = AttemptID::random();
    generation = attempt;
    services.mainThread->post([weak = weak(), attempt] {
        auto self = weak.lock();
        if (self && self->generation == attempt) self->begin(attempt);
    });
}

void ReceiverModel::State::begin(const AttemptID& attempt) {
    const AudioObjectID id = selectedDevice;
    const OutputDevice* entry = findDevice(devices, id);
    const SinkChoice choice =
        (entry && entry->isVelmoraDriver) ? SinkChoice::virtualMicrophone : SinkChoice::monitorOutput;

    // The job never touches the model: it holds the sinks themselves and
    // hands its outcome back to the main thread.
    audioQueue->submit([output = output, bridge = driverBridge, choice, id, mainThread = services.mainThread,
                        weak = weak(), attempt] {
        std::exception_ptr error;
        try {
            if (choice == SinkChoice::virtualMicrophone) {
                output->stop();
                bridge->start(DriverBridge::installedDeviceID().value_or(id));
            } else {
                bridge->stop();
                output->start(id);
            }
        } catch (...) {
            error = std::current_exception();
        }
        mainThread->post([weak, attempt, error, choice] {
            if (auto self = weak.lock()) self->sinkStarted(attempt, error, choice);
        });
    });
}

void ReceiverModel::State::sinkStarted(const AttemptID& attempt, const std::exception_ptr& error,
                                       SinkChoice choice) {
    if (error) {
        if (generation == attempt) {
            stop();
            assign(status, describe(error), ModelProperty::status);
        }
        return;
    }
    if (generation != attempt) return;

    std::unique_ptr<Receiver> newReceiver;
    try {
        newReceiver = std::make_unique<Receiver>();
    } catch (...) {
        // No thread for the receiver's queue: the same ending as a failed start.
        const auto failure = std::current_exception();
        stop();
        assign(status, describe(failure), ModelProperty::status);
        return;
    }
    const auto mainThread = services.mainThread;
    // Latency control, fixed for the session: the command line's switch, or
    // the "latencyControl" setting holding true (missing or of another type:
    // off).
    bool latencyControl = services.latencyControl;
    if (auto stored = services.settings->value(kLatencyControlKey)) {
        if (auto flag = std::get_if<bool>(&*stored)) latencyControl = latencyControl || *flag;
    }
    // The samples handler runs on the receiver's thread: it delivers first,
    // then measures, then posts one small update. It never reads or writes
    // the model.
    newReceiver->onSamples = [delivery = makeSinkDelivery(choice, driverBridge, output, latencyControl), mainThread,
                              weak = weak(), attempt](std::vector<float> samples) {
        const std::optional<OSStatus> pushStatus = delivery->deliver(samples);
        if (!pushStatus) return;
        const float rms = rootMeanSquare(samples);
        mainThread->post([weak, attempt, rms, status = *pushStatus] {
            if (auto self = weak.lock()) self->packetUpdate(attempt, rms, status);
        });
    };
    newReceiver->onReady = [mainThread, weak = weak(), attempt] {
        mainThread->post([weak, attempt] {
            auto self = weak.lock();
            if (self && self->generation == attempt && self->starting) self->didStart(attempt);
        });
    };
    newReceiver->onFailure = [mainThread, weak = weak(), attempt](std::string description) {
        mainThread->post([weak, attempt, description = std::move(description)] {
            if (auto self = weak.lock()) self->listenerFailed(description, attempt);
        });
    };

    try {
        newReceiver->start(services.port, token);
    } catch (...) {
        const auto failure = std::current_exception();
        newReceiver.reset();
        if (generation == attempt) {
            stop();
            assign(status, describe(failure), ModelProperty::status);
        }
        return;
    }
    receiver = std::move(newReceiver);
}

void ReceiverModel::State::didStart(const AttemptID& attempt) {
    assign(starting, false, ModelProperty::starting);
    assign(running, true, ModelProperty::running);
    assign(receiving, false, ModelProperty::receiving);
    assign(status, texts::waitingForWatch(), ModelProperty::status);
    assign(packets, 0, ModelProperty::packets);
    assign(lastAudio, std::nullopt, ModelProperty::lastAudio);
    lastSignal.reset();
    assign(sessionStart, std::nullopt, ModelProperty::sessionStart);
    assign(sessionDurationText, std::nullopt, ModelProperty::sessionDurationText);
    // Each tick goes through the main thread's queue like every other
    // deferred result, so a tick already on its way when the session ends is
    // dropped by the attempt check.
    refreshTimer = services.clock->schedule(activity::kRefreshInterval, true,
                                            [mainThread = services.mainThread, weak = weak(), attempt] {
                                                mainThread->post([weak, attempt] {
                                                    if (auto self = weak.lock()) self->tick(attempt);
                                                });
                                            });
}

void ReceiverModel::State::listenerFailed(const std::string& description, const AttemptID& attempt) {
    if (generation != attempt) return;
    stop();
    assign(status, texts::listenerFailed(description), ModelProperty::status);
}

void ReceiverModel::State::stop() {
    // 1-6: the loopback test ends with the session.
    if (captureTask) {
        captureTask->cancel();
        captureTask.reset();
    }
    if (capture) {
        capture->stop();
        capture.reset();
    }
    assign(testing, false, ModelProperty::testing);
    if (player) {
        player->stop();
        player.reset();
    }
    if (testURL) {
        std::error_code ignored;
        std::filesystem::remove(*testURL, ignored);
        assign(testURL, std::nullopt, ModelProperty::testURL);
    }
    assign(testStatus, std::string(), ModelProperty::testStatus);
    // 7: everything still on its way from earlier attempts is cut off.
    generation = AttemptID::random();
    // 8: synchronous; no callback of this receiver runs after it returns.
    if (receiver) {
        receiver->stop();
        receiver.reset();
    }
    // 9: queued behind any sink start still pending, so a start that an
    // abandoned attempt left running is undone.
    audioQueue->submit([bridge = driverBridge, output = output] {
        bridge->stop();
        output->stop();
    });
    // 10
    if (refreshTimer) {
        refreshTimer->invalidate();
        refreshTimer.reset();
    }
    // 11-12
    assign(starting, false, ModelProperty::starting);
    assign(running, false, ModelProperty::running);
    assign(receiving, false, ModelProperty::receiving);
    assign(level, 0.0f, ModelProperty::level);
    assign(sessionStart, std::nullopt, ModelProperty::sessionStart);
    assign(sessionDurationText, std::nullopt, ModelProperty::sessionDurationText);
    assign(status, texts::stopped(), ModelProperty::status);
}

void ReceiverModel::State::packetUpdate(const AttemptID& attempt, float rms, OSStatus pushStatus) {
    if (generation != attempt || !running) return;
    const TimePoint now = services.clock->now();
    if (!sessionStart) assign(sessionStart, now, ModelProperty::sessionStart);
    assign(level, meterLevel(rms), ModelProperty::level);
    assign(packets, packets + 1, ModelProperty::packets);
    assign(lastAudio, now, ModelProperty::lastAudio);
    assign(receiving, pushStatus == 0, ModelProperty::receiving);
    if (rms >= activity::kSoundThreshold) lastSignal = now;

    if (pushStatus != 0) {
        assign(status, DriverBridge::writeFailure(pushStatus), ModelProperty::status);
    } else {
        const std::optional<TimePoint> reference = lastSignal ? lastSignal : sessionStart;
        if (reference && Seconds(now - *reference) > activity::kSilenceWindow) {
            assign(status, texts::receivingNoSound(), ModelProperty::status);
        } else {
            assign(status, texts::receiving(), ModelProperty::status);
        }
    }
    updateDurationText(now);
}

void ReceiverModel::State::tick(const AttemptID& attempt) {
    if (generation != attempt || !running) return;
    const TimePoint now = services.clock->now();
    if (receiving && lastAudio && Seconds(now - *lastAudio) > activity::kStaleWindow) {
        assign(level, 0.0f, ModelProperty::level);
        assign(receiving, false, ModelProperty::receiving);
        assign(status, texts::waitingForWatch(), ModelProperty::status);
    }
    updateDurationText(now);
}

void ReceiverModel::State::updateDurationText(TimePoint now) {
    if (!sessionStart) {
        assign(sessionDurationText, std::nullopt, ModelProperty::sessionDurationText);
        return;
    }
    assign(sessionDurationText, velmora::sessionDurationText(Seconds(now - *sessionStart).count(), packets),
           ModelProperty::sessionDurationText);
}

// ---------------------------------------------------------------------------
// Devices, default input and installation

void ReceiverModel::State::setSelectedDevice(AudioObjectID id) {
    const bool changed = id != selectedDevice;
    assign(selectedDevice, id, ModelProperty::selectedDevice);
    if (changed) assign(defaultInputError, std::nullopt, ModelProperty::defaultInputError);
}

void ReceiverModel::State::refreshDevices() {
    assign(defaultInput, AudioOutput::defaultInputDevice(), ModelProperty::defaultInput);
    assign(devices, AudioOutput::devices(), ModelProperty::devices);
    assign(driverState, DriverBridge::installState(), ModelProperty::driverState);

    auto isDriver = [](const OutputDevice& d) { return d.isVelmoraDriver; };
    // While idle the virtual microphone always wins over any other selection.
    if (!running && !starting) {
        auto driver = std::find_if(devices.begin(), devices.end(), isDriver);
        if (driver != devices.end() && driver->id != selectedDevice) {
            setSelectedDevice(driver->id);
            return;
        }
    }
    if (findDevice(devices, selectedDevice)) return;

    AudioObjectID choice = 0;
    if (auto driver = std::find_if(devices.begin(), devices.end(), isDriver); driver != devices.end()) {
        choice = driver->id;
    } else if (auto loopback = std::find_if(devices.begin(), devices.end(),
                                            [](const OutputDevice& d) {
                                                return d.hasInput && looksLikeBlackHole(d.name);
                                            });
               loopback != devices.end()) {
        choice = loopback->id;
    } else if (!devices.empty()) {
        choice = devices.front().id;
    }
    setSelectedDevice(choice);
}

bool ReceiverModel::State::loopbackSelected() const {
    const OutputDevice* entry = findDevice(devices, selectedDevice);
    return entry && entry->hasInput;
}

std::optional<DefaultInputMismatch> ReceiverModel::State::defaultInputMismatch() const {
    if (!defaultInput || defaultInput->id == selectedDevice) return std::nullopt;
    const OutputDevice* entry = findDevice(devices, selectedDevice);
    if (!entry) return std::nullopt;
    if (entry->isVelmoraDriver || (entry->hasInput && looksLikeBlackHole(entry->name))) {
        return DefaultInputMismatch{*entry, defaultInput->name};
    }
    return std::nullopt;
}

void ReceiverModel::State::makeVirtualMicDefault() {
    assign(defaultInput, AudioOutput::defaultInputDevice(), ModelProperty::defaultInput);
    const auto mismatch = defaultInputMismatch();
    if (!mismatch) return;

    std::optional<AudioObjectID> target = mismatch->expected.id;
    if (mismatch->expected.isVelmoraDriver) target = DriverBridge::installedDeviceID();
    if (target) {
        const AudioObjectPropertyAddress address{kAudioHardwarePropertyDefaultInputDevice,
                                                 kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
        const AudioObjectID value = *target;
        const OSStatus result = hal::audioSystem().setPropertyData(kAudioObjectSystemObject, address, 0, nullptr,
                                                                   sizeof value, &value);
        if (result == 0) {
            assign(defaultInputError, std::nullopt, ModelProperty::defaultInputError);
            assign(defaultInput, AudioOutput::defaultInputDevice(), ModelProperty::defaultInput);
            return;
        }
    }
    assign(defaultInputError, texts::selectDefaultInput(mismatch->expected.name), ModelProperty::defaultInputError);
}

void ReceiverModel::State::installVirtualMic() {
    if (installingDriver) return;
    if (running || starting) stop();
    assign(installingDriver, true, ModelProperty::installingDriver);
    assign(driverMessage, texts::installing(), ModelProperty::driverMessage);
    services.mainThread->post([weak = weak()] {
        if (auto self = weak.lock()) self->launchInstaller();
    });
}

void ReceiverModel::State::launchInstaller() {
    // A previous run has posted its result and is about to return.
    if (install && install->thread.joinable()) install->thread.join();
    auto job = std::make_shared<InstallJob>();
    install = job;
    // The installer blocks until it ends, so it runs on a thread of its own;
    // the thread holds the model only weakly, and its result comes back as a
    // main-thread job that does nothing once the model is gone.
    job->thread = std::thread([job, run = services.installDriver, mainThread = services.mainThread, weak = weak()] {
        std::exception_ptr error;
        try {
            run(job->token);
        } catch (...) {
            error = std::current_exception();
        }
        mainThread->post([weak, error] {
            if (auto self = weak.lock()) self->installFinished(error);
        });
        std::lock_guard lock(job->mutex);
        job->done = true;
        job->finished.notify_all();
    });
}

void ReceiverModel::State::installFinished(const std::exception_ptr& error) {
    if (!error) {
        refreshDevices();
        switch (driverState) {
            case InstallState::installed:
                assign(driverMessage, texts::installReady(), ModelProperty::driverMessage);
                if (autoStart && loopbackSelected()) start();
                break;
            case InstallState::needsReload:
                assign(driverMessage, texts::installNeedsReload(), ModelProperty::driverMessage);
                break;
            case InstallState::needsUpdate:
            case InstallState::notInstalled:
                assign(driverMessage, texts::installIncomplete(), ModelProperty::driverMessage);
                break;
        }
    } else if (isCancellation(error)) {
        assign(driverMessage, std::string(), ModelProperty::driverMessage);
    } else {
        assign(driverMessage, describe(error), ModelProperty::driverMessage);
    }
    assign(installingDriver, false, ModelProperty::installingDriver);
}

// ---------------------------------------------------------------------------
// Loopback test

void ReceiverModel::State::recordTest() {
    if (!running || !loopbackSelected() || testing) return;
    assign(testing, true, ModelProperty::testing);

    auto job = std::make_shared<TestJob>();
    const OutputDevice* entry = findDevice(devices, selectedDevice);
    job->device = (entry && entry->isVelmoraDriver) ? DriverBridge::installedDeviceID().value_or(selectedDevice)
                                                    : selectedDevice;
    if (captureTask) captureTask->cancel();
    captureTask = job;
    services.mainThread->post([weak = weak(), job] {
        if (auto self = weak.lock()) self->testCheckPermission(job);
    });
}

void ReceiverModel::State::testCheckPermission(const std::shared_ptr<TestJob>& job) {
    if (job->cancelled || !running) return;
    switch (services.microphone->authorizationStatus()) {
        case MicrophoneAuthorization::authorized:
            testPermissionAnswered(job, true);
            return;
        case MicrophoneAuthorization::notDetermined:
            assign(testStatus, texts::requestingMicrophone(), ModelProperty::testStatus);
            // The answer arrives on any thread; it comes back through the main thread.
            services.microphone->requestAccess([mainThread = services.mainThread, weak = weak(), job](bool granted) {
                mainThread->post([weak, job, granted] {
                    if (auto self = weak.lock()) self->testPermissionAnswered(job, granted);
                });
            });
            return;
        case MicrophoneAuthorization::restricted:
        case MicrophoneAuthorization::denied:
            testPermissionAnswered(job, false);
            return;
    }
}

void ReceiverModel::State::testPermissionAnswered(const std::shared_ptr<TestJob>& job, bool granted) {
    if (job->cancelled || !running) return;
    if (!granted) {
        assign(testing, false, ModelProperty::testing);
        assign(testStatus, texts::allowMicrophone(), ModelProperty::testStatus);
        return;
    }
    if (player) player->stop();
    if (testURL) {
        std::error_code ignored;
        std::filesystem::remove(*testURL, ignored);
    }
    assign(testURL, std::nullopt, ModelProperty::testURL);

    auto recorder = std::make_unique<LoopbackCapture>();
    try {
        recorder->start(job->device, kRecordingSeconds);
    } catch (...) {
        if (!job->cancelled) testFailed(std::current_exception());
        return;
    }
    capture = std::move(recorder);
    assign(testStatus, texts::recordingTenSeconds(), ModelProperty::testStatus);
    // The timer belongs to the job, so it refers back to the job weakly.
    job->wait = services.clock->schedule(kRecordingLength, false, [weak = weak(), weakJob = std::weak_ptr(job)] {
        auto self = weak.lock();
        auto job = weakJob.lock();
        if (self && job) self->testWaitEnded(job);
    });
}

void ReceiverModel::State::testWaitEnded(const std::shared_ptr<TestJob>& job) {
    if (job->cancelled || !capture) return;
    capture->stop();
    std::unique_ptr<LoopbackCapture> recorder = std::move(capture);
    std::filesystem::path file;
    try {
        file = recorder->save();
    } catch (...) {
        if (!job->cancelled) testFailed(std::current_exception());
        return;
    }
    assign(testURL, file, ModelProperty::testURL);
    const std::vector<float> samples = recorder->samples();
    std::optional<float> peak;
    for (float sample : samples) peak = std::max(peak.value_or(0.0f), std::abs(sample));
    assign(testStatus,
           (peak && *peak > activity::kRecordingPeakThreshold) ? texts::recordingReady() : texts::noSoundDetected(),
           ModelProperty::testStatus);
    assign(testing, false, ModelProperty::testing);
}

void ReceiverModel::State::testFailed(const std::exception_ptr& error) {
    if (capture) {
        capture->stop();
        capture.reset();
    }
    assign(testStatus, describe(error), ModelProperty::testStatus);
    assign(testing, false, ModelProperty::testing);
}

void ReceiverModel::State::playTest() {
    if (!testURL) return;
    std::unique_ptr<AudioPlayer> made;
    try {
        made = services.makePlayer(*testURL);
    } catch (...) {
        assign(testStatus, describe(std::current_exception()), ModelProperty::testStatus);
        return;
    }
    if (!made) {
        assign(testStatus, texts::unableToPlay(), ModelProperty::testStatus);
        return;
    }
    if (player) player->stop();
    player = std::move(made);
    assign(testStatus, player->play() ? texts::playbackStarted() : texts::unableToPlay(), ModelProperty::testStatus);
}

// ---------------------------------------------------------------------------
// The public face

std::shared_ptr<ReceiverModel> ReceiverModel::create(ModelServices services) {
    return std::shared_ptr<ReceiverModel>(new ReceiverModel(std::move(services)));
}

ReceiverModel::ReceiverModel(ModelServices services) {
    if (!services.mainThread || !services.clock || !services.settings || !services.credentials ||
        !services.microphone || !services.makePlayer) {
        throw std::invalid_argument("ReceiverModel needs a main thread, a clock, settings, credentials, "
                                    "a microphone permission and a player factory");
    }
    if (!services.installDriver) {
        services.installDriver = [](const CancellationToken& token) { DriverBridge::installBundledDriver(token); };
    }
    state_ = std::make_shared<State>(std::move(services));
    state_->construct();
}

ReceiverModel::~ReceiverModel() = default;

ObservationToken ReceiverModel::observe(Observer observer) {
    const std::uint64_t id = state_->nextObserver++;
    state_->observers.emplace(id, std::move(observer));
    return ObservationToken([weak = state_->weak(), id] {
        if (auto self = weak.lock()) self->observers.erase(id);
    });
}

const std::vector<OutputDevice>& ReceiverModel::devices() const { return state_->devices; }
AudioObjectID ReceiverModel::selectedDevice() const { return state_->selectedDevice; }
void ReceiverModel::setSelectedDevice(AudioObjectID id) { std::shared_ptr<State>(state_)->setSelectedDevice(id); }
const std::optional<std::string>& ReceiverModel::defaultInputError() const { return state_->defaultInputError; }
InstallState ReceiverModel::driverState() const { return state_->driverState; }
bool ReceiverModel::installingDriver() const { return state_->installingDriver; }
const std::string& ReceiverModel::driverMessage() const { return state_->driverMessage; }
bool ReceiverModel::running() const { return state_->running; }
bool ReceiverModel::starting() const { return state_->starting; }
bool ReceiverModel::receiving() const { return state_->receiving; }
const std::string& ReceiverModel::status() const { return state_->status; }
float ReceiverModel::level() const { return state_->level; }
std::int64_t ReceiverModel::packets() const { return state_->packets; }
const std::optional<std::string>& ReceiverModel::sessionDurationText() const { return state_->sessionDurationText; }
bool ReceiverModel::autoStart() const { return state_->autoStart; }

void ReceiverModel::setAutoStart(bool value) {
    auto state = state_;
    state->autoStart = value;
    state->services.settings->setBool(kAutoStartReceiverKey, value);
    state->notify(ModelProperty::autoStart);
}

const std::string& ReceiverModel::token() const { return state_->token; }
const std::optional<ReceiverModel::TimePoint>& ReceiverModel::lastAudio() const { return state_->lastAudio; }
const std::optional<ReceiverModel::TimePoint>& ReceiverModel::sessionStart() const { return state_->sessionStart; }
bool ReceiverModel::testing() const { return state_->testing; }
const std::string& ReceiverModel::testStatus() const { return state_->testStatus; }
const std::optional<std::filesystem::path>& ReceiverModel::testURL() const { return state_->testURL; }
const std::optional<std::string>& ReceiverModel::pairingCodeWarning() const { return state_->pairingCodeWarning; }

MenuBarWatchState ReceiverModel::iconState() const {
    if (!state_->running) return MenuBarWatchState::stopped;
    return state_->receiving ? MenuBarWatchState::receiving : MenuBarWatchState::waiting;
}

bool ReceiverModel::loopbackSelected() const { return state_->loopbackSelected(); }
std::optional<DefaultInputMismatch> ReceiverModel::defaultInputMismatch() const {
    return state_->defaultInputMismatch();
}

std::uint16_t ReceiverModel::port() const {
    if (state_->receiver) {
        if (const std::uint16_t bound = state_->receiver->port(); bound != 0) return bound;
    }
    return state_->services.port;
}

// Each operation keeps the state alive for its own duration: an observer it
// notifies may destroy the model in the middle of it.
void ReceiverModel::start() { std::shared_ptr<State>(state_)->start(); }
void ReceiverModel::stop() { std::shared_ptr<State>(state_)->stop(); }
void ReceiverModel::refreshDevices() { std::shared_ptr<State>(state_)->refreshDevices(); }
void ReceiverModel::makeVirtualMicDefault() { std::shared_ptr<State>(state_)->makeVirtualMicDefault(); }
void ReceiverModel::installVirtualMic() { std::shared_ptr<State>(state_)->installVirtualMic(); }
void ReceiverModel::recordTest() { std::shared_ptr<State>(state_)->recordTest(); }
void ReceiverModel::playTest() { std::shared_ptr<State>(state_)->playTest(); }

void ReceiverModel::waitForAudioControlIdle() { state_->audioQueue->waitUntilIdle(); }
std::string ReceiverModel::generationText() const { return state_->generation.text(); }

bool ReceiverModel::deliverSamplesForTesting(std::vector<float> samples) {
    if (!state_->receiver || !state_->receiver->onSamples) return false;
    auto handler = state_->receiver->onSamples;
    handler(std::move(samples));
    return true;
}

}  // namespace velmora
