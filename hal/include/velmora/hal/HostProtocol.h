// Wire format between HostClient and velmora-halhost (a Unix stream socket).
//
// Every message is one frame: a 32-bit little-endian payload length followed
// by the payload. Payloads larger than kMaxPayloadSize are refused by both
// sides (the connection is closed), so a peer can never make the other
// allocate more than that.
//
// Request payload:  u32 requestID, u8 op, op-specific body (see Request).
// Reply payload:    u32 requestID, u8 kReply, i32 status, body (see Reply).
// Notify payload:   u32 0, u8 kNotify, u32 object, u32 count, count addresses.
//
// Property values and qualifiers travel as tagged values. CF references never
// cross the socket: a CFString or CFData is sent by value and the receiving
// side makes its own object. Integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "velmora/hal/CoreAudioTypes.h"

namespace velmora::hal::proto {

// A maximal push is 8000 floats (32000 bytes); values up to 64 KiB are allowed.
constexpr std::size_t kMaxValueSize = 64 * 1024;
constexpr std::size_t kMaxPayloadSize = kMaxValueSize + 256;
constexpr std::size_t kFrameHeaderSize = 4;

enum class Op : std::uint8_t {
    hasProperty = 1,
    isSettable = 2,
    getSize = 3,
    getData = 4,
    setData = 5,
    deviceList = 6,
    translateUID = 7,
    subscribe = 8,    // the connection then also receives notifications
    unsubscribe = 9,
    reply = 0x80,
    notify = 0x81,
};

enum class ValueKind : std::uint8_t {
    none = 0,     // no value (no qualifier)
    bytes = 1,    // plain property bytes
    string = 2,   // a CFString's UTF-8 text
    data = 3,     // a CFData's bytes
    nullRef = 4,  // a null CF reference
};

struct Value {
    ValueKind kind = ValueKind::none;
    std::vector<std::uint8_t> bytes;

    static Value raw(const void* p, std::size_t n);
    static Value string(const std::string& s);
    static Value data(const void* p, std::size_t n);
    static Value null() { return Value{ValueKind::nullRef, {}}; }
};

struct Request {
    std::uint32_t id = 0;
    Op op = Op::hasProperty;
    AudioObjectID object = kAudioObjectUnknown;
    AudioObjectPropertyAddress address{0, 0, 0};
    Value qualifier;          // getSize, getData, setData
    Value data;               // setData: the value; getData: the caller's buffer contents in
    std::uint32_t capacity = 0;  // getData: the caller's buffer size
    std::string uid;          // translateUID
};

struct Reply {
    std::uint32_t id = 0;
    OSStatus status = kAudioHardwareNoError;
    std::uint32_t number = 0;           // flag, size or object ID, by request
    Value data;                         // getData
    std::vector<AudioObjectID> objects; // deviceList
};

struct Notification {
    AudioObjectID object = kAudioObjectUnknown;
    std::vector<AudioObjectPropertyAddress> addresses;
};

// Encoders return a whole frame (header included).
std::vector<std::uint8_t> encodeRequest(const Request& request);
std::vector<std::uint8_t> encodeReply(Op forOp, const Reply& reply);
std::vector<std::uint8_t> encodeNotification(const Notification& notification);

// Decoders take one payload (without the frame header). They check every
// length against the bytes present and never read past `size`; they return
// false for anything malformed, truncated, oversized or with trailing bytes.
bool decodeRequest(const std::uint8_t* payload, std::size_t size, Request* out);
// The body of a reply depends on the request; `forOp` is the op the caller sent.
bool decodeReply(Op forOp, const std::uint8_t* payload, std::size_t size, Reply* out);
bool decodeNotification(const std::uint8_t* payload, std::size_t size, Notification* out);
// Reads the request ID and op at the start of any payload.
bool peekHeader(const std::uint8_t* payload, std::size_t size, std::uint32_t* outID, Op* outOp);

// Splits a byte stream into payloads. Feed it what the socket gave; take
// complete payloads with next().
class FrameReader {
public:
    enum class Result { needMore, frame, oversized };
    void append(const std::uint8_t* bytes, std::size_t n);
    // On `frame`, `payload` holds the next payload. `oversized` is final: the
    // peer announced a frame above kMaxPayloadSize.
    Result next(std::vector<std::uint8_t>* payload);
    std::size_t buffered() const { return buffer_.size() - offset_; }

private:
    std::vector<std::uint8_t> buffer_;
    std::size_t offset_ = 0;
};

// Which property values are CF references (sent by value). Names, UIDs and the
// resource bundle are CFStrings; custom properties declared as property lists
// carry a CF object (CFData for the push property).
bool isStringSelector(AudioObjectPropertySelector selector);

// Qualifiers that are a CFString: the UID of a translation.
bool isStringQualifier(AudioObjectPropertySelector selector);

}  // namespace velmora::hal::proto
