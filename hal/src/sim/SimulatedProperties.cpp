// The simulator's side of the AudioSystem property API: answers from its
// devices, records every call and applies the scripted failures.
#include "SimulatedCore.h"

namespace velmora::hal {

namespace {
// Serves property reads, writes and listener registration from the shared simulator core. Each
// call first passes through the core's intercept, where a scripted status can end it, and only
// then takes the core's mutex. Reads go through lookupLocked, which fills a Value that is turned
// into bytes or an object reference once the mutex is released. Writes are checked here and logged
// with their final status. Listeners are entries in the core's list, and a changed default input
// is announced after the mutex is free.
constexpr AudioObjectPropertyAddress kNoAddress{0, 0, 0};
}  // namespace

// ---------------------------------------------------------------------------
bool SimulatedAudioSystem::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    // A bool cannot carry a status, so a scripted failure reads as an absent property.
    if (core_->intercept(SimOp::hasProperty, object, address) != 0) return false;
    std::lock_guard lock(core_->mutex);
    // On devices these two selectors exist only where the device accepts pushes, so the answer
    // comes from that flag and not from lookupLocked. An unknown object gives false.
    if (object != kAudioObjectSystemObject && (address.mSelector == kVelmoraPushPropertySelector ||
                                               address.mSelector == kVelmoraProvisionalPropertySelector)) {
        const SimDevice* d = core_->findLocked(object);
        return d && d->acceptsPush;
    }
    Value v;
    // The UID translation needs a qualifier to answer; it exists regardless.
    if (object == kAudioObjectSystemObject && address.mSelector == kAudioHardwarePropertyTranslateUIDToDevice)
        return true;
    return core_->lookupLocked(object, address, 0, nullptr, v) == kAudioHardwareNoError;
}

// Strings and data are handed out as object references, so their size is that of a pointer, 8
// bytes on a 64-bit system, however long the content is. Other values report their byte count. On
// failure outSize is not written.
OSStatus SimulatedAudioSystem::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                   UInt32 qualifierSize, const void* qualifier, UInt32* outSize) {
    if (OSStatus s = core_->intercept(SimOp::getPropertyDataSize, object, address)) return s;
    if (!outSize) return kAudioHardwareIllegalOperationError;
    Value v;
    {
        std::lock_guard lock(core_->mutex);
        if (OSStatus s = core_->lookupLocked(object, address, qualifierSize, qualifier, v)) return s;
    }
    *outSize = v.isString || v.isData ? UInt32(sizeof(CFTypeRef)) : UInt32(v.bytes.size());
    return kAudioHardwareNoError;
}

OSStatus SimulatedAudioSystem::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                               UInt32 qualifierSize, const void* qualifier, UInt32* ioSize,
                                               void* outData) {
    if (OSStatus s = core_->intercept(SimOp::getPropertyData, object, address)) return s;
    if (!ioSize || !outData) return kAudioHardwareIllegalOperationError;
    Value v;
    {
        // The mutex covers only the lookup; the conversion below works on the local Value.
        std::lock_guard lock(core_->mutex);
        if (OSStatus s = core_->lookupLocked(object, address, qualifierSize, qualifier, v)) return s;
    }
    if (v.isString) {
        if (*ioSize < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
        // The caller owns the new string and has to release it. A value without text yields a null
        // reference and still succeeds.
        CFStringRef str = v.text ? CFStringCreateWithCString(v.text->c_str()) : nullptr;
        std::memcpy(outData, &str, sizeof str);
        *ioSize = sizeof(CFStringRef);
        return kAudioHardwareNoError;
    }
    if (v.isData) {
        if (*ioSize < sizeof(CFDataRef)) return kAudioHardwareBadPropertySizeError;
        CFDataRef data = CFDataCreate(v.bytes.data(), CFIndex(v.bytes.size()));
        if (!data) return kAudioHardwareUnspecifiedError;
        std::memcpy(outData, &data, sizeof data);
        *ioSize = sizeof(CFDataRef);
        return kAudioHardwareNoError;
    }
    std::size_t n = v.bytes.size();
    if (*ioSize < n) {
        // Only a list may be cut short. A scalar or a struct would be meaningless in part, so a
        // buffer too small for it is an error.
        if (!v.isList) return kAudioHardwareBadPropertySizeError;
        // Rounds down to whole IDs: with three 4-byte IDs and a 10-byte buffer, 8 bytes are
        // copied. A buffer under 4 bytes gets nothing, and the call still succeeds with a size of
        // 0.
        n = *ioSize / sizeof(AudioObjectID) * sizeof(AudioObjectID);
    }
    if (n) std::memcpy(outData, v.bytes.data(), n);
    *ioSize = UInt32(n);
    return kAudioHardwareNoError;
}

// The payload is captured before intercept runs, so each attempt lands in the write log with its
// bytes and status, including those that a script or the checks below refuse.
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
        // Logs the content and not the reference, so the log does not depend on the caller keeping
        // its object.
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
        // A custom property matches on object, selector, scope and element together. It is tried
        // first, so it takes a value of any size and bypasses the rules below.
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
                // The default input must be a known device with at least one input stream;
                // otherwise the old default stays.
                if (!d || d->inputStreams == 0) {
                    status = kAudioHardwareBadDeviceError;
                } else {
                    // Writing the device that is already the default succeeds but sends no
                    // notification.
                    defaultChanged = core_->defaultInput != id;
                    core_->defaultInput = id;
                }
            }
        } else if (const SimDevice* d = core_->findLocked(object); !d) {
            status = kAudioHardwareBadObjectError;
        } else if ((address.mSelector != kVelmoraPushPropertySelector &&
                    address.mSelector != kVelmoraProvisionalPropertySelector) ||
                   !d->acceptsPush) {
            status = kAudioHardwareUnknownPropertyError;
        } else if (dataSize != sizeof(CFDataRef) || !data) {
            // Size is checked before kind: a 4-byte write fails here, while pointer-sized data
            // that is no CFData fails in the next branch. A push that passes both changes no
            // device state; its effect is the log entry.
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
    // Notifies with the mutex released and the write already logged, so a listener that reads the
    // default back finds the new device.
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
    // Each registration gets its own ID, so adding the same listener twice makes two entries that
    // must be removed one by one.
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
    // ID, object and address must all match the registration. A right ID with a different address
    // is refused and removes nothing.
    auto it = std::find_if(l.begin(), l.end(), [&](const Core::Listener& x) {
        return x.id == id && x.object == object && x.address == address;
    });
    if (it == l.end()) return kAudioHardwareIllegalOperationError;
    l.erase(it);
    return kAudioHardwareNoError;
}

}  // namespace velmora::hal
