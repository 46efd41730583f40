/*
 * Finds the device that received audio is delivered to and words the message for when there is
 * none. A monitor is picked by filtering and matching the list of output devices, while the
 * virtual microphone is polled for, because another process publishes it. A failed monitor lookup
 * throws its user text; the wait reports by return value, so that a timeout and a stop signal can
 * be told apart.
 */
#include "ReceiveSinks.h"

#include "velmora/delivery/AudioOutput.h"
#include "velmora/delivery/DriverBridge.h"
#include "velmora/hal/AudioSystem.h"
#include "velmora/hal/CoreFoundation.h"
#include "velmora/tools/ToolTexts.h"
#include "ReceiveOptions.h"

#include <signal.h>

#include <charconv>
#include <chrono>
#include <ctime>
#include <stdexcept>

namespace velmora::receive {

std::optional<std::string> deviceUID(AudioObjectID id) {
    const AudioObjectPropertyAddress address{kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    CFStringRef uid = nullptr;
    UInt32 size = sizeof uid;
    OSStatus status = velmora::hal::audioSystem().getPropertyData(id, address, 0, nullptr, &size, &uid);
    velmora::cf::Owned<CFStringRef> owned(uid);
    if (status != kAudioHardwareNoError || !owned || !CFIsObjectOfType(owned.get(), CFStringGetTypeID()))
        return std::nullopt;
    return std::string(CFStringGetCStringPtr(owned.get()), std::size_t(CFStringGetLength(owned.get())));
}

namespace {

// The text must be a number to its last character: "42" passes, "42a" is refused, and so is a
// number too large for the type.
bool isDeviceNumber(const std::string& text, AudioObjectID& id) {
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    return !text.empty() && ec == std::errc() && p == text.data() + text.size();
}

}  // namespace

velmora::delivery::OutputDevice findMonitorDevice(const std::optional<std::string>& wanted) {
    std::vector<velmora::delivery::OutputDevice> candidates = velmora::delivery::AudioOutput::devices();
    // Done before the driver is filtered out, so that naming the virtual microphone gets its own
    // message and not the one for an unknown device.
    for (const auto& d : candidates) {
        AudioObjectID id = kAudioObjectUnknown;
        if (wanted && d.isVelmoraDriver &&
            ((isDeviceNumber(*wanted, id) && id == d.id) || *wanted == kVelmoraDeviceUID || *wanted == d.name)) {
            throw std::runtime_error(velmora::tools::texts::virtualMicIsNoMonitor());
        }
    }
    std::erase_if(candidates, [](const velmora::delivery::OutputDevice& d) { return d.isVelmoraDriver; });
    if (!wanted) {
        if (candidates.empty()) throw std::runtime_error(velmora::tools::texts::noOutputDevice());
        return candidates.front();
    }
    AudioObjectID id = kAudioObjectUnknown;
    // A number that fits no device falls through, so a UID or name made of digits can still match.
    if (isDeviceNumber(*wanted, id)) {
        for (const auto& d : candidates)
            if (d.id == id) return d;
    }
    for (const auto& d : candidates)
        if (deviceUID(d.id) == *wanted) return d;
    for (const auto& d : candidates)
        if (d.name == *wanted) return d;
    throw std::runtime_error(velmora::tools::texts::noMatchingOutput(*wanted));
}

// The caller must have the stop signals blocked for sigtimedwait to take them. Each round looks
// for the device before checking the deadline, so there is at least one look, and about 50 in 10 s
// at 200 ms a tick.
std::optional<AudioObjectID> waitForVirtualDevice(const sigset_t& stopSignals, bool& interrupted) {
    interrupted = false;
    const auto deadline = std::chrono::steady_clock::now() + kVirtualDeviceWait;
    for (;;) {
        if (auto id = velmora::delivery::DriverBridge::installedDeviceID()) return id;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        timespec tick{0, 200'000'000};
        if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) {
            interrupted = true;
            return std::nullopt;
        }
    }
}

std::string missingVirtualDevice() {
    const AudioObjectPropertyAddress devices{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    // The size query is made just for its status, which tells a stopped audio server from a device
    // that did not appear.
    if (velmora::hal::audioSystem().getPropertyDataSize(kAudioObjectSystemObject, devices, 0, nullptr, &size) ==
        kAudioHardwareNotRunningError) {
        return velmora::tools::texts::noAudioServer();
    }
    return velmora::tools::texts::virtualMicDidNotAppear(std::to_string(kVirtualDeviceWait.count()));
}

}  // namespace velmora::receive
