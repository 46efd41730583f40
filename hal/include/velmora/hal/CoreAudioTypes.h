// Scalar types, property addresses, four-character codes and status codes of
// the audio object model. Written from the documented values; these are what
// the plug-in, velmora-halhost and the application exchange, so every value
// here is part of a wire or binary contract and must not change.
#pragma once

#include <cstdint>

using OSStatus = std::int32_t;
using UInt32 = std::uint32_t;
using SInt32 = std::int32_t;
using UInt64 = std::uint64_t;
using Float32 = float;
using Float64 = double;
using Boolean = std::uint8_t;

using AudioObjectID = UInt32;
using AudioClassID = UInt32;
using AudioObjectPropertySelector = UInt32;
using AudioObjectPropertyScope = UInt32;
using AudioObjectPropertyElement = UInt32;
using AudioFormatID = UInt32;
using AudioFormatFlags = UInt32;

struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
};
static_assert(sizeof(AudioObjectPropertyAddress) == 12);

constexpr bool operator==(const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b) {
    return a.mSelector == b.mSelector && a.mScope == b.mScope && a.mElement == b.mElement;
}

// Builds a four-character code the way the platform does: first character in
// the most significant byte.
constexpr UInt32 FourCC(const char (&s)[5]) {
    return (UInt32(std::uint8_t(s[0])) << 24) | (UInt32(std::uint8_t(s[1])) << 16) | (UInt32(std::uint8_t(s[2])) << 8) |
           UInt32(std::uint8_t(s[3]));
}

// --- Status codes -----------------------------------------------------------
constexpr OSStatus kAudioHardwareNoError = 0;
constexpr OSStatus kAudioHardwareNotRunningError = OSStatus(FourCC("stop"));
constexpr OSStatus kAudioHardwareNotReadyError = OSStatus(FourCC("nrdy"));
constexpr OSStatus kAudioHardwareUnspecifiedError = OSStatus(FourCC("what"));
constexpr OSStatus kAudioHardwareUnknownPropertyError = OSStatus(FourCC("who?"));
constexpr OSStatus kAudioHardwareBadPropertySizeError = OSStatus(FourCC("!siz"));
constexpr OSStatus kAudioHardwareIllegalOperationError = OSStatus(FourCC("nope"));
constexpr OSStatus kAudioHardwareBadObjectError = OSStatus(FourCC("!obj"));
constexpr OSStatus kAudioHardwareBadDeviceError = OSStatus(FourCC("!dev"));
constexpr OSStatus kAudioHardwareBadStreamError = OSStatus(FourCC("!str"));
constexpr OSStatus kAudioHardwareUnsupportedOperationError = OSStatus(FourCC("unop"));
constexpr OSStatus kAudioDeviceUnsupportedFormatError = OSStatus(FourCC("!dat"));
constexpr OSStatus kAudioDevicePermissionsError = OSStatus(FourCC("!hog"));
constexpr OSStatus kAudioUnitErr_TooManyFramesToProcess = -10874;
constexpr OSStatus kAudioUnitErr_InvalidProperty = -10879;
constexpr OSStatus kAudioUnitErr_InvalidParameter = -10878;
constexpr OSStatus kAudioUnitErr_Uninitialized = -10867;
constexpr OSStatus kAudioUnitErr_NoConnection = -10876;
constexpr OSStatus kAudioUnitErr_CannotDoInCurrentContext = -10863;
static_assert(kAudioHardwareBadDeviceError == 560227702);

// --- Objects, scopes, elements ------------------------------------------------
constexpr AudioObjectID kAudioObjectUnknown = 0;
constexpr AudioObjectID kAudioObjectSystemObject = 1;

constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = FourCC("glob");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = FourCC("inpt");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = FourCC("outp");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopePlayThrough = FourCC("ptru");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeWildcard = FourCC("****");
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;
constexpr AudioObjectPropertySelector kAudioObjectPropertySelectorWildcard = FourCC("****");
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementWildcard = 0xFFFFFFFFu;

// --- Classes ----------------------------------------------------------------
constexpr AudioClassID kAudioObjectClassID = FourCC("aobj");
constexpr AudioClassID kAudioPlugInClassID = FourCC("aplg");
constexpr AudioClassID kAudioDeviceClassID = FourCC("adev");
constexpr AudioClassID kAudioStreamClassID = FourCC("astr");
constexpr AudioClassID kAudioControlClassID = FourCC("actl");
constexpr AudioClassID kAudioLevelControlClassID = FourCC("levl");
constexpr AudioClassID kAudioVolumeControlClassID = FourCC("vlme");
constexpr AudioClassID kAudioBooleanControlClassID = FourCC("togl");
constexpr AudioClassID kAudioMuteControlClassID = FourCC("mute");

// --- System object properties -------------------------------------------------
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = FourCC("dev#");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultInputDevice = FourCC("dIn ");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultOutputDevice = FourCC("dOut");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyTranslateUIDToDevice = FourCC("uidd");

// --- Generic object properties --------------------------------------------------
constexpr AudioObjectPropertySelector kAudioObjectPropertyBaseClass = FourCC("bcls");
constexpr AudioObjectPropertySelector kAudioObjectPropertyClass = FourCC("clas");
constexpr AudioObjectPropertySelector kAudioObjectPropertyOwner = FourCC("stdv");
constexpr AudioObjectPropertySelector kAudioObjectPropertyName = FourCC("lnam");
constexpr AudioObjectPropertySelector kAudioObjectPropertyManufacturer = FourCC("lmak");
constexpr AudioObjectPropertySelector kAudioObjectPropertyOwnedObjects = FourCC("ownd");
constexpr AudioObjectPropertySelector kAudioObjectPropertyControlList = FourCC("ctrl");
constexpr AudioObjectPropertySelector kAudioObjectPropertyCustomPropertyInfoList = FourCC("cust");

// --- Device properties ----------------------------------------------------------
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = FourCC("uid ");
constexpr AudioObjectPropertySelector kAudioDevicePropertyModelUID = FourCC("muid");
constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType = FourCC("tran");
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreams = FourCC("stm#");
constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = FourCC("nsrt");
constexpr AudioObjectPropertySelector kAudioDevicePropertyAvailableNominalSampleRates = FourCC("nsr#");
constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSize = FourCC("fsiz");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsRunning = FourCC("goin");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive = FourCC("livn");

// --- The virtual microphone contract between the application and the plug-in ---
// The device UID the plug-in publishes and the custom property that carries
// pushed samples (a CFData of packed native-endian float32 at 16000 Hz; an
// empty CFData empties the plug-in's ring).
inline constexpr const char* kVelmoraDeviceUID = "com.velmora.driver.device";
constexpr AudioObjectPropertySelector kVelmoraPushPropertySelector = FourCC("vlpm");
// The provisional tail (set only): a CFData of packed float32 at 16000 Hz, the
// whole continuation expected right after the last sample pushed through
// 'vlpm', replacing any tail set before. The plug-in's read plays it only when
// the pushed samples run out, never plays a sample of it twice, and drops what
// is left of it at the next push. An empty CFData clears it.
constexpr AudioObjectPropertySelector kVelmoraProvisionalPropertySelector = FourCC("vlpt");
// The longest tail kept (512 ms); of a longer one only the first part, so a
// writer need not send more.
constexpr UInt32 kVelmoraProvisionalCapacity = 8192;
// When part of the tail was played before the next push, that push's first
// samples are blended in from the tail's continuation over this many (4 ms).
constexpr UInt32 kVelmoraProvisionalCrossfadeSamples = 64;
// The read's status (get only): a CFData holding one VelmoraSinkStatus.
constexpr AudioObjectPropertySelector kVelmoraStatusPropertySelector = FourCC("vlst");

// What 'vlst' answers. Fields are only ever added at the end, with a new
// version; a reader takes the fields its version and size cover.
inline constexpr UInt32 kVelmoraSinkStatusVersion = 1;
struct VelmoraSinkStatus {
    UInt32 mVersion;             // kVelmoraSinkStatusVersion
    UInt32 mSize;                // sizeof(VelmoraSinkStatus) of the writer
    UInt32 mQueuedSamples;       // pushed samples not yet read, at 16000 Hz
    UInt32 mProvisionalSamples;  // tail samples not yet played, at 16000 Hz
    UInt32 mLastReadFrames;      // frames of the last read, at the device rate (0 before the first)
    UInt32 mReserved;
    Float64 mNominalSampleRate;  // the device rate
    // Counted since the plug-in was initialised. Frames at the device rate.
    UInt64 mZeroFramesEmpty;  // silent because neither pushed nor tail samples were left
    UInt64 mZeroFramesBusy;   // silent because a writer held the lock
    UInt64 mFillInSamples;    // tail samples played, at 16000 Hz
    UInt64 mSkippedCycles;    // reads the host skipped (a jump in the cycle's input sample time)
};
static_assert(sizeof(VelmoraSinkStatus) == 64);

// --- Stream description (40 bytes) ----------------------------------------------
constexpr AudioFormatID kAudioFormatLinearPCM = FourCC("lpcm");
constexpr AudioFormatFlags kAudioFormatFlagIsFloat = 1u << 0;
constexpr AudioFormatFlags kAudioFormatFlagIsPacked = 1u << 3;
constexpr AudioFormatFlags kAudioFormatFlagIsNonInterleaved = 1u << 5;

struct AudioStreamBasicDescription {
    Float64 mSampleRate;
    AudioFormatID mFormatID;
    AudioFormatFlags mFormatFlags;
    UInt32 mBytesPerPacket;
    UInt32 mFramesPerPacket;
    UInt32 mBytesPerFrame;
    UInt32 mChannelsPerFrame;
    UInt32 mBitsPerChannel;
    UInt32 mReserved;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

struct AudioValueRange {
    Float64 mMinimum;
    Float64 mMaximum;
};
static_assert(sizeof(AudioValueRange) == 16);
