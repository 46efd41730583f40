// The simulator's playback and capture units, driven by its test clock.
#include "SimulatedCore.h"

namespace velmora::hal {

namespace {

// Finds the entry by pointer identity. Both destructors call this after releasing cycleMutex, so
// core.mutex is not taken inside it.
void unregisterUnit(Core& core, const std::shared_ptr<UnitState>& state) {
    std::lock_guard lock(core.mutex);
    auto& u = core.units;
    u.erase(std::remove(u.begin(), u.end(), state), u.end());
}

// Passed to intercept by operations that concern a unit and not a property.
constexpr AudioObjectPropertyAddress kNoAddress{0, 0, 0};

// The state is shared with the core's unit list, so its fields are read and written under
// cycleMutex; core.mutex covers the device table and the list.
class SimPlaybackUnit final : public PlaybackUnit {
public:
    SimPlaybackUnit(std::shared_ptr<Core> core, std::shared_ptr<UnitState> state)
        : core_(std::move(core)),
          state_(std::move(state)) {}
    ~SimPlaybackUnit() override {
        {
            // Waits for whoever holds cycleMutex, then marks the unit stopped, so anyone still
            // holding the state sees it stopped even before it leaves the list.
            std::lock_guard lock(state_->cycleMutex);
            state_->running = false;
        }
        unregisterUnit(*core_, state_);
    }

    OSStatus setCurrentDevice(AudioObjectID device) override {
        // Intercept goes first: a nonzero status becomes the result before any check is made or
        // any state changes.
        if (OSStatus s = core_->intercept(SimOp::playbackSetCurrentDevice, device, kNoAddress)) return s;
        {
            // The device pointer is used only inside this block, under the core's lock. The lock
            // is released before cycleMutex is taken, so the two are not nested.
            std::lock_guard lock(core_->mutex);
            const SimDevice* d = core_->findLocked(device);
            if (!d || d->outputStreams == 0) return kAudioHardwareBadDeviceError;
        }
        std::lock_guard lock(state_->cycleMutex);
        state_->device = device;
        return kAudioHardwareNoError;
    }
    // Procedure and context change under one lock, so a reader holding cycleMutex sees a matching
    // pair. A null procedure is accepted here and makes the next start() fail.
    void setRenderCallback(RenderProc proc, void* context) override {
        std::lock_guard lock(state_->cycleMutex);
        state_->renderProc = proc;
        state_->renderContext = context;
    }
    OSStatus start() override {
        // currentDevice() locks and releases cycleMutex by itself, so this method does not hold it
        // while intercept runs.
        if (OSStatus s = core_->intercept(SimOp::playbackStart, currentDevice(), kNoAddress)) return s;
        std::lock_guard lock(state_->cycleMutex);
        // The device is checked before the callback: a unit with neither reports the bad device.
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

// Expected order: choose a device, set the client format and input callback, initialize, start.
// initialize() insists on a device, start() on initialization and a callback, and render() works
// only during a cycle.
class SimCaptureUnit final : public CaptureUnit {
public:
    SimCaptureUnit(std::shared_ptr<Core> core, std::shared_ptr<UnitState> state)
        : core_(std::move(core)),
          state_(std::move(state)) {}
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
        // The device is fixed while the unit is initialized; uninitialize() frees it again. The
        // lookup above comes first, so an unsuitable device is reported as such even on an
        // initialized unit.
        if (state_->initialized) return kAudioUnitErr_CannotDoInCurrentContext;
        state_->device = device;
        return kAudioHardwareNoError;
    }
    OSStatus getDeviceFormat(AudioStreamBasicDescription* outFormat) override {
        // One reading of the device serves both intercept and the lookup, so both concern the same
        // device even if another thread changes it meanwhile.
        AudioObjectID device = currentDevice();
        if (OSStatus s = core_->intercept(SimOp::captureGetDeviceFormat, device, kNoAddress)) return s;
        // Checked after intercept, so an injected status wins over the null-pointer error.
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
        // The limit belongs to the core, not to a device, so this succeeds even before a device is
        // chosen.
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
            // With a device of 2 channels at 48000, float32 non-interleaved mono or stereo at
            // 48000 passes; 3 channels or a rate of 44100 is refused. The rates are compared
            // exactly.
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
        // Initialization is checked before the callback, so a unit lacking both reports that it is
        // uninitialized.
        if (!state_->initialized) return kAudioUnitErr_Uninitialized;
        if (!state_->inputProc) return kAudioUnitErr_NoConnection;
        // A stopped unit begins its signal again at frame 0. Starting one that already runs keeps
        // the position, so the signal does not jump back.
        if (!state_->running) state_->framePosition = 0;
        state_->running = true;
        return kAudioHardwareNoError;
    }
    OSStatus stop() override {
        // A status injected here leaves the unit running, as a stop that failed.
        if (OSStatus s = core_->intercept(SimOp::captureStop, currentDevice(), kNoAddress)) return s;
        std::lock_guard lock(state_->cycleMutex);
        state_->running = false;
        return kAudioHardwareNoError;
    }
    OSStatus uninitialize() override {
        if (OSStatus s = core_->intercept(SimOp::captureUninitialize, currentDevice(), kNoAddress)) return s;
        std::lock_guard lock(state_->cycleMutex);
        // Also stops the unit, so no stop() is needed beforehand. Device, callback and client
        // format are kept, and initialize() followed by start() is enough to resume.
        state_->running = false;
        state_->initialized = false;
        return kAudioHardwareNoError;
    }
    OSStatus render(UInt32 frames, const CaptureBufferList& buffers) override {
        // Called from inside the input callback, on the thread that holds
        // cycleMutex; the cycle fields are stable here.
        UnitState& st = *state_;
        // Reads the device directly, because currentDevice() would lock cycleMutex again on a
        // thread that already holds it. Outside a cycle the fields are not stable, so 0 is
        // reported instead.
        if (OSStatus s = core_->intercept(SimOp::captureRender, st.inCycle ? st.device : 0, kNoAddress)) return s;
        if (!st.inCycle) return kAudioUnitErr_CannotDoInCurrentContext;
        // Asking for less than the cycle holds is fine: with 512 cycle frames, 256 and 512 pass
        // and 513 fails.
        if (frames > st.cycleFrames) return kAudioUnitErr_TooManyFramesToProcess;
        // A null channel array is allowed when the count is 0; the loop then writes nothing.
        if (buffers.channelCount > 0 && !buffers.channels) return kAudioUnitErr_InvalidParameter;
        UInt32 clientChannels = st.clientFormat ? st.clientFormat->mChannelsPerFrame : st.deviceChannels;
        // Two buffers, a mono client format and a stereo device give n = 1: the second buffer is
        // left as it was, not zeroed.
        UInt32 n = std::min({buffers.channelCount, clientChannels, st.deviceChannels});
        for (UInt32 c = 0; c < n; ++c) {
            float* out = buffers.channels[c];
            // Found only on reaching the channel, so earlier channels may already be filled when
            // this error returns.
            if (!out) return kAudioUnitErr_InvalidParameter;
            // The signal is asked by absolute frame: at framePosition 1024, i = 3 asks for frame
            // 1027. The position is not advanced here, so a repeated render in the same cycle
            // starts at the same frame. Without a signal the output is silence.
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

std::unique_ptr<PlaybackUnit> SimulatedAudioSystem::makePlaybackUnit() {
    // The caller gets only a null pointer, so the injected status itself is not passed on.
    if (core_->intercept(SimOp::makePlaybackUnit, 0, kNoAddress) != 0) return nullptr;
    auto state = std::make_shared<UnitState>(false);
    {
        std::lock_guard lock(core_->mutex);
        // Tested under the same lock as the registration, so no unit joins the list once playback
        // has been made unavailable.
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
        // The list and the unit share this state; the unit's destructor takes it off the list
        // again.
        core_->units.push_back(state);
    }
    return std::make_unique<SimCaptureUnit>(core_, std::move(state));
}

}  // namespace velmora::hal
