#include "velmora/hal/SimulatedAudioSystem.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <tuple>

#include "velmora/hal/CoreFoundation.h"

namespace velmora::hal {

namespace {

constexpr AudioObjectPropertyAddress kDefaultInputAddress{kAudioHardwarePropertyDefaultInputDevice,
                                                          kAudioObjectPropertyScopeGlobal,
                                                          kAudioObjectPropertyElementMain};
constexpr AudioObjectPropertyAddress kDevicesAddress{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                                     kAudioObjectPropertyElementMain};

bool addressMatches(const AudioObjectPropertyAddress& registered, const AudioObjectPropertyAddress& fired) {
    return (registered.mSelector == kAudioObjectPropertySelectorWildcard || registered.mSelector == fired.mSelector) &&
           (registered.mScope == kAudioObjectPropertyScopeWildcard || registered.mScope == fired.mScope) &&
           (registered.mElement == kAudioObjectPropertyElementWildcard || registered.mElement == fired.mElement);
}

template <typename T>
std::vector<std::uint8_t> bytesOf(const T& value) {
    std::vector<std::uint8_t> out(sizeof(T));
    std::memcpy(out.data(), &value, sizeof(T));
    return out;
}

std::vector<std::uint8_t> bytesOfIDs(const std::vector<AudioObjectID>& ids) {
    std::vector<std::uint8_t> out(ids.size() * sizeof(AudioObjectID));
    if (!ids.empty()) std::memcpy(out.data(), ids.data(), out.size());
    return out;
}

// A property value as the simulator answers it.
struct Value {
    std::vector<std::uint8_t> bytes;
    bool isList = false;            // variable length: a short buffer gets what fits
    bool isString = false;          // a CFStringRef is handed out
    std::optional<std::string> text;  // the string (nullopt: a null reference)
};

AudioStreamBasicDescription floatFormat(Float64 rate, UInt32 channels) {
    AudioStreamBasicDescription f{};
    f.mSampleRate = rate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
    f.mBytesPerPacket = 4;
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = 4;
    f.mChannelsPerFrame = channels;
    f.mBitsPerChannel = 32;
    return f;
}

}  // namespace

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

std::vector<float> SimWrite::samples() const {
    std::vector<float> out(bytes.size() / sizeof(float));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

void ManualExecutor::post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
}

std::size_t ManualExecutor::runAll() {
    std::size_t ran = 0;
    for (;;) {
        std::vector<std::function<void()>> batch;
        {
            std::lock_guard lock(mutex_);
            batch.swap(jobs_);
        }
        if (batch.empty()) return ran;
        for (auto& job : batch) {
            job();
            ++ran;
        }
    }
}

std::size_t ManualExecutor::pending() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

// ---------------------------------------------------------------------------
// State of one unit, shared between the unit object and the simulator's clock.
// `cycleMutex` is held while a callback runs and while the unit is configured,
// stopped or destroyed, so a stopped unit is never called again. Lock order:
// cycleMutex before Core::mutex, never the reverse.
struct UnitState {
    explicit UnitState(bool capture) : isCapture(capture) {}
    const bool isCapture;
    std::mutex cycleMutex;
    std::atomic<bool> running{false};
    std::atomic<bool> initialized{false};
    AudioObjectID device = 0;
    RenderProc renderProc = nullptr;
    void* renderContext = nullptr;
    InputProc inputProc = nullptr;
    void* inputContext = nullptr;
    std::optional<AudioStreamBasicDescription> clientFormat;
    // Valid only during an input cycle (set by advance under cycleMutex).
    bool inCycle = false;
    UInt32 cycleFrames = 0;
    UInt64 framePosition = 0;
    UInt32 deviceChannels = 1;
    SimSignal signal;
};

struct SimulatedAudioSystem::Core {
    mutable std::mutex mutex;
    std::vector<SimDevice> devices;
    AudioObjectID defaultInput = 0;
    std::map<std::tuple<AudioObjectID, UInt32, UInt32, UInt32>, std::vector<std::uint8_t>> custom;
    std::vector<SimWrite> writes;
    std::vector<SimCall> calls;
    std::vector<SimFailureRule> rules;
    CallHook hook;

    struct Listener {
        ListenerID id;
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        std::shared_ptr<Executor> executor;
        std::shared_ptr<PropertyListener> fn;
    };
    std::vector<Listener> listeners;
    ListenerID nextListenerID = 1;

    bool playbackAvailable = true;
    bool captureAvailable = true;
    UInt32 maxFramesPerSlice = 4096;
    std::map<AudioObjectID, SimSignal> signals;
    std::map<AudioObjectID, std::vector<float>> played;
    std::vector<OSStatus> inputStatuses;
    std::vector<std::shared_ptr<UnitState>> units;

    const SimDevice* findLocked(AudioObjectID id) const {
        for (const auto& d : devices)
            if (d.id == id) return &d;
        return nullptr;
    }
    SimDevice* findLocked(AudioObjectID id) {
        for (auto& d : devices)
            if (d.id == id) return &d;
        return nullptr;
    }

    // Records the call and decides whether it fails: the first matching rule,
    // otherwise the hook. 0 means "go on and do the work".
    OSStatus intercept(SimOp op, AudioObjectID object, const AudioObjectPropertyAddress& address) {
        SimCall call{op, object, address};
        CallHook hookCopy;
        {
            std::lock_guard lock(mutex);
            calls.push_back(call);
            for (auto it = rules.begin(); it != rules.end(); ++it) {
                if (it->op != op) continue;
                if (it->selector != kSimAnySelector && it->selector != address.mSelector) continue;
                if (it->scope != kSimAnyScope && it->scope != address.mScope) continue;
                if (it->object != kSimAnyObject && it->object != object) continue;
                OSStatus status = it->status;
                if (it->count > 0 && --it->count == 0) rules.erase(it);
                return status;
            }
            hookCopy = hook;
        }
        return hookCopy ? hookCopy(call) : 0;
    }

    void notify(AudioObjectID object, const AudioObjectPropertyAddress& address) {
        std::vector<Listener> matching;
        {
            std::lock_guard lock(mutex);
            for (const auto& l : listeners)
                if (l.object == object && addressMatches(l.address, address)) matching.push_back(l);
        }
        for (auto& l : matching) {
            auto fn = l.fn;
            l.executor->post([fn, address] {
                AudioObjectPropertyAddress a = address;
                (*fn)(1, &a);
            });
        }
    }

    OSStatus lookupLocked(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                          const void* qualifier, Value& out) const {
        auto custom_it = custom.find({object, address.mSelector, address.mScope, address.mElement});
        if (custom_it != custom.end()) {
            out.bytes = custom_it->second;
            return kAudioHardwareNoError;
        }
        if (object == kAudioObjectSystemObject) {
            switch (address.mSelector) {
                case kAudioHardwarePropertyDevices: {
                    std::vector<AudioObjectID> ids;
                    for (const auto& d : devices) ids.push_back(d.id);
                    out.bytes = bytesOfIDs(ids);
                    out.isList = true;
                    return kAudioHardwareNoError;
                }
                case kAudioHardwarePropertyDefaultInputDevice:
                    out.bytes = bytesOf(defaultInput);
                    return kAudioHardwareNoError;
                case kAudioHardwarePropertyTranslateUIDToDevice: {
                    if (qualifierSize != sizeof(CFStringRef) || !qualifier) return kAudioHardwareBadPropertySizeError;
                    CFStringRef uid = nullptr;
                    std::memcpy(&uid, qualifier, sizeof uid);
                    if (!CFIsObjectOfType(uid, CFStringGetTypeID())) return kAudioHardwareIllegalOperationError;
                    AudioObjectID found = kAudioObjectUnknown;
                    for (const auto& d : devices)
                        if (d.uid == CFStringGetCStringPtr(uid)) {
                            found = d.id;
                            break;
                        }
                    out.bytes = bytesOf(found);
                    return kAudioHardwareNoError;
                }
                default:
                    return kAudioHardwareUnknownPropertyError;
            }
        }
        const SimDevice* d = findLocked(object);
        if (!d) return kAudioHardwareBadObjectError;
        switch (address.mSelector) {
            case kAudioObjectPropertyName:
                out.isString = true;
                out.text = d->name;
                return kAudioHardwareNoError;
            case kAudioDevicePropertyDeviceUID:
                out.isString = true;
                out.text = d->uid;
                return kAudioHardwareNoError;
            case kAudioDevicePropertyStreams: {
                UInt32 n = 0;
                if (address.mScope == kAudioObjectPropertyScopeOutput)
                    n = d->outputStreams;
                else if (address.mScope == kAudioObjectPropertyScopeInput)
                    n = d->inputStreams;
                else
                    n = d->outputStreams + d->inputStreams;
                std::vector<AudioObjectID> ids;
                for (UInt32 i = 0; i < n; ++i) ids.push_back(d->id * 100 + 1 + i);
                out.bytes = bytesOfIDs(ids);
                out.isList = true;
                return kAudioHardwareNoError;
            }
            case kAudioDevicePropertyNominalSampleRate:
                out.bytes = bytesOf(d->sampleRate);
                return kAudioHardwareNoError;
            default:
                return kAudioHardwareUnknownPropertyError;
        }
    }
};

// ---------------------------------------------------------------------------
namespace {

using Core = SimulatedAudioSystem::Core;

void unregisterUnit(Core& core, const std::shared_ptr<UnitState>& state) {
    std::lock_guard lock(core.mutex);
    auto& u = core.units;
    u.erase(std::remove(u.begin(), u.end(), state), u.end());
}

constexpr AudioObjectPropertyAddress kNoAddress{0, 0, 0};

class SimPlaybackUnit final : public PlaybackUnit {
public:
    SimPlaybackUnit(std::shared_ptr<Core> core, std::shared_ptr<UnitState> state)
        : core_(std::move(core)), state_(std::move(state)) {}
    ~SimPlaybackUnit() override {
        {
            std::lock_guard lock(state_->cycleMutex);
            state_->running = false;
        }
        unregisterUnit(*core_, state_);
    }

    OSStatus setCurrentDevice(AudioObjectID device) override {
        if (OSStatus s = core_->intercept(SimOp::playbackSetCurrentDevice, device, kNoAddress)) return s;
        {
            std::lock_guard lock(core_->mutex);
            const SimDevice* d = core_->findLocked(device);
            if (!d || d->outputStreams == 0) return kAudioHardwareBadDeviceError;
        }
        std::lock_guard lock(state_->cycleMutex);
        state_->device = device;
        return kAudioHardwareNoError;
    }
    void setRenderCallback(RenderProc proc, void* context) override {
        std::lock_guard lock(state_->cycleMutex);
        state_->renderProc = proc;
        state_->renderContext = context;
    }
    OSStatus start() override {
        if (OSStatus s = core_->intercept(SimOp::playbackStart, currentDevice(), kNoAddress)) return s;
        std::lock_guard lock(state_->cycleMutex);
        if (state_->device == 0) return kAudioHardwareBadDeviceError;
        if (!state_->renderProc) return kAudioUnitErr_NoConnection;
        state_->running = true;
        return kAudioHardwareNoError;
    }
    void stop() override {
        std::lock_guard lock(state_->cycleMutex);
        state_->running = false;
    }

private:
    AudioObjectID currentDevice() {
        std::lock_guard lock(state_->cycleMutex);
        return state_->device;
    }

    std::shared_ptr<Core> core_;
    std::shared_ptr<UnitState> state_;
};

class SimCaptureUnit final : public CaptureUnit {
public:
    SimCaptureUnit(std::shared_ptr<Core> core, std::shared_ptr<UnitState> state)
        : core_(std::move(core)), state_(std::move(state)) {}
    ~SimCaptureUnit() override {
        {
            std::lock_guard lock(state_->cycleMutex);
            state_->running = false;
            state_->initialized = false;
        }
        unregisterUnit(*core_, state_);
    }

    OSStatus setCurrentDevice(AudioObjectID device) override {
        if (OSStatus s = core_->intercept(SimOp::captureSetCurrentDevice, device, kNoAddress)) return s;
        {
            std::lock_guard lock(core_->mutex);
            const SimDevice* d = core_->findLocked(device);
            if (!d || d->inputStreams == 0) return kAudioHardwareBadDeviceError;
        }
        std::lock_guard lock(state_->cycleMutex);
        if (state_->initialized) return kAudioUnitErr_CannotDoInCurrentContext;
        state_->device = device;
        return kAudioHardwareNoError;
    }
    OSStatus getDeviceFormat(AudioStreamBasicDescription* outFormat) override {
        AudioObjectID device = currentDevice();
        if (OSStatus s = core_->intercept(SimOp::captureGetDeviceFormat, device, kNoAddress)) return s;
        if (!outFormat) return kAudioUnitErr_InvalidParameter;
        std::lock_guard lock(core_->mutex);
        const SimDevice* d = core_->findLocked(device);
        if (!d) return kAudioHardwareBadDeviceError;
        *outFormat = floatFormat(d->sampleRate, d->inputChannels);
        return kAudioHardwareNoError;
    }
    OSStatus getMaximumFramesPerSlice(UInt32* outFrames) override {
        if (OSStatus s = core_->intercept(SimOp::captureGetMaximumFramesPerSlice, currentDevice(), kNoAddress))
            return s;
        if (!outFrames) return kAudioUnitErr_InvalidParameter;
        std::lock_guard lock(core_->mutex);
        *outFrames = core_->maxFramesPerSlice;
        return kAudioHardwareNoError;
    }
    OSStatus setClientFormat(const AudioStreamBasicDescription& format) override {
        AudioObjectID device = currentDevice();
        if (OSStatus s = core_->intercept(SimOp::captureSetClientFormat, device, kNoAddress)) return s;
        {
            // The client side must be float32, non-interleaved, at the device's
            // rate, with no more channels than the device has.
            std::lock_guard lock(core_->mutex);
            const SimDevice* d = core_->findLocked(device);
            if (!d) return kAudioHardwareBadDeviceError;
            bool ok = format.mFormatID == kAudioFormatLinearPCM && (format.mFormatFlags & kAudioFormatFlagIsFloat) &&
                      (format.mFormatFlags & kAudioFormatFlagIsNonInterleaved) && format.mBitsPerChannel == 32 &&
                      format.mSampleRate == d->sampleRate && format.mChannelsPerFrame >= 1 &&
                      format.mChannelsPerFrame <= d->inputChannels;
            if (!ok) return kAudioDeviceUnsupportedFormatError;
        }
        std::lock_guard lock(state_->cycleMutex);
        state_->clientFormat = format;
        return kAudioHardwareNoError;
    }
    OSStatus setInputCallback(InputProc proc, void* context) override {
        if (OSStatus s = core_->intercept(SimOp::captureSetInputCallback, currentDevice(), kNoAddress)) return s;
        std::lock_guard lock(state_->cycleMutex);
        state_->inputProc = proc;
        state_->inputContext = context;
        return kAudioHardwareNoError;
    }
    OSStatus initialize() override {
        if (OSStatus s = core_->intercept(SimOp::captureInitialize, currentDevice(), kNoAddress)) return s;
        std::lock_guard lock(state_->cycleMutex);
        if (state_->device == 0) return kAudioHardwareBadDeviceError;
        state_->initialized = true;
        return kAudioHardwareNoError;
    }
    OSStatus start() override {
        if (OSStatus s = core_->intercept(SimOp::captureStart, currentDevice(), kNoAddress)) return s;
        std::lock_guard lock(state_->cycleMutex);
        if (!state_->initialized) return kAudioUnitErr_Uninitialized;
        if (!state_->inputProc) return kAudioUnitErr_NoConnection;
        if (!state_->running) state_->framePosition = 0;
        state_->running = true;
        return kAudioHardwareNoError;
    }
    OSStatus stop() override {
        if (OSStatus s = core_->intercept(SimOp::captureStop, currentDevice(), kNoAddress)) return s;
        std::lock_guard lock(state_->cycleMutex);
        state_->running = false;
        return kAudioHardwareNoError;
    }
    OSStatus uninitialize() override {
        if (OSStatus s = core_->intercept(SimOp::captureUninitialize, currentDevice(), kNoAddress)) return s;
        std::lock_guard lock(state_->cycleMutex);
        state_->running = false;
        state_->initialized = false;
        return kAudioHardwareNoError;
    }
    OSStatus render(UInt32 frames, const CaptureBufferList& buffers) override {
        // Called from inside the input callback, on the thread that holds
        // cycleMutex; the cycle fields are stable here.
        UnitState& st = *state_;
        if (OSStatus s = core_->intercept(SimOp::captureRender, st.inCycle ? st.device : 0, kNoAddress)) return s;
        if (!st.inCycle) return kAudioUnitErr_CannotDoInCurrentContext;
        if (frames > st.cycleFrames) return kAudioUnitErr_TooManyFramesToProcess;
        if (buffers.channelCount > 0 && !buffers.channels) return kAudioUnitErr_InvalidParameter;
        UInt32 clientChannels = st.clientFormat ? st.clientFormat->mChannelsPerFrame : st.deviceChannels;
        UInt32 n = std::min({buffers.channelCount, clientChannels, st.deviceChannels});
        for (UInt32 c = 0; c < n; ++c) {
            float* out = buffers.channels[c];
            if (!out) return kAudioUnitErr_InvalidParameter;
            for (UInt32 i = 0; i < frames; ++i) out[i] = st.signal ? st.signal(c, st.framePosition + i) : 0.0f;
        }
        return kAudioHardwareNoError;
    }

private:
    AudioObjectID currentDevice() {
        std::lock_guard lock(state_->cycleMutex);
        return state_->device;
    }

    std::shared_ptr<Core> core_;
    std::shared_ptr<UnitState> state_;
};

}  // namespace

// ---------------------------------------------------------------------------
SimulatedAudioSystem::SimulatedAudioSystem() : core_(std::make_shared<Core>()) {}
SimulatedAudioSystem::~SimulatedAudioSystem() = default;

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

AudioObjectID SimulatedAudioSystem::reassignDeviceID(AudioObjectID oldID, AudioObjectID newID) {
    bool defaultChanged = false;
    {
        std::lock_guard lock(core_->mutex);
        SimDevice* d = core_->findLocked(oldID);
        if (!d) return 0;
        if (newID == 0) {
            AudioObjectID highest = kAudioObjectSystemObject;
            for (const auto& x : core_->devices) highest = std::max(highest, x.id);
            newID = highest + 1;
        }
        if (newID != oldID && core_->findLocked(newID)) return 0;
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

void SimulatedAudioSystem::setCustomProperty(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(core_->mutex);
    core_->custom[{object, address.mSelector, address.mScope, address.mElement}] = std::move(bytes);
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
    if (rule.count == 0) return;
    std::lock_guard lock(core_->mutex);
    core_->rules.push_back(rule);
}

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
        units = core_->units;
    }
    std::vector<float> buffer;
    for (auto& unit : units) {
        std::lock_guard cycle(unit->cycleMutex);
        if (!unit->running) continue;
        SimSignal signal;
        UInt32 channels = 1;
        {
            std::lock_guard lock(core_->mutex);
            const SimDevice* d = core_->findLocked(unit->device);
            if (!d) continue;  // the device went away: its stream stalls
            channels = d->inputChannels;
            auto s = core_->signals.find(unit->device);
            if (s != core_->signals.end()) signal = s->second;
        }
        if (!unit->isCapture) {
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
            unit->framePosition += frames;
            std::lock_guard lock(core_->mutex);
            core_->inputStatuses.push_back(status);
        }
    }
}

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
template <typename Pred>
std::size_t countUnits(const Core& core, Pred pred) {
    std::lock_guard lock(core.mutex);
    return std::size_t(std::count_if(core.units.begin(), core.units.end(), [&](const auto& u) { return pred(*u); }));
}
}  // namespace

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

// ---------------------------------------------------------------------------
bool SimulatedAudioSystem::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    if (core_->intercept(SimOp::hasProperty, object, address) != 0) return false;
    std::lock_guard lock(core_->mutex);
    if (object != kAudioObjectSystemObject && address.mSelector == kVelmoraPushPropertySelector) {
        const SimDevice* d = core_->findLocked(object);
        return d && d->acceptsPush;
    }
    Value v;
    // The UID translation needs a qualifier to answer; it exists regardless.
    if (object == kAudioObjectSystemObject && address.mSelector == kAudioHardwarePropertyTranslateUIDToDevice)
        return true;
    return core_->lookupLocked(object, address, 0, nullptr, v) == kAudioHardwareNoError;
}

OSStatus SimulatedAudioSystem::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                   UInt32 qualifierSize, const void* qualifier, UInt32* outSize) {
    if (OSStatus s = core_->intercept(SimOp::getPropertyDataSize, object, address)) return s;
    if (!outSize) return kAudioHardwareIllegalOperationError;
    Value v;
    {
        std::lock_guard lock(core_->mutex);
        if (OSStatus s = core_->lookupLocked(object, address, qualifierSize, qualifier, v)) return s;
    }
    *outSize = v.isString ? UInt32(sizeof(CFStringRef)) : UInt32(v.bytes.size());
    return kAudioHardwareNoError;
}

OSStatus SimulatedAudioSystem::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                               UInt32 qualifierSize, const void* qualifier, UInt32* ioSize,
                                               void* outData) {
    if (OSStatus s = core_->intercept(SimOp::getPropertyData, object, address)) return s;
    if (!ioSize || !outData) return kAudioHardwareIllegalOperationError;
    Value v;
    {
        std::lock_guard lock(core_->mutex);
        if (OSStatus s = core_->lookupLocked(object, address, qualifierSize, qualifier, v)) return s;
    }
    if (v.isString) {
        if (*ioSize < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
        CFStringRef str = v.text ? CFStringCreateWithCString(v.text->c_str()) : nullptr;
        std::memcpy(outData, &str, sizeof str);
        *ioSize = sizeof(CFStringRef);
        return kAudioHardwareNoError;
    }
    std::size_t n = v.bytes.size();
    if (*ioSize < n) {
        if (!v.isList) return kAudioHardwareBadPropertySizeError;
        n = *ioSize / sizeof(AudioObjectID) * sizeof(AudioObjectID);
    }
    if (n) std::memcpy(outData, v.bytes.data(), n);
    *ioSize = UInt32(n);
    return kAudioHardwareNoError;
}

OSStatus SimulatedAudioSystem::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                               UInt32 qualifierSize, const void* qualifier, UInt32 dataSize,
                                               const void* data) {
    (void)qualifierSize;
    (void)qualifier;
    SimWrite write{object, address, {}, false, 0};
    CFTypeRef ref = nullptr;
    if (dataSize == sizeof(CFTypeRef) && data) std::memcpy(&ref, data, sizeof ref);
    if (ref && CFIsObjectOfType(ref, CFDataGetTypeID())) {
        auto cfdata = static_cast<CFDataRef>(ref);
        const std::uint8_t* p = CFDataGetBytePtr(cfdata);
        write.bytes.assign(p, p + CFDataGetLength(cfdata));
        write.isCFData = true;
    } else if (data && dataSize) {
        auto p = static_cast<const std::uint8_t*>(data);
        write.bytes.assign(p, p + dataSize);
    }

    OSStatus status = core_->intercept(SimOp::setPropertyData, object, address);
    bool defaultChanged = false;
    if (status == 0) {
        std::lock_guard lock(core_->mutex);
        auto key = std::make_tuple(object, address.mSelector, address.mScope, address.mElement);
        if (auto it = core_->custom.find(key); it != core_->custom.end()) {
            it->second = write.bytes;
        } else if (object == kAudioObjectSystemObject) {
            if (address.mSelector != kAudioHardwarePropertyDefaultInputDevice) {
                status = kAudioHardwareUnknownPropertyError;
            } else if (dataSize != sizeof(AudioObjectID) || !data) {
                status = kAudioHardwareBadPropertySizeError;
            } else {
                AudioObjectID id;
                std::memcpy(&id, data, sizeof id);
                const SimDevice* d = core_->findLocked(id);
                if (!d || d->inputStreams == 0) {
                    status = kAudioHardwareBadDeviceError;
                } else {
                    defaultChanged = core_->defaultInput != id;
                    core_->defaultInput = id;
                }
            }
        } else if (const SimDevice* d = core_->findLocked(object); !d) {
            status = kAudioHardwareBadObjectError;
        } else if (address.mSelector != kVelmoraPushPropertySelector || !d->acceptsPush) {
            status = kAudioHardwareUnknownPropertyError;
        } else if (dataSize != sizeof(CFDataRef) || !data) {
            status = kAudioHardwareBadPropertySizeError;
        } else if (!write.isCFData) {
            status = kAudioHardwareIllegalOperationError;
        }
    }
    write.status = status;
    {
        std::lock_guard lock(core_->mutex);
        core_->writes.push_back(std::move(write));
    }
    if (defaultChanged) core_->notify(kAudioObjectSystemObject, kDefaultInputAddress);
    return status;
}

OSStatus SimulatedAudioSystem::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                   std::shared_ptr<Executor> executor, PropertyListener listener,
                                                   ListenerID* outID) {
    if (OSStatus s = core_->intercept(SimOp::addPropertyListener, object, address)) return s;
    if (!executor || !listener || !outID) return kAudioHardwareIllegalOperationError;
    std::lock_guard lock(core_->mutex);
    if (object != kAudioObjectSystemObject && !core_->findLocked(object)) return kAudioHardwareBadObjectError;
    ListenerID id = core_->nextListenerID++;
    core_->listeners.push_back(
        {id, object, address, std::move(executor), std::make_shared<PropertyListener>(std::move(listener))});
    *outID = id;
    return kAudioHardwareNoError;
}

OSStatus SimulatedAudioSystem::removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                      ListenerID id) {
    if (OSStatus s = core_->intercept(SimOp::removePropertyListener, object, address)) return s;
    std::lock_guard lock(core_->mutex);
    auto& l = core_->listeners;
    auto it = std::find_if(l.begin(), l.end(), [&](const Core::Listener& x) {
        return x.id == id && x.object == object && x.address == address;
    });
    if (it == l.end()) return kAudioHardwareIllegalOperationError;
    l.erase(it);
    return kAudioHardwareNoError;
}

std::unique_ptr<PlaybackUnit> SimulatedAudioSystem::makePlaybackUnit() {
    if (core_->intercept(SimOp::makePlaybackUnit, 0, kNoAddress) != 0) return nullptr;
    auto state = std::make_shared<UnitState>(false);
    {
        std::lock_guard lock(core_->mutex);
        if (!core_->playbackAvailable) return nullptr;
        core_->units.push_back(state);
    }
    return std::make_unique<SimPlaybackUnit>(core_, std::move(state));
}

std::unique_ptr<CaptureUnit> SimulatedAudioSystem::makeCaptureUnit() {
    if (core_->intercept(SimOp::makeCaptureUnit, 0, kNoAddress) != 0) return nullptr;
    auto state = std::make_shared<UnitState>(true);
    {
        std::lock_guard lock(core_->mutex);
        if (!core_->captureAvailable) return nullptr;
        core_->units.push_back(state);
    }
    return std::make_unique<SimCaptureUnit>(core_, std::move(state));
}

}  // namespace velmora::hal
