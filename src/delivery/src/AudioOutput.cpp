/*
 * Plays audio on a chosen output device and answers which devices there are. A playback unit pulls
 * samples on its real-time thread through a static callback whose context is the FIFO member, so
 * the unit must be stopped and gone before that member is. Starting begins with a stop, and
 * stopping ends with an emptied FIFO, so no run hears what an earlier one left behind. The
 * catalogue half keeps no state: it queries the audio system on each call and answers a failed
 * query with an empty result, where starting playback throws.
 */
#include "velmora/delivery/AudioOutput.h"

#include "velmora/core/Error.h"
#include "velmora/delivery/DriverBridge.h"
#include "velmora/delivery/SinkChoice.h"
#include "velmora/hal/CoreFoundation.h"
#include "DeliveryTexts.h"

#include <atomic>

namespace velmora::delivery {

namespace {

constexpr std::int64_t kMonitorErrorCode = 1;

AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector,
                                         AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return {selector, scope, kAudioObjectPropertyElementMain};
}

// Failures worded by this module share one domain and code, so only the message tells them apart.
// A unit that fails to start is reported under the OSStatus domain instead.
core::Error failure(std::string message) {
    return core::Error(core::kVelmoraErrorDomain, kMonitorErrorCode, std::move(message));
}

// Asks only for the size of the stream list: zero bytes means no streams in that scope, and a
// failed query counts as none.
bool hasStreams(AudioObjectID id, AudioObjectPropertyScope scope) {
    UInt32 size = 0;
    OSStatus status = hal::audioSystem().getPropertyDataSize(id, globalAddress(kAudioDevicePropertyStreams, scope), 0,
                                                             nullptr, &size);
    return status == kAudioHardwareNoError && size != 0;
}

}  // namespace

// The driver is tested first because it is also listed with hasInput set and would otherwise get
// the input-and-output label.
std::string OutputDevice::label() const {
    if (isVelmoraDriver) return texts::velmoraDriverLabel(name);
    if (hasInput) return texts::inputAndOutputLabel(name);
    return texts::monitorOnlyLabel(name);
}

// --- Monitor playback ------------------------------------------------------------

AudioOutput::AudioOutput() : fifo_(kFIFOCapacity) {}

// Stops here, while fifo_ still exists: the running unit's callback holds a raw pointer to it.
AudioOutput::~AudioOutput() { stop(); }

std::shared_ptr<Sink> makeMonitorOutput() { return std::make_shared<AudioOutput>(); }

void AudioOutput::render(void* context, float* out, UInt32 frames) {
    // Real-time thread: one non-blocking call into the FIFO, nothing else.
    if (out) static_cast<AudioFIFO*>(context)->render(out, frames);
}

// Throws on failure. The previous playback has already ended by then, so a failed start leaves
// nothing playing.
void AudioOutput::start(AudioObjectID device) {
    stop();
    std::unique_ptr<hal::PlaybackUnit> unit = hal::audioSystem().makePlaybackUnit();
    if (!unit) throw failure(texts::cannotCreateOutput());
    OSStatus status = unit->setCurrentDevice(device);
    if (status != kAudioHardwareNoError) {
        throw failure(texts::cannotOpenDevice(std::to_string(status)));
    }
    // Set before the unit starts, so its first pull already finds the FIFO.
    unit->setRenderCallback(&AudioOutput::render, &fifo_);
    status = unit->start();
    if (status != kAudioHardwareNoError) {
        // The stream's own failure, passed on without a text of ours.
        throw core::Error(core::kOSStatusErrorDomain, status, "OSStatus error " + std::to_string(status));
    }
    // Kept only once it runs; on each throw above, the local pointer destroys the unit and engine_
    // stays empty.
    engine_ = std::move(unit);
}

// May be called repeatedly or before any start. The unit goes first, then the FIFO is emptied, so
// what was still queued is dropped rather than played.
void AudioOutput::stop() {
    if (engine_) {
        engine_->stop();
        engine_.reset();
    }
    fifo_.reset();
}

// --- Catalogue ----------------------------------------------------------------------

std::optional<std::string> AudioOutput::deviceName(AudioObjectID id) {
    CFStringRef name = nullptr;
    UInt32 size = sizeof name;
    OSStatus status =
        hal::audioSystem().getPropertyData(id, globalAddress(kAudioObjectPropertyName), 0, nullptr, &size, &name);
    // Takes ownership before the status is looked at, so a returned reference is released on the
    // early returns too.
    cf::Owned<CFStringRef> owned(name);
    if (status != kAudioHardwareNoError || !owned) return std::nullopt;
    if (!CFIsObjectOfType(owned.get(), CFStringGetTypeID())) return std::nullopt;
    return std::string(CFStringGetCStringPtr(owned.get()), std::size_t(CFStringGetLength(owned.get())));
}

// The virtual microphone comes first, then the other devices that can play. If either read of the
// device list fails the result is empty, without the virtual microphone as well.
std::vector<OutputDevice> AudioOutput::devices() {
    hal::AudioSystem& system = hal::audioSystem();
    const auto devicesAddress = globalAddress(kAudioHardwarePropertyDevices);
    UInt32 size = 0;
    if (system.getPropertyDataSize(kAudioObjectSystemObject, devicesAddress, 0, nullptr, &size) !=
        kAudioHardwareNoError)
        return {};
    // The size is in bytes: 12 bytes make three 4-byte IDs. If the second read then fills only 8,
    // the list is cut to two.
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID), kAudioObjectUnknown);
    if (!ids.empty()) {
        UInt32 ioSize = UInt32(ids.size() * sizeof(AudioObjectID));
        if (system.getPropertyData(kAudioObjectSystemObject, devicesAddress, 0, nullptr, &ioSize, ids.data()) !=
            kAudioHardwareNoError)
            return {};
        // The list may have shrunk between the two reads.
        ids.resize(ioSize / sizeof(AudioObjectID));
    }

    std::vector<OutputDevice> result;
    const std::optional<AudioObjectID> virtualMic = DriverBridge::installedDeviceID();
    if (virtualMic) {
        result.push_back({.id = *virtualMic,
                          .name = deviceName(*virtualMic).value_or("Velmora"),
                          .hasInput = true,
                          .isVelmoraDriver = true});
    }
    for (AudioObjectID id : ids) {
        // Already added above; the system's list may name it again.
        if (virtualMic && id == *virtualMic) continue;
        // Input-only devices cannot play, so they are left out.
        if (!hasStreams(id, kAudioObjectPropertyScopeOutput)) continue;
        std::optional<std::string> name = deviceName(id);
        if (!name) continue;
        result.push_back({.id = id,
                          .name = std::move(*name),
                          .hasInput = hasStreams(id, kAudioObjectPropertyScopeInput),
                          .isVelmoraDriver = false});
    }
    return result;
}

std::optional<DefaultInputDevice> AudioOutput::defaultInputDevice() {
    AudioObjectID id = kAudioObjectUnknown;
    UInt32 size = sizeof id;
    OSStatus status = hal::audioSystem().getPropertyData(
        kAudioObjectSystemObject, globalAddress(kAudioHardwarePropertyDefaultInputDevice), 0, nullptr, &size, &id);
    // A successful read can still answer the unknown ID, which means there is no default input.
    if (status != kAudioHardwareNoError || id == kAudioObjectUnknown) return std::nullopt;
    std::optional<std::string> name = deviceName(id);
    if (!name) return std::nullopt;
    return DefaultInputDevice{id, std::move(*name)};
}

// Gives no token when the handler or executor is empty or the registration fails; the handler is
// then never called.
std::optional<Cancellable> AudioOutput::observeDefaultInput(std::function<void()> handler,
                                                            std::shared_ptr<hal::Executor> executor) {
    if (!handler || !executor) return std::nullopt;
    // The registration is removed from the system it was made on, even if the
    // process-wide system is replaced later.
    std::shared_ptr<hal::AudioSystem> system = hal::currentAudioSystem();
    const auto address = globalAddress(kAudioHardwarePropertyDefaultInputDevice);
    // A notification already queued on the executor when the token is
    // cancelled must not reach the handler.
    auto active = std::make_shared<std::atomic<bool>>(true);
    hal::ListenerID id = 0;
    OSStatus status = system->addPropertyListener(
        kAudioObjectSystemObject, address, std::move(executor),
        [active, handler = std::move(handler)](UInt32, const AudioObjectPropertyAddress*) {
            if (active->load(std::memory_order_acquire)) handler();
        },
        &id);
    if (status != kAudioHardwareNoError) return std::nullopt;
    // Captures the system, which keeps it alive until the token lets go, and the ID by value,
    // filled in by the registration above.
    return Cancellable([system, address, id, active] {
        // Cleared before the removal, so a notification delivered while that is under way already
        // finds it false.
        active->store(false, std::memory_order_release);
        (void)system->removePropertyListener(kAudioObjectSystemObject, address, id);
    });
}

}  // namespace velmora::delivery
