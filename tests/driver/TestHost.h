// A test host for the VelmoraDriver bundle: loads it through the same loader
// velmora-halhost uses, initialises it with a host table that records every
// notification and configuration-change request, and offers short helpers for
// property traffic and read cycles.
#pragma once

#include "velmora/hal/AudioServerPlugIn.h"
#include "velmora/hal/CoreFoundation.h"
#include "velmora/hal/PlugInBundle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace drivertest {

// Gives driver tests a loaded plug-in, a host table to initialise it with, and short calls into
// its interface. Bundle() loads the bundle on first use, and Driver objects made afterwards call
// the same plug-in through its function table. A test passes RecordingHost::ref() to the plug-in
// itself; from then on the plug-in's callbacks land in records that the test reads back as copies.
// Those records, like the plug-in, are shared by the whole process, so a test that needs a clean
// start calls clear() first.
constexpr AudioObjectID kPlugIn = 1;
// The IDs are written in, not looked up, so they must stay equal to those the plug-in gives its
// objects.
constexpr AudioObjectID kDevice = 2;
constexpr AudioObjectID kStream = 3;
constexpr AudioObjectID kVolume = 4;
constexpr AudioObjectID kMute = 5;
constexpr UInt32 kRingCapacity = 16384;

constexpr OSStatus kNoErr = kAudioHardwareNoError;
constexpr OSStatus kBadObject = kAudioHardwareBadObjectError;
constexpr OSStatus kUnknownProperty = kAudioHardwareUnknownPropertyError;
constexpr OSStatus kBadSize = kAudioHardwareBadPropertySizeError;
constexpr OSStatus kIllegal = kAudioHardwareIllegalOperationError;
constexpr OSStatus kUnsupported = kAudioHardwareUnsupportedOperationError;
constexpr OSStatus kBadFormat = kAudioDeviceUnsupportedFormatError;

inline AudioObjectPropertyAddress Addr(AudioObjectPropertySelector s,
                                       AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return {s, scope, kAudioObjectPropertyElementMain};
}

struct Notification {
    AudioObjectID object;
    std::vector<AudioObjectPropertySelector> selectors;
    // Selectors compare in order: {a, b} and {b, a} on the same object are different
    // notifications.
    bool operator==(const Notification&) const = default;
};

struct ConfigRequest {
    AudioObjectID device;
    UInt64 action;
    // Kept as the bare pointer the plug-in passed; it is not read here.
    void* info;
};

// Records host calls. The plug-in may call from any thread, so every record
// is kept under one mutex.
class RecordingHost {
public:
    RecordingHost() {
        table_.PropertiesChanged = &PropertiesChanged;
        // The three storage calls refuse, and this one leaves its output pointer unwritten, so the
        // plug-in under test has to work without stored settings.
        table_.CopyFromStorage = [](AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef*) -> OSStatus {
            return kAudioHardwareUnsupportedOperationError;
        };
        table_.WriteToStorage = [](AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef) -> OSStatus {
            return kAudioHardwareUnsupportedOperationError;
        };
        table_.DeleteFromStorage = [](AudioServerPlugInHostRef, CFStringRef) -> OSStatus {
            return kAudioHardwareUnsupportedOperationError;
        };
        table_.RequestDeviceConfigurationChange = &RequestChange;
    }

    // Points into this object, so the RecordingHost must live as long as the plug-in may call the
    // host.
    AudioServerPlugInHostRef ref() const { return &table_; }
    AudioServerPlugInHostInterface& table() { return table_; }

    // Returns a copy made under the lock, so a test can walk through it while plug-in threads add
    // more.
    std::vector<Notification> notifications() {
        std::lock_guard<std::mutex> g(mutex());
        return notifications_();
    }
    std::vector<ConfigRequest> requests() {
        std::lock_guard<std::mutex> g(mutex());
        return requests_();
    }
    // Also puts the request result back to success, so call setRequestResult() after clear(), not
    // before.
    void clear() {
        std::lock_guard<std::mutex> g(mutex());
        notifications_().clear();
        requests_().clear();
        requestResult_() = kAudioHardwareNoError;
    }
    // Holds for every later request until it is changed or clear() runs.
    void setRequestResult(OSStatus status) {
        std::lock_guard<std::mutex> g(mutex());
        requestResult_() = status;
    }

private:
    // The callbacks are static functions and ignore the host reference they get, so the records
    // live in function statics instead of members. Two RecordingHost objects therefore see the
    // same records.
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<Notification>& notifications_() {
        static std::vector<Notification> v;
        return v;
    }
    static std::vector<ConfigRequest>& requests_() {
        static std::vector<ConfigRequest> v;
        return v;
    }
    static OSStatus& requestResult_() {
        static OSStatus s = kAudioHardwareNoError;
        return s;
    }
    // One call makes one record, however many addresses it carries: two addresses give a single
    // Notification with two selectors, in the order sent.
    static OSStatus PropertiesChanged(AudioServerPlugInHostRef, AudioObjectID object, UInt32 n,
                                      const AudioObjectPropertyAddress* addresses) {
        Notification note{object, {}};
        for (UInt32 i = 0; i < n; ++i) {
            // Notification keeps neither scope nor element, so this is the one place they can be
            // checked. A mismatch fails the test, but the selector is still recorded.
            EXPECT_EQ(addresses[i].mScope, kAudioObjectPropertyScopeGlobal);
            EXPECT_EQ(addresses[i].mElement, kAudioObjectPropertyElementMain);
            note.selectors.push_back(addresses[i].mSelector);
        }
        std::lock_guard<std::mutex> g(mutex());
        notifications_().push_back(note);
        return kAudioHardwareNoError;
    }
    static OSStatus RequestChange(AudioServerPlugInHostRef, AudioObjectID device, UInt64 action, void* info) {
        std::lock_guard<std::mutex> g(mutex());
        // Recorded before the result is returned, so refused requests show up too. Nothing here
        // carries out the change; a test that wants it performed must call the plug-in itself.
        requests_().push_back({device, action, info});
        return requestResult_();
    }

    AudioServerPlugInHostInterface table_{};
};

// The loaded bundle, shared by every test in the process (the plug-in's state
// is one static record anyway).
inline velmora::hal::LoadedPlugIn& Bundle() {
    // The static is initialised once, so a failed load is reported with its reason only in the
    // first test that gets here; later calls find the null pointer and throw below.
    static std::unique_ptr<velmora::hal::LoadedPlugIn> plugIn = [] {
        std::string error;
        auto p = velmora::hal::loadPlugInBundle(VELMORA_TEST_DRIVER_BUNDLE, &error);
        if (!p) ADD_FAILURE() << "cannot load the driver bundle: " << error;
        return p;
    }();
    if (!plugIn) throw std::runtime_error("driver bundle not loaded");
    return *plugIn;
}

// Thin wrappers around the interface table.
class Driver {
public:
    // The driver reference points to a pointer to the function table, hence the single
    // dereference. It relies on ref_ being declared before t_, because members are initialised in
    // declaration order.
    Driver() : ref_(Bundle().driver()), t_(*ref_) {}
    AudioServerPlugInDriverRef ref() const { return ref_; }
    AudioServerPlugInDriverInterface& t() const { return *t_; }

    bool has(AudioObjectID obj, AudioObjectPropertyAddress a) { return t_->HasProperty(ref_, obj, 0, &a) != 0; }
    OSStatus settable(AudioObjectID obj, AudioObjectPropertyAddress a, Boolean* out) {
        return t_->IsPropertySettable(ref_, obj, 0, &a, out);
    }
    OSStatus size(AudioObjectID obj, AudioObjectPropertyAddress a, UInt32* out) {
        return t_->GetPropertyDataSize(ref_, obj, 0, &a, 0, nullptr, out);
    }
    // The buffer size and the reported size are separate, so a test can offer a buffer that is too
    // small and look at what comes back.
    OSStatus get(AudioObjectID obj, AudioObjectPropertyAddress a, UInt32 inSize, UInt32* outSize, void* out,
                 UInt32 qSize = 0, const void* q = nullptr) {
        return t_->GetPropertyData(ref_, obj, 0, &a, qSize, q, inSize, outSize, out);
    }
    template <typename T>
    T value(AudioObjectID obj, AudioObjectPropertySelector s,
            AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
        // Starts zeroed, so a failed call that writes nothing returns zero beside the failed
        // expectation.
        T v{};
        UInt32 outSize = 0;
        EXPECT_EQ(get(obj, Addr(s, scope), sizeof v, &outSize, &v), kNoErr);
        EXPECT_EQ(outSize, sizeof v);
        return v;
    }
    OSStatus set(AudioObjectID obj, AudioObjectPropertyAddress a, UInt32 size, const void* data) {
        return t_->SetPropertyData(ref_, obj, 0, &a, 0, nullptr, size, data);
    }
    template <typename T>
    OSStatus setValue(AudioObjectID obj, AudioObjectPropertySelector s, T v) {
        // The size sent follows the type of v: 48000.0 goes out as 8 bytes, but 48000 as a 4-byte
        // int.
        return set(obj, Addr(s), sizeof v, &v);
    }

    // Takes any object and any claimed size, so tests can send a wrong type or length. It releases
    // nothing; the reference stays the caller's.
    OSStatus pushData(CFTypeRef ref, UInt32 dataSize = sizeof(CFTypeRef)) {
        return set(kDevice, Addr(kVelmoraPushPropertySelector), dataSize, &ref);
    }
    OSStatus push(const std::vector<float>& samples) { return writeSamples(kVelmoraPushPropertySelector, samples); }
    // The ring count, through the push property's read side.
    UInt32 queued() {
        CFDataRef d = nullptr;
        UInt32 outSize = 0;
        EXPECT_EQ(get(kDevice, Addr(kVelmoraPushPropertySelector), sizeof d, &outSize, &d), kNoErr);
        EXPECT_EQ(outSize, sizeof d);
        EXPECT_TRUE(CFIsObjectOfType(d, CFDataGetTypeID()));
        // A reply of the wrong length leaves this value, 4294967295, which can't be mistaken for a
        // small count.
        UInt32 count = 0xFFFFFFFF;
        if (d && CFDataGetLength(d) == 4) std::memcpy(&count, CFDataGetBytePtr(d), 4);
        EXPECT_EQ(CFDataGetLength(d), 4);
        CFRelease(d);
        return count;
    }
    // Sets the provisional tail ('vlpt').
    OSStatus pushTail(const std::vector<float>& samples) {
        return writeSamples(kVelmoraProvisionalPropertySelector, samples);
    }
    // Writes samples as a CFData to a property of the device.
    OSStatus writeSamples(AudioObjectPropertySelector selector, const std::vector<float>& samples) {
        CFDataRef d = CFDataCreate(samples.data(), CFIndex(samples.size() * sizeof(float)));
        // The property's data is the reference itself, so the size is that of a pointer: three
        // samples make a 12-byte CFData, but sizeof d is passed.
        OSStatus s = set(kDevice, Addr(selector), sizeof d, &d);
        // Released straight after the call, so the plug-in must copy or retain whatever it wants
        // to keep.
        CFRelease(d);
        return s;
    }
    // The read's status ('vlst').
    VelmoraSinkStatus status() {
        VelmoraSinkStatus st{};
        CFDataRef d = nullptr;
        UInt32 outSize = 0;
        EXPECT_EQ(get(kDevice, Addr(kVelmoraStatusPropertySelector), sizeof d, &outSize, &d), kNoErr);
        EXPECT_TRUE(CFIsObjectOfType(d, CFDataGetTypeID()));
        if (d == nullptr) return st;
        EXPECT_EQ(CFDataGetLength(d), CFIndex(sizeof st));
        // Copied only at the exact size; otherwise the caller gets a zeroed status along with the
        // failed expectation.
        if (CFDataGetLength(d) == CFIndex(sizeof st)) std::memcpy(&st, CFDataGetBytePtr(d), sizeof st);
        CFRelease(d);
        return st;
    }
    // One read cycle; `cycle` as a host passes it (none by default).
    std::vector<float> read(UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle = nullptr) {
        // Prefilled with a value far outside the audio range, so a frame the plug-in leaves
        // unwritten can be told from silence. One float per frame: the stream is read as mono.
        std::vector<float> out(frames, -12345.0f);
        EXPECT_EQ(t_->DoIOOperation(ref_, kDevice, kStream, 1, kAudioServerPlugInIOOperationReadInput, frames, cycle,
                                    out.data(), nullptr),
                  kNoErr);
        return out;
    }
    Float64 rate() { return value<Float64>(kDevice, kAudioDevicePropertyNominalSampleRate); }

private:
    AudioServerPlugInDriverRef ref_;
    AudioServerPlugInDriverInterface* t_;
};

}  // namespace drivertest
