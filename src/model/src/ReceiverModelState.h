// The receiver model's private state, shared by the sources that implement
// it: ReceiverModel.cpp (construction, observation, the public face),
// ReceiverSession.cpp (starting, running and stopping a session),
// ReceiverDevices.cpp (devices, default input and installation) and
// ReceiverLoopbackTest.cpp (the ten-second loopback test). Everything in State
// is touched on the main thread only, unless a comment says otherwise.
#pragma once

#include "velmora/core/Error.h"
#include "velmora/core/PairingLink.h"
#include "velmora/delivery/LoopbackCapture.h"
#include "velmora/delivery/SampleDelivery.h"
#include "velmora/delivery/SinkChoice.h"
#include "velmora/hal/AudioSystem.h"
#include "velmora/ingest/Receiver.h"
#include "velmora/install/DriverInstaller.h"
#include "velmora/model/ReceiverModel.h"
#include "velmora/model/SerialQueue.h"
#include "velmora/model/SessionActivity.h"
#include "AttemptID.h"
#include "ModelTexts.h"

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

namespace velmora::model {

namespace model_detail {

using Seconds = std::chrono::duration<double>;

constexpr std::chrono::seconds kRecordingLength{10};
constexpr double kRecordingSeconds = 10.0;
constexpr std::size_t kPairingCodeLength = 12;
// How long the model's teardown waits for a cancelled installer to return
// before it leaves the installer's thread to finish on its own.
constexpr std::chrono::seconds kInstallerTeardownWait{2};

// The localised description of whatever a failed operation threw.
inline std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const core::Error& e) {
        return e.localizedDescription();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return texts::unknownError();
    }
}

inline bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const install::CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Characters, not bytes: a code is "12 characters" whatever script it is in.
inline std::size_t characterCount(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

inline const delivery::OutputDevice* findDevice(const std::vector<delivery::OutputDevice>& devices, AudioObjectID id) {
    auto found =
        std::find_if(devices.begin(), devices.end(), [id](const delivery::OutputDevice& d) { return d.id == id; });
    return found == devices.end() ? nullptr : &*found;
}

// The background run of the driver installer. Shared between the model and
// the installer's thread, so whichever ends last frees it.
struct InstallJob {
    install::CancellationToken token;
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

}  // namespace model_detail

using namespace model_detail;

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
    void sinkStarted(const AttemptID& attempt, const std::exception_ptr& error, delivery::SinkChoice choice);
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
    void launchInstaller(const AttemptID& attempt);
    void installFinished(const AttemptID& attempt, const std::exception_ptr& error);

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
    std::vector<delivery::OutputDevice> devices;
    AudioObjectID selectedDevice = 0;
    std::optional<delivery::DefaultInputDevice> defaultInput;
    std::optional<std::string> defaultInputError;
    install::InstallState driverState = install::InstallState::notInstalled;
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
    // Read by every session's delivery at each packet, on the receiver's
    // thread; written here, on the main thread.
    std::shared_ptr<delivery::NoiseSuppressionSwitch> noiseSuppression =
        std::make_shared<delivery::NoiseSuppressionSwitch>(kNoiseSuppressionByDefault);
    std::string token;
    std::optional<TimePoint> lastAudio;
    std::optional<TimePoint> sessionStart;
    bool testing = false;
    std::string testStatus;
    std::optional<std::filesystem::path> testURL;
    std::optional<std::string> pairingCodeWarning;

    // Internal fields.
    std::unique_ptr<delivery::LoopbackCapture> capture;
    std::shared_ptr<TestJob> captureTask;
    std::unique_ptr<AudioPlayer> player;
    // One sink of every choice, made with the model and kept until its end;
    // started and stopped on the audio control queue only. A session's
    // delivery holds its sink weakly, so a packet or a tick that comes during
    // the model's teardown reaches nothing.
    std::map<delivery::SinkChoice, std::shared_ptr<delivery::Sink>> sinks;
    // The sink of the session begun last (its failure texts).
    std::shared_ptr<delivery::Sink> sessionSink;
    std::unique_ptr<SerialQueue> audioQueue;
    std::unique_ptr<ingest::Receiver> receiver;
    std::unique_ptr<ModelTimer> refreshTimer;
    std::optional<delivery::Cancellable> defaultInputObservation;
    AttemptID generation;
    std::optional<TimePoint> lastSignal;
    std::shared_ptr<InstallJob> install;

    std::map<std::uint64_t, Observer> observers;
    std::uint64_t nextObserver = 0;
};

}  // namespace velmora::model
