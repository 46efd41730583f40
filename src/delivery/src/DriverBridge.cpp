// The instance operations of DriverBridge and its class-level look-ups. The
// installation operations live with the installer code.
#include "velmora/delivery/DriverBridge.h"

#include <cstring>
#include <limits>

#include "velmora/core/AppLocale.h"
#include "velmora/core/Error.h"
#include "velmora/hal/AudioSystem.h"
#include "velmora/hal/CoreFoundation.h"

namespace velmora {

namespace {

constexpr AudioObjectPropertyAddress kPushAddress{kVelmoraPushPropertySelector, kAudioObjectPropertyScopeGlobal,
                                                  kAudioObjectPropertyElementMain};
constexpr AudioObjectPropertyAddress kTranslateUIDAddress{kAudioHardwarePropertyTranslateUIDToDevice,
                                                          kAudioObjectPropertyScopeGlobal,
                                                          kAudioObjectPropertyElementMain};

// One property write of a CFData reference to the push property.
OSStatus writePush(AudioObjectID device, CFDataRef data) {
    return hal::audioSystem().setPropertyData(device, kPushAddress, 0, nullptr, UInt32(sizeof(CFDataRef)), &data);
}

// An empty CFData tells the plug-in to empty its ring.
OSStatus writeReset(AudioObjectID device) {
    cf::Owned<CFDataRef> empty(CFDataCreate(nullptr, 0));
    if (!empty) return kAudioHardwareUnspecifiedError;
    return writePush(device, empty.get());
}

}  // namespace

std::optional<AudioObjectID> DriverBridge::installedDeviceID() {
    cf::Owned<CFStringRef> uid(CFStringCreateWithCString(kVelmoraDeviceUID));
    if (!uid) return std::nullopt;
    CFStringRef qualifier = uid.get();
    AudioObjectID device = kAudioObjectUnknown;
    UInt32 size = sizeof device;
    OSStatus status = hal::audioSystem().getPropertyData(kAudioObjectSystemObject, kTranslateUIDAddress,
                                                         UInt32(sizeof qualifier), &qualifier, &size, &device);
    if (status != kAudioHardwareNoError || device == kAudioObjectUnknown) return std::nullopt;
    return device;
}

std::string DriverBridge::writeFailure(OSStatus status) {
    const std::string number = std::to_string(status);
    return AppLocale::text("无法将音频写入 Velmora 虚拟麦克风（" + number + "）",
                           "Couldn't send audio to the Velmora virtual microphone (" + number + ")");
}

void DriverBridge::start(AudioObjectID deviceID) {
    std::lock_guard guard(lock_);
    OSStatus status = writeReset(deviceID);
    if (status != kAudioHardwareNoError) throw Error(kOSStatusErrorDomain, status, writeFailure(status));
    deviceID_ = deviceID;
}

OSStatus DriverBridge::push(const std::vector<float>& samples) {
    return push(samples.data(), samples.size());
}

OSStatus DriverBridge::push(const float* samples, std::size_t count) {
    if (count == 0) return kAudioHardwareNoError;
    if (!samples || count > std::size_t(std::numeric_limits<CFIndex>::max()) / sizeof(float))
        return kAudioHardwareIllegalOperationError;
    // One packet, one CFData, one write: the plug-in keeps the newest samples
    // of an over-long write itself.
    cf::Owned<CFDataRef> data(CFDataCreate(samples, CFIndex(count * sizeof(float))));
    if (!data) return kAudioHardwareUnspecifiedError;

    std::lock_guard guard(lock_);
    if (deviceID_ == kAudioObjectUnknown) return kAudioHardwareBadDeviceError;
    OSStatus status = writePush(deviceID_, data.get());
    if (status == kAudioHardwareNoError) return status;
    // The device may have come back under a new object ID (the plug-in was
    // reloaded while the session ran): follow it once.
    std::optional<AudioObjectID> current = installedDeviceID();
    if (current && *current != deviceID_) {
        deviceID_ = *current;
        return writePush(deviceID_, data.get());
    }
    return status;
}

void DriverBridge::stop() {
    std::lock_guard guard(lock_);
    if (deviceID_ != kAudioObjectUnknown) (void)writeReset(deviceID_);
    deviceID_ = kAudioObjectUnknown;
}

std::optional<UInt32> DriverBridge::queuedSamples() {
    std::lock_guard guard(lock_);
    if (deviceID_ == kAudioObjectUnknown) return std::nullopt;
    // Reading the push property answers the ring's count as a 4-byte CFData.
    CFDataRef data = nullptr;
    UInt32 size = sizeof data;
    OSStatus status = hal::audioSystem().getPropertyData(deviceID_, kPushAddress, 0, nullptr, &size, &data);
    cf::Owned<CFDataRef> owned(data);
    if (status != kAudioHardwareNoError || size != sizeof data || !owned ||
        !CFIsObjectOfType(owned.get(), CFDataGetTypeID()) || CFDataGetLength(owned.get()) != CFIndex(sizeof(UInt32)))
        return std::nullopt;
    UInt32 count = 0;
    std::memcpy(&count, CFDataGetBytePtr(owned.get()), sizeof count);
    return count;
}

AudioObjectID DriverBridge::deviceID() const {
    std::lock_guard guard(lock_);
    return deviceID_;
}

}  // namespace velmora
