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

#include "velmora/hal/CoreAudioTypes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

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
    subscribe = 8,  // the connection then also receives notifications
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
    Value qualifier;             // getSize, getData, setData
    Value data;                  // setData: the value; getData: the caller's buffer contents in
    std::uint32_t capacity = 0;  // getData: the caller's buffer size
    std::string uid;             // translateUID
};

struct Reply {
    std::uint32_t id = 0;
    OSStatus status = kAudioHardwareNoError;
    std::uint32_t number = 0;            // flag, size or object ID, by request
    Value data;                          // getData
    std::vector<AudioObjectID> objects;  // deviceList
};

struct Notification {
    AudioObjectID object = kAudioObjectUnknown;
    std::vector<AudioObjectPropertyAddress> addresses;
};

// Encoders return a whole frame (header included).
std::vector<std::uint8_t> encodeRequest(const Request& request);
// The same frame, written over `frame` (whose capacity is reused).
void encodeRequest(const Request& request, std::vector<std::uint8_t>* frame);
// The frame of a setData request up to its value's bytes: the caller sends
// the `valueSize` bytes of the value (of kind bytes, string or data) right
// after it, from wherever they lie, and the lengths in the frame count them.
// Head and value together are the bytes encodeRequest gives for the equal
// Request. For the push, which carries up to 32000 bytes per packet.
void encodeSetDataHead(std::uint32_t id, AudioObjectID object, const AudioObjectPropertyAddress& address,
                       const Value& qualifier, ValueKind kind, std::size_t valueSize, std::vector<std::uint8_t>* frame);

std::vector<std::uint8_t> encodeReply(Op forOp, const Reply& reply);
std::vector<std::uint8_t> encodeNotification(const Notification& notification);

// Decoders take one payload (without the frame header). They check every
// length against the bytes present and never read past `size`; they return
// false for anything malformed, truncated, oversized or with trailing bytes.
// When `dataView` is given, the value of a setData is not copied: out->data
// gets only its kind, and *dataView views its bytes inside `payload` (valid
// as long as the payload). For other requests *dataView is empty.
bool decodeRequest(const std::uint8_t* payload, std::size_t size, Request* out,
                   std::span<const std::uint8_t>* dataView = nullptr);
// The body of a reply depends on the request; `forOp` is the op the caller sent.
bool decodeReply(Op forOp, const std::uint8_t* payload, std::size_t size, Reply* out);
bool decodeNotification(const std::uint8_t* payload, std::size_t size, Notification* out);
// Reads the request ID and op at the start of any payload.
bool peekHeader(const std::uint8_t* payload, std::size_t size, std::uint32_t* outID, Op* outOp);

// Splits a byte stream into payloads. Feed it what the socket gave (append,
// or receive straight into prepare() and commit()); take complete payloads
// with next().
class FrameReader {
public:
    enum class Result { needMore, frame, oversized };
    FrameReader() = default;
    FrameReader(FrameReader&&) noexcept = default;
    FrameReader& operator=(FrameReader&&) noexcept = default;

    void append(const std::uint8_t* bytes, std::size_t n);
    // Room for `n` more bytes at the end of the buffer; commit() then says
    // how many of them were filled. Invalidates views from next().
    std::uint8_t* prepare(std::size_t n);
    void commit(std::size_t n);
    // On `frame`, `payload` holds the next payload. `oversized` is final: the
    // peer announced a frame above kMaxPayloadSize.
    Result next(std::vector<std::uint8_t>* payload);
    // The same, but `payload` views the reader's buffer: valid until the next
    // call to append(), prepare() or next().
    Result next(std::span<const std::uint8_t>* payload);
    std::size_t buffered() const { return end_ - begin_; }

private:
    // Raw storage: bytes received into it are written once, never zeroed first.
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;  // first unread byte
    std::size_t end_ = 0;    // one past the last received byte
};

// Which property values are CF references (sent by value). Names, UIDs and the
// resource bundle are CFStrings; custom properties declared as property lists
// carry a CF object (CFData for the push property).
bool isStringSelector(AudioObjectPropertySelector selector);

// Qualifiers that are a CFString: the UID of a translation.
bool isStringQualifier(AudioObjectPropertySelector selector);

}  // namespace velmora::hal::proto
