// Drives the plug-in's entry points with arbitrary object IDs, property
// addresses, sizes, qualifiers and bytes, the way a hostile client could
// through the host. Every buffer is allocated at exactly the size the call
// claims, so any read or write past it is caught by AddressSanitizer.
//
// CF references are the one thing a caller cannot forge in-process, so where
// a property carries one (the push data, the UID qualifier) the reference is
// drawn from live objects of every kind, or null.
#include "velmora/hal/AudioServerPlugIn.h"
#include "velmora/hal/CoreFoundation.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <memory>
#include <vector>

// Builds one driver for the whole process, then turns each input into a call to Initialize and up
// to 64 further calls on that driver. A step draws the object, address, qualifier and data buffer
// first and picks the call last, so those arguments are read in the same order whichever call
// follows. The driver reference and the two answer settings are globals because the host callbacks
// need them too. Traps catch a failed creation, a returned size above the buffer's and a wrongly
// typed result, while AddressSanitizer watches the memory.
extern "C" void* VelmoraDriverCreate(CFAllocatorRef, CFUUIDRef);

namespace {

// Set by the first input and kept for later ones, so driver state can carry over between inputs.
// HostRequestChange reads it because the host callback is not handed the driver reference.
AudioServerPlugInDriverRef gRef = nullptr;
// This and the next flag are drawn before Initialize runs, so a request the driver makes from
// inside that call already gets this input's answer.
OSStatus gRequestAnswer = 0;
bool gPerformOnRequest = false;

// Reads each announced address, so a count larger than the array behind it shows up as an
// out-of-bounds read.
OSStatus HostPropertiesChanged(AudioServerPlugInHostRef, AudioObjectID, UInt32 n,
                               const AudioObjectPropertyAddress* addresses) {
    // Volatile keeps the compiler from dropping reads whose result is never used.
    volatile UInt32 sum = 0;
    for (UInt32 i = 0; i < n; ++i) sum = sum + addresses[i].mSelector;
    return 0;
}
OSStatus HostUnsupported() { return kAudioHardwareUnsupportedOperationError; }
// Either performs the change at once, re-entering the driver on the same thread before its own
// request has returned, or only answers it. A driver holding a non-recursive lock across the
// request would get stuck in the first case.
OSStatus HostRequestChange(AudioServerPlugInHostRef, AudioObjectID device, UInt64 action, void*) {
    if (gPerformOnRequest) return (*gRef)->PerformDeviceConfigurationChange(gRef, device, action, nullptr);
    return gRequestAnswer;
}

// The entries are positional and must follow the interface's member order. The table has static
// lifetime, so a driver may keep the pointer after Initialize returns.
const AudioServerPlugInHostInterface kHost = {
    HostPropertiesChanged,
    [](AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef*) { return HostUnsupported(); },
    [](AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef) { return HostUnsupported(); },
    [](AudioServerPlugInHostRef, CFStringRef) { return HostUnsupported(); },
    HostRequestChange,
};

// A random 32-bit value would hit a given selector about once in four billion draws, so selectors
// worth reaching have to be listed here.
const AudioObjectPropertySelector kSelectors[] = {
    FourCC("bcls"), FourCC("clas"), FourCC("stdv"), FourCC("lnam"), FourCC("lmak"), FourCC("ownd"), FourCC("ctrl"),
    FourCC("cust"), FourCC("box#"), FourCC("clk#"), FourCC("dev#"), FourCC("uidd"), FourCC("rsrc"), FourCC("uid "),
    FourCC("muid"), FourCC("tran"), FourCC("akin"), FourCC("clkd"), FourCC("livn"), FourCC("goin"), FourCC("dflt"),
    FourCC("sflt"), FourCC("ltnc"), FourCC("stm#"), FourCC("saft"), FourCC("nsrt"), FourCC("nsr#"), FourCC("hidn"),
    FourCC("dch2"), FourCC("srnd"), FourCC("ring"), FourCC("fsiz"), FourCC("fsz#"), FourCC("vlpm"), FourCC("sact"),
    FourCC("sdir"), FourCC("term"), FourCC("schn"), FourCC("sfmt"), FourCC("pft "), FourCC("sfma"), FourCC("pfta"),
    FourCC("cscp"), FourCC("celm"), FourCC("lcsv"), FourCC("lcdv"), FourCC("lcdr"), FourCC("lcsd"), FourCC("lcds"),
    FourCC("bcvl"), FourCC("vlpt"), FourCC("vlst"),
};
// The index range 0 to 3 is written out where this is used, so a scope added here also needs that
// range widened.
const AudioObjectPropertyScope kScopes[] = {FourCC("glob"), FourCC("inpt"), FourCC("outp"), FourCC("****")};

// A property whose bytes the driver takes for a CF pointer must be listed here. Otherwise the
// driver would follow random bytes, and the crash would come from this target's own input.
bool CarriesReference(AudioObjectPropertySelector s) {
    return s == FourCC("vlpm") || s == FourCC("vlpt") || s == FourCC("vlst") || s == FourCC("uidd");
}

// Owns one reference to each object for the length of one input; pick lends an object without
// retaining it.
struct Pool {
    std::vector<CFTypeRef> refs;
    explicit Pool(FuzzedDataProvider& in) {
        std::vector<std::uint8_t> bytes = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 70000));
        refs.push_back(nullptr);
        refs.push_back(CFDataCreate(bytes.data(), CFIndex(bytes.size())));
        // Rounded down to whole 4-byte units, the size of a float: 10 bytes become 8. This gets
        // past a length check that the unrounded data above may fail.
        refs.push_back(CFDataCreate(bytes.data(), CFIndex(bytes.size() & ~size_t(3))));
        refs.push_back(CFStringCreateWithCString("com.velmora.driver.device"));
        // At most the first 64 bytes, which need not be valid UTF-8.
        refs.push_back(CFStringCreateWithUTF8(reinterpret_cast<const char*>(bytes.data()),
                                              CFIndex(bytes.size() < 64 ? bytes.size() : 64)));
        refs.push_back(CFUUIDCreateFromUUIDBytes(kAudioServerPlugInTypeUUIDBytes));
    }
    ~Pool() {
        for (CFTypeRef r : refs) CFRelease(r);
    }
    CFTypeRef pick(FuzzedDataProvider& in) { return refs[in.ConsumeIntegralInRange<size_t>(0, refs.size() - 1)]; }
};

// A buffer of exactly `size` bytes (or null), filled from the input.
std::vector<std::uint8_t> Bytes(FuzzedDataProvider& in, size_t size) {
    std::vector<std::uint8_t> b = in.ConsumeBytes<std::uint8_t>(size);
    // ConsumeBytes returns fewer bytes when the input runs out; zeros make up the claimed length.
    b.resize(size);
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    // Draws are positional: adding, removing or reordering one changes what saved inputs mean.
    FuzzedDataProvider in(data, size);
    if (!gRef) {
        CFUUIDRef type = CFUUIDCreateFromUUIDBytes(kAudioServerPlugInTypeUUIDBytes);
        gRef = static_cast<AudioServerPlugInDriverRef>(VelmoraDriverCreate(nullptr, type));
        CFRelease(type);
        if (!gRef) __builtin_trap();
    }
    AudioServerPlugInDriverInterface& t = **gRef;
    gRequestAnswer = in.ConsumeBool() ? 0 : kAudioHardwareNotRunningError;
    gPerformOnRequest = in.ConsumeBool();
    t.Initialize(gRef, in.ConsumeBool() ? &kHost : nullptr);
    Pool pool(in);

    // Once the input is used up, draws give their lowest value, so further steps would just repeat
    // one call.
    for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
        AudioObjectID object =
            in.ConsumeBool() ? in.ConsumeIntegralInRange<AudioObjectID>(0, 6) : in.ConsumeIntegral<AudioObjectID>();
        AudioObjectPropertyAddress address{};
        address.mSelector =
            in.ConsumeBool()
                ? kSelectors[in.ConsumeIntegralInRange<size_t>(0, sizeof kSelectors / sizeof kSelectors[0] - 1)]
                : in.ConsumeIntegral<UInt32>();
        address.mScope =
            in.ConsumeBool() ? kScopes[in.ConsumeIntegralInRange<size_t>(0, 3)] : in.ConsumeIntegral<UInt32>();
        address.mElement = in.ConsumeIntegralInRange<UInt32>(0, 2);
        const AudioObjectPropertyAddress* addressArg = in.ConsumeProbability<float>() < 0.05f ? nullptr : &address;

        // Qualifier: exactly sized; a reference where the property takes one.
        const UInt32 qualifierSize = in.ConsumeIntegralInRange<UInt32>(0, 16);
        std::vector<std::uint8_t> qualifier = Bytes(in, qualifierSize);
        // Below pointer size the raw bytes stay, so the driver has to check the size before it
        // reads a reference.
        if (CarriesReference(address.mSelector) && qualifierSize >= sizeof(CFTypeRef)) {
            CFTypeRef r = pool.pick(in);
            std::memcpy(qualifier.data(), &r, sizeof r);
        }
        const void* qualifierArg = in.ConsumeBool() ? qualifier.data() : nullptr;

        const UInt32 dataSize = in.ConsumeIntegralInRange<UInt32>(0, 200);
        std::vector<std::uint8_t> buffer = Bytes(in, dataSize);
        if (CarriesReference(address.mSelector) && dataSize >= sizeof(CFTypeRef)) {
            CFTypeRef r = pool.pick(in);
            std::memcpy(buffer.data(), &r, sizeof r);
        }
        // A zero-sized buffer still gets a unique pointer that must not be touched.
        std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[dataSize]);
        // An empty vector's data may be null, which memcpy must not be given even for zero bytes.
        if (dataSize) std::memcpy(exact.get(), buffer.data(), dataSize);
        // Null can come with a non-zero size, as it can for the qualifier.
        void* dataArg = in.ConsumeProbability<float>() < 0.05f ? nullptr : exact.get();

        switch (in.ConsumeIntegralInRange<int>(0, 9)) {
            case 0: t.HasProperty(gRef, object, 0, addressArg); break;
            case 1: {
                Boolean settable;
                t.IsPropertySettable(gRef, object, 0, addressArg, in.ConsumeBool() ? &settable : nullptr);
                break;
            }
            case 2: {
                UInt32 outSize;
                t.GetPropertyDataSize(gRef, object, 0, addressArg, qualifierSize, qualifierArg,
                                      in.ConsumeBool() ? &outSize : nullptr);
                break;
            }
            case 3: {
                UInt32 outSize = 0;
                OSStatus s = t.GetPropertyData(gRef, object, 0, addressArg, qualifierSize, qualifierArg, dataSize,
                                               &outSize, dataArg);
                if (s == 0 && outSize > dataSize) __builtin_trap();
                // The push and status properties hand over a new object.
                if (s == 0 && object == 2 &&
                    (address.mSelector == FourCC("vlpm") || address.mSelector == FourCC("vlst"))) {
                    // Success means a pointer was written, so a null or too small buffer must have
                    // been refused, or this copy itself faults. The caller owns the object and
                    // releases it.
                    CFTypeRef created;
                    std::memcpy(&created, dataArg, sizeof created);
                    if (!CFIsObjectOfType(created, CFDataGetTypeID())) __builtin_trap();
                    CFRelease(created);
                }
                break;
            }
            case 4:
            case 5:
                // References are only lent: the pool drops its own when the input ends, so a
                // driver keeping the object must retain it.
                t.SetPropertyData(gRef, object, 0, addressArg, qualifierSize, qualifierArg, dataSize, dataArg);
                break;
            case 6: {
                // One float per frame, so a driver writing more than the frames asked for runs off
                // the buffer.
                const UInt32 frames = in.ConsumeIntegralInRange<UInt32>(0, 4096);
                std::unique_ptr<float[]> out(new float[frames]);
                // Hosts may give the cycle's sample time, or any nonsense there.
                AudioServerPlugInIOCycleInfo cycle{};
                cycle.mInputTime.mFlags = in.ConsumeIntegral<UInt32>();
                cycle.mInputTime.mSampleTime = in.ConsumeFloatingPoint<Float64>();
                const bool withCycle = in.ConsumeBool();
                t.DoIOOperation(
                    gRef, object, in.ConsumeIntegralInRange<AudioObjectID>(0, 4), 1,
                    in.ConsumeBool() ? kAudioServerPlugInIOOperationReadInput : in.ConsumeIntegral<UInt32>(), frames,
                    withCycle ? &cycle : nullptr, in.ConsumeBool() ? out.get() : nullptr, nullptr);
                break;
            }
            case 7:
                // Starts and stops are drawn independently, so a stop without a start and repeated
                // starts both occur.
                if (in.ConsumeBool())
                    t.StartIO(gRef, object, 1);
                else
                    t.StopIO(gRef, object, 1);
                break;
            case 8: {
                Float64 sampleTime;
                UInt64 hostTime, seed;
                t.GetZeroTimeStamp(gRef, object, 1, in.ConsumeBool() ? &sampleTime : nullptr, &hostTime,
                                   in.ConsumeBool() ? &seed : nullptr);
                Boolean willDo, inPlace;
                t.WillDoIOOperation(gRef, object, 1, in.ConsumeIntegral<UInt32>(), &willDo,
                                    in.ConsumeBool() ? &inPlace : nullptr);
                break;
            }
            default:
                // The action number is drawn freely and need not match a change the driver
                // requested.
                if (in.ConsumeBool())
                    t.PerformDeviceConfigurationChange(gRef, object, in.ConsumeIntegral<UInt64>(), nullptr);
                else
                    t.AbortDeviceConfigurationChange(gRef, object, in.ConsumeIntegral<UInt64>(), nullptr);
                break;
        }
    }
    return 0;
}
