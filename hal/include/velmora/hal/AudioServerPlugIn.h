// The binary boundary between an audio server plug-in and the process that
// hosts it (velmora-halhost, test hosts): the COM-style driver interface
// table, the host's callback table, the structures that travel through
// property calls, and the selectors, classes and codes of the object model.
//
// Everything here is an ABI shared by separately built shared objects: the
// member order of the two tables and every structure's size and field offsets
// are pinned by static assertions below and must never change.
#pragma once

#include "velmora/hal/CoreAudioTypes.h"
#include "velmora/hal/CoreFoundation.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// --- COM plumbing -------------------------------------------------------------
using HRESULT = SInt32;
using ULONG = UInt32;
using LPVOID = void*;
using REFIID = CFUUIDBytes;  // interface IDs are passed by value
using CFAllocatorRef = const void*;
using CFDictionaryRef = const void*;
using CFPropertyListRef = CFTypeRef;

constexpr HRESULT S_OK = 0;
// The unsigned literal is cast because it does not fit a signed 32-bit integer as written. The
// result has its top bit set, so it is negative (-2147483644), and COM failure codes can be told
// from success by sign. Windows headers give this name another number, so compare by name.
constexpr HRESULT E_NOINTERFACE = HRESULT(0x80000004u);
constexpr HRESULT E_POINTER = HRESULT(0x80000005u);

// UUIDs of the plug-in type, the driver interface and IUnknown, as bytes in
// text order and as their canonical text.
inline constexpr CFUUIDBytes kAudioServerPlugInTypeUUIDBytes = {
    {0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB}};
// Bytes run in the order the text is read: EE A5 77 3D gives the first group, EEA5773D. The first
// three groups are not byte-swapped as they are in a little-endian Windows GUID.
inline constexpr CFUUIDBytes kAudioServerPlugInDriverInterfaceUUIDBytes = {
    {0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00, 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17}};
// The standard COM identity of IUnknown. Under COM rules a QueryInterface implementation accepts
// this ID as well as that of its own interface.
inline constexpr CFUUIDBytes kIUnknownUUIDBytes = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// These strings repeat the byte arrays above, so a change to one form has to be made in the other
// too, or lookups by text and by bytes will disagree.
inline constexpr const char* kAudioServerPlugInTypeUUIDString = "443ABAB8-E7B3-491A-B985-BEB9187030DB";
inline constexpr const char* kAudioServerPlugInDriverInterfaceUUIDString = "EEA5773D-CC43-49F1-8E00-8F96E7D23B17";
inline constexpr const char* kIUnknownUUIDString = "00000000-0000-0000-C000-000000000046";

// --- Well-known object of a plug-in -------------------------------------------
constexpr AudioObjectID kAudioObjectPlugInObject = 1;

// --- Further selectors ----------------------------------------------------------
// Plug-in object
constexpr AudioObjectPropertySelector kAudioPlugInPropertyBoxList = FourCC("box#");
constexpr AudioObjectPropertySelector kAudioPlugInPropertyClockDeviceList = FourCC("clk#");
constexpr AudioObjectPropertySelector kAudioPlugInPropertyDeviceList = FourCC("dev#");
// The UID to look up travels as the qualifier, so a handler has to check the qualifier's size and
// pointer before reading it.
constexpr AudioObjectPropertySelector kAudioPlugInPropertyTranslateUIDToDevice = FourCC("uidd");
constexpr AudioObjectPropertySelector kAudioPlugInPropertyResourceBundle = FourCC("rsrc");
// Device
constexpr AudioObjectPropertySelector kAudioDevicePropertyRelatedDevices = FourCC("akin");
constexpr AudioObjectPropertySelector kAudioDevicePropertyClockDomain = FourCC("clkd");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceCanBeDefaultDevice = FourCC("dflt");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceCanBeDefaultSystemDevice = FourCC("sflt");
constexpr AudioObjectPropertySelector kAudioDevicePropertyLatency = FourCC("ltnc");
constexpr AudioObjectPropertySelector kAudioDevicePropertySafetyOffset = FourCC("saft");
constexpr AudioObjectPropertySelector kAudioDevicePropertyIsHidden = FourCC("hidn");
constexpr AudioObjectPropertySelector kAudioDevicePropertyPreferredChannelsForStereo = FourCC("dch2");
constexpr AudioObjectPropertySelector kAudioDevicePropertyPreferredChannelLayout = FourCC("srnd");
// The number of frames between the successive time stamps that GetZeroTimeStamp reports, so the
// two must agree or the host's clock estimate drifts.
constexpr AudioObjectPropertySelector kAudioDevicePropertyZeroTimeStampPeriod = FourCC("ring");
constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSizeRange = FourCC("fsz#");
// Stream
constexpr AudioObjectPropertySelector kAudioStreamPropertyIsActive = FourCC("sact");
constexpr AudioObjectPropertySelector kAudioStreamPropertyDirection = FourCC("sdir");
constexpr AudioObjectPropertySelector kAudioStreamPropertyTerminalType = FourCC("term");
constexpr AudioObjectPropertySelector kAudioStreamPropertyStartingChannel = FourCC("schn");
// Same code as kAudioDevicePropertyLatency. The selector alone does not tell device latency from
// stream latency; the object ID does. One switch holding both names as cases would not compile.
constexpr AudioObjectPropertySelector kAudioStreamPropertyLatency = FourCC("ltnc");
constexpr AudioObjectPropertySelector kAudioStreamPropertyVirtualFormat = FourCC("sfmt");
// The trailing space is the fourth character of the code and part of its value.
constexpr AudioObjectPropertySelector kAudioStreamPropertyPhysicalFormat = FourCC("pft ");
constexpr AudioObjectPropertySelector kAudioStreamPropertyAvailableVirtualFormats = FourCC("sfma");
constexpr AudioObjectPropertySelector kAudioStreamPropertyAvailablePhysicalFormats = FourCC("pfta");
// Controls
constexpr AudioObjectPropertySelector kAudioControlPropertyScope = FourCC("cscp");
constexpr AudioObjectPropertySelector kAudioControlPropertyElement = FourCC("celm");
constexpr AudioObjectPropertySelector kAudioLevelControlPropertyScalarValue = FourCC("lcsv");
constexpr AudioObjectPropertySelector kAudioLevelControlPropertyDecibelValue = FourCC("lcdv");
constexpr AudioObjectPropertySelector kAudioLevelControlPropertyDecibelRange = FourCC("lcdr");
// For this selector and the reverse one below, the data buffer works both ways: it holds the value
// to convert on entry and the converted value on return. A GetPropertyData handler therefore reads
// outData before writing it.
constexpr AudioObjectPropertySelector kAudioLevelControlPropertyConvertScalarToDecibels = FourCC("lcsd");
constexpr AudioObjectPropertySelector kAudioLevelControlPropertyConvertDecibelsToScalar = FourCC("lcds");
constexpr AudioObjectPropertySelector kAudioBooleanControlPropertyValue = FourCC("bcvl");

// --- Values ------------------------------------------------------------------------
constexpr UInt32 kAudioDeviceTransportTypeVirtual = FourCC("virt");
constexpr UInt32 kAudioStreamTerminalTypeMicrophone = FourCC("micr");
// The upper 16 bits identify the layout and the lower 16 bits hold its channel count: 100 * 65536
// + 1 = 6553601, one channel.
constexpr UInt32 kAudioChannelLayoutTag_Mono = (100u << 16) | 1u;  // 6553601
constexpr UInt32 kAudioChannelLabel_Mono = 42;
// Used as the qualifier type of a custom property that takes no qualifier.
constexpr UInt32 kAudioServerPlugInCustomPropertyDataTypeNone = 0;
constexpr UInt32 kAudioServerPlugInCustomPropertyDataTypeCFPropertyList = FourCC("plst");
static_assert(kAudioChannelLayoutTag_Mono == 6553601);

// The IO operation that fills an input stream's buffer (the only one this
// project's plug-ins perform).
constexpr UInt32 kAudioServerPlugInIOOperationReadInput = FourCC("read");

// --- Structures ----------------------------------------------------------------------
struct AudioStreamRangedDescription {
    AudioStreamBasicDescription mFormat;
    // The rates at which mFormat is offered. A format available at a single rate has equal minimum
    // and maximum.
    AudioValueRange mSampleRateRange;
};

// Five 4-byte members, 20 bytes without padding, so descriptions can follow one another directly
// in an array.
struct AudioChannelDescription {
    UInt32 mChannelLabel;
    UInt32 mChannelFlags;
    Float32 mCoordinates[3];
};

// With exactly one channel description (the only form exchanged here).
struct AudioChannelLayout {
    UInt32 mChannelLayoutTag;
    UInt32 mChannelBitmap;
    // Must be 1 to match the array below; a reader that trusts a larger count would run past the
    // structure.
    UInt32 mNumberChannelDescriptions;
    // In the platform's API this is a variable-length tail: n descriptions take 12 + 20 * n bytes.
    // With n = 1 that is 32, which is why sizeof gives the right property size here.
    AudioChannelDescription mChannelDescriptions[1];
};

// Three 4-byte members without padding, so a list's data size divided by 12 gives its number of
// entries: 36 bytes describe three properties.
struct AudioServerPlugInCustomPropertyInfo {
    AudioObjectPropertySelector mSelector;
    UInt32 mPropertyDataType;
    UInt32 mQualifierDataType;
};

struct SMPTETime {
    std::int16_t mSubframes;
    // The number of subframes in one frame, which gives mSubframes its unit.
    std::int16_t mSubframeDivisor;
    UInt32 mCounter;
    UInt32 mType;
    UInt32 mFlags;
    std::int16_t mHours;
    std::int16_t mMinutes;
    std::int16_t mSeconds;
    std::int16_t mFrames;
};

// AudioTimeStamp::mFlags: which fields hold a value.
constexpr UInt32 kAudioTimeStampSampleTimeValid = 1u << 0;
// Flags are combined with a bitwise OR: a stamp with both sample and host time carries 3. Test the
// single bit, not equality, since other bits may be set as well.
constexpr UInt32 kAudioTimeStampHostTimeValid = 1u << 1;

// Consult mFlags before using a time; a field whose bit is clear has no meaning, even if it reads
// as zero. Four 8-byte members, the 24-byte SMPTE time and two 4-byte words make 64 bytes.
struct AudioTimeStamp {
    Float64 mSampleTime;
    UInt64 mHostTime;
    Float64 mRateScalar;
    UInt64 mWordClockTime;
    SMPTETime mSMPTETime;
    UInt32 mFlags;
    // Fills the last four bytes, so the size is a multiple of eight without hidden tail padding.
    UInt32 mReserved;
};

struct AudioServerPlugInClientInfo {
    UInt32 mClientID;
    pid_t mProcessID;
    // One byte, followed by seven bytes of padding that bring the pointer below to offset 16.
    // Those bytes have no defined content, so do not compare two of these structures with memcmp.
    Boolean mIsNativeEndian;
    // A reference, not the text itself. By Core Foundation convention, a plug-in that keeps it
    // after the call retains it.
    CFStringRef mBundleID;
};

struct AudioServerPlugInIOCycleInfo {
    UInt64 mIOCycleCounter;
    // Four bytes of padding follow, because the time stamps need 8-byte alignment. This is the
    // nominal size; the frame count of an actual operation arrives as its own argument.
    UInt32 mNominalIOBufferFrameSize;
    AudioTimeStamp mInputTime;
    AudioTimeStamp mOutputTime;
    AudioTimeStamp mCurrentTime;
    // Converts between frames and host time. If one tick were a nanosecond, a device running at
    // 48000 Hz would have about 20833.33 ticks per frame.
    Float64 mDeviceHostTicksPerFrame;
};

// --- The two interface tables -----------------------------------------------------------
struct AudioServerPlugInHostInterface;
using AudioServerPlugInHostRef = const AudioServerPlugInHostInterface*;
// A driver reference points at a pointer to the table, so a call reads `(*driver)->StartIO(driver,
// ...)`. The host reference is one level shallower: `host->PropertiesChanged(host, ...)`. The
// extra level lets an implementation place the table pointer first in its own object and find its
// state from the reference.
struct AudioServerPlugInDriverInterface;
using AudioServerPlugInDriverRef = AudioServerPlugInDriverInterface**;

// Services the host offers the plug-in. Slots a host does not support answer
// kAudioHardwareUnsupportedOperationError; none may be left null by a host
// that wants to be safe with plug-ins that do not test for null.
struct AudioServerPlugInHostInterface {
    // inAddresses is an array of inNumberAddresses entries, so several changes to one object can
    // be reported in a single call. It carries no values; the host reads them back through the
    // driver's property calls.
    OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef inHost, AudioObjectID inObjectID, UInt32 inNumberAddresses,
                                  const AudioObjectPropertyAddress* inAddresses);
    // Follows the Core Foundation copy rule: on success the caller owns the reference in outData
    // and releases it.
    OSStatus (*CopyFromStorage)(AudioServerPlugInHostRef inHost, CFStringRef inKey, CFPropertyListRef* outData);
    OSStatus (*WriteToStorage)(AudioServerPlugInHostRef inHost, CFStringRef inKey, CFPropertyListRef inData);
    OSStatus (*DeleteFromStorage)(AudioServerPlugInHostRef inHost, CFStringRef inKey);
    // Asks for a change instead of making it. The host later answers through the driver's
    // PerformDeviceConfigurationChange or AbortDeviceConfigurationChange with the same action and
    // info, so whatever inChangeInfo points to must outlive this call.
    OSStatus (*RequestDeviceConfigurationChange)(AudioServerPlugInHostRef inHost, AudioObjectID inDeviceObjectID,
                                                 UInt64 inChangeAction, void* inChangeInfo);
};

// The driver's table: the three IUnknown slots after a reserved pointer, then
// the driver operations. The host reaches every operation through it.
struct AudioServerPlugInDriverInterface {
    // Occupies slot 0, which puts QueryInterface at slot 1. Removing it would shift every function
    // and make the host call the wrong ones.
    void* _reserved;
    // Takes the ID by value, as 16 bytes, not by pointer. By COM rules a successful query adds a
    // reference, which the caller gives back through Release.
    HRESULT (*QueryInterface)(void* inDriver, REFIID inUUID, LPVOID* outInterface);
    ULONG (*AddRef)(void* inDriver);
    ULONG (*Release)(void* inDriver);

    // Comes before the device and property operations. The plug-in keeps inHost, since that is its
    // way to reach storage, change notices and configuration requests later.
    OSStatus (*Initialize)(AudioServerPlugInDriverRef inDriver, AudioServerPlugInHostRef inHost);
    OSStatus (*CreateDevice)(AudioServerPlugInDriverRef inDriver, CFDictionaryRef inDescription,
                             const AudioServerPlugInClientInfo* inClientInfo, AudioObjectID* outDeviceObjectID);
    OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID);
    // Introduces a client of the device; its mClientID is the number that later arrives as
    // inClientID in the IO calls. RemoveDeviceClient is the counterpart.
    OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                const AudioServerPlugInClientInfo* inClientInfo);
    OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                   const AudioServerPlugInClientInfo* inClientInfo);
    // The point at which a requested change may take effect. inChangeAction and inChangeInfo are
    // those the plug-in gave to RequestDeviceConfigurationChange, so it can tell which request
    // this answers.
    OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                                 UInt64 inChangeAction, void* inChangeInfo);
    // The other outcome of a request: the device stays as it was, and the plug-in disposes of
    // anything it attached as inChangeInfo.
    OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                               UInt64 inChangeAction, void* inChangeInfo);

    // Returns a Boolean, not a status, so an unknown object or a bad argument can be reported only
    // as false.
    Boolean (*HasProperty)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t inClientProcessID,
                           const AudioObjectPropertyAddress* inAddress);
    // Two answers: the status says whether the question could be answered, and outIsSettable holds
    // the result, meaningful on success.
    OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                   pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                                   Boolean* outIsSettable);
    OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                    pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* outDataSize);
    // inDataSize is the capacity of outData and outDataSize receives the bytes written.
    // AudioSystem::getPropertyData folds both into one in-out `ioSize`, so code bridging the two
    // has to split and rejoin them.
    OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t inClientProcessID,
                                const AudioObjectPropertyAddress* inAddress, UInt32 inQualifierDataSize,
                                const void* inQualifierData, UInt32 inDataSize, UInt32* outDataSize, void* outData);
    // inDataSize is what the caller supplied, so it has to be checked against the property's type
    // before inData is read.
    OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t inClientProcessID,
                                const AudioObjectPropertyAddress* inAddress, UInt32 inQualifierDataSize,
                                const void* inQualifierData, UInt32 inDataSize, const void* inData);

    // Starts are made per client, and several clients can run at once. The device keeps running
    // until each start has been matched by a StopIO, which calls for a count, not a flag.
    OSStatus (*StartIO)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID);
    OSStatus (*StopIO)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID);
    // Reports the latest period boundary as a matching pair of sample and host time, not the
    // current position. With a period of 512 frames and 1100 frames elapsed, the sample time is
    // 1024. A changed seed tells the host that the timeline restarted and older pairs no longer
    // apply.
    OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID,
                                 Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed);
    // Asked per operation ID. outWillDo says whether the device takes part in it, and
    // outWillDoInPlace whether the main buffer suffices or the secondary buffer is needed too.
    OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                  UInt32 inClientID, UInt32 inOperationID, Boolean* outWillDo,
                                  Boolean* outWillDoInPlace);
    // Opens one operation of a cycle; DoIOOperation and then EndIOOperation follow with the same
    // operation ID.
    OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID,
                                 UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                                 const AudioServerPlugInIOCycleInfo* inIOCycleInfo);
    // Unlike the begin and end calls, this one names a stream, as the buffers belong to one. For
    // ReadInput the plug-in writes inIOBufferFrameSize frames into ioMainBuffer: 512 frames of
    // mono 32-bit samples are 2048 bytes.
    OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                              AudioObjectID inStreamObjectID, UInt32 inClientID, UInt32 inOperationID,
                              UInt32 inIOBufferFrameSize, const AudioServerPlugInIOCycleInfo* inIOCycleInfo,
                              void* ioMainBuffer, void* ioSecondaryBuffer);
    OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID,
                               UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                               const AudioServerPlugInIOCycleInfo* inIOCycleInfo);
};

// The exported factory every plug-in shared object provides (its name comes
// from the bundle's factory table). Returns an IUnknown-style reference whose
// first word points at a table beginning with the IUnknown slots, or null.
using AudioServerPlugInFactoryFunction = void* (*)(CFAllocatorRef inAllocator, CFUUIDRef inRequestedTypeUUID);

// --- Layout pins ---------------------------------------------------------------------------
static_assert(sizeof(HRESULT) == 4 && sizeof(ULONG) == 4);
static_assert(sizeof(REFIID) == 16);

// One 8-byte sample rate and eight 4-byte members: 8 + 8 * 4 = 40.
static_assert(sizeof(AudioStreamBasicDescription) == 40);
static_assert(offsetof(AudioStreamBasicDescription, mSampleRate) == 0);
static_assert(offsetof(AudioStreamBasicDescription, mFormatID) == 8);
static_assert(offsetof(AudioStreamBasicDescription, mFormatFlags) == 12);
static_assert(offsetof(AudioStreamBasicDescription, mBytesPerPacket) == 16);
static_assert(offsetof(AudioStreamBasicDescription, mFramesPerPacket) == 20);
static_assert(offsetof(AudioStreamBasicDescription, mBytesPerFrame) == 24);
static_assert(offsetof(AudioStreamBasicDescription, mChannelsPerFrame) == 28);
static_assert(offsetof(AudioStreamBasicDescription, mBitsPerChannel) == 32);
static_assert(offsetof(AudioStreamBasicDescription, mReserved) == 36);

static_assert(sizeof(AudioValueRange) == 16);
static_assert(offsetof(AudioValueRange, mMinimum) == 0);
static_assert(offsetof(AudioValueRange, mMaximum) == 8);

static_assert(sizeof(AudioStreamRangedDescription) == 56);
static_assert(offsetof(AudioStreamRangedDescription, mFormat) == 0);
static_assert(offsetof(AudioStreamRangedDescription, mSampleRateRange) == 40);

static_assert(sizeof(AudioChannelDescription) == 20);
static_assert(offsetof(AudioChannelDescription, mChannelLabel) == 0);
static_assert(offsetof(AudioChannelDescription, mChannelFlags) == 4);
static_assert(offsetof(AudioChannelDescription, mCoordinates) == 8);
// 12 bytes of header plus one 20-byte description.
static_assert(sizeof(AudioChannelLayout) == 32);
static_assert(offsetof(AudioChannelLayout, mChannelLayoutTag) == 0);
static_assert(offsetof(AudioChannelLayout, mChannelBitmap) == 4);
static_assert(offsetof(AudioChannelLayout, mNumberChannelDescriptions) == 8);
static_assert(offsetof(AudioChannelLayout, mChannelDescriptions) == 12);

static_assert(sizeof(AudioServerPlugInCustomPropertyInfo) == 12);
static_assert(offsetof(AudioServerPlugInCustomPropertyInfo, mSelector) == 0);
static_assert(offsetof(AudioServerPlugInCustomPropertyInfo, mPropertyDataType) == 4);
static_assert(offsetof(AudioServerPlugInCustomPropertyInfo, mQualifierDataType) == 8);

static_assert(sizeof(SMPTETime) == 24);
static_assert(sizeof(AudioTimeStamp) == 64);
static_assert(offsetof(AudioTimeStamp, mHostTime) == 8);
static_assert(offsetof(AudioTimeStamp, mSMPTETime) == 32);
static_assert(offsetof(AudioTimeStamp, mFlags) == 56);

// 4 + 4 + 1 + 7 padding + 8 for the reference. This pin holds with 8-byte pointers, so a 32-bit
// build stops here.
static_assert(sizeof(AudioServerPlugInClientInfo) == 24);
static_assert(offsetof(AudioServerPlugInClientInfo, mProcessID) == 4);
static_assert(offsetof(AudioServerPlugInClientInfo, mIsNativeEndian) == 8);
static_assert(offsetof(AudioServerPlugInClientInfo, mBundleID) == 16);

static_assert(offsetof(AudioServerPlugInIOCycleInfo, mNominalIOBufferFrameSize) == 8);
static_assert(offsetof(AudioServerPlugInIOCycleInfo, mInputTime) == 16);
// The stamps are 64 bytes apart: 16, 80, 144, and then 208 for the ticks per frame. A change to
// AudioTimeStamp would move everything after mInputTime.
static_assert(offsetof(AudioServerPlugInIOCycleInfo, mOutputTime) == 80);
static_assert(offsetof(AudioServerPlugInIOCycleInfo, mCurrentTime) == 144);
static_assert(offsetof(AudioServerPlugInIOCycleInfo, mDeviceHostTicksPerFrame) == 208);
static_assert(sizeof(AudioServerPlugInIOCycleInfo) == 216);

// Host table: PropertiesChanged first, RequestDeviceConfigurationChange fifth.
static_assert(offsetof(AudioServerPlugInHostInterface, PropertiesChanged) == 0 * sizeof(void*));
static_assert(offsetof(AudioServerPlugInHostInterface, CopyFromStorage) == 1 * sizeof(void*));
static_assert(offsetof(AudioServerPlugInHostInterface, WriteToStorage) == 2 * sizeof(void*));
static_assert(offsetof(AudioServerPlugInHostInterface, DeleteFromStorage) == 3 * sizeof(void*));
static_assert(offsetof(AudioServerPlugInHostInterface, RequestDeviceConfigurationChange) == 4 * sizeof(void*));
// Catches a slot appended at the end, which the offset checks above would not notice.
static_assert(sizeof(AudioServerPlugInHostInterface) == 5 * sizeof(void*));

// Driver table: 23 pointer slots in this order.
static_assert(offsetof(AudioServerPlugInDriverInterface, _reserved) == 0 * sizeof(void*));
// Slots are counted in pointer widths, so with 8-byte pointers QueryInterface lies at byte 8 and
// EndIOOperation at byte 176.
static_assert(offsetof(AudioServerPlugInDriverInterface, QueryInterface) == 1 * sizeof(void*));
static_assert(offsetof(AudioServerPlugInDriverInterface, AddRef) == 2 * sizeof(void*));
static_assert(offsetof(AudioServerPlugInDriverInterface, Release) == 3 * sizeof(void*));
static_assert(offsetof(AudioServerPlugInDriverInterface, Initialize) == 4 * sizeof(void*));
static_assert(offsetof(AudioServerPlugInDriverInterface, CreateDevice) == 5 * sizeof(void*));
static_assert(offsetof(AudioServerPlugInDriverInterface, DestroyDevice) == 6 * sizeof(void*));
static_assert(offsetof(AudioServerPlugInDriverInterface, AddDeviceClient) == 7 * sizeof(void*));
static_assert(offsetof(AudioServerPlugInDriverInterface, RemoveDeviceClient) == 8 * sizeof(void*));
static_assert(offsetof(AudioServerPlugInDriverInterface, PerformDeviceConfigurationChange) == 9 * sizeof(void*));
// Performing and aborting a change have identical signatures, so the type system would not notice
// these two slots being swapped; the offsets do.
static_assert(offsetof(AudioServerPlugInDriverInterface, AbortDeviceConfigurationChange) == 10 * sizeof(void*));
static_assert(offsetof(AudioServerPlugInDriverInterface, HasProperty) == 11 * sizeof(void*));
static_assert(offsetof(AudioServerPlugInDriverInterface, IsPropertySettable) == 12 * sizeof(void*));
static_assert(offsetof(AudioServerPlugInDriverInterface, GetPropertyDataSize) == 13 * sizeof(void*));
static_assert(offsetof(AudioServerPlugInDriverInterface, GetPropertyData) == 14 * sizeof(void*));
static_assert(offsetof(AudioServerPlugInDriverInterface, SetPropertyData) == 15 * sizeof(void*));
// StartIO and StopIO also share one signature, and exchanging them would compile in every table
// initialised by position.
static_assert(offsetof(AudioServerPlugInDriverInterface, StartIO) == 16 * sizeof(void*));
static_assert(offsetof(AudioServerPlugInDriverInterface, StopIO) == 17 * sizeof(void*));
static_assert(offsetof(AudioServerPlugInDriverInterface, GetZeroTimeStamp) == 18 * sizeof(void*));
static_assert(offsetof(AudioServerPlugInDriverInterface, WillDoIOOperation) == 19 * sizeof(void*));
static_assert(offsetof(AudioServerPlugInDriverInterface, BeginIOOperation) == 20 * sizeof(void*));
static_assert(offsetof(AudioServerPlugInDriverInterface, DoIOOperation) == 21 * sizeof(void*));
static_assert(offsetof(AudioServerPlugInDriverInterface, EndIOOperation) == 22 * sizeof(void*));
// With 8-byte pointers the table is 184 bytes. This fails if a slot is added after EndIOOperation,
// where no offset above would change.
static_assert(sizeof(AudioServerPlugInDriverInterface) == 23 * sizeof(void*));
