// The object API of PipeWireAudioSystem: the system object and the audio
// nodes answered from the registry snapshot, the plug-in devices' other
// properties forwarded to velmora-halhost, and the units.
#include "velmora/hal/PipeWireAudioSystem.h"

#include "velmora/hal/CoreFoundation.h"
#include "velmora/hal/HostClient.h"
#include "PipeWireInternal.h"
#include "PipeWireRegistry.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace velmora::hal {

using pwimpl::NodeInfo;

namespace {

// Each direction a node has counts as one stream, so a node with both gives 2 for the global or
// wildcard scope, 1 for input or output, and 0 for any other scope. getPropertyData builds its
// list of stream IDs by the same rules; change both together, or the announced size and the data
// no longer match.
UInt32 streamCount(const NodeInfo& node, AudioObjectPropertyScope scope) {
    switch (scope) {
        case kAudioObjectPropertyScopeOutput: return node.hasOutput() ? 1 : 0;
        case kAudioObjectPropertyScopeInput: return node.hasInput() ? 1 : 0;
        case kAudioObjectPropertyScopeGlobal:
        case kAudioObjectPropertyScopeWildcard: return (node.hasOutput() ? 1 : 0) + (node.hasInput() ? 1 : 0);
        default: return 0;
    }
}

// Stream objects are not modelled; their IDs only need to be distinct from
// devices' IDs (PipeWire global IDs stay far below these bits).
constexpr AudioObjectID kInputStreamTag = 0x40000000u;
// The tag is or-ed onto the node's ID: node 57 (0x39) has input stream 0x40000039 and output
// stream 0x20000039. The two tags are different bits, so a node with both directions gets two
// distinct IDs.
constexpr AudioObjectID kOutputStreamTag = 0x20000000u;

// These selectors are answered from the registry for every node, plug-in devices included, and
// never reach the host. hasProperty says yes to them and setPropertyData refuses them, so a
// selector added here also needs its case in getPropertyDataSize and getPropertyData.
bool isRegistryAnswered(AudioObjectPropertySelector selector) {
    return selector == kAudioObjectPropertyName || selector == kAudioDevicePropertyDeviceUID ||
           selector == kAudioDevicePropertyStreams;
}

}  // namespace

PipeWireAudioSystem::PipeWireAudioSystem() : PipeWireAudioSystem(nullptr) {}

// Impl is shared because the playback and capture units made below are handed it as well as this
// object.
PipeWireAudioSystem::PipeWireAudioSystem(std::shared_ptr<HostClient> hostClient, std::chrono::milliseconds timeout)
    : impl_(std::make_shared<Impl>(std::move(hostClient), timeout)) {}

PipeWireAudioSystem::~PipeWireAudioSystem() = default;

bool PipeWireAudioSystem::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    // A bool has no room for a status, so a failed connection reads the same as a property that
    // does not exist.
    if (impl_->ensureConnected()) return false;
    if (object == kAudioObjectSystemObject) {
        return address.mSelector == kAudioHardwarePropertyDevices ||
               address.mSelector == kAudioHardwarePropertyDefaultInputDevice ||
               address.mSelector == kAudioHardwarePropertyTranslateUIDToDevice;
    }
    NodeInfo node;
    if (impl_->lookupNode(object, &node)) return false;
    if (isRegistryAnswered(address.mSelector)) return true;
    // The order matters: nodes that are not plug-in devices stop at the first operand and cause no
    // call to the host.
    return node.plugIn && impl_->hostClient()->hasProperty(object, address);
}

OSStatus PipeWireAudioSystem::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                  UInt32 qualifierSize, const void* qualifier, UInt32* outSize) {
    if (!outSize) return kAudioHardwareIllegalOperationError;
    if (OSStatus st = impl_->ensureConnected()) return st;
    if (object == kAudioObjectSystemObject) {
        switch (address.mSelector) {
            // The size holds for this moment only. Devices may come or go before the caller asks
            // for the data, which is why getPropertyData fits the list to the buffer instead of
            // insisting on an exact size.
            case kAudioHardwarePropertyDevices:
                *outSize = UInt32(impl_->deviceIDs().size() * sizeof(AudioObjectID));
                return kAudioHardwareNoError;
            case kAudioHardwarePropertyDefaultInputDevice:
            case kAudioHardwarePropertyTranslateUIDToDevice:
                *outSize = sizeof(AudioObjectID);
                return kAudioHardwareNoError;
            default: return kAudioHardwareUnknownPropertyError;
        }
    }
    NodeInfo node;
    if (OSStatus st = impl_->lookupNode(object, &node)) return st;
    switch (address.mSelector) {
        case kAudioObjectPropertyName:
        // This is the size of the reference, not of the text it leads to.
        case kAudioDevicePropertyDeviceUID: *outSize = sizeof(CFStringRef); return kAudioHardwareNoError;
        case kAudioDevicePropertyStreams:
            *outSize = streamCount(node, address.mScope) * UInt32(sizeof(AudioObjectID));
            return kAudioHardwareNoError;
        default:
            if (node.plugIn)
                return impl_->hostClient()->getPropertyDataSize(object, address, qualifierSize, qualifier, outSize);
            return kAudioHardwareUnknownPropertyError;
    }
}

OSStatus PipeWireAudioSystem::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                              UInt32 qualifierSize, const void* qualifier, UInt32* ioSize,
                                              void* outData) {
    // A null buffer passes only with a size of 0. The helpers below rely on that: with size 0,
    // putID and putString fail their size checks and putIDs copies nothing, so none of them writes
    // through null.
    if (!ioSize || (!outData && *ioSize > 0)) return kAudioHardwareIllegalOperationError;
    if (OSStatus st = impl_->ensureConnected()) return st;
    auto putID = [&](AudioObjectID id) {
        // A buffer that is too small is an error here, unlike for arrays, and leaves *ioSize as it
        // was; a larger one is accepted and *ioSize is cut down to what was written.
        if (*ioSize < sizeof(AudioObjectID)) return kAudioHardwareBadPropertySizeError;
        std::memcpy(outData, &id, sizeof id);
        *ioSize = sizeof id;
        return kAudioHardwareNoError;
    };
    // Arrays answer as many entries as fit, like a list read while it grows.
    auto putIDs = [&](const std::vector<AudioObjectID>& ids) {
        // The division rounds down, so only whole IDs are copied: with three IDs and a 10-byte
        // buffer, n is 2 and *ioSize becomes 8. A short buffer is therefore not reported as an
        // error.
        std::size_t n = std::min<std::size_t>(ids.size(), *ioSize / sizeof(AudioObjectID));
        // With nothing to copy, outData may be null, and memcpy must not be given a null pointer
        // even for zero bytes.
        if (n) std::memcpy(outData, ids.data(), n * sizeof(AudioObjectID));
        *ioSize = UInt32(n * sizeof(AudioObjectID));
        return kAudioHardwareNoError;
    };
    auto putString = [&](const std::string& text) {
        // Checked before the string is made, so this failure leaves no string behind. Once made,
        // the reference goes to the caller and is not released here.
        if (*ioSize < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
        CFStringRef s = CFStringCreateWithCString(text.c_str());
        if (!s) return kAudioHardwareUnspecifiedError;
        std::memcpy(outData, &s, sizeof s);
        *ioSize = sizeof s;
        return kAudioHardwareNoError;
    };

    if (object == kAudioObjectSystemObject) {
        switch (address.mSelector) {
            case kAudioHardwarePropertyDevices: return putIDs(impl_->deviceIDs());
            case kAudioHardwarePropertyDefaultInputDevice: return putID(impl_->defaultInput());
            case kAudioHardwarePropertyTranslateUIDToDevice: {
                // The qualifier carries the UID to look up, as a CFStringRef. Its size is checked
                // before the copy, and memcpy is used because a void pointer promises no
                // alignment.
                if (qualifierSize != sizeof(CFStringRef) || !qualifier) return kAudioHardwareBadPropertySizeError;
                CFStringRef uid = nullptr;
                std::memcpy(&uid, qualifier, sizeof uid);
                // The reference comes from the caller, so its type is checked before it is read as
                // a string.
                if (!CFIsObjectOfType(uid, CFStringGetTypeID())) return kAudioHardwareIllegalOperationError;
                // The lookup goes by node name because that is what kAudioDevicePropertyDeviceUID
                // hands out as the UID.
                return putID(impl_->deviceForName(CFStringGetCStringPtr(uid)));
            }
            default: return kAudioHardwareUnknownPropertyError;
        }
    }
    NodeInfo node;
    if (OSStatus st = impl_->lookupNode(object, &node)) return st;
    switch (address.mSelector) {
        case kAudioObjectPropertyName: return putString(node.displayName());
        case kAudioDevicePropertyDeviceUID: return putString(node.name);
        case kAudioDevicePropertyStreams: {
            std::vector<AudioObjectID> streams;
            const bool input = address.mScope == kAudioObjectPropertyScopeInput;
            const bool output = address.mScope == kAudioObjectPropertyScopeOutput;
            const bool any = address.mScope == kAudioObjectPropertyScopeGlobal ||
                             address.mScope == kAudioObjectPropertyScopeWildcard;
            // Input comes before output. For a node with both, the input scope lists just the
            // input stream and the global scope lists both; a scope that matches neither gives an
            // empty list with size 0 and no error, in line with streamCount.
            if (node.hasInput() && (input || any)) streams.push_back(object | kInputStreamTag);
            if (node.hasOutput() && (output || any)) streams.push_back(object | kOutputStreamTag);
            return putIDs(streams);
        }
        default:
            if (node.plugIn)
                return impl_->hostClient()->getPropertyData(object, address, qualifierSize, qualifier, ioSize, outData);
            return kAudioHardwareUnknownPropertyError;
    }
}

OSStatus PipeWireAudioSystem::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                              UInt32 qualifierSize, const void* qualifier, UInt32 dataSize,
                                              const void* data) {
    if (!data && dataSize > 0) return kAudioHardwareIllegalOperationError;
    if (OSStatus st = impl_->ensureConnected()) return st;
    if (object == kAudioObjectSystemObject) {
        switch (address.mSelector) {
            case kAudioHardwarePropertyDefaultInputDevice: {
                // The exact size is required, which also rules out null data: that gets past the
                // first check only with a size of 0.
                if (dataSize != sizeof(AudioObjectID)) return kAudioHardwareBadPropertySizeError;
                AudioObjectID device = 0;
                std::memcpy(&device, data, sizeof device);
                return impl_->setDefaultInput(device);
            }
            // Properties that exist but cannot be set answer with an illegal operation, so callers
            // can tell them from selectors the system object does not have.
            case kAudioHardwarePropertyDevices:
            case kAudioHardwarePropertyTranslateUIDToDevice: return kAudioHardwareIllegalOperationError;
            default: return kAudioHardwareUnknownPropertyError;
        }
    }
    // The push path comes through here for every packet: look the device up
    // without copying its description.
    bool plugIn = false;
    if (OSStatus st = impl_->nodeKind(object, &plugIn)) return st;
    // Comes after nodeKind, so an object that is not known gives that error first, and before the
    // forwarding, so the host is never asked to change what the registry answers.
    if (isRegistryAnswered(address.mSelector)) return kAudioHardwareIllegalOperationError;
    if (plugIn) return impl_->hostClient()->setPropertyData(object, address, qualifierSize, qualifier, dataSize, data);
    return kAudioHardwareUnknownPropertyError;
}

OSStatus PipeWireAudioSystem::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                  std::shared_ptr<Executor> executor, PropertyListener listener,
                                                  ListenerID* outID) {
    if (!executor || !listener || !outID) return kAudioHardwareIllegalOperationError;
    if (OSStatus st = impl_->ensureConnected()) return st;
    Impl::Listener entry{object, address, std::move(executor), std::move(listener),
                         std::make_shared<std::atomic<bool>>(true)};
    if (object == kAudioObjectSystemObject) {
        // The wildcard is accepted next to the two properties that can be watched. The UID
        // translation is refused even though hasProperty reports it.
        if (address.mSelector != kAudioHardwarePropertyDevices &&
            address.mSelector != kAudioHardwarePropertyDefaultInputDevice &&
            address.mSelector != kAudioObjectPropertySelectorWildcard)
            return kAudioHardwareUnknownPropertyError;
        *outID = impl_->addListener(std::move(entry));
        return kAudioHardwareNoError;
    }
    NodeInfo node;
    if (OSStatus st = impl_->lookupNode(object, &node)) return st;
    // Listeners on a node are served by the host, so other nodes refuse them for every selector,
    // including the name and UID they can be asked for.
    if (!node.plugIn) return kAudioHardwareUnknownPropertyError;
    ListenerID hostID = 0;
    // The executor and the listener are passed without std::move because the entry still needs
    // them. Registering with the host first means that a failure there leaves nothing in our own
    // table.
    if (OSStatus st = impl_->hostClient()->addPropertyListener(object, address, entry.executor, entry.fn, &hostID))
        return st;
    // The host numbers its listeners itself. The caller gets the ID from our table, and the entry
    // keeps the host's ID so that removePropertyListener can translate; both fields must be set
    // before the entry is moved away.
    entry.forwarded = true;
    entry.hostID = hostID;
    *outID = impl_->addListener(std::move(entry));
    return kAudioHardwareNoError;
}

OSStatus PipeWireAudioSystem::removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                     ListenerID id) {
    Impl::Listener entry;
    // Only the entry tells whether the host has to be told, and under which ID. Unlike the other
    // property calls, this one does not ask for a connection first, so a listener can be removed
    // while PipeWire is away.
    if (!impl_->takeListener(object, address, id, &entry)) return kAudioHardwareIllegalOperationError;
    if (entry.forwarded) return impl_->hostClient()->removePropertyListener(object, address, entry.hostID);
    return kAudioHardwareNoError;
}

std::unique_ptr<PlaybackUnit> PipeWireAudioSystem::makePlaybackUnit() {
    auto loop = impl_->loop();
    // Without a loop there is no unit: callers of all three make functions must be ready for null.
    if (!loop) return nullptr;
    return pwimpl::makePlaybackUnit(std::move(loop), impl_, impl_->timeout());
}

std::unique_ptr<CaptureUnit> PipeWireAudioSystem::makeCaptureUnit() {
    auto loop = impl_->loop();
    if (!loop) return nullptr;
    return pwimpl::makeCaptureUnit(std::move(loop), impl_, impl_->timeout());
}

std::unique_ptr<SoundPlaybackUnit> PipeWireAudioSystem::makeSoundPlaybackUnit(Sound sound,
                                                                              std::chrono::milliseconds openTimeout) {
    auto loop = impl_->loop();
    if (!loop) return nullptr;
    // This unit takes the caller's open timeout instead of the system's and, unlike the other two,
    // is not given impl_.
    return pwimpl::makeSoundPlaybackUnit(std::move(loop), std::move(sound), openTimeout);
}

}  // namespace velmora::hal
