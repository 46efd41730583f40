/*
 * Controls an in-memory audio system from the outside: it edits the device list, sets what calls
 * answer or how they fail, and reads back what was called, written and played. All of that state
 * sits in one shared Core, and most methods lock its mutex for a single short read or change and
 * hand out copies. Changes to the device list or the default input let go of the mutex first and
 * then call notify, which locks it again. advance stands in for the hardware clock and runs the
 * callbacks of running units on the caller's thread.
 */
#include "SimulatedCore.h"

namespace velmora::hal {

// ---------------------------------------------------------------------------
SimDevice SimDevice::velmoraDevice(AudioObjectID id) {
    SimDevice d;
    d.id = id;
    d.uid = kVelmoraDeviceUID;
    d.name = "Velmora";
    d.inputStreams = 1;
    d.inputChannels = 1;
    d.sampleRate = 48000;
    d.acceptsPush = true;
    return d;
}

// Trailing bytes that do not fill a float are dropped: 10 bytes give 2 samples. The copy is
// skipped when empty because data() may then be null, which memcpy does not allow even for zero
// bytes.
std::vector<float> SimWrite::samples() const {
    std::vector<float> out(bytes.size() / sizeof(float));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

// ---------------------------------------------------------------------------
SimulatedAudioSystem::SimulatedAudioSystem() : core_(std::make_shared<Core>()) {}
SimulatedAudioSystem::~SimulatedAudioSystem() = default;

// A device whose id is already known is replaced in place and keeps its position in the list.
// Listeners are told in both cases.
void SimulatedAudioSystem::addDevice(SimDevice device) {
    {
        std::lock_guard lock(core_->mutex);
        if (SimDevice* existing = core_->findLocked(device.id))
            *existing = std::move(device);
        else
            core_->devices.push_back(std::move(device));
    }
    core_->notify(kAudioObjectSystemObject, kDevicesAddress);
}

// An unknown id returns false and notifies nobody. Signals, sink status, custom properties and
// played samples stored under the id stay, so a device added later with the same id picks them up
// again.
bool SimulatedAudioSystem::removeDevice(AudioObjectID id) {
    bool defaultChanged = false;
    {
        std::lock_guard lock(core_->mutex);
        auto& d = core_->devices;
        auto it = std::find_if(d.begin(), d.end(), [&](const SimDevice& x) { return x.id == id; });
        if (it == d.end()) return false;
        d.erase(it);
        if (core_->defaultInput == id) {
            core_->defaultInput = 0;
            defaultChanged = true;
        }
    }
    core_->notify(kAudioObjectSystemObject, kDevicesAddress);
    if (defaultChanged) core_->notify(kAudioObjectSystemObject, kDefaultInputAddress);
    return true;
}

// Gives a device a new id and returns it, or returns 0 with nothing changed when the old id is
// unknown or the new one belongs to another device.
AudioObjectID SimulatedAudioSystem::reassignDeviceID(AudioObjectID oldID, AudioObjectID newID) {
    bool defaultChanged = false;
    {
        std::lock_guard lock(core_->mutex);
        SimDevice* d = core_->findLocked(oldID);
        if (!d) return 0;
        // Zero asks for a free id, one above the highest in use: devices 40 and 57 give 58. The
        // search starts at the system object's id so that a device never takes that one.
        if (newID == 0) {
            AudioObjectID highest = kAudioObjectSystemObject;
            for (const auto& x : core_->devices) highest = std::max(highest, x.id);
            newID = highest + 1;
        }
        if (newID != oldID && core_->findLocked(newID)) return 0;
        // Only the device and the default input move. Signals, sink status and custom properties
        // stay under the old id, and a unit still holding that id finds no device in advance and
        // stalls.
        d->id = newID;
        if (core_->defaultInput == oldID) {
            core_->defaultInput = newID;
            defaultChanged = true;
        }
    }
    core_->notify(kAudioObjectSystemObject, kDevicesAddress);
    if (defaultChanged) core_->notify(kAudioObjectSystemObject, kDefaultInputAddress);
    return newID;
}

// An unknown id is ignored, and no listener is told of the new name.
void SimulatedAudioSystem::setDeviceName(AudioObjectID id, std::optional<std::string> name) {
    std::lock_guard lock(core_->mutex);
    if (SimDevice* d = core_->findLocked(id)) d->name = std::move(name);
}

std::optional<SimDevice> SimulatedAudioSystem::device(AudioObjectID id) const {
    std::lock_guard lock(core_->mutex);
    if (const SimDevice* d = core_->findLocked(id)) return *d;
    return std::nullopt;
}

std::vector<AudioObjectID> SimulatedAudioSystem::deviceIDs() const {
    std::lock_guard lock(core_->mutex);
    std::vector<AudioObjectID> ids;
    for (const auto& d : core_->devices) ids.push_back(d.id);
    return ids;
}

// The id is not checked against the device list, and listeners are told even when the value stays
// the same.
void SimulatedAudioSystem::setDefaultInput(AudioObjectID id) {
    {
        std::lock_guard lock(core_->mutex);
        core_->defaultInput = id;
    }
    core_->notify(kAudioObjectSystemObject, kDefaultInputAddress);
}

AudioObjectID SimulatedAudioSystem::defaultInput() const {
    std::lock_guard lock(core_->mutex);
    return core_->defaultInput;
}

// Overrides the built-in answer, because lookupLocked searches this map first. Object, selector,
// scope and element must all match the query exactly; wildcards have no effect here. No listener
// is told, so call firePropertyChanged when one should be.
void SimulatedAudioSystem::setCustomProperty(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(core_->mutex);
    core_->custom[{object, address.mSelector, address.mScope, address.mElement}] = std::move(bytes);
}

// Takes effect only for a device with acceptsPush set, since lookupLocked refuses the status
// property on others.
void SimulatedAudioSystem::setSinkStatus(AudioObjectID device, const VelmoraSinkStatus& status) {
    std::lock_guard lock(core_->mutex);
    core_->sinkStatus[device] = status;
}

std::vector<SimWrite> SimulatedAudioSystem::writes() const {
    std::lock_guard lock(core_->mutex);
    return core_->writes;
}

std::vector<SimWrite> SimulatedAudioSystem::pushWrites() const {
    std::lock_guard lock(core_->mutex);
    std::vector<SimWrite> out;
    for (const auto& w : core_->writes)
        if (w.address.mSelector == kVelmoraPushPropertySelector) out.push_back(w);
    return out;
}

void SimulatedAudioSystem::clearWrites() {
    std::lock_guard lock(core_->mutex);
    core_->writes.clear();
}

std::vector<SimCall> SimulatedAudioSystem::calls() const {
    std::lock_guard lock(core_->mutex);
    return core_->calls;
}

std::size_t SimulatedAudioSystem::callCount(SimOp op, AudioObjectPropertySelector selector) const {
    std::lock_guard lock(core_->mutex);
    return std::size_t(std::count_if(core_->calls.begin(), core_->calls.end(), [&](const SimCall& c) {
        return c.op == op && (selector == kSimAnySelector || c.address.mSelector == selector);
    }));
}

void SimulatedAudioSystem::clearCalls() {
    std::lock_guard lock(core_->mutex);
    core_->calls.clear();
}

void SimulatedAudioSystem::addFailure(SimFailureRule rule) {
    // A zero count must not be stored: intercept counts down only positive values, so such a rule
    // would never run out.
    if (rule.count == 0) return;
    std::lock_guard lock(core_->mutex);
    core_->rules.push_back(rule);
}

// Scope and object keep the defaults of SimFailureRule. A negative count makes the rule last until
// clearFailures.
void SimulatedAudioSystem::failNext(SimOp op, AudioObjectPropertySelector selector, OSStatus status, int count) {
    addFailure({.op = op, .status = status, .selector = selector, .count = count});
}

void SimulatedAudioSystem::clearFailures() {
    std::lock_guard lock(core_->mutex);
    core_->rules.clear();
}

void SimulatedAudioSystem::setCallHook(CallHook hook) {
    std::lock_guard lock(core_->mutex);
    core_->hook = std::move(hook);
}

std::size_t SimulatedAudioSystem::listenerCount() const {
    std::lock_guard lock(core_->mutex);
    return core_->listeners.size();
}

void SimulatedAudioSystem::firePropertyChanged(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    core_->notify(object, address);
}

void SimulatedAudioSystem::setPlaybackAvailable(bool available) {
    std::lock_guard lock(core_->mutex);
    core_->playbackAvailable = available;
}

void SimulatedAudioSystem::setCaptureAvailable(bool available) {
    std::lock_guard lock(core_->mutex);
    core_->captureAvailable = available;
}

void SimulatedAudioSystem::setMaximumFramesPerSlice(UInt32 frames) {
    std::lock_guard lock(core_->mutex);
    core_->maxFramesPerSlice = frames;
}

void SimulatedAudioSystem::setInputSignal(AudioObjectID device, SimSignal signal) {
    std::lock_guard lock(core_->mutex);
    core_->signals[device] = std::move(signal);
}

void SimulatedAudioSystem::advance(UInt32 frames) {
    std::vector<std::shared_ptr<UnitState>> units;
    {
        std::lock_guard lock(core_->mutex);
        // Copying the pointers keeps each unit's state alive through the loop and leaves the core
        // mutex free while callbacks run.
        units = core_->units;
    }
    std::vector<float> buffer;
    for (auto& unit : units) {
        std::lock_guard cycle(unit->cycleMutex);
        // Tested only once cycleMutex is held, so a unit stopped after the list was copied gets no
        // callback.
        if (!unit->running) continue;
        SimSignal signal;
        UInt32 channels = 1;
        {
            std::lock_guard lock(core_->mutex);
            const SimDevice* d = core_->findLocked(unit->device);
            if (!d) continue;  // the device went away: its stream stalls
            channels = d->inputChannels;
            auto s = core_->signals.find(unit->device);
            // Signal and channel count are copied so the callback can run without the core mutex.
            // A device with no signal set gets a default SimSignal.
            if (s != core_->signals.end()) signal = s->second;
        }
        if (!unit->isCapture) {
            // The buffer is reused across units, so it is cleared first. Samples a callback leaves
            // unwritten are then recorded as silence, not as the previous unit's audio.
            buffer.assign(frames, 0.0f);
            unit->renderProc(unit->renderContext, buffer.data(), frames);
            std::lock_guard lock(core_->mutex);
            auto& out = core_->played[unit->device];
            out.insert(out.end(), buffer.begin(), buffer.end());
        } else {
            unit->inCycle = true;
            unit->cycleFrames = frames;
            unit->deviceChannels = channels;
            unit->signal = std::move(signal);
            OSStatus status = unit->inputProc(unit->inputContext, frames);
            unit->inCycle = false;
            // Moved on only after the callback, which therefore sees the position of its first
            // frame: starting from 0, cycles of 480 frames see 0, 480, 960. A failing callback
            // moves it too.
            unit->framePosition += frames;
            std::lock_guard lock(core_->mutex);
            // The status is only recorded; an error does not stop the unit.
            core_->inputStatuses.push_back(status);
        }
    }
}

// Units on the same device are appended one after another, not mixed: two of them advanced by 256
// frames leave 512 samples.
std::vector<float> SimulatedAudioSystem::playedSamples(AudioObjectID device) const {
    std::lock_guard lock(core_->mutex);
    auto it = core_->played.find(device);
    return it == core_->played.end() ? std::vector<float>{} : it->second;
}

void SimulatedAudioSystem::clearPlayed() {
    std::lock_guard lock(core_->mutex);
    core_->played.clear();
}

std::vector<OSStatus> SimulatedAudioSystem::inputCallbackStatuses() const {
    std::lock_guard lock(core_->mutex);
    return core_->inputStatuses;
}

namespace {
// The predicate runs under the core mutex but without cycleMutex, so it may read only the constant
// isCapture and the atomic flags of a unit.
template <typename Pred>
std::size_t countUnits(const Core& core, Pred pred) {
    std::lock_guard lock(core.mutex);
    return std::size_t(std::count_if(core.units.begin(), core.units.end(), [&](const auto& u) { return pred(*u); }));
}
}  // namespace

// Live means present in the core's unit list, whether started or not.
std::size_t SimulatedAudioSystem::livePlaybackUnits() const {
    return countUnits(*core_, [](const UnitState& u) { return !u.isCapture; });
}
std::size_t SimulatedAudioSystem::runningPlaybackUnits() const {
    return countUnits(*core_, [](const UnitState& u) { return !u.isCapture && u.running; });
}
std::size_t SimulatedAudioSystem::liveCaptureUnits() const {
    return countUnits(*core_, [](const UnitState& u) { return u.isCapture; });
}
std::size_t SimulatedAudioSystem::runningCaptureUnits() const {
    return countUnits(*core_, [](const UnitState& u) { return u.isCapture && u.running; });
}
std::size_t SimulatedAudioSystem::initializedCaptureUnits() const {
    return countUnits(*core_, [](const UnitState& u) { return u.isCapture && u.initialized; });
}

}  // namespace velmora::hal
