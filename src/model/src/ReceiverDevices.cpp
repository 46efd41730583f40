// The device list and selection, the default input, and installing the
// virtual microphone.
#include "ReceiverModelState.h"

namespace velmora::model {

// ---------------------------------------------------------------------------
// Devices, default input and installation

void ReceiverModel::State::setSelectedDevice(AudioObjectID id) {
    const bool changed = id != selectedDevice;
    assign(selectedDevice, id, ModelProperty::selectedDevice);
    if (changed) assign(defaultInputError, std::nullopt, ModelProperty::defaultInputError);
}

void ReceiverModel::State::refreshDevices() {
    assign(defaultInput, delivery::AudioOutput::defaultInputDevice(), ModelProperty::defaultInput);
    assign(devices, delivery::AudioOutput::devices(), ModelProperty::devices);
    assign(driverState, install::DriverInstaller::installState(), ModelProperty::driverState);

    auto isDriver = [](const delivery::OutputDevice& d) { return d.isVelmoraDriver; };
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
    } else if (auto loopback = std::find_if(
                   devices.begin(), devices.end(),
                   [](const delivery::OutputDevice& d) { return d.hasInput && looksLikeBlackHole(d.name); });
               loopback != devices.end()) {
        choice = loopback->id;
    } else if (!devices.empty()) {
        choice = devices.front().id;
    }
    setSelectedDevice(choice);
}

bool ReceiverModel::State::loopbackSelected() const {
    const delivery::OutputDevice* entry = findDevice(devices, selectedDevice);
    return entry && entry->hasInput;
}

std::optional<DefaultInputMismatch> ReceiverModel::State::defaultInputMismatch() const {
    if (!defaultInput || defaultInput->id == selectedDevice) return std::nullopt;
    const delivery::OutputDevice* entry = findDevice(devices, selectedDevice);
    if (!entry) return std::nullopt;
    if (entry->isVelmoraDriver || (entry->hasInput && looksLikeBlackHole(entry->name))) {
        return DefaultInputMismatch{*entry, defaultInput->name};
    }
    return std::nullopt;
}

void ReceiverModel::State::makeVirtualMicDefault() {
    assign(defaultInput, delivery::AudioOutput::defaultInputDevice(), ModelProperty::defaultInput);
    const auto mismatch = defaultInputMismatch();
    if (!mismatch) return;

    std::optional<AudioObjectID> target = mismatch->expected.id;
    if (mismatch->expected.isVelmoraDriver) target = delivery::DriverBridge::installedDeviceID();
    if (target) {
        const AudioObjectPropertyAddress address{kAudioHardwarePropertyDefaultInputDevice,
                                                 kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
        const AudioObjectID value = *target;
        const OSStatus result =
            hal::audioSystem().setPropertyData(kAudioObjectSystemObject, address, 0, nullptr, sizeof value, &value);
        if (result == 0) {
            assign(defaultInputError, std::nullopt, ModelProperty::defaultInputError);
            assign(defaultInput, delivery::AudioOutput::defaultInputDevice(), ModelProperty::defaultInput);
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
    // The session the installation may start at its end belongs to the
    // attempt current now: a stop() or start() meanwhile supersedes it.
    services.mainThread->post([weak = weak(), attempt = generation] {
        if (auto self = weak.lock()) self->launchInstaller(attempt);
    });
}

void ReceiverModel::State::launchInstaller(const AttemptID& attempt) {
    // A previous run has posted its result and is about to return.
    if (install && install->thread.joinable()) install->thread.join();
    auto job = std::make_shared<InstallJob>();
    install = job;
    // The installer blocks until it ends, so it runs on a thread of its own;
    // the thread holds the model only weakly, and its result comes back as a
    // main-thread job that does nothing once the model is gone.
    job->thread =
        std::thread([job, run = services.installDriver, mainThread = services.mainThread, weak = weak(), attempt] {
            std::exception_ptr error;
            try {
                run(job->token);
            } catch (...) {
                error = std::current_exception();
            }
            mainThread->post([weak, attempt, error] {
                if (auto self = weak.lock()) self->installFinished(attempt, error);
            });
            std::lock_guard lock(job->mutex);
            job->done = true;
            job->finished.notify_all();
        });
}

void ReceiverModel::State::installFinished(const AttemptID& attempt, const std::exception_ptr& error) {
    if (!error) {
        refreshDevices();
        switch (driverState) {
            case install::InstallState::installed:
                assign(driverMessage, texts::installReady(), ModelProperty::driverMessage);
                // Not when the session was stopped or started anew while
                // the installer ran: that decision is newer than ours.
                if (autoStart && loopbackSelected() && generation == attempt) start();
                break;
            case install::InstallState::needsReload:
                assign(driverMessage, texts::installNeedsReload(), ModelProperty::driverMessage);
                break;
            case install::InstallState::needsUpdate:
            case install::InstallState::notInstalled:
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

}  // namespace velmora::model
