#include "ReceiverModelState.h"

namespace velmora::model {

// ---------------------------------------------------------------------------
// Construction and teardown

void ReceiverModel::State::construct() {
    // Every property starts from a known value before anything can observe
    // the model: the device list and install state as they are now, the
    // session idle.
    devices = delivery::AudioOutput::devices();
    selectedDevice = 0;
    defaultInput.reset();
    defaultInputError.reset();
    driverState = install::DriverInstaller::installState();
    installingDriver = false;
    driverMessage.clear();
    running = starting = receiving = false;
    status = texts::ready();
    level = 0;
    packets = 0;
    sessionDurationText.reset();
    autoStart = services.toggle(OptionId::autoStartReceiver);
    noiseSuppression->store(services.toggle(OptionId::noiseSuppression));
    // The pairing code before anything can start a receiver that needs it.
    token = pairingCode();
    lastAudio.reset();
    sessionStart.reset();
    testing = false;
    testStatus.clear();
    testURL.reset();
    // The sinks and the queue that starts and stops them exist before any
    // session can begin.
    for (const delivery::SinkBackend& backend : delivery::kSinkBackends) sinks.emplace(backend.choice, backend.make());
    audioQueue = std::make_unique<SerialQueue>(ReceiverModel::audioControlQueueLabel);
    // No attempt has begun: callbacks carrying any earlier ID are ignored.
    generation = AttemptID::random();
    lastSignal.reset();
    // Observed last but one, so its first change finds the model complete;
    // the observation delivers on the main thread already.
    defaultInputObservation = delivery::AudioOutput::observeDefaultInput(
        [weak = weak()] {
            if (auto self = weak.lock())
                self->assign(self->defaultInput, delivery::AudioOutput::defaultInputDevice(),
                             ModelProperty::defaultInput);
        },
        services.mainThread);
    // Picks the device the sessions will deliver to, now that the settings
    // and the default input are known.
    refreshDevices();
}

std::string ReceiverModel::State::pairingCode() {
    if (auto stored = services.credentials->readPairingCode();
        stored && characterCount(*stored) == kPairingCodeLength) {
        return *stored;
    }
    std::string code;
    const auto legacy = services.settings->string(kLegacyPairingCodeKey);
    const bool fromLegacy = legacy && characterCount(*legacy) == kPairingCodeLength;
    if (fromLegacy) {
        code = *legacy;
    } else {
        code = core::PairingLink::generateCode();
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
// The public face

std::shared_ptr<ReceiverModel> ReceiverModel::create(ModelServices services) {
    return std::shared_ptr<ReceiverModel>(new ReceiverModel(std::move(services)));
}

ReceiverModel::ReceiverModel(ModelServices services) {
    if (!services.mainThread || !services.clock || !services.settings || !services.credentials ||
        !services.microphone || !services.makePlayer) {
        throw std::invalid_argument(
            "ReceiverModel needs a main thread, a clock, settings, credentials, "
            "a microphone permission and a player factory");
    }
    if (!services.installDriver) {
        services.installDriver = [](const install::CancellationToken& token) {
            install::DriverInstaller::installBundledDriver(token);
        };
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

const std::vector<delivery::OutputDevice>& ReceiverModel::devices() const { return state_->devices; }
AudioObjectID ReceiverModel::selectedDevice() const { return state_->selectedDevice; }
void ReceiverModel::setSelectedDevice(AudioObjectID id) { std::shared_ptr<State>(state_)->setSelectedDevice(id); }
const std::optional<std::string>& ReceiverModel::defaultInputError() const { return state_->defaultInputError; }
install::InstallState ReceiverModel::driverState() const { return state_->driverState; }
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

bool ReceiverModel::noiseSuppression() const { return state_->noiseSuppression->load(); }

void ReceiverModel::setNoiseSuppression(bool value) {
    auto state = state_;
    state->noiseSuppression->store(value);
    state->services.settings->setBool(kNoiseSuppressionKey, value);
    state->notify(ModelProperty::noiseSuppression);
}

const std::string& ReceiverModel::token() const { return state_->token; }
const std::optional<ReceiverModel::TimePoint>& ReceiverModel::lastAudio() const { return state_->lastAudio; }
const std::optional<ReceiverModel::TimePoint>& ReceiverModel::sessionStart() const { return state_->sessionStart; }
bool ReceiverModel::testing() const { return state_->testing; }
const std::string& ReceiverModel::testStatus() const { return state_->testStatus; }
const std::optional<std::filesystem::path>& ReceiverModel::testURL() const { return state_->testURL; }
const std::optional<std::string>& ReceiverModel::pairingCodeWarning() const { return state_->pairingCodeWarning; }

core::MenuBarWatchState ReceiverModel::iconState() const {
    if (!state_->running) return core::MenuBarWatchState::stopped;
    return state_->receiving ? core::MenuBarWatchState::receiving : core::MenuBarWatchState::waiting;
}

bool ReceiverModel::loopbackSelected() const { return state_->loopbackSelected(); }
std::optional<DefaultInputMismatch> ReceiverModel::defaultInputMismatch() const {
    return state_->defaultInputMismatch();
}

std::optional<std::string> ReceiverModel::settingsWarning() const { return state_->services.settings->problem(); }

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

}  // namespace velmora::model
