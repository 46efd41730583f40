// The application's one controller: its observable state, reception sessions,
// routing samples to the chosen sink, level and signal reporting, the device
// list and selection, the default-input check, the driver installation
// commands and the loopback test.
//
// Everything here lives on the main thread (the executor in ModelServices):
// call every member from there. Deferred work (a start attempt, receiver
// callbacks, timer ticks, packet updates, the test job, the installer) comes
// back as posted jobs that hold the model weakly and compare their attempt
// with the current generation before they change anything.
//
// Observation: every assignment to an observable property notifies every
// observer with that property's name, even when the value did not change.
// Observers are called synchronously on the main thread, inside the
// assignment; a view that redraws should post its redraw rather than do
// long work there.
#pragma once

#include "velmora/core/MenuBarWatchState.h"
#include "velmora/delivery/AudioOutput.h"
#include "velmora/delivery/DriverBridge.h"
#include "velmora/delivery/OutputDevice.h"
#include "velmora/install/DriverInstaller.h"
#include "velmora/model/ModelServices.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::model {

// The observable properties, as named in notifications.
enum class ModelProperty {
    devices,
    selectedDevice,
    defaultInput,  // private to the model, but its changes move defaultInputMismatch
    defaultInputError,
    driverState,
    installingDriver,
    driverMessage,
    running,
    starting,
    receiving,
    status,
    level,
    packets,
    sessionDurationText,
    autoStart,
    token,
    lastAudio,
    sessionStart,
    testing,
    testStatus,
    testURL,
    pairingCodeWarning,
    noiseSuppression,
};

struct DefaultInputMismatch {
    delivery::OutputDevice expected;
    std::string actual;
};

// Removes its observer when cancelled or destroyed.
using ObservationToken = delivery::Cancellable;

class ReceiverModel {
public:
    using TimePoint = ModelClock::TimePoint;
    using Observer = std::function<void(ModelProperty)>;

    // The label of the serial queue that starts and stops the sinks (its
    // worker thread carries as much of it as the system keeps).
    static constexpr const char* audioControlQueueLabel = "velmora.audio-control";

    // Constructs the model: its properties from the settings, the pairing
    // code, the sinks and their audio-control queue, then the default-input
    // observation and refreshDevices(), so that nothing observes a half-made
    // model.
    // Call on the main thread.
    static std::shared_ptr<ReceiverModel> create(ModelServices services);
    ~ReceiverModel();
    ReceiverModel(const ReceiverModel&) = delete;
    ReceiverModel& operator=(const ReceiverModel&) = delete;

    ObservationToken observe(Observer observer);

    // --- Observable properties ----------------------------------------------
    const std::vector<delivery::OutputDevice>& devices() const;
    AudioObjectID selectedDevice() const;
    void setSelectedDevice(AudioObjectID id);  // the device picker's binding
    const std::optional<std::string>& defaultInputError() const;
    install::InstallState driverState() const;
    bool installingDriver() const;
    const std::string& driverMessage() const;
    bool running() const;
    bool starting() const;
    bool receiving() const;
    const std::string& status() const;
    float level() const;
    std::int64_t packets() const;
    const std::optional<std::string>& sessionDurationText() const;
    bool autoStart() const;
    void setAutoStart(bool value);  // writes "autoStartReceiver" on every assignment
    bool noiseSuppression() const;
    // Writes "noiseSuppression" on every assignment; a running session
    // follows from its next packet on.
    void setNoiseSuppression(bool value);
    const std::string& token() const;
    const std::optional<TimePoint>& lastAudio() const;
    const std::optional<TimePoint>& sessionStart() const;
    bool testing() const;
    const std::string& testStatus() const;
    const std::optional<std::filesystem::path>& testURL() const;
    // Set when the pairing code could not be stored: says (localised) that it
    // will change at the next launch, and why. None while the code is kept.
    const std::optional<std::string>& pairingCodeWarning() const;

    // --- Computed -----------------------------------------------------------
    core::MenuBarWatchState iconState() const;
    bool loopbackSelected() const;
    std::optional<DefaultInputMismatch> defaultInputMismatch() const;
    std::uint16_t port() const;
    // What the user should know about the settings file (it could not be
    // used whole, or cannot be written), localised; none while all is well.
    // Asked of the settings store anew each time.
    std::optional<std::string> settingsWarning() const;

    // --- Operations ---------------------------------------------------------
    void start();
    void stop();
    void refreshDevices();
    void makeVirtualMicDefault();
    void installVirtualMic();
    void recordTest();
    void playTest();

    // --- For tests --------------------------------------------------------------
    // Blocks until every sink start and stop submitted so far has run.
    void waitForAudioControlIdle();
    // The current attempt identifier in canonical text form.
    std::string generationText() const;
    // Hands one packet's samples to the current receiver's samples handler on
    // the calling thread, as the receiver's thread would. False when no
    // receiver exists.
    bool deliverSamplesForTesting(std::vector<float> samples);

private:
    struct State;
    explicit ReceiverModel(ModelServices services);
    std::shared_ptr<State> state_;
};

}  // namespace velmora::model
