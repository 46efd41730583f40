/*
 * Implements small reference-counted CF objects (data, strings and UUIDs), each a single malloc
 * block that begins with a common header. The create functions go through one allocator, which
 * sets the header and hands the caller the first reference. Retain and release then work on the
 * header alone, and the release that drops the last reference calls the destroy function stored
 * there. Pointers returned by the byte and C-string getters point into the object itself, so they
 * last only as long as a reference is held.
 */
#include "velmora/hal/CoreFoundation.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

const CFObjectHeader* header(CFTypeRef obj) { return static_cast<const CFObjectHeader*>(obj); }

void freeObject(CFObjectHeader* h) {
    h->magic = 0;
    // The count was built with placement new in malloc memory, so free() would not end its
    // lifetime; it is destroyed by hand.
    h->retainCount.~atomic();
    std::free(h);
}

template <typename T>
T* allocate(std::size_t extra, CFTypeID type) {
    // `extra` holds the variable-length payload in the same block as the header, so one free()
    // releases both.
    void* mem = std::malloc(sizeof(T) + extra);
    if (!mem) return nullptr;
    std::memset(mem, 0, sizeof(T) + extra);
    T* obj = static_cast<T*>(mem);
    obj->header.magic = kCFObjectMagic;
    obj->header.typeID = type;
    new (&obj->header.retainCount) std::atomic<std::int32_t>(1);
    obj->header.destroy = &freeObject;
    return obj;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

CFTypeRef CFRetain(CFTypeRef obj) {
    if (obj) const_cast<CFObjectHeader*>(header(obj))->retainCount.fetch_add(1, std::memory_order_relaxed);
    return obj;
}

void CFRelease(CFTypeRef obj) {
    if (!obj) return;
    auto* h = const_cast<CFObjectHeader*>(header(obj));
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
    // acq_rel makes writes by threads that released earlier visible before the object is
    // destroyed.
    if (h->retainCount.fetch_sub(1, std::memory_order_acq_rel) == 1) h->destroy(h);
}

CFIndex CFGetRetainCount(CFTypeRef obj) { return obj ? header(obj)->retainCount.load(std::memory_order_relaxed) : 0; }

CFTypeID CFGetTypeID(CFTypeRef obj) { return obj ? header(obj)->typeID : 0; }

bool CFIsObjectOfType(CFTypeRef obj, CFTypeID type) {
    return obj && header(obj)->magic == kCFObjectMagic && header(obj)->typeID == type;
}

bool CFEqual(CFTypeRef a, CFTypeRef b) {
    // Null equals nothing, not even another null.
    if (!a || !b) return false;
    if (a == b) return true;
    CFTypeID t = CFGetTypeID(a);
    if (t != CFGetTypeID(b)) return false;
    switch (t) {
        case kCFDataTypeID: {
            auto* da = static_cast<CFDataRef>(a);
            auto* db = static_cast<CFDataRef>(b);
            return da->length == db->length && std::memcmp(da->bytes, db->bytes, std::size_t(da->length)) == 0;
        }
        case kCFStringTypeID: {
            auto* sa = static_cast<CFStringRef>(a);
            auto* sb = static_cast<CFStringRef>(b);
            return sa->length == sb->length && std::memcmp(sa->utf8, sb->utf8, std::size_t(sa->length)) == 0;
        }
        case kCFUUIDTypeID:
            return std::memcmp(&static_cast<CFUUIDRef>(a)->bytes, &static_cast<CFUUIDRef>(b)->bytes, 16) == 0;
        default: return false;
    }
}

CFTypeID CFDataGetTypeID() { return kCFDataTypeID; }

CFDataRef CFDataCreate(const void* bytes, CFIndex length) {
    // Null bytes with length 0 are accepted and give an empty object, not a null result.
    if (length < 0 || (length > 0 && !bytes)) return nullptr;
    auto* d = allocate<__CFData>(std::size_t(length), kCFDataTypeID);
    if (!d) return nullptr;
    d->length = length;
    if (length > 0) std::memcpy(d->bytes, bytes, std::size_t(length));
    return d;
}

CFIndex CFDataGetLength(CFDataRef data) { return data ? data->length : 0; }
const std::uint8_t* CFDataGetBytePtr(CFDataRef data) { return data ? data->bytes : nullptr; }

CFTypeID CFStringGetTypeID() { return kCFStringTypeID; }

CFStringRef CFStringCreateWithUTF8(const char* utf8, CFIndex length) {
    if (!utf8) return nullptr;
    // A negative length means NUL-terminated input. Lengths count bytes, not characters: a
    // two-byte UTF-8 letter counts as 2.
    if (length < 0) length = CFIndex(std::strlen(utf8));
    auto* s = allocate<__CFString>(std::size_t(length), kCFStringTypeID);
    if (!s) return nullptr;
    s->length = length;
    std::memcpy(s->utf8, utf8, std::size_t(length));
    s->utf8[length] = '\0';
    return s;
}

CFStringRef CFStringCreateWithCString(const char* utf8) { return CFStringCreateWithUTF8(utf8, -1); }
CFIndex CFStringGetLength(CFStringRef str) { return str ? str->length : 0; }
const char* CFStringGetCStringPtr(CFStringRef str) { return str ? str->utf8 : nullptr; }

CFTypeID CFUUIDGetTypeID() { return kCFUUIDTypeID; }

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFUUIDBytes bytes) {
    auto* u = allocate<__CFUUID>(0, kCFUUIDTypeID);
    if (!u) return nullptr;
    u->bytes = bytes;
    return u;
}

CFUUIDRef CFUUIDCreateFromString(const char* text) {
    if (!text || std::strlen(text) != 36) return nullptr;
    CFUUIDBytes b{};
    int n = 0;
    // Groups have 8-4-4-4-12 digits, all even, so a digit pair never straddles a hyphen and
    // exactly 16 bytes are filled.
    for (int i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return nullptr;
            ++i;
            continue;
        }
        int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return nullptr;
        // The first digit is the high half: "7F" gives 7 << 4 | 15 = 127.
        b.byte[n++] = std::uint8_t(hi << 4 | lo);
        i += 2;
    }
    return CFUUIDCreateFromUUIDBytes(b);
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) { return uuid ? uuid->bytes : CFUUIDBytes{}; }
