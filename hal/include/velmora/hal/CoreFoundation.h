// A minimal CoreFoundation-style object layer: reference-counted CFData,
// CFString and CFUUID values that cross the plug-in boundary.
//
// ABI: every object begins with CFObjectHeader, whose layout is fixed. Each
// object carries the function that frees it, so an object made on one side of
// a dlopen boundary (plug-in or host) and released on the other is always freed
// by the code that allocated it. Reference counts are atomic.
#pragma once

#include "velmora/hal/CoreAudioTypes.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

using CFTypeID = std::uintptr_t;
using CFIndex = long;
using CFTypeRef = const void*;

struct CFObjectHeader {
    std::uint32_t magic;  // kCFObjectMagic for a live object
    CFTypeID typeID;
    std::atomic<std::int32_t> retainCount;
    void (*destroy)(CFObjectHeader*);
};

struct __CFData;
struct __CFString;
struct __CFUUID;
using CFDataRef = const __CFData*;
using CFStringRef = const __CFString*;
using CFUUIDRef = const __CFUUID*;

struct CFUUIDBytes {
    std::uint8_t byte[16];
};
static_assert(sizeof(CFUUIDBytes) == 16);

constexpr std::uint32_t kCFObjectMagic = 0x56434631;  // "VCF1"
constexpr CFTypeID kCFDataTypeID = 1;
constexpr CFTypeID kCFStringTypeID = 2;
constexpr CFTypeID kCFUUIDTypeID = 3;

// Fixed layouts behind the opaque references.
struct __CFData {
    CFObjectHeader header;
    CFIndex length;
    std::uint8_t bytes[1];  // `length` bytes follow (at least one, so empty data has a valid pointer)
};
struct __CFString {
    CFObjectHeader header;
    CFIndex length;  // UTF-8 bytes, not counting the terminating NUL
    char utf8[1];    // NUL-terminated
};
struct __CFUUID {
    CFObjectHeader header;
    CFUUIDBytes bytes;
};

// Generic operations. All accept null where it is harmless: CFRelease(nullptr)
// does nothing, CFGetTypeID(nullptr) is 0, CFEqual with a null side is false.
CFTypeRef CFRetain(CFTypeRef obj);
void CFRelease(CFTypeRef obj);
CFIndex CFGetRetainCount(CFTypeRef obj);
CFTypeID CFGetTypeID(CFTypeRef obj);
bool CFEqual(CFTypeRef a, CFTypeRef b);

CFTypeID CFDataGetTypeID();
CFDataRef CFDataCreate(const void* bytes, CFIndex length);  // null on allocation failure or length < 0
CFIndex CFDataGetLength(CFDataRef data);
const std::uint8_t* CFDataGetBytePtr(CFDataRef data);

CFTypeID CFStringGetTypeID();
CFStringRef CFStringCreateWithUTF8(const char* utf8, CFIndex length);  // length -1: up to the NUL
CFStringRef CFStringCreateWithCString(const char* utf8);
CFIndex CFStringGetLength(CFStringRef str);          // in UTF-8 bytes
const char* CFStringGetCStringPtr(CFStringRef str);  // NUL-terminated UTF-8

CFTypeID CFUUIDGetTypeID();
CFUUIDRef CFUUIDCreateFromUUIDBytes(CFUUIDBytes bytes);
// Parses the canonical 36-character hyphenated text form; null when malformed.
CFUUIDRef CFUUIDCreateFromString(const char* text);
CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid);

// True when `obj` is a live object of the given type. Used wherever a
// reference comes from outside (a property write, a qualifier) before it is
// dereferenced as that type.
bool CFIsObjectOfType(CFTypeRef obj, CFTypeID type);

namespace velmora::cf {

// Owns one reference; releases it on destruction. Moves, never copies
// implicitly (call retain() for a second owner).
template <typename Ref>
class Owned {
public:
    Owned() = default;
    explicit Owned(Ref r) : ref_(r) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Owned(Owned&& o) noexcept : ref_(o.ref_) { o.ref_ = nullptr; }
    Owned& operator=(Owned&& o) noexcept {
        if (this != &o) {
            reset();
            ref_ = o.ref_;
            o.ref_ = nullptr;
        }
        return *this;
    }
    ~Owned() { reset(); }
    void reset(Ref r = nullptr) {
        if (ref_) CFRelease(ref_);
        ref_ = r;
    }
    Ref get() const { return ref_; }
    Ref release() {
        Ref r = ref_;
        ref_ = nullptr;
        return r;
    }
    explicit operator bool() const { return ref_ != nullptr; }

private:
    Ref ref_ = nullptr;
};

}  // namespace velmora::cf
