// VelmoraDriver: the virtual microphone, an audio server plug-in with one
// input device (one mono stream, a volume and a mute control) whose samples
// are pushed in by the application through the custom property 'vlpm'.
//
// All state lives in one statically allocated record, gDriver, reached through
// the interface table gDriverInterface. Two locks guard it: stateLock for the
// configuration and timing fields, ringLock for the ring and its reader. No
// code path holds both at once, host callbacks are made with neither held,
// and the real-time read only ever tries them, a bounded number of times (a
// lock still busy then means a silent cycle, never a wait). The device clock that GetZeroTimeStamp reads on the
// IO thread is published apart from both, through a sequence counter, so that
// call takes no lock at all.

#include "velmora/hal/AudioServerPlugIn.h"
#include "velmora/hal/CoreFoundation.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace {

// --- Platform services -----------------------------------------------------------

// Host time: CLOCK_MONOTONIC in nanoseconds, so the timebase is 1/1.
UInt64 HostTimeNow() {
    // The clock anchors and the zero time stamps computed from them all use this one clock, so
    // their differences are meaningful. CLOCK_MONOTONIC does not follow changes of the wall clock,
    // so setting the date back cannot move the device's timeline.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The seconds are widened to 64 bits before the multiplication, so the product has room: 5 s
    // and 250 ns become 5000000250.
    return UInt64(ts.tv_sec) * 1000000000ull + UInt64(ts.tv_nsec);
}

// One tick lasts numer / denom nanoseconds. UpdateHostTicksPerFrameLocked inverts this to get
// ticks per second, so if HostTimeNow ever counts in another unit, the pair returned below has to
// change with it.
struct HostTimebase {
    UInt32 numer;
    UInt32 denom;
};
HostTimebase HostTimebaseInfo() { return {1, 1}; }

// A lock whose try never waits. Only the read path tries it; other paths
// hold it for a few field accesses or one ring copy (a few microseconds).
struct DriverLock {
    // How many times tryBriefly() tries: a few microseconds of spinning in
    // all, against reads that come every 5 to 43 ms.
    static constexpr int kBriefTries = 256;

    // Initialized statically, so both locks of gDriver can be taken before Driver_Initialize has
    // run.
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    void lock() { pthread_mutex_lock(&mutex); }
    // Any non-zero result counts as not taken, whether the mutex was busy or the call failed. The
    // caller may unlock only after a true.
    bool tryLock() { return pthread_mutex_trylock(&mutex) == 0; }
    void unlock() { pthread_mutex_unlock(&mutex); }
    // Tries a bounded number of times, pausing the core between tries. A
    // writer running on another core leaves within microseconds, so this
    // finds it free where a single try would have cost the whole cycle
    // (with latency control the lock is taken a hundred or more times a
    // second, and at small graph quanta a read met it about once a
    // minute). A writer that lost its core holds it longer: then the cycle
    // is silent, as before, after a few microseconds.
    bool tryBriefly() {
        // A complete miss costs 256 tries and 256 pauses, which bounds the delay added to a read.
        // On true the caller owns the lock and must release it; on false it owns nothing.
        for (int i = 0; i < kBriefTries; ++i) {
            if (tryLock()) return true;
            CpuPause();
        }
        return false;
    }

private:
    // A hint to the core that this is a spin loop, not a call into the scheduler, so the real-time
    // thread does not give up its time slice. On other architectures the body is empty and the
    // loop retries at once.
    static void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
        asm volatile("yield");
#endif
    }
};

// --- Objects and constants ---------------------------------------------------------

constexpr AudioObjectID kObjectPlugIn = kAudioObjectPlugInObject;  // 1
constexpr AudioObjectID kObjectDevice = 2;
constexpr AudioObjectID kObjectStream = 3;
constexpr AudioObjectID kObjectVolume = 4;
// The highest object ID. IsKnownObject accepts the whole range from the plug-in (1) to this one
// (5), so IDs have to stay without gaps, and a new object placed after this one needs that check
// extended.
constexpr AudioObjectID kObjectMute = 5;

// Must be a power of two, because indexes wrap by masking: (16383 + 1) & 16383 is 0. At the push
// rate the ring holds 16384 / 16000 = 1.024 s of sound.
constexpr UInt32 kRingCapacity = 16384;
constexpr UInt32 kRingMask = kRingCapacity - 1;
// The rate of the ring and of the tail, whatever rate the device runs at. The read converts on the
// way out, so a change of device rate leaves queued samples valid as they are.
constexpr Float64 kPushSampleRate = 16000.0;
// Counted in device frames, not in pushed samples, so it is independent of the ring capacity
// although the numbers are equal. A period lasts 1.024 s at 16000 Hz and about 341 ms at 48000 Hz.
constexpr UInt32 kZeroTimeStampPeriod = 16384;
// The provisional tail: expected continuation, played only when the pushed
// samples run out, and the blend into the push that follows it.
constexpr UInt32 kTailCapacity = kVelmoraProvisionalCapacity;
// Also the size of the stack buffer in PushLocked, so it bounds how many samples
// CrossfadeFromTailLocked may write.
constexpr UInt32 kCrossfadeSamples = kVelmoraProvisionalCrossfadeSamples;

// Whole numbers, because a rate change travels through the host as an integer action code and is
// turned back into a rate from that code.
constexpr Float64 kSupportedSampleRates[] = {16000.0, 44100.0, 48000.0};
// Kept by hand in step with the array above. It bounds the rate check and sizes both the lists
// that are written and the byte counts DescribeProperty reports for them.
constexpr UInt32 kSupportedSampleRateCount = 3;
constexpr Float64 kDefaultSampleRate = 48000.0;
constexpr UInt32 kDefaultBufferFrameSize = 512;
// These limits apply to what a client may set. The read does not consult them: it fills however
// many frames the host asks for in the cycle.
constexpr UInt32 kMinimumBufferFrameSize = 64;
constexpr UInt32 kMaximumBufferFrameSize = 4096;
// The bottom of the range stands for silence: at this value the gain is exactly 0, not the small
// factor that -96 dB would give. The literal 96 in the conversions below is the width of this
// range and has to change with it.
constexpr Float32 kMinimumVolumeDecibels = -96.0f;
constexpr Float32 kMaximumVolumeDecibels = 0.0f;

constexpr AudioObjectID kPlugInOwnedObjects[] = {kObjectDevice};
// The lengths of these lists are written out again elsewhere: DescribeProperty gives 12 and 8
// bytes, ReadDeviceProperty passes 3 and 2 entries. Adding a control means changing all of them.
constexpr AudioObjectID kDeviceOwnedObjects[] = {kObjectStream, kObjectVolume, kObjectMute};
constexpr AudioObjectID kDeviceControlList[] = {kObjectVolume, kObjectMute};

constexpr AudioObjectPropertySelector kPushProperty = kVelmoraPushPropertySelector;
constexpr AudioObjectPropertySelector kTailProperty = kVelmoraProvisionalPropertySelector;
constexpr AudioObjectPropertySelector kStatusProperty = kVelmoraStatusPropertySelector;

// Declares how the values of the custom properties are carried: each is a property list, which
// here is a CFData, and none takes a qualifier.
constexpr AudioServerPlugInCustomPropertyInfo kCustomProperties[] = {
    {kPushProperty, kAudioServerPlugInCustomPropertyDataTypeCFPropertyList,
     kAudioServerPlugInCustomPropertyDataTypeNone},
    {kTailProperty, kAudioServerPlugInCustomPropertyDataTypeCFPropertyList,
     kAudioServerPlugInCustomPropertyDataTypeNone},
    {kStatusProperty, kAudioServerPlugInCustomPropertyDataTypeCFPropertyList,
     kAudioServerPlugInCustomPropertyDataTypeNone},
};
// Derived from the table, as is the byte size in DescribeProperty, so a new entry needs no count
// to be edited. It still needs its own cases in DescribeProperty and in the read or write
// functions.
constexpr UInt32 kCustomPropertyCount = UInt32(sizeof kCustomProperties / sizeof kCustomProperties[0]);

// Constant strings handed out by reference. Their count never reaches zero,
// so the host may retain and release them as it likes.
void KeepConstantString(CFObjectHeader*) {}

// Lays out a string object with its characters inline, so that constant strings need no
// allocation. N includes the terminating zero.
template <std::size_t N>
struct ConstantString {
    CFObjectHeader header;
    CFIndex length;
    char utf8[N];
};
// StringRef casts a ConstantString to a CFStringRef, which holds only while both types place their
// fields at the same offsets. These checks stop the build if the CFString layout moves.
static_assert(offsetof(ConstantString<2>, length) == offsetof(__CFString, length));
static_assert(offsetof(ConstantString<2>, utf8) == offsetof(__CFString, utf8));

// The stored length leaves out the terminating zero that sizeof counts: for "Velmora" the array
// has 8 bytes and the length is 7. The reference count starts at 1 << 30, and the finalizer does
// nothing, as there is no heap memory to give back.
#define VELMORA_CONSTANT_STRING(name, text) \
    ConstantString<sizeof(text)> name = {   \
        {kCFObjectMagic, kCFStringTypeID, {1 << 30}, &KeepConstantString}, CFIndex(sizeof(text) - 1), text}

VELMORA_CONSTANT_STRING(gStringVelmora, "Velmora");
VELMORA_CONSTANT_STRING(gStringStreamName, "Velmora Input");
// The string that the translate-UID property compares against, so it both names the device to
// clients and lets them find it again.
VELMORA_CONSTANT_STRING(gStringDeviceUID, "com.velmora.driver.device");
VELMORA_CONSTANT_STRING(gStringModelUID, "com.velmora.driver.model");
VELMORA_CONSTANT_STRING(gStringEmpty, "");

// Valid because the header comes first and the layout matches, as asserted above. The result
// points into static storage, so it stays valid for as long as the plug-in is loaded.
template <std::size_t N>
CFStringRef StringRef(ConstantString<N>& s) {
    return reinterpret_cast<CFStringRef>(&s);
}

// --- The driver state -------------------------------------------------------------------

struct DriverState {
    // Has to stay the first member. The host gets the address of gDriver and treats it as a
    // pointer to a pointer to the interface table, so this field is what it dereferences to reach
    // the functions.
    AudioServerPlugInDriverInterface* interface;
    // Counts the references handed out by the factory, Driver_QueryInterface and Driver_AddRef.
    // Reaching 0 frees nothing, because the record is static.
    std::atomic<UInt32> refCount;
    // Written by Initialize, read by every notification; atomic so a
    // notification never needs stateLock just to find the host.
    std::atomic<AudioServerPlugInHostRef> host;

    DriverLock stateLock;
    // The device's rate, not that of the pushed samples. The read divides by it, so it must not be
    // 0; the factory and Driver_Initialize both set it to the default.
    Float64 sampleRate;
    // Kept only to be reported back to clients. The length of a read comes from the host with each
    // cycle.
    UInt32 bufferFrameSize;
    // How many Driver_StartIO calls have not yet been matched by a Driver_StopIO. The device
    // reports itself as running while this is above 0.
    UInt32 ioRunningCount;
    // The host time at which device sample time 0 lies. It changes together with timestampSeed and
    // is followed by PublishClockLocked under the same hold of stateLock.
    UInt64 anchorHostTime;
    // Derived from sampleRate, about 20833.33 at 48000 Hz. It is recomputed after each change of
    // the rate and before the clock is published.
    Float64 hostTicksPerFrame;
    // Raised whenever the anchor is moved, so the host can tell that time stamps from before and
    // after do not belong to one timeline.
    UInt64 timestampSeed;
    // A copy of the three fields above for GetZeroTimeStamp, which hosts call
    // on the IO thread: written only under stateLock (so by one writer at a
    // time), read without any lock. An odd sequence means a write is under
    // way; a reader that sees the sequence change retries.
    struct {
        // Even while the copy is at rest. Each publication adds 2, passing through an odd value
        // while the fields are being stored.
        std::atomic<UInt32> sequence;
        std::atomic<UInt64> anchorHostTime;
        std::atomic<Float64> hostTicksPerFrame;
        std::atomic<UInt64> seed;
    } clock;
    // The volume as clients see it, in decibels. The scalar form is computed from it on request,
    // so the two views cannot drift apart.
    Float32 volumeDecibels;
    // The linear factor for the same volume, computed once in WriteVolume so that the real-time
    // read needs no call to pow. Both fields are changed under one hold of stateLock.
    Float32 volumeGain;
    // Kept apart from the volume, so unmuting brings back the earlier gain.
    UInt32 muted;

    DriverLock ringLock;
    // Pushed samples at 16000 Hz. The valid ones are the ringCount entries starting at
    // ringReadIndex, wrapping at the end of the array. The next write position is computed from
    // those two and never stored.
    Float32 ring[kRingCapacity];
    UInt32 ringReadIndex;
    UInt32 ringCount;
    // True while the reader is inside a stretch of sound, with lastSample and phase valid. It
    // turns false on an underrun or a reset, and the next sample to arrive is then played as it
    // is, without interpolating from an old one.
    bool primed;
    // The left end of the current interpolation, already taken out of the ring or the tail. The
    // right end is the next sample, which is only looked at.
    Float32 lastSample;
    // Position between lastSample and the next sample, in units of pushed samples. It can stand at
    // 1 or more between frames; the read then takes samples until it is below 1 again.
    Float64 phase;
    // The provisional tail, read as the continuation of the ring: tailPlayed
    // counts its samples played since the last pushed sample, and stays when
    // a new tail replaces the old one, so a sample's slot is never played
    // twice. Both go back to 0 at the next push.
    Float32 tail[kTailCapacity];
    // The tail's length from its start, including what has already been played. It can be smaller
    // than tailPlayed after a short tail has replaced a longer one.
    UInt32 tailCount;
    UInt32 tailPlayed;
    // Counters for the status property, written by the read under ringLock.
    UInt64 zeroFramesEmpty;
    // Counted in 16000 Hz samples taken from the tail, while the zero-frame counters are in device
    // frames. Comparing the two means converting between the rates first.
    UInt64 fillInSamples;

    // Kept by the read without any lock (a busy lock must still count), so
    // relaxed atomics: the writer side only reads them or rewinds them.
    struct {
        // Frames, not cycles: a busy lock adds the length of the whole read.
        std::atomic<UInt64> zeroFramesBusy;
        std::atomic<UInt64> skippedCycles;
        // Serves twice: the status property reports it, and NoteReadTimeline uses it as the
        // distance the next sample time is expected to have moved.
        std::atomic<UInt32> lastReadFrames;
        // The previous read's input sample time, or -1 when there is none
        // to compare with (no read yet, or the ring was reset since).
        std::atomic<Float64> lastInputSampleTime;
    } io;
};

// Static storage starts zero-filled, and the factory relies on that: a null interface pointer is
// how it knows that the record has not been set up yet.
DriverState gDriver;

// The cast works because the interface pointer is the first member of the record.
AudioServerPlugInDriverRef DriverRef() { return reinterpret_cast<AudioServerPlugInDriverRef>(&gDriver); }

// --- Interface entry points (declarations) ------------------------------------------------

HRESULT Driver_QueryInterface(void* inDriver, REFIID inUUID, LPVOID* outInterface);
ULONG Driver_AddRef(void* inDriver);
ULONG Driver_Release(void* inDriver);
OSStatus Driver_Initialize(AudioServerPlugInDriverRef inDriver, AudioServerPlugInHostRef inHost);
OSStatus Driver_CreateDevice(AudioServerPlugInDriverRef, CFDictionaryRef, const AudioServerPlugInClientInfo*,
                             AudioObjectID*);
OSStatus Driver_DestroyDevice(AudioServerPlugInDriverRef, AudioObjectID);
OSStatus Driver_AddDeviceClient(AudioServerPlugInDriverRef, AudioObjectID, const AudioServerPlugInClientInfo*);
OSStatus Driver_RemoveDeviceClient(AudioServerPlugInDriverRef, AudioObjectID, const AudioServerPlugInClientInfo*);
OSStatus Driver_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID, UInt64, void*);
OSStatus Driver_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID, UInt64, void*);
Boolean Driver_HasProperty(AudioServerPlugInDriverRef, AudioObjectID, pid_t, const AudioObjectPropertyAddress*);
OSStatus Driver_IsPropertySettable(AudioServerPlugInDriverRef, AudioObjectID, pid_t, const AudioObjectPropertyAddress*,
                                   Boolean*);
OSStatus Driver_GetPropertyDataSize(AudioServerPlugInDriverRef, AudioObjectID, pid_t, const AudioObjectPropertyAddress*,
                                    UInt32, const void*, UInt32*);
OSStatus Driver_GetPropertyData(AudioServerPlugInDriverRef, AudioObjectID, pid_t, const AudioObjectPropertyAddress*,
                                UInt32, const void*, UInt32, UInt32*, void*);
OSStatus Driver_SetPropertyData(AudioServerPlugInDriverRef, AudioObjectID, pid_t, const AudioObjectPropertyAddress*,
                                UInt32, const void*, UInt32, const void*);
OSStatus Driver_StartIO(AudioServerPlugInDriverRef, AudioObjectID, UInt32);
OSStatus Driver_StopIO(AudioServerPlugInDriverRef, AudioObjectID, UInt32);
OSStatus Driver_GetZeroTimeStamp(AudioServerPlugInDriverRef, AudioObjectID, UInt32, Float64*, UInt64*, UInt64*);
OSStatus Driver_WillDoIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, Boolean*, Boolean*);
OSStatus Driver_BeginIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                                 const AudioServerPlugInIOCycleInfo*);
OSStatus Driver_DoIOOperation(AudioServerPlugInDriverRef, AudioObjectID, AudioObjectID, UInt32, UInt32, UInt32,
                              const AudioServerPlugInIOCycleInfo*, void*, void*);
OSStatus Driver_EndIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                               const AudioServerPlugInIOCycleInfo*);

// The entries are matched to the table's fields by position, so their order must follow the
// interface declaration. The leading nullptr fills the reserved slot that comes before the three
// reference-counting functions.
AudioServerPlugInDriverInterface gDriverInterface = {
    nullptr,
    Driver_QueryInterface,
    Driver_AddRef,
    Driver_Release,
    Driver_Initialize,
    Driver_CreateDevice,
    Driver_DestroyDevice,
    Driver_AddDeviceClient,
    Driver_RemoveDeviceClient,
    Driver_PerformDeviceConfigurationChange,
    Driver_AbortDeviceConfigurationChange,
    Driver_HasProperty,
    Driver_IsPropertySettable,
    Driver_GetPropertyDataSize,
    Driver_GetPropertyData,
    Driver_SetPropertyData,
    Driver_StartIO,
    Driver_StopIO,
    Driver_GetZeroTimeStamp,
    Driver_WillDoIOOperation,
    Driver_BeginIOOperation,
    Driver_DoIOOperation,
    Driver_EndIOOperation,
};

// --- Helpers ------------------------------------------------------------------------------

// Tells the host that published values changed. Called with no lock held.
void NotifyPropertiesChanged(AudioObjectID object, const AudioObjectPropertySelector* selectors, UInt32 count) {
    // The acquire load pairs with the release store in Driver_Initialize. Before that call there
    // is no host and the notification is simply dropped.
    AudioServerPlugInHostRef host = gDriver.host.load(std::memory_order_acquire);
    if (host == nullptr || host->PropertiesChanged == nullptr) return;
    AudioObjectPropertyAddress addresses[2];
    // The address array has two entries, and callers pass one or two selectors. A caller with more
    // needs a larger array, as the rest would be cut off here.
    if (count > 2) count = 2;
    for (UInt32 i = 0; i < count; ++i)
        addresses[i] = {selectors[i], kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    host->PropertiesChanged(host, object, count, addresses);
}

void NotifyPropertyChanged(AudioObjectID object, AudioObjectPropertySelector selector) {
    NotifyPropertiesChanged(object, &selector, 1);
}

// Accepts a rate less than half a hertz from a supported one, so 44100.4 passes and 44100.5 does
// not. Rounding an accepted rate therefore always gives exactly the supported value. A NaN fails
// every comparison and is refused.
bool IsSupportedSampleRate(Float64 rate) {
    for (UInt32 i = 0; i < kSupportedSampleRateCount; ++i)
        if (std::fabs(rate - kSupportedSampleRates[i]) < 0.5) return true;
    return false;
}

// Needs stateLock held and sampleRate already set. It updates only the private field;
// GetZeroTimeStamp sees the result after the following PublishClockLocked.
Float64 UpdateHostTicksPerFrameLocked() {
    HostTimebase timebase = HostTimebaseInfo();
    // Inverts the timebase: with 1/1 there are 1e9 ticks per second, so a frame at 48000 Hz lasts
    // about 20833.33 ticks. The test on numer avoids a division by zero.
    Float64 ticksPerSecond = timebase.numer == 0 ? 1e9 : Float64(timebase.denom) * 1e9 / Float64(timebase.numer);
    gDriver.hostTicksPerFrame = ticksPerSecond / gDriver.sampleRate;
    return gDriver.hostTicksPerFrame;
}

// Publishes the timing fields to GetZeroTimeStamp. Call with stateLock held.
void PublishClockLocked() {
    // A relaxed load is enough, since stateLock already orders the writers among themselves.
    const UInt32 sequence = gDriver.clock.sequence.load(std::memory_order_relaxed);
    gDriver.clock.sequence.store(sequence + 1, std::memory_order_relaxed);
    // Keeps the odd sequence ahead of the field stores. A reader that picks up any new field value
    // is then bound to see a changed sequence in its second check and throws the mixed set away.
    std::atomic_thread_fence(std::memory_order_release);
    gDriver.clock.anchorHostTime.store(gDriver.anchorHostTime, std::memory_order_relaxed);
    gDriver.clock.hostTicksPerFrame.store(gDriver.hostTicksPerFrame, std::memory_order_relaxed);
    gDriver.clock.seed.store(gDriver.timestampSeed, std::memory_order_relaxed);
    // The release store makes the three fields visible to a reader whose first load returns this
    // even value.
    gDriver.clock.sequence.store(sequence + 2, std::memory_order_release);
}

// Reads the published clock without waiting. Fails only when a writer was
// caught in the middle of every try (it was preempted there).
bool ReadClock(UInt64& anchor, Float64& ticksPerFrame, UInt64& seed) {
    // The output arguments may hold a mixed set after a failed try, so callers must use them only
    // when the result is true.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const UInt32 before = gDriver.clock.sequence.load(std::memory_order_acquire);
        // Odd means the fields are being replaced at this moment, so this try is spent without
        // reading them.
        if (before & 1u) continue;
        anchor = gDriver.clock.anchorHostTime.load(std::memory_order_relaxed);
        ticksPerFrame = gDriver.clock.hostTicksPerFrame.load(std::memory_order_relaxed);
        seed = gDriver.clock.seed.load(std::memory_order_relaxed);
        // Keeps the three field loads before the second look at the sequence. Without it the check
        // could be done early and miss a write that overlapped the loads.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (gDriver.clock.sequence.load(std::memory_order_relaxed) == before) return true;
    }
    return false;
}

Float32 DecibelsToScalar(Float32 dB) {
    if (dB <= kMinimumVolumeDecibels) return 0.0f;
    if (dB >= kMaximumVolumeDecibels) return 1.0f;
    return (dB + 96.0f) / 96.0f;
}

// The inverse of DecibelsToScalar, with the same clamping: 0.75 gives 96 * 0.75 - 96 = -24 dB.
Float32 ScalarToDecibels(Float32 scalar) {
    if (scalar <= 0.0f) return kMinimumVolumeDecibels;
    if (scalar >= 1.0f) return kMaximumVolumeDecibels;
    return 96.0f * scalar - 96.0f;
}

// Only the rate varies. The rest describes packed mono 32-bit floats, 4 bytes to a frame, which is
// what the read writes into the host's buffer.
AudioStreamBasicDescription StreamFormat(Float64 rate) {
    AudioStreamBasicDescription f{};
    f.mSampleRate = rate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    f.mBytesPerPacket = 4;
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = 4;
    f.mChannelsPerFrame = 1;
    f.mBitsPerChannel = 32;
    f.mReserved = 0;
    return f;
}

// Takes and releases stateLock itself, so it must not be called with that lock held, nor with
// ringLock held, as the two are never nested.
Float64 CurrentSampleRate() {
    gDriver.stateLock.lock();
    Float64 rate = gDriver.sampleRate;
    gDriver.stateLock.unlock();
    return rate;
}

// Appends n samples to the ring, dropping the oldest on overflow. The reader
// fields (primed, lastSample, phase) are left alone: the reader just finds
// different samples ahead of it.
void RingAppendLocked(const Float32* source, UInt32 n) {
    if (n == 0 || source == nullptr) return;
    // A block as large as the ring replaces everything in it. Only its last 16384 samples are
    // kept, and writing restarts at index 0.
    if (n >= kRingCapacity) {
        source += n - kRingCapacity;
        gDriver.ringReadIndex = 0;
        gDriver.ringCount = 0;
        n = kRingCapacity;
    } else if (gDriver.ringCount + n > kRingCapacity) {
        // Dropping the oldest ringCount + n - 16384 samples moves the read index forward by that
        // many; the mask makes the 16384 disappear. With index 100, 16000 queued and n = 1000, 616
        // samples go: (100 + 16000 + 1000) & 16383 = 716.
        gDriver.ringReadIndex = (gDriver.ringReadIndex + gDriver.ringCount + n) & kRingMask;
        // Leaves exactly n free places, so the ring is full after the copy below. In the example
        // above 15384 samples stay and 1000 are added.
        gDriver.ringCount = kRingCapacity - n;
    }
    // The sum is the same before and after a drop, modulo the capacity, so new samples always land
    // directly behind the newest one already queued.
    UInt32 write = (gDriver.ringReadIndex + gDriver.ringCount) & kRingMask;
    // The copy is split where the array ends. Writing 1000 samples at index 16000 puts 384 at the
    // end and the other 616 at the start.
    UInt32 first = kRingCapacity - write;
    if (first > n) first = n;
    std::memcpy(&gDriver.ring[write], source, std::size_t(first) * sizeof(Float32));
    if (n > first) std::memcpy(&gDriver.ring[0], source + first, std::size_t(n - first) * sizeof(Float32));
    gDriver.ringCount += n;
}

void RingResetLocked() {
    // Call with ringLock held. It discards the queued sound, the tail and the reader's position,
    // so the next read starts afresh, but it leaves the status counters as they are.
    gDriver.lastSample = 0.0f;
    gDriver.phase = 0.0;
    gDriver.ringReadIndex = 0;
    gDriver.ringCount = 0;
    gDriver.primed = false;
    gDriver.tailCount = 0;
    gDriver.tailPlayed = 0;
    // The next read's sample time is then taken as a first one, and no gap across the reset is
    // counted as skipped cycles.
    gDriver.io.lastInputSampleTime.store(-1.0, std::memory_order_relaxed);
}

UInt32 TailRemainingLocked() {
    // Guards the unsigned subtraction: if 5 samples were played and the tail was then replaced by
    // one of 3, the answer is 0 and not a huge number.
    return gDriver.tailCount > gDriver.tailPlayed ? gDriver.tailCount - gDriver.tailPlayed : 0;
}

// A push after part of the tail was played: that part already stands where
// the pushed samples' start belongs, so the start is blended in from the
// tail's continuation at that point (silence past the tail's end) instead of
// jumping to it. Fills `faded` with the first n <= kCrossfadeSamples samples.
UInt32 CrossfadeFromTailLocked(const Float32* source, UInt32 n, Float32* faded) {
    // Keeps the result within the caller's buffer of kCrossfadeSamples. A shorter push is blended
    // only as far as it goes.
    if (n > kCrossfadeSamples) n = kCrossfadeSamples;
    for (UInt32 i = 0; i < n; ++i) {
        const UInt32 at = gDriver.tailPlayed + i;
        // Starts at the tail's first unplayed sample, the one the listener would have heard next,
        // so the blend begins without a step.
        const Float32 from = at < gDriver.tailCount ? gDriver.tail[at] : 0.0f;
        // Runs strictly between 0 and 1. With a crossfade of 3 samples the weights would be 1/4,
        // 2/4 and 3/4, and the sample after them is pure push, so neither end repeats a value.
        const Float32 weight = Float32(i + 1) / Float32(kCrossfadeSamples + 1);
        faded[i] = from + (source[i] - from) * weight;
    }
    return n;
}

// Appends pushed samples; the tail they were expected to follow is over.
void PushLocked(const Float32* source, UInt32 n) {
    // Needs ringLock held. A tail of which nothing was played is dropped without a blend, since
    // the pushed samples then follow the previous push directly.
    if (gDriver.tailPlayed > 0) {
        Float32 faded[kCrossfadeSamples];
        const UInt32 k = CrossfadeFromTailLocked(source, n, faded);
        RingAppendLocked(faded, k);
        // The remainder goes in unchanged. When the push was no longer than the crossfade, n - k
        // is 0 and this append returns at once.
        RingAppendLocked(source + k, n - k);
    } else {
        RingAppendLocked(source, n);
    }
    // Done for every push that gets here: the tail belonged after the earlier samples, so a client
    // that wants one after this push has to send it again.
    gDriver.tailCount = 0;
    gDriver.tailPlayed = 0;
}

// --- Property model ------------------------------------------------------------------------

struct PropertyDescription {
    bool has;
    bool settable;
    UInt32 size;
};

// The answer for a selector the object does not have. It differs from Fixed(0), which is a
// property that exists and holds an empty list.
constexpr PropertyDescription kNoProperty = {false, false, 0};

constexpr PropertyDescription Fixed(UInt32 size, bool settable = false) { return {true, settable, size}; }

bool IsKnownObject(AudioObjectID object) { return object >= kObjectPlugIn && object <= kObjectMute; }

// The one table behind Driver_HasProperty, Driver_IsPropertySettable, Driver_GetPropertyDataSize
// and Driver_GetPropertyData. The read asks here first, so a selector missing here cannot be read
// even if a Read function has a case for it. Sizes have to agree with what those functions write.
// Driver_SetPropertyData does not use the table and picks selectors itself.
PropertyDescription DescribeProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    const bool output = address.mScope == kAudioObjectPropertyScopeOutput;
    const AudioObjectPropertySelector s = address.mSelector;
    switch (object) {
        case kObjectPlugIn:
            // Class codes and object IDs take 4 bytes each. The two lists are also 4 bytes, since
            // the plug-in owns and lists a single device.
            if (s == kAudioObjectPropertyBaseClass || s == kAudioObjectPropertyClass ||
                s == kAudioObjectPropertyOwner || s == kAudioObjectPropertyOwnedObjects ||
                s == kAudioPlugInPropertyDeviceList || s == kAudioPlugInPropertyTranslateUIDToDevice)
                return Fixed(4);
            // Strings are handed over as CFString references, so the size is that of a 64-bit
            // pointer and not of the text.
            if (s == kAudioObjectPropertyManufacturer || s == kAudioPlugInPropertyResourceBundle) return Fixed(8);
            if (s == kAudioPlugInPropertyBoxList || s == kAudioPlugInPropertyClockDeviceList) return Fixed(0);
            return kNoProperty;
        case kObjectDevice:
            switch (s) {
                case kAudioObjectPropertyBaseClass:
                case kAudioObjectPropertyClass:
                case kAudioObjectPropertyOwner:
                case kAudioDevicePropertyTransportType:
                case kAudioDevicePropertyRelatedDevices:
                case kAudioDevicePropertyClockDomain:
                case kAudioDevicePropertyDeviceIsAlive:
                case kAudioDevicePropertyDeviceIsRunning:
                case kAudioDevicePropertyDeviceCanBeDefaultDevice:
                case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
                case kAudioDevicePropertyLatency:
                case kAudioDevicePropertySafetyOffset:
                case kAudioDevicePropertyIsHidden:
                case kAudioDevicePropertyZeroTimeStampPeriod: return Fixed(4);
                case kAudioObjectPropertyName:
                case kAudioObjectPropertyManufacturer:
                case kAudioDevicePropertyDeviceUID:
                case kAudioDevicePropertyModelUID: return Fixed(8);
                // Three object IDs of 4 bytes. The device has no output side, so asking in the
                // output scope finds the property but gets an empty list.
                case kAudioObjectPropertyOwnedObjects: return Fixed(output ? 0 : 12);
                case kAudioObjectPropertyControlList: return Fixed(output ? 0 : 8);
                case kAudioDevicePropertyStreams: return Fixed(output ? 0 : 4);
                case kAudioObjectPropertyCustomPropertyInfoList: return Fixed(sizeof kCustomProperties);
                case kAudioDevicePropertyNominalSampleRate: return Fixed(8, true);
                case kAudioDevicePropertyAvailableNominalSampleRates:
                    return Fixed(kSupportedSampleRateCount * sizeof(AudioValueRange));
                // Here the output scope has no property at all, unlike the lists above, which
                // exist there and are empty.
                case kAudioDevicePropertyPreferredChannelsForStereo: return output ? kNoProperty : Fixed(8);
                case kAudioDevicePropertyPreferredChannelLayout:
                    return output ? kNoProperty : Fixed(sizeof(AudioChannelLayout));
                case kAudioDevicePropertyBufferFrameSize: return Fixed(4, true);
                case kAudioDevicePropertyBufferFrameSizeRange: return Fixed(sizeof(AudioValueRange));
                case kPushProperty:
                // The size of the CFData reference. The number of samples is taken from the CFData
                // itself when a client writes.
                case kTailProperty: return Fixed(8, true);
                case kStatusProperty: return Fixed(8);
                default: return kNoProperty;
            }
        case kObjectStream:
            switch (s) {
                case kAudioObjectPropertyBaseClass:
                case kAudioObjectPropertyClass:
                case kAudioObjectPropertyOwner:
                case kAudioStreamPropertyIsActive:
                case kAudioStreamPropertyDirection:
                case kAudioStreamPropertyTerminalType:
                case kAudioStreamPropertyStartingChannel:
                case kAudioStreamPropertyLatency: return Fixed(4);
                case kAudioObjectPropertyName: return Fixed(8);
                case kAudioStreamPropertyVirtualFormat:
                // Settable only as far as the rate goes; WriteStreamFormat refuses any format that
                // is not mono 32-bit float PCM.
                case kAudioStreamPropertyPhysicalFormat: return Fixed(sizeof(AudioStreamBasicDescription), true);
                case kAudioStreamPropertyAvailableVirtualFormats:
                case kAudioStreamPropertyAvailablePhysicalFormats:
                    return Fixed(kSupportedSampleRateCount * sizeof(AudioStreamRangedDescription));
                default: return kNoProperty;
            }
        case kObjectVolume:
            switch (s) {
                case kAudioObjectPropertyBaseClass:
                case kAudioObjectPropertyClass:
                case kAudioObjectPropertyOwner:
                case kAudioControlPropertyScope:
                case kAudioControlPropertyElement:
                case kAudioLevelControlPropertyConvertScalarToDecibels:
                case kAudioLevelControlPropertyConvertDecibelsToScalar: return Fixed(4);
                case kAudioLevelControlPropertyScalarValue:
                case kAudioLevelControlPropertyDecibelValue: return Fixed(4, true);
                case kAudioLevelControlPropertyDecibelRange: return Fixed(sizeof(AudioValueRange));
                default: return kNoProperty;
            }
        case kObjectMute:
            switch (s) {
                case kAudioObjectPropertyBaseClass:
                case kAudioObjectPropertyClass:
                case kAudioObjectPropertyOwner:
                case kAudioControlPropertyScope:
                case kAudioControlPropertyElement: return Fixed(4);
                case kAudioBooleanControlPropertyValue: return Fixed(4, true);
                default: return kNoProperty;
            }
        default: return kNoProperty;
    }
}

// Writers of property values. Each checks the caller's buffer before writing.
OSStatus WriteUInt32(UInt32 value, UInt32 inDataSize, UInt32* outDataSize, void* outData) {
    // On a short buffer neither the value nor the size is written, so the caller's variables keep
    // what they held.
    if (inDataSize < sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
    // Copied bytewise, as nothing is known about the alignment of the caller's buffer. The other
    // writers do the same.
    std::memcpy(outData, &value, sizeof value);
    *outDataSize = sizeof value;
    return kAudioHardwareNoError;
}

OSStatus WriteFloat32(Float32 value, UInt32 inDataSize, UInt32* outDataSize, void* outData) {
    if (inDataSize < sizeof(Float32)) return kAudioHardwareBadPropertySizeError;
    std::memcpy(outData, &value, sizeof value);
    *outDataSize = sizeof value;
    return kAudioHardwareNoError;
}

template <typename T>
OSStatus WriteValue(const T& value, UInt32 inDataSize, UInt32* outDataSize, void* outData) {
    if (inDataSize < sizeof(T)) return kAudioHardwareBadPropertySizeError;
    std::memcpy(outData, &value, sizeof(T));
    *outDataSize = sizeof(T);
    return kAudioHardwareNoError;
}

OSStatus WriteString(CFStringRef value, UInt32 inDataSize, UInt32* outDataSize, void* outData) {
    // Writes the reference itself, 8 bytes on a 64-bit build, and does not touch the string or its
    // count.
    return WriteValue(value, inDataSize, outDataSize, outData);
}

// Writes as many whole entries as fit, up to `count`; never fails on size.
template <typename T>
OSStatus WriteList(const T* entries, UInt32 count, UInt32 inDataSize, UInt32* outDataSize, void* outData) {
    // Rounds down to whole entries: a 10-byte buffer for the three 4-byte IDs of the device
    // receives two of them, and the reported size is 8.
    UInt32 n = inDataSize / UInt32(sizeof(T));
    if (n > count) n = count;
    if (n > 0) std::memcpy(outData, entries, std::size_t(n) * sizeof(T));
    *outDataSize = n * UInt32(sizeof(T));
    return kAudioHardwareNoError;
}

// The status property's value. Takes the two locks one after the other.
VelmoraSinkStatus ReadStatus() {
    VelmoraSinkStatus status{};
    status.mVersion = kVelmoraSinkStatusVersion;
    status.mSize = sizeof status;
    // Takes and releases stateLock before ringLock is taken below, which keeps the two from being
    // held together.
    status.mNominalSampleRate = CurrentSampleRate();
    gDriver.ringLock.lock();
    // These four are read in one hold of ringLock and so belong to the same moment between two
    // reads. The rate and the atomics around them may be from slightly before or after.
    status.mQueuedSamples = gDriver.ringCount;
    status.mProvisionalSamples = TailRemainingLocked();
    status.mZeroFramesEmpty = gDriver.zeroFramesEmpty;
    status.mFillInSamples = gDriver.fillInSamples;
    gDriver.ringLock.unlock();
    status.mLastReadFrames = gDriver.io.lastReadFrames.load(std::memory_order_relaxed);
    status.mZeroFramesBusy = gDriver.io.zeroFramesBusy.load(std::memory_order_relaxed);
    status.mSkippedCycles = gDriver.io.skippedCycles.load(std::memory_order_relaxed);
    return status;
}

OSStatus ReadPlugInProperty(const AudioObjectPropertyAddress& address, UInt32 qualifierSize, const void* qualifier,
                            UInt32 inDataSize, UInt32* outDataSize, void* outData) {
    switch (address.mSelector) {
        case kAudioObjectPropertyBaseClass: return WriteUInt32(kAudioObjectClassID, inDataSize, outDataSize, outData);
        case kAudioObjectPropertyClass: return WriteUInt32(kAudioPlugInClassID, inDataSize, outDataSize, outData);
        case kAudioObjectPropertyOwner: return WriteUInt32(kAudioObjectUnknown, inDataSize, outDataSize, outData);
        case kAudioObjectPropertyManufacturer:
            return WriteString(StringRef(gStringVelmora), inDataSize, outDataSize, outData);
        case kAudioObjectPropertyOwnedObjects:
            return WriteList(kPlugInOwnedObjects, 1, inDataSize, outDataSize, outData);
        case kAudioPlugInPropertyBoxList:
        // A successful answer of no entries: the plug-in has neither boxes nor clock devices, and
        // the buffer is left untouched.
        case kAudioPlugInPropertyClockDeviceList: *outDataSize = 0; return kAudioHardwareNoError;
        case kAudioPlugInPropertyDeviceList: return WriteUInt32(kObjectDevice, inDataSize, outDataSize, outData);
        case kAudioPlugInPropertyTranslateUIDToDevice: {
            // The UID to look up arrives as the qualifier, and only its reference is passed, so
            // the qualifier must be exactly one pointer long.
            if (inDataSize < sizeof(AudioObjectID) || qualifierSize != sizeof(CFStringRef) || qualifier == nullptr)
                return kAudioHardwareBadPropertySizeError;
            CFStringRef uid = nullptr;
            std::memcpy(&uid, qualifier, sizeof uid);
            // A UID that is not this device's is no error: the call succeeds and answers
            // kAudioObjectUnknown.
            AudioObjectID device = kAudioObjectUnknown;
            // The reference comes from a client: only a live CFString is read.
            if (CFIsObjectOfType(uid, CFStringGetTypeID()) && CFEqual(uid, StringRef(gStringDeviceUID)))
                device = kObjectDevice;
            return WriteUInt32(device, inDataSize, outDataSize, outData);
        }
        case kAudioPlugInPropertyResourceBundle:
            return WriteString(StringRef(gStringEmpty), inDataSize, outDataSize, outData);
        default: return kAudioHardwareUnknownPropertyError;
    }
}

OSStatus ReadDeviceProperty(const AudioObjectPropertyAddress& address, UInt32 inDataSize, UInt32* outDataSize,
                            void* outData) {
    const bool output = address.mScope == kAudioObjectPropertyScopeOutput;
    switch (address.mSelector) {
        case kAudioObjectPropertyBaseClass: return WriteUInt32(kAudioObjectClassID, inDataSize, outDataSize, outData);
        case kAudioObjectPropertyClass: return WriteUInt32(kAudioDeviceClassID, inDataSize, outDataSize, outData);
        case kAudioObjectPropertyOwner: return WriteUInt32(kObjectPlugIn, inDataSize, outDataSize, outData);
        case kAudioObjectPropertyName:
        case kAudioObjectPropertyManufacturer:
            return WriteString(StringRef(gStringVelmora), inDataSize, outDataSize, outData);
        case kAudioObjectPropertyOwnedObjects:
            return WriteList(kDeviceOwnedObjects, output ? 0 : 3, inDataSize, outDataSize, outData);
        case kAudioObjectPropertyControlList:
            return WriteList(kDeviceControlList, output ? 0 : 2, inDataSize, outDataSize, outData);
        case kAudioObjectPropertyCustomPropertyInfoList:
            // A buffer too small for even one entry is an error here, while WriteList alone would
            // report success with 0 bytes.
            if (inDataSize < sizeof(AudioServerPlugInCustomPropertyInfo)) return kAudioHardwareBadPropertySizeError;
            return WriteList(kCustomProperties, kCustomPropertyCount, inDataSize, outDataSize, outData);
        case kAudioDevicePropertyDeviceUID:
            return WriteString(StringRef(gStringDeviceUID), inDataSize, outDataSize, outData);
        case kAudioDevicePropertyModelUID:
            return WriteString(StringRef(gStringModelUID), inDataSize, outDataSize, outData);
        case kAudioDevicePropertyTransportType:
            return WriteUInt32(kAudioDeviceTransportTypeVirtual, inDataSize, outDataSize, outData);
        case kAudioDevicePropertyRelatedDevices: return WriteUInt32(kObjectDevice, inDataSize, outDataSize, outData);
        case kAudioDevicePropertyClockDomain:
        case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
        case kAudioDevicePropertyLatency:
        case kAudioDevicePropertySafetyOffset:
        case kAudioDevicePropertyIsHidden: return WriteUInt32(0, inDataSize, outDataSize, outData);
        case kAudioDevicePropertyDeviceIsAlive: return WriteUInt32(1, inDataSize, outDataSize, outData);
        case kAudioDevicePropertyDeviceIsRunning: {
            // The size is checked before the lock is taken, so a call that must fail does not add
            // to the traffic on stateLock that the real-time read has to get past.
            if (inDataSize < sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
            gDriver.stateLock.lock();
            // Clients see running or not running, never the number of starts.
            UInt32 running = gDriver.ioRunningCount > 0 ? 1 : 0;
            gDriver.stateLock.unlock();
            return WriteUInt32(running, inDataSize, outDataSize, outData);
        }
        case kAudioDevicePropertyDeviceCanBeDefaultDevice:
            // The device can be chosen as the default input but not as the default output, since
            // it has no output stream.
            return WriteUInt32(output ? 0 : 1, inDataSize, outDataSize, outData);
        case kAudioDevicePropertyStreams:
            if (output) {
                *outDataSize = 0;
                return kAudioHardwareNoError;
            }
            return WriteUInt32(kObjectStream, inDataSize, outDataSize, outData);
        case kAudioDevicePropertyNominalSampleRate:
            if (inDataSize < sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
            return WriteValue(CurrentSampleRate(), inDataSize, outDataSize, outData);
        case kAudioDevicePropertyAvailableNominalSampleRates: {
            AudioValueRange ranges[kSupportedSampleRateCount];
            // Each rate is given as a range whose ends are equal, because only these exact rates
            // are offered and nothing between them.
            for (UInt32 i = 0; i < kSupportedSampleRateCount; ++i)
                ranges[i] = {kSupportedSampleRates[i], kSupportedSampleRates[i]};
            return WriteList(ranges, kSupportedSampleRateCount, inDataSize, outDataSize, outData);
        }
        case kAudioDevicePropertyPreferredChannelsForStereo: {
            // Left and right both point to channel 1, the only one, so a stereo client gets the
            // mono signal on both sides.
            const UInt32 channels[2] = {1, 1};
            if (inDataSize < sizeof channels) return kAudioHardwareBadPropertySizeError;
            std::memcpy(outData, channels, sizeof channels);
            *outDataSize = sizeof channels;
            return kAudioHardwareNoError;
        }
        case kAudioDevicePropertyPreferredChannelLayout: {
            // Zeroed first, then filled in as one channel labelled mono. The flags and coordinates
            // stay 0, as the channel has no position to describe.
            AudioChannelLayout layout{};
            layout.mChannelLayoutTag = kAudioChannelLayoutTag_Mono;
            layout.mChannelBitmap = 0;
            layout.mNumberChannelDescriptions = 1;
            layout.mChannelDescriptions[0] = {kAudioChannelLabel_Mono, 0, {0.0f, 0.0f, 0.0f}};
            return WriteValue(layout, inDataSize, outDataSize, outData);
        }
        case kAudioDevicePropertyZeroTimeStampPeriod:
            return WriteUInt32(kZeroTimeStampPeriod, inDataSize, outDataSize, outData);
        case kAudioDevicePropertyBufferFrameSize: {
            if (inDataSize < sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
            gDriver.stateLock.lock();
            UInt32 frames = gDriver.bufferFrameSize;
            gDriver.stateLock.unlock();
            return WriteUInt32(frames, inDataSize, outDataSize, outData);
        }
        case kAudioDevicePropertyBufferFrameSizeRange: {
            AudioValueRange range = {Float64(kMinimumBufferFrameSize), Float64(kMaximumBufferFrameSize)};
            return WriteValue(range, inDataSize, outDataSize, outData);
        }
        case kPushProperty: {
            // Checked before the data object is made, so that a call with a short buffer does not
            // create one that nobody receives.
            if (inDataSize < sizeof(CFDataRef)) return kAudioHardwareBadPropertySizeError;
            gDriver.ringLock.lock();
            // Reading the push property gives how many pushed samples are still waiting, as a
            // 4-byte CFData. The tail is not included; the status property reports it separately.
            UInt32 count = gDriver.ringCount;
            gDriver.ringLock.unlock();
            // The new object's reference goes out to the host, and the driver neither keeps nor
            // releases it. It is created after ringLock is released, so the allocation cannot hold
            // up a read.
            CFDataRef data = CFDataCreate(&count, sizeof count);
            if (data == nullptr) return kAudioHardwareUnspecifiedError;
            return WriteValue(data, inDataSize, outDataSize, outData);
        }
        case kStatusProperty: {
            if (inDataSize < sizeof(CFDataRef)) return kAudioHardwareBadPropertySizeError;
            // The struct is filled completely, with both locks released again, before the object
            // that carries it is allocated.
            const VelmoraSinkStatus status = ReadStatus();
            CFDataRef data = CFDataCreate(&status, sizeof status);
            if (data == nullptr) return kAudioHardwareUnspecifiedError;
            return WriteValue(data, inDataSize, outDataSize, outData);
        }
        default: return kAudioHardwareUnknownPropertyError;
    }
}

OSStatus ReadStreamProperty(const AudioObjectPropertyAddress& address, UInt32 inDataSize, UInt32* outDataSize,
                            void* outData) {
    switch (address.mSelector) {
        case kAudioObjectPropertyBaseClass: return WriteUInt32(kAudioObjectClassID, inDataSize, outDataSize, outData);
        case kAudioObjectPropertyClass: return WriteUInt32(kAudioStreamClassID, inDataSize, outDataSize, outData);
        case kAudioObjectPropertyOwner: return WriteUInt32(kObjectDevice, inDataSize, outDataSize, outData);
        case kAudioObjectPropertyName:
            return WriteString(StringRef(gStringStreamName), inDataSize, outDataSize, outData);
        case kAudioStreamPropertyIsActive:
        case kAudioStreamPropertyDirection:
        // One value fits all three: the stream is active, its direction is input (1), and its
        // channels start at 1, the first channel number.
        case kAudioStreamPropertyStartingChannel: return WriteUInt32(1, inDataSize, outDataSize, outData);
        case kAudioStreamPropertyTerminalType:
            return WriteUInt32(kAudioStreamTerminalTypeMicrophone, inDataSize, outDataSize, outData);
        case kAudioStreamPropertyLatency: return WriteUInt32(0, inDataSize, outDataSize, outData);
        case kAudioStreamPropertyVirtualFormat:
        case kAudioStreamPropertyPhysicalFormat:
            if (inDataSize < sizeof(AudioStreamBasicDescription)) return kAudioHardwareBadPropertySizeError;
            // The format is rebuilt from the current rate for each call, so the virtual and the
            // physical format are always the same.
            return WriteValue(StreamFormat(CurrentSampleRate()), inDataSize, outDataSize, outData);
        case kAudioStreamPropertyAvailableVirtualFormats:
        case kAudioStreamPropertyAvailablePhysicalFormats: {
            AudioStreamRangedDescription formats[kSupportedSampleRateCount];
            for (UInt32 i = 0; i < kSupportedSampleRateCount; ++i) {
                formats[i].mFormat = StreamFormat(kSupportedSampleRates[i]);
                formats[i].mSampleRateRange = {kSupportedSampleRates[i], kSupportedSampleRates[i]};
            }
            return WriteList(formats, kSupportedSampleRateCount, inDataSize, outDataSize, outData);
        }
        default: return kAudioHardwareUnknownPropertyError;
    }
}

OSStatus ReadVolumeProperty(const AudioObjectPropertyAddress& address, UInt32 inDataSize, UInt32* outDataSize,
                            void* outData) {
    switch (address.mSelector) {
        case kAudioObjectPropertyBaseClass:
            return WriteUInt32(kAudioLevelControlClassID, inDataSize, outDataSize, outData);
        case kAudioObjectPropertyClass:
            return WriteUInt32(kAudioVolumeControlClassID, inDataSize, outDataSize, outData);
        case kAudioObjectPropertyOwner: return WriteUInt32(kObjectDevice, inDataSize, outDataSize, outData);
        case kAudioControlPropertyScope:
            return WriteUInt32(kAudioObjectPropertyScopeInput, inDataSize, outDataSize, outData);
        case kAudioControlPropertyElement:
            return WriteUInt32(kAudioObjectPropertyElementMain, inDataSize, outDataSize, outData);
        case kAudioLevelControlPropertyScalarValue:
        case kAudioLevelControlPropertyDecibelValue: {
            if (inDataSize < sizeof(Float32)) return kAudioHardwareBadPropertySizeError;
            gDriver.stateLock.lock();
            Float32 dB = gDriver.volumeDecibels;
            gDriver.stateLock.unlock();
            // Only the decibel value is stored, and the scalar is worked out from it: a stored -48
            // dB reads as 0.5.
            Float32 value = address.mSelector == kAudioLevelControlPropertyScalarValue ? DecibelsToScalar(dB) : dB;
            return WriteFloat32(value, inDataSize, outDataSize, outData);
        }
        case kAudioLevelControlPropertyDecibelRange: {
            AudioValueRange range = {Float64(kMinimumVolumeDecibels), Float64(kMaximumVolumeDecibels)};
            return WriteValue(range, inDataSize, outDataSize, outData);
        }
        case kAudioLevelControlPropertyConvertScalarToDecibels:
        case kAudioLevelControlPropertyConvertDecibelsToScalar: {
            if (inDataSize < sizeof(Float32)) return kAudioHardwareBadPropertySizeError;
            Float32 value = 0.0f;
            // For the two conversions the buffer works in both directions: the caller puts in the
            // value to convert, and the result replaces it. The stored volume plays no part.
            std::memcpy(&value, outData, sizeof value);
            value = address.mSelector == kAudioLevelControlPropertyConvertScalarToDecibels ? ScalarToDecibels(value)
                                                                                           : DecibelsToScalar(value);
            return WriteFloat32(value, inDataSize, outDataSize, outData);
        }
        default: return kAudioHardwareUnknownPropertyError;
    }
}

OSStatus ReadMuteProperty(const AudioObjectPropertyAddress& address, UInt32 inDataSize, UInt32* outDataSize,
                          void* outData) {
    switch (address.mSelector) {
        case kAudioObjectPropertyBaseClass:
            return WriteUInt32(kAudioBooleanControlClassID, inDataSize, outDataSize, outData);
        case kAudioObjectPropertyClass: return WriteUInt32(kAudioMuteControlClassID, inDataSize, outDataSize, outData);
        case kAudioObjectPropertyOwner: return WriteUInt32(kObjectDevice, inDataSize, outDataSize, outData);
        case kAudioControlPropertyScope:
            return WriteUInt32(kAudioObjectPropertyScopeInput, inDataSize, outDataSize, outData);
        case kAudioControlPropertyElement:
            return WriteUInt32(kAudioObjectPropertyElementMain, inDataSize, outDataSize, outData);
        case kAudioBooleanControlPropertyValue: {
            if (inDataSize < sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
            gDriver.stateLock.lock();
            UInt32 muted = gDriver.muted != 0 ? 1 : 0;
            gDriver.stateLock.unlock();
            return WriteUInt32(muted, inDataSize, outDataSize, outData);
        }
        default: return kAudioHardwareUnknownPropertyError;
    }
}

// --- Writes ---------------------------------------------------------------------------------

OSStatus RequestSampleRateChange(Float64 rate) {
    // A rate that is not offered, NaN included, is refused here, so the rounding below only sees
    // values close to 16000, 44100 or 48000.
    if (!IsSupportedSampleRate(rate)) return kAudioDeviceUnsupportedFormatError;
    // The rate itself serves as the action code, for instance 44100. It comes back as
    // inChangeAction in Driver_PerformDeviceConfigurationChange, so nothing has to be remembered
    // in between.
    const UInt64 action = UInt64(std::llround(rate));
    AudioServerPlugInHostRef host = gDriver.host.load(std::memory_order_acquire);
    // With a host, this only asks: the rate stays as it is until the host calls
    // Driver_PerformDeviceConfigurationChange. Success therefore does not mean that the new rate
    // is already in force.
    if (host != nullptr && host->RequestDeviceConfigurationChange != nullptr)
        return host->RequestDeviceConfigurationChange(host, kObjectDevice, action, nullptr);
    // Without a host to schedule the change it is applied at once. No lock may be held here, since
    // the call takes stateLock and sends notifications.
    return Driver_PerformDeviceConfigurationChange(DriverRef(), kObjectDevice, action, nullptr);
}

// The CFData of float samples a client passed by reference, or none (with
// the status to answer) when it is not one.
OSStatus SamplesOf(UInt32 inDataSize, const void* inData, CFDataRef* out) {
    if (inDataSize < sizeof(CFDataRef)) return kAudioHardwareBadPropertySizeError;
    CFDataRef data = nullptr;
    std::memcpy(&data, inData, sizeof data);
    // The reference comes from a client process: never read it as data
    // unless it is a live CFData.
    if (!CFIsObjectOfType(data, CFDataGetTypeID())) return kAudioHardwareIllegalOperationError;
    const CFIndex length = CFDataGetLength(data);
    // Only whole floats are accepted: 10 bytes are refused, while 0 bytes pass and mean an empty
    // push or an empty tail.
    if (length < 0 || length % CFIndex(sizeof(Float32)) != 0) return kAudioHardwareBadPropertySizeError;
    *out = data;
    return kAudioHardwareNoError;
}

OSStatus WriteTail(UInt32 inDataSize, const void* inData) {
    CFDataRef data = nullptr;
    // Success is 0, so the condition is true only for an error, which is passed on unchanged.
    // Validation is finished before ringLock is taken.
    if (OSStatus status = SamplesOf(inDataSize, inData, &data)) return status;
    // A tail longer than the buffer keeps its first part: that is what
    // follows the pushed samples, the rest is the least likely to be needed.
    CFIndex samples = CFDataGetLength(data) / CFIndex(sizeof(Float32));
    if (samples > CFIndex(kTailCapacity)) samples = kTailCapacity;
    gDriver.ringLock.lock();
    if (samples > 0) std::memcpy(gDriver.tail, CFDataGetBytePtr(data), std::size_t(samples) * sizeof(Float32));
    // tailPlayed is left as it was. With 3 samples played and a new tail of 10, reading goes on at
    // index 3 and 7 remain. An empty tail ends the fill-in, but the next push is still blended,
    // then from silence.
    gDriver.tailCount = UInt32(samples);
    gDriver.ringLock.unlock();
    return kAudioHardwareNoError;
}

OSStatus WritePush(UInt32 inDataSize, const void* inData) {
    CFDataRef data = nullptr;
    if (OSStatus status = SamplesOf(inDataSize, inData, &data)) return status;
    const CFIndex length = CFDataGetLength(data);

    gDriver.ringLock.lock();
    // An empty push is the command to clear: it drops the queued samples and the tail, and the
    // next read is silent until more arrives.
    if (length == 0) {
        RingResetLocked();
    } else {
        // Longer blocks keep only their newest samples; skipping the excess
        // here keeps the count within 32 bits whatever the length. CFData
        // bytes start 8-byte aligned, so they can be read as floats.
        CFIndex samples = length / CFIndex(sizeof(Float32));
        const std::uint8_t* bytes = CFDataGetBytePtr(data);
        // With 20000 samples the pointer skips the first 3616, and the latest 16384 are passed on.
        if (samples > CFIndex(kRingCapacity)) {
            bytes += std::size_t(samples - CFIndex(kRingCapacity)) * sizeof(Float32);
            samples = kRingCapacity;
        }
        // Runs under ringLock, so a read sees either none of the block or all of it, together with
        // the matching state of the tail.
        PushLocked(reinterpret_cast<const Float32*>(bytes), UInt32(samples));
    }
    gDriver.ringLock.unlock();
    return kAudioHardwareNoError;
}

OSStatus WriteVolume(const AudioObjectPropertyAddress& address, UInt32 inDataSize, const void* inData) {
    // Size first, then selector, then value: the stored volume is untouched until all three have
    // been accepted.
    if (inDataSize < sizeof(Float32)) return kAudioHardwareBadPropertySizeError;
    const AudioObjectPropertySelector s = address.mSelector;
    if (s != kAudioLevelControlPropertyDecibelValue && s != kAudioLevelControlPropertyScalarValue)
        return kAudioHardwareUnsupportedOperationError;
    Float32 value = 0.0f;
    std::memcpy(&value, inData, sizeof value);
    // A NaN would pass every comparison below and end up as the gain of
    // every sample.
    if (std::isnan(value)) return kAudioHardwareIllegalOperationError;

    Float32 decibels = 0.0f;
    Float32 gain = 1.0f;
    // Both branches produce the same pair, decibels for display and a linear gain for the read, so
    // that either property can be set and both stay in agreement.
    if (s == kAudioLevelControlPropertyDecibelValue) {
        // Values out of range are clamped and not refused: -200 becomes -96 with a gain of 0, and
        // +6 becomes 0 dB with a gain of 1.
        Float32 x = value < kMinimumVolumeDecibels ? kMinimumVolumeDecibels : value;
        if (x > kMaximumVolumeDecibels) {
            decibels = 0.0f;
            gain = 1.0f;
        } else {
            decibels = x;
            // The usual amplitude formula: -20 dB gives 10^-1 = 0.1. The bottom of the range is
            // handled apart to get true silence, since the formula would still give about 0.000016
            // there.
            gain = x <= kMinimumVolumeDecibels ? 0.0f : std::pow(10.0f, x / 20.0f);
        }
    } else {
        if (value <= 0.0f) {
            decibels = kMinimumVolumeDecibels;
            gain = 0.0f;
        } else if (value >= 1.0f) {
            decibels = 0.0f;
            gain = 1.0f;
        } else {
            // The same mapping as ScalarToDecibels: 0.5 gives -48 dB, and the gain below becomes
            // 10^-2.4, about 0.004.
            decibels = 96.0f * value - 96.0f;
            // A very small positive scalar can round to exactly -96 dB in 32-bit floats. It then
            // gets a gain of 0, just as if -96 dB had been set directly.
            gain = decibels <= kMinimumVolumeDecibels ? 0.0f : std::pow(10.0f, decibels / 20.0f);
        }
    }
    // Both fields change in one hold, so a reader of the volume never sees the decibels of one
    // setting with the gain of another. The notification waits until the lock is released, because
    // the host may read the new values back from within the call.
    gDriver.stateLock.lock();
    gDriver.volumeDecibels = decibels;
    gDriver.volumeGain = gain;
    gDriver.stateLock.unlock();
    // The scalar and the decibel value are two views of one setting, so both are announced
    // whichever was written.
    const AudioObjectPropertySelector changed[2] = {kAudioLevelControlPropertyScalarValue,
                                                    kAudioLevelControlPropertyDecibelValue};
    NotifyPropertiesChanged(kObjectVolume, changed, 2);
    return kAudioHardwareNoError;
}

OSStatus WriteMute(const AudioObjectPropertyAddress& address, UInt32 inDataSize, const void* inData) {
    if (address.mSelector != kAudioBooleanControlPropertyValue) return kAudioHardwareUnsupportedOperationError;
    if (inDataSize < sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
    UInt32 value = 0;
    std::memcpy(&value, inData, sizeof value);
    gDriver.stateLock.lock();
    // Any non-zero value mutes and is stored as 1. The read picks the new state up at its next
    // cycle.
    gDriver.muted = value != 0 ? 1 : 0;
    gDriver.stateLock.unlock();
    NotifyPropertyChanged(kObjectMute, kAudioBooleanControlPropertyValue);
    return kAudioHardwareNoError;
}

OSStatus WriteBufferFrameSize(UInt32 inDataSize, const void* inData) {
    if (inDataSize < sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
    UInt32 frames = 0;
    std::memcpy(&frames, inData, sizeof frames);
    // A size outside 64 to 4096 is refused and the earlier one stays; unlike the volume, it is not
    // clamped.
    if (frames < kMinimumBufferFrameSize || frames > kMaximumBufferFrameSize)
        return kAudioHardwareIllegalOperationError;
    gDriver.stateLock.lock();
    gDriver.bufferFrameSize = frames;
    gDriver.stateLock.unlock();
    NotifyPropertyChanged(kObjectDevice, kAudioDevicePropertyBufferFrameSize);
    return kAudioHardwareNoError;
}

OSStatus WriteStreamFormat(UInt32 inDataSize, const void* inData) {
    if (inDataSize < sizeof(AudioStreamBasicDescription)) return kAudioHardwareBadPropertySizeError;
    AudioStreamBasicDescription format{};
    std::memcpy(&format, inData, sizeof format);
    if (format.mFormatID != kAudioFormatLinearPCM || format.mChannelsPerFrame != 1 || format.mBitsPerChannel != 32 ||
        (format.mFormatFlags & kAudioFormatFlagIsFloat) == 0)
        return kAudioDeviceUnsupportedFormatError;
    // Of the accepted format only the rate has any effect, so setting a stream format ends up as
    // the same request as setting the device's nominal rate.
    if (!IsSupportedSampleRate(format.mSampleRate)) return kAudioDeviceUnsupportedFormatError;
    return RequestSampleRateChange(format.mSampleRate);
}

// --- Entry points ------------------------------------------------------------------------------

HRESULT Driver_QueryInterface(void* inDriver, REFIID inUUID, LPVOID* outInterface) {
    if (outInterface == nullptr) return E_POINTER;
    CFUUIDRef requested = CFUUIDCreateFromUUIDBytes(inUUID);
    if (requested == nullptr) return E_NOINTERFACE;
    CFUUIDBytes bytes = CFUUIDGetUUIDBytes(requested);
    // The bytes were returned by value, so the temporary UUID object can be released before they
    // are compared.
    CFRelease(requested);
    if (std::memcmp(&bytes, &kIUnknownUUIDBytes, sizeof bytes) == 0 ||
        std::memcmp(&bytes, &kAudioServerPlugInDriverInterfaceUUIDBytes, sizeof bytes) == 0) {
        // A successful query hands out a reference that the caller gives back through
        // Driver_Release. Both accepted UUIDs lead to the same object.
        gDriver.refCount.fetch_add(1, std::memory_order_relaxed);
        *outInterface = inDriver;
        return S_OK;
    }
    *outInterface = nullptr;
    return E_NOINTERFACE;
}

// fetch_add returns the earlier value, so 1 is added to report the new count.
ULONG Driver_AddRef(void*) { return gDriver.refCount.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG Driver_Release(void*) {
    // A compare-and-swap loop instead of a plain decrement, so that one release too many stays at
    // 0 and does not wrap to 4294967295. A failed exchange reloads count, and the test for 0 is
    // then repeated.
    UInt32 count = gDriver.refCount.load(std::memory_order_relaxed);
    do {
        if (count == 0) return 0;
    } while (!gDriver.refCount.compare_exchange_weak(count, count - 1, std::memory_order_relaxed));
    return count - 1;
}

OSStatus Driver_Initialize(AudioServerPlugInDriverRef, AudioServerPlugInHostRef inHost) {
    gDriver.stateLock.lock();
    // The release store pairs with the acquire loads in the notification and in the rate request,
    // which look up the host without a lock.
    gDriver.host.store(inHost, std::memory_order_release);
    gDriver.sampleRate = kDefaultSampleRate;
    gDriver.bufferFrameSize = kDefaultBufferFrameSize;
    gDriver.ioRunningCount = 0;
    gDriver.anchorHostTime = HostTimeNow();
    gDriver.timestampSeed = 1;
    gDriver.volumeDecibels = 0.0f;
    gDriver.volumeGain = 1.0f;
    gDriver.muted = 0;
    // The order matters: the ticks depend on sampleRate set above, and publishing copies the
    // anchor, the ticks and the seed, so it comes last.
    UpdateHostTicksPerFrameLocked();
    PublishClockLocked();
    gDriver.stateLock.unlock();

    // The ring is handled in a second step, after stateLock has been released, to keep the rule
    // that the two locks are never held together.
    gDriver.ringLock.lock();
    RingResetLocked();
    gDriver.zeroFramesEmpty = 0;
    gDriver.fillInSamples = 0;
    gDriver.ringLock.unlock();
    gDriver.io.zeroFramesBusy.store(0, std::memory_order_relaxed);
    gDriver.io.skippedCycles.store(0, std::memory_order_relaxed);
    gDriver.io.lastReadFrames.store(0, std::memory_order_relaxed);
    return kAudioHardwareNoError;
}

OSStatus Driver_CreateDevice(AudioServerPlugInDriverRef, CFDictionaryRef, const AudioServerPlugInClientInfo*,
                             AudioObjectID*) {
    // The one device is static and present from the start, so there is nothing to create or
    // destroy on request.
    return kAudioHardwareUnsupportedOperationError;
}

OSStatus Driver_DestroyDevice(AudioServerPlugInDriverRef, AudioObjectID) {
    return kAudioHardwareUnsupportedOperationError;
}

OSStatus Driver_AddDeviceClient(AudioServerPlugInDriverRef, AudioObjectID inDeviceObjectID,
                                const AudioServerPlugInClientInfo*) {
    // Clients are not tracked; the only thing checked is that the call is about this device.
    return inDeviceObjectID == kObjectDevice ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

OSStatus Driver_RemoveDeviceClient(AudioServerPlugInDriverRef, AudioObjectID inDeviceObjectID,
                                   const AudioServerPlugInClientInfo*) {
    return inDeviceObjectID == kObjectDevice ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

OSStatus Driver_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID inDeviceObjectID,
                                                 UInt64 inChangeAction, void*) {
    if (inDeviceObjectID != kObjectDevice) return kAudioHardwareBadObjectError;
    const Float64 rate = Float64(inChangeAction);
    // The action code is checked again because it arrives from the host and becomes the divisor in
    // the timing and in the read.
    if (!IsSupportedSampleRate(rate)) return kAudioHardwareUnsupportedOperationError;

    gDriver.stateLock.lock();
    gDriver.sampleRate = rate;
    // The change of rate begins a new timeline: sample time 0 now lies at the new anchor. The
    // raised seed tells the host not to continue from its earlier time stamps.
    gDriver.timestampSeed += 1;
    gDriver.anchorHostTime = HostTimeNow();
    UpdateHostTicksPerFrameLocked();
    // All three timing fields are final at this point. Published earlier, GetZeroTimeStamp could
    // combine the new anchor with the old frame length.
    PublishClockLocked();
    gDriver.stateLock.unlock();

    NotifyPropertyChanged(kObjectDevice, kAudioDevicePropertyNominalSampleRate);
    // The stream's formats contain the rate, so they have changed with it and are announced for
    // the stream object as well. The ring is left alone, as its samples stay at 16000 Hz.
    const AudioObjectPropertySelector formats[2] = {kAudioStreamPropertyVirtualFormat,
                                                    kAudioStreamPropertyPhysicalFormat};
    NotifyPropertiesChanged(kObjectStream, formats, 2);
    return kAudioHardwareNoError;
}

OSStatus Driver_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID inDeviceObjectID, UInt64,
                                               void*) {
    // A requested change leaves no trace in the driver until it is performed, so there is nothing
    // to undo.
    return inDeviceObjectID == kObjectDevice ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

Boolean Driver_HasProperty(AudioServerPlugInDriverRef, AudioObjectID inObjectID, pid_t,
                           const AudioObjectPropertyAddress* inAddress) {
    if (inAddress == nullptr || !IsKnownObject(inObjectID)) return false;
    return DescribeProperty(inObjectID, *inAddress).has;
}

OSStatus Driver_IsPropertySettable(AudioServerPlugInDriverRef, AudioObjectID inObjectID, pid_t,
                                   const AudioObjectPropertyAddress* inAddress, Boolean* outIsSettable) {
    if (inAddress == nullptr || outIsSettable == nullptr) return kAudioHardwareIllegalOperationError;
    *outIsSettable = false;
    if (!IsKnownObject(inObjectID)) return kAudioHardwareBadObjectError;
    PropertyDescription d = DescribeProperty(inObjectID, *inAddress);
    if (!d.has) return kAudioHardwareUnknownPropertyError;
    *outIsSettable = d.settable;
    return kAudioHardwareNoError;
}

OSStatus Driver_GetPropertyDataSize(AudioServerPlugInDriverRef, AudioObjectID inObjectID, pid_t,
                                    const AudioObjectPropertyAddress* inAddress, UInt32, const void*,
                                    UInt32* outDataSize) {
    if (inAddress == nullptr || outDataSize == nullptr) return kAudioHardwareIllegalOperationError;
    if (!IsKnownObject(inObjectID)) return kAudioHardwareBadObjectError;
    PropertyDescription d = DescribeProperty(inObjectID, *inAddress);
    if (!d.has) return kAudioHardwareUnknownPropertyError;
    *outDataSize = d.size;
    return kAudioHardwareNoError;
}

OSStatus Driver_GetPropertyData(AudioServerPlugInDriverRef, AudioObjectID inObjectID, pid_t,
                                const AudioObjectPropertyAddress* inAddress, UInt32 inQualifierDataSize,
                                const void* inQualifierData, UInt32 inDataSize, UInt32* outDataSize, void* outData) {
    if (inAddress == nullptr || outDataSize == nullptr || outData == nullptr)
        return kAudioHardwareIllegalOperationError;
    if (!IsKnownObject(inObjectID)) return kAudioHardwareBadObjectError;
    // Settles unknown selectors and those missing in the given scope. The Read functions can
    // therefore assume that the object has the property there.
    if (!DescribeProperty(inObjectID, *inAddress).has) return kAudioHardwareUnknownPropertyError;
    switch (inObjectID) {
        case kObjectPlugIn:
            return ReadPlugInProperty(*inAddress, inQualifierDataSize, inQualifierData, inDataSize, outDataSize,
                                      outData);
        case kObjectDevice: return ReadDeviceProperty(*inAddress, inDataSize, outDataSize, outData);
        case kObjectStream: return ReadStreamProperty(*inAddress, inDataSize, outDataSize, outData);
        case kObjectVolume: return ReadVolumeProperty(*inAddress, inDataSize, outDataSize, outData);
        default: return ReadMuteProperty(*inAddress, inDataSize, outDataSize, outData);
    }
}

OSStatus Driver_SetPropertyData(AudioServerPlugInDriverRef, AudioObjectID inObjectID, pid_t,
                                const AudioObjectPropertyAddress* inAddress, UInt32, const void*, UInt32 inDataSize,
                                const void* inData) {
    if (inAddress == nullptr || inData == nullptr) return kAudioHardwareIllegalOperationError;
    const AudioObjectPropertySelector s = inAddress->mSelector;
    switch (inObjectID) {
        case kObjectDevice:
            // Each write function checks the size of its own data; here only the object and the
            // selector are decided.
            if (s == kPushProperty) return WritePush(inDataSize, inData);
            if (s == kTailProperty) return WriteTail(inDataSize, inData);
            if (s == kAudioDevicePropertyNominalSampleRate) {
                if (inDataSize < sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
                Float64 rate = 0.0;
                std::memcpy(&rate, inData, sizeof rate);
                return RequestSampleRateChange(rate);
            }
            if (s == kAudioDevicePropertyBufferFrameSize) return WriteBufferFrameSize(inDataSize, inData);
            return kAudioHardwareUnsupportedOperationError;
        case kObjectStream:
            if (s == kAudioStreamPropertyVirtualFormat || s == kAudioStreamPropertyPhysicalFormat)
                return WriteStreamFormat(inDataSize, inData);
            return kAudioHardwareUnsupportedOperationError;
        case kObjectVolume: return WriteVolume(*inAddress, inDataSize, inData);
        case kObjectMute: return WriteMute(*inAddress, inDataSize, inData);
        // Covers the plug-in object, which has no settable property, as well as IDs that do not
        // exist.
        default: return kAudioHardwareUnsupportedOperationError;
    }
}

OSStatus Driver_StartIO(AudioServerPlugInDriverRef, AudioObjectID inDeviceObjectID, UInt32) {
    if (inDeviceObjectID != kObjectDevice) return kAudioHardwareBadObjectError;
    gDriver.stateLock.lock();
    // Only the first start sets the clock. Moving the anchor for a later one would make the
    // timeline jump for the clients already running.
    if (gDriver.ioRunningCount > 0) {
        gDriver.ioRunningCount += 1;
        gDriver.stateLock.unlock();
        return kAudioHardwareNoError;
    }
    // Sample time 0 is placed at the moment IO starts. Pushed samples already queued are not
    // touched and will be the first to be played.
    gDriver.anchorHostTime = HostTimeNow();
    gDriver.timestampSeed += 1;
    UpdateHostTicksPerFrameLocked();
    PublishClockLocked();
    gDriver.ioRunningCount = 1;
    gDriver.stateLock.unlock();
    // A new run of IO is a new timeline: its first read has nothing to be
    // compared with.
    gDriver.io.lastInputSampleTime.store(-1.0, std::memory_order_relaxed);
    NotifyPropertyChanged(kObjectDevice, kAudioDevicePropertyDeviceIsRunning);
    return kAudioHardwareNoError;
}

OSStatus Driver_StopIO(AudioServerPlugInDriverRef, AudioObjectID inDeviceObjectID, UInt32) {
    if (inDeviceObjectID != kObjectDevice) return kAudioHardwareBadObjectError;
    gDriver.stateLock.lock();
    // A stop without a matching start succeeds and changes nothing, so the unsigned count cannot
    // wrap below 0.
    if (gDriver.ioRunningCount == 0) {
        gDriver.stateLock.unlock();
        return kAudioHardwareNoError;
    }
    gDriver.ioRunningCount -= 1;
    // Remembered under the lock so that the notification, sent after it is released, goes out only
    // for the stop that really ended IO.
    const bool stopped = gDriver.ioRunningCount == 0;
    gDriver.stateLock.unlock();
    if (stopped) NotifyPropertyChanged(kObjectDevice, kAudioDevicePropertyDeviceIsRunning);
    return kAudioHardwareNoError;
}

OSStatus Driver_GetZeroTimeStamp(AudioServerPlugInDriverRef, AudioObjectID inDeviceObjectID, UInt32,
                                 Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed) {
    if (inDeviceObjectID != kObjectDevice) return kAudioHardwareBadObjectError;
    if (outSampleTime == nullptr || outHostTime == nullptr || outSeed == nullptr)
        return kAudioHardwareIllegalOperationError;
    UInt64 anchor = 0;
    Float64 ticksPerFrame = 0.0;
    UInt64 seed = 0;
    // Never waits: a clock being rewritten right now (a rate change or the
    // start of IO) answers "not ready" for this one call.
    if (!ReadClock(anchor, ticksPerFrame, seed)) return kAudioHardwareNotReadyError;

    // Read after the clock, so the anchor normally lies in the past.
    const UInt64 now = HostTimeNow();
    Float64 sampleTime = 0.0;
    // At 48000 Hz this is 16384 * 20833.33, about 341333333 ns. It is 0 as long as no clock has
    // been published, which the next test catches.
    const Float64 ticksPerPeriod = Float64(kZeroTimeStampPeriod) * ticksPerFrame;
    if (now > anchor && ticksPerPeriod > 0.0) {
        // Rounds down to the last period boundary already passed. One second after the anchor at
        // 48000 Hz is 2.93 periods, so the answer is sample time 32768 and a host time 682666666
        // ns after the anchor. Both are computed from the anchor each time, so rounding errors do
        // not add up.
        const Float64 periods = std::floor(Float64(now - anchor) / ticksPerPeriod);
        sampleTime = periods * Float64(kZeroTimeStampPeriod);
    }
    *outSampleTime = sampleTime;
    *outHostTime = anchor + UInt64(ticksPerFrame * sampleTime);
    *outSeed = seed;
    return kAudioHardwareNoError;
}

OSStatus Driver_WillDoIOOperation(AudioServerPlugInDriverRef, AudioObjectID inDeviceObjectID, UInt32,
                                  UInt32 inOperationID, Boolean* outWillDo, Boolean* outWillDoInPlace) {
    // Only reading input is announced as an operation of this device, so Driver_DoIOOperation has
    // real work for that one alone.
    if (inDeviceObjectID != kObjectDevice) return kAudioHardwareBadObjectError;
    if (outWillDo == nullptr || outWillDoInPlace == nullptr) return kAudioHardwareIllegalOperationError;
    *outWillDo = inOperationID == kAudioServerPlugInIOOperationReadInput;
    *outWillDoInPlace = true;
    return kAudioHardwareNoError;
}

OSStatus Driver_BeginIOOperation(AudioServerPlugInDriverRef, AudioObjectID inDeviceObjectID, UInt32, UInt32, UInt32,
                                 const AudioServerPlugInIOCycleInfo*) {
    // Nothing has to be prepared or finished around an operation; the read does all its work in
    // Driver_DoIOOperation.
    return inDeviceObjectID == kObjectDevice ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

OSStatus Driver_EndIOOperation(AudioServerPlugInDriverRef, AudioObjectID inDeviceObjectID, UInt32, UInt32, UInt32,
                               const AudioServerPlugInIOCycleInfo*) {
    return inDeviceObjectID == kObjectDevice ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

// Counts the reads the host skipped: the input sample time of a cycle should
// move on by exactly the previous read's length; a larger step means cycles
// went by without a read. Only hosts that give sample times are judged.
void NoteReadTimeline(const AudioServerPlugInIOCycleInfo* cycle, UInt32 frames) {
    // Stored before any early return, so the status shows the latest read length even for hosts
    // without sample times.
    const UInt32 previousFrames = gDriver.io.lastReadFrames.exchange(frames, std::memory_order_relaxed);
    if (cycle == nullptr || (cycle->mInputTime.mFlags & kAudioTimeStampSampleTimeValid) == 0) {
        // Forgets the earlier time, so that a later cycle with a valid one is not measured across
        // this gap.
        gDriver.io.lastInputSampleTime.store(-1.0, std::memory_order_relaxed);
        return;
    }
    const Float64 now = cycle->mInputTime.mSampleTime;
    if (!std::isfinite(now) || now < 0.0) {
        gDriver.io.lastInputSampleTime.store(-1.0, std::memory_order_relaxed);
        return;
    }
    const Float64 previous = gDriver.io.lastInputSampleTime.exchange(now, std::memory_order_relaxed);
    // Nothing to compare with on a first read. The test on previousFrames also keeps the division
    // below from dividing by 0.
    if (previous < 0.0 || previousFrames == 0) return;
    // Counted in whole reads, rounded: a host that resamples to the device
    // rate moves by a frame more or less from cycle to cycle, which is no
    // skip. A step backwards, or one too far to be reads, is a new timeline
    // (the host restarted or jumped).
    const Float64 reads = (now - previous - Float64(previousFrames)) / Float64(previousFrames);
    if (reads >= 0.5 && reads < 4294967296.0)
        gDriver.io.skippedCycles.fetch_add(UInt64(reads + 0.5), std::memory_order_relaxed);
}

// A cycle that could not take a lock: silence, counted, nothing consumed.
OSStatus BusyRead(Float32* out, UInt32 frames) {
    std::memset(out, 0, std::size_t(frames) * sizeof(Float32));
    // Kept apart from the frames that were silent because nothing was queued, so the status tells
    // a lock conflict from a sender that fell behind.
    gDriver.io.zeroFramesBusy.fetch_add(frames, std::memory_order_relaxed);
    return kAudioHardwareNoError;
}

// The read: real-time thread, no allocation, no waiting.
//
// The pushed samples and the provisional tail behind them are read as one
// stream at 16000 Hz and interpolated to the device rate across the join like
// anywhere else; silence comes only when both are used up.
OSStatus Driver_DoIOOperation(AudioServerPlugInDriverRef, AudioObjectID inDeviceObjectID,
                              AudioObjectID inStreamObjectID, UInt32, UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                              const AudioServerPlugInIOCycleInfo* inIOCycleInfo, void* ioMainBuffer, void*) {
    if (inDeviceObjectID != kObjectDevice || inStreamObjectID != kObjectStream) return kAudioHardwareBadObjectError;
    // Other operations leave the buffer alone and report success.
    if (inOperationID != kAudioServerPlugInIOOperationReadInput || ioMainBuffer == nullptr)
        return kAudioHardwareNoError;
    Float32* out = static_cast<Float32*>(ioMainBuffer);
    // Comes before the locks are tried, so a cycle that ends in BusyRead still counts as a read
    // and is not taken for a skipped one at the next call.
    NoteReadTimeline(inIOCycleInfo, inIOBufferFrameSize);

    // Held just long enough to fetch gain and step, which then stay fixed for the whole cycle. It
    // is released before ringLock is tried.
    if (!gDriver.stateLock.tryBriefly()) return BusyRead(out, inIOBufferFrameSize);
    const Float32 gain = gDriver.muted != 0 ? 0.0f : gDriver.volumeGain;
    // How far one device frame moves through the pushed samples: 1/3 at 48000 Hz, about 0.363 at
    // 44100 Hz and 1 at 16000 Hz. It is never above 1, so a frame takes at most one new sample.
    const Float64 step = kPushSampleRate / gDriver.sampleRate;
    gDriver.stateLock.unlock();

    if (!gDriver.ringLock.tryBriefly()) return BusyRead(out, inIOBufferFrameSize);
    // The reader state lives in locals for the cycle and is stored back once.
    const Float32* ring = gDriver.ring;
    const Float32* tail = gDriver.tail;
    UInt32 readIndex = gDriver.ringReadIndex;
    UInt32 count = gDriver.ringCount;
    UInt32 tailPlayed = gDriver.tailPlayed;
    // Taken from the helper so that a replaced, shorter tail counts as used up and the index below
    // stays inside the tail.
    UInt32 tailLeft = TailRemainingLocked();
    bool primed = gDriver.primed;
    Float32 lastSample = gDriver.lastSample;
    Float64 phase = gDriver.phase;
    UInt64 zeroFrames = 0;
    // Takes the stream's next sample: a pushed one while any is left, else
    // the tail's next. Callers check that one is there.
    auto take = [&]() -> Float32 {
        if (count > 0) {
            const Float32 v = ring[readIndex];
            readIndex = (readIndex + 1) & kRingMask;
            count -= 1;
            return v;
        }
        tailLeft -= 1;
        return tail[tailPlayed++];
    };
    for (UInt32 i = 0; i < inIOBufferFrameSize; ++i) {
        Float32 sample = 0.0f;
        bool underrun = false;
        // Moves on to the pair of samples that encloses the current position, so that phase is
        // below 1 when the interpolation is done.
        while (phase >= 1.0) {
            // Both sources have run out. The reader goes back to its unprimed state, so sound that
            // comes later starts cleanly with its own first sample and is not blended from a stale
            // one.
            if (count == 0 && tailLeft == 0) {
                primed = false;
                lastSample = 0.0f;
                phase = 0.0;
                underrun = true;
                break;
            }
            lastSample = take();
            phase -= 1.0;
        }
        bool played = false;
        if (!underrun) {
            if (primed) {
                // The next sample is only looked at, since later frames may still need the same
                // pair. With nothing left, the last sample is its own neighbour and is held until
                // phase reaches 1. At 48000 Hz, 0.3 followed by 0.6 plays as 0.3, 0.4, 0.5, then
                // 0.6 three times, then silence.
                const Float32 next = count > 0 ? ring[readIndex] : tailLeft > 0 ? tail[tailPlayed] : lastSample;
                sample = lastSample + (next - lastSample) * Float32(phase);
                phase += step;
                played = true;
            } else if (count > 0 || tailLeft > 0) {
                // Start of a stretch of sound: the first sample is played exactly, at phase 0, and
                // phase then moves on by one step for the next frame.
                lastSample = take();
                primed = true;
                sample = lastSample;
                phase = step;
                played = true;
            }
        }
        // Counts frames for which no sample was there. Silence caused by mute or by a volume of 0
        // is not included.
        if (!played) zeroFrames += 1;
        // The gain is applied last, after the samples have been consumed. A muted device therefore
        // keeps draining the ring, and unmuting joins the sound at its current position.
        out[i] = sample * gain;
    }
    // Has to come before tailPlayed is stored back, because the difference between the local and
    // the stored count is what this cycle took from the tail.
    gDriver.fillInSamples += tailPlayed - gDriver.tailPlayed;
    gDriver.zeroFramesEmpty += zeroFrames;
    gDriver.ringReadIndex = readIndex;
    gDriver.ringCount = count;
    gDriver.tailPlayed = tailPlayed;
    gDriver.primed = primed;
    gDriver.lastSample = lastSample;
    gDriver.phase = phase;
    // Held for the whole loop, so no push, reset or new tail can change the samples in the middle
    // of a cycle.
    gDriver.ringLock.unlock();
    return kAudioHardwareNoError;
}

}  // namespace

// The plug-in factory: the only symbol the shared object exports.
extern "C" __attribute__((visibility("default"))) void* VelmoraDriverCreate(CFAllocatorRef,
                                                                            CFUUIDRef inRequestedTypeUUID) {
    // The type is checked before the UUID's bytes are read, and anything that is not a CFUUID gets
    // a null result.
    if (!CFIsObjectOfType(inRequestedTypeUUID, CFUUIDGetTypeID())) return nullptr;
    CFUUIDBytes requested = CFUUIDGetUUIDBytes(inRequestedTypeUUID);
    if (std::memcmp(&requested, &kAudioServerPlugInTypeUUIDBytes, sizeof requested) != 0) return nullptr;
    // Only the first successful call sets up the record. Later ones return the same object and add
    // a reference, leaving the host and the settings as they are.
    if (gDriver.interface == nullptr) {
        gDriver.interface = &gDriverInterface;
        gDriver.refCount.store(0, std::memory_order_relaxed);
        gDriver.host.store(nullptr, std::memory_order_relaxed);
        // These defaults hold until Driver_Initialize runs, so that a property read before then
        // reports a usable rate and buffer size instead of 0.
        gDriver.sampleRate = kDefaultSampleRate;
        gDriver.bufferFrameSize = kDefaultBufferFrameSize;
        gDriver.volumeDecibels = 0.0f;
        gDriver.volumeGain = 1.0f;
    }
    // The reference that belongs to the caller, so the count is 1 after the first call.
    gDriver.refCount.fetch_add(1, std::memory_order_relaxed);
    return DriverRef();
}
