// The instance operations of DriverBridge and its class-level look-ups. The
// installation operations live with the installer code.
#include "velmora/delivery/DriverBridge.h"

#include "velmora/core/Error.h"
#include "velmora/delivery/SinkChoice.h"
#include "velmora/hal/AudioSystem.h"
#include "velmora/hal/CoreFoundation.h"
#include "DeliveryTexts.h"

#include <cstring>
#include <limits>
#include <memory>

namespace velmora::delivery {

namespace {

constexpr AudioObjectPropertyAddress kPushAddress{kVelmoraPushPropertySelector, kAudioObjectPropertyScopeGlobal,
                                                  kAudioObjectPropertyElementMain};
constexpr AudioObjectPropertyAddress kTailAddress{kVelmoraProvisionalPropertySelector, kAudioObjectPropertyScopeGlobal,
                                                  kAudioObjectPropertyElementMain};
constexpr AudioObjectPropertyAddress kStatusAddress{kVelmoraStatusPropertySelector, kAudioObjectPropertyScopeGlobal,
                                                    kAudioObjectPropertyElementMain};
constexpr AudioObjectPropertyAddress kTranslateUIDAddress{
    kAudioHardwarePropertyTranslateUIDToDevice, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};

// One property write of a CFData reference.
OSStatus writeData(AudioObjectID device, const AudioObjectPropertyAddress& address, CFDataRef data) {
    return hal::audioSystem().setPropertyData(device, address, 0, nullptr, UInt32(sizeof(CFDataRef)), &data);
}

OSStatus writePush(AudioObjectID device, CFDataRef data) { return writeData(device, kPushAddress, data); }

// Samples as one CFData, or null when there are too many to describe.
cf::Owned<CFDataRef> samplesData(const float* samples, std::size_t count) {
    if (count > std::size_t(std::numeric_limits<CFIndex>::max()) / sizeof(float)) return {};
    return cf::Owned<CFDataRef>(CFDataCreate(samples, CFIndex(count * sizeof(float))));
}

// The CFData a read of `address` answers, or null when the read fails or
// answers anything else.
cf::Owned<CFDataRef> readData(AudioObjectID device, const AudioObjectPropertyAddress& address) {
    CFDataRef data = nullptr;
    UInt32 size = sizeof data;
    OSStatus status = hal::audioSystem().getPropertyData(device, address, 0, nullptr, &size, &data);
    cf::Owned<CFDataRef> owned(data);
    if (status != kAudioHardwareNoError || size != sizeof data || !owned ||
        !CFIsObjectOfType(owned.get(), CFDataGetTypeID()))
        return {};
    return owned;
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
    return texts::cannotWriteToVirtualMicrophone(std::to_string(status));
}

AudioObjectID virtualMicrophoneDevice(AudioObjectID listed) {
    return DriverBridge::installedDeviceID().value_or(listed);
}

std::shared_ptr<Sink> makeVirtualMicrophone() { return std::make_shared<DriverBridge>(); }

void DriverBridge::start(AudioObjectID deviceID) {
    std::lock_guard guard(lock_);
    OSStatus status = writeReset(deviceID);
    if (status != kAudioHardwareNoError) throw core::Error(core::kOSStatusErrorDomain, status, writeFailure(status));
    deviceID_ = deviceID;
    probedDevice_ = kAudioObjectUnknown;
}

OSStatus DriverBridge::push(const std::vector<float>& samples) { return push(samples.data(), samples.size()); }

OSStatus DriverBridge::push(const float* samples, std::size_t count) {
    if (count == 0) return kAudioHardwareNoError;
    if (!samples || count > std::size_t(std::numeric_limits<CFIndex>::max()) / sizeof(float))
        return kAudioHardwareIllegalOperationError;
    // One packet, one CFData, one write: the plug-in keeps the newest samples
    // of an over-long write itself.
    cf::Owned<CFDataRef> data = samplesData(samples, count);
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

OSStatus DriverBridge::pushProvisional(const float* samples, std::size_t count) {
    if (!samples && count > 0) return kAudioHardwareIllegalOperationError;
    // The plug-in keeps the first part of an over-long tail itself.
    cf::Owned<CFDataRef> data = samplesData(samples, count);
    if (!data) return count > 0 ? kAudioHardwareIllegalOperationError : kAudioHardwareUnspecifiedError;
    std::lock_guard guard(lock_);
    if (deviceID_ == kAudioObjectUnknown) return kAudioHardwareBadDeviceError;
    return writeData(deviceID_, kTailAddress, data.get());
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
    cf::Owned<CFDataRef> data = readData(deviceID_, kPushAddress);
    if (!data || CFDataGetLength(data.get()) != CFIndex(sizeof(UInt32))) return std::nullopt;
    UInt32 count = 0;
    std::memcpy(&count, CFDataGetBytePtr(data.get()), sizeof count);
    return count;
}

std::optional<VelmoraSinkStatus> DriverBridge::status() const {
    std::lock_guard guard(lock_);
    if (deviceID_ == kAudioObjectUnknown) return std::nullopt;
    cf::Owned<CFDataRef> data = readData(deviceID_, kStatusAddress);
    // A later version only adds fields at the end: its first ones are read
    // as this version's.
    if (!data || CFDataGetLength(data.get()) < CFIndex(sizeof(VelmoraSinkStatus))) return std::nullopt;
    VelmoraSinkStatus status{};
    std::memcpy(&status, CFDataGetBytePtr(data.get()), sizeof status);
    if (status.mVersion < kVelmoraSinkStatusVersion || status.mSize < sizeof status) return std::nullopt;
    return status;
}

AudioObjectID DriverBridge::deviceID() const {
    std::lock_guard guard(lock_);
    return deviceID_;
}

// --- As a Sink --------------------------------------------------------------------

std::optional<std::int64_t> DriverBridge::backlog() {
    if (auto count = queuedSamples()) return std::int64_t(*count);
    return std::nullopt;
}

std::optional<SinkLevel> DriverBridge::level() {
    if (!fillsInAtRead()) return Sink::level();
    auto answer = status();
    if (!answer) return std::nullopt;
    return SinkLevel{answer->mQueuedSamples, answer->mProvisionalSamples,
                     samplesAt16k(answer->mLastReadFrames, answer->mNominalSampleRate)};
}

bool DriverBridge::fillsInAtRead() const {
    const AudioObjectID device = deviceID();
    if (device == kAudioObjectUnknown) return false;
    {
        std::lock_guard guard(lock_);
        if (device == probedDevice_) return fillsIn_;
    }
    // Asked outside the lock, which status() takes itself.
    const bool answers = status().has_value();
    std::lock_guard guard(lock_);
    probedDevice_ = device;
    fillsIn_ = answers;
    return answers;
}

std::optional<SinkCounters> DriverBridge::counters() {
    auto answer = status();
    if (!answer) return std::nullopt;
    return SinkCounters{answer->mZeroFramesEmpty, answer->mZeroFramesBusy, answer->mFillInSamples,
                        answer->mSkippedCycles};
}

std::int64_t DriverBridge::samplesAt16k(UInt32 frames, Float64 rate) {
    if (frames == 0 || !(rate >= 1.0)) return 0;
    const Float64 exact = Float64(frames) * 16000.0 / rate;
    const auto whole = std::int64_t(exact);
    return Float64(whole) < exact - 1e-9 ? whole + 1 : whole;
}

}  // namespace velmora::delivery
