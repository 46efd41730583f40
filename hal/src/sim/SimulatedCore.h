// The simulator's shared state: its devices, listeners, recorded calls and
// stream units, behind one mutex. Private to hal/src/sim: SimulatedAudioSystem.cpp
// (devices, failures, the test clock), SimulatedProperties.cpp (the property
// API) and SimulatedUnits.cpp (playback and capture units) share it.
#pragma once

#include "velmora/hal/CoreFoundation.h"
#include "velmora/hal/SimulatedAudioSystem.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <tuple>

namespace velmora::hal::sim_detail {

constexpr AudioObjectPropertyAddress kDefaultInputAddress{
    kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
constexpr AudioObjectPropertyAddress kDevicesAddress{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                                     kAudioObjectPropertyElementMain};

// Wildcards count on the registered side only. A listener registered for the default input
// selector with a wildcard scope hears a change fired in the global scope, while a wildcard in
// `fired` matches nothing but the same wildcard in `registered`.
inline bool addressMatches(const AudioObjectPropertyAddress& registered, const AudioObjectPropertyAddress& fired) {
    return (registered.mSelector == kAudioObjectPropertySelectorWildcard || registered.mSelector == fired.mSelector) &&
           (registered.mScope == kAudioObjectPropertyScopeWildcard || registered.mScope == fired.mScope) &&
           (registered.mElement == kAudioObjectPropertyElementWildcard || registered.mElement == fired.mElement);
}

// Copies the value's memory as it stands, in host byte order, so T must be trivially copyable. A
// Float64 rate becomes 8 bytes.
template <typename T>
inline std::vector<std::uint8_t> bytesOf(const T& value) {
    std::vector<std::uint8_t> out(sizeof(T));
    std::memcpy(out.data(), &value, sizeof(T));
    return out;
}

inline std::vector<std::uint8_t> bytesOfIDs(const std::vector<AudioObjectID>& ids) {
    std::vector<std::uint8_t> out(ids.size() * sizeof(AudioObjectID));
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    // Three IDs of 4 bytes each make 12 bytes.
    if (!ids.empty()) std::memcpy(out.data(), ids.data(), out.size());
    return out;
}

// A property value as the simulator answers it.
struct Value {
    // Stays empty for a string, whose value is in `text`.
    std::vector<std::uint8_t> bytes;
    bool isList = false;              // variable length: a short buffer gets what fits
    bool isString = false;            // a CFStringRef is handed out
    bool isData = false;              // a CFDataRef of `bytes` is handed out
    std::optional<std::string> text;  // the string (nullopt: a null reference)
};

inline AudioStreamBasicDescription floatFormat(Float64 rate, UInt32 channels) {
    AudioStreamBasicDescription f{};
    f.mSampleRate = rate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
    // Non-interleaved audio has one buffer per channel, so the byte counts cover a single
    // channel's 32-bit sample: 4 for stereo as for mono, where interleaved stereo would need 8.
    f.mBytesPerPacket = 4;
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = 4;
    f.mChannelsPerFrame = channels;
    f.mBitsPerChannel = 32;
    return f;
}

}  // namespace velmora::hal::sim_detail

namespace velmora::hal {

using namespace sim_detail;

// ---------------------------------------------------------------------------
// State of one unit, shared between the unit object and the simulator's clock.
// `cycleMutex` is held while a callback runs and while the unit is configured,
// stopped or destroyed, so a stopped unit is never called again. Lock order:
// cycleMutex before Core::mutex, never the reverse.
struct UnitState {
    explicit UnitState(bool capture) : isCapture(capture) {}
    const bool isCapture;
    std::mutex cycleMutex;
    // Atomic so that it can be read without taking cycleMutex.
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

// `mutex` guards the fields below. The methods ending in Locked expect the caller to hold it,
// while intercept and notify take it themselves and must be called without it, as it is not
// recursive.
struct SimulatedAudioSystem::Core {
    mutable std::mutex mutex;
    std::vector<SimDevice> devices;
    // 0 is kAudioObjectUnknown, meaning no default input.
    AudioObjectID defaultInput = 0;
    // Keyed by object, selector, scope and element. Lookups need all four to be equal; wildcards
    // have no special meaning here.
    std::map<std::tuple<AudioObjectID, UInt32, UInt32, UInt32>, std::vector<std::uint8_t>> custom;
    std::vector<SimWrite> writes;
    std::map<AudioObjectID, VelmoraSinkStatus> sinkStatus;  // what 'vlst' answers, by device
    std::vector<SimCall> calls;
    // Order matters: intercept applies the first rule that matches and uses up its count, leaving
    // later matches untouched.
    std::vector<SimFailureRule> rules;
    CallHook hook;

    // The executor and function are shared so that notify can copy an entry and use it after
    // releasing the mutex.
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
    // Shared ownership keeps a unit's state alive for as long as either the unit object or this
    // list holds it.
    std::vector<std::shared_ptr<UnitState>> units;

    // Null when no device has this ID. The pointer leads into `devices`, so it is good only while
    // the mutex is held and the vector is not changed.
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
            // Recorded before the rules are tried, so calls that are made to fail appear in
            // `calls` too.
            calls.push_back(call);
            for (auto it = rules.begin(); it != rules.end(); ++it) {
                if (it->op != op) continue;
                if (it->selector != kSimAnySelector && it->selector != address.mSelector) continue;
                if (it->scope != kSimAnyScope && it->scope != address.mScope) continue;
                if (it->object != kSimAnyObject && it->object != object) continue;
                OSStatus status = it->status;
                // The status was copied out first because erase invalidates `it`. A rule with
                // count 2 fails two matching calls and is gone after the second; one with count 0
                // is never counted down and stays.
                if (it->count > 0 && --it->count == 0) rules.erase(it);
                return status;
            }
            // Copied so that the hook runs after the mutex is released. A hook that calls back
            // into the simulator would otherwise deadlock.
            hookCopy = hook;
        }
        // Reached only when no rule matched. A matching rule of status 0 therefore lets the call
        // through without asking the hook.
        return hookCopy ? hookCopy(call) : 0;
    }

    // Tells the listeners on `object` whose address matches. They are collected under the mutex
    // and posted to after it is released, so an executor that runs its task at once can still
    // enter the simulator.
    void notify(AudioObjectID object, const AudioObjectPropertyAddress& address) {
        std::vector<Listener> matching;
        {
            std::lock_guard lock(mutex);
            for (const auto& l : listeners)
                if (l.object == object && addressMatches(l.address, address)) matching.push_back(l);
        }
        for (auto& l : matching) {
            auto fn = l.fn;
            // The task holds its own copies of the function pointer and the address, so it stays
            // valid if the listener's entry leaves the list before it runs.
            l.executor->post([fn, address] {
                // A local copy, so the pointer the listener receives is good only during the call.
                AudioObjectPropertyAddress a = address;
                (*fn)(1, &a);
            });
        }
    }

    // Answers a property read into `out`, with the mutex held by the caller. When an error is
    // returned, `out` has not been touched.
    OSStatus lookupLocked(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                          const void* qualifier, Value& out) const {
        // Custom values come first, so they override built-in answers and also work for objects
        // that are not devices. Only `bytes` is filled; the list, string and data flags stay as
        // the caller had them.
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
                    // The qualifier is a pointer to a CFStringRef, not the string itself, so its
                    // size must be that of the reference.
                    if (qualifierSize != sizeof(CFStringRef) || !qualifier) return kAudioHardwareBadPropertySizeError;
                    CFStringRef uid = nullptr;
                    std::memcpy(&uid, qualifier, sizeof uid);
                    if (!CFIsObjectOfType(uid, CFStringGetTypeID())) return kAudioHardwareIllegalOperationError;
                    // An unknown UID is not an error: the answer is then kAudioObjectUnknown with
                    // a success status.
                    AudioObjectID found = kAudioObjectUnknown;
                    for (const auto& d : devices)
                        if (d.uid == CFStringGetCStringPtr(uid)) {
                            found = d.id;
                            break;
                        }
                    out.bytes = bytesOf(found);
                    return kAudioHardwareNoError;
                }
                default: return kAudioHardwareUnknownPropertyError;
            }
        }
        const SimDevice* d = findLocked(object);
        if (!d) return kAudioHardwareBadObjectError;
        // Only the streams list depends on the scope; the other properties answer alike for any
        // scope and element.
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
                // Stream IDs are derived from the device's: device 42 with two streams in the
                // scope gives 4201 and 4202.
                for (UInt32 i = 0; i < n; ++i) ids.push_back(d->id * 100 + 1 + i);
                out.bytes = bytesOfIDs(ids);
                out.isList = true;
                return kAudioHardwareNoError;
            }
            case kAudioDevicePropertyNominalSampleRate:
                out.bytes = bytesOf(d->sampleRate);
                return kAudioHardwareNoError;
            case kVelmoraStatusPropertySelector: {
                // A device that takes no pushes answers as if the property did not exist, rather
                // than with a default status.
                if (!d->acceptsPush) return kAudioHardwareUnknownPropertyError;
                VelmoraSinkStatus status{};
                status.mVersion = kVelmoraSinkStatusVersion;
                status.mSize = sizeof status;
                status.mNominalSampleRate = d->sampleRate;
                // A stored status replaces the defaults as a whole, including the version, size
                // and sample rate set just above.
                if (auto it = sinkStatus.find(object); it != sinkStatus.end()) status = it->second;
                out.bytes = bytesOf(status);
                out.isData = true;
                return kAudioHardwareNoError;
            }
            default: return kAudioHardwareUnknownPropertyError;
        }
    }
};

using Core = SimulatedAudioSystem::Core;

}  // namespace velmora::hal
