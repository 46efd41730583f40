/*
 * Turns requests, replies and notifications into byte frames and back, and cuts a received byte
 * stream into frames. Writer leaves room for a length header and fills it in at finish();
 * FrameReader uses that length to find each payload, which a decode function then takes apart with
 * Reader. Integers are little-endian whatever the machine. An encoder and its decoder must handle
 * the same fields in the same order, as nothing in a frame names them. The decode functions refuse
 * a payload that is cut short or has bytes left over, and fill their result only on success.
 */
#include "velmora/hal/HostProtocol.h"

#include <algorithm>
#include <cstring>

namespace velmora::hal::proto {

namespace {

// Builds one frame. The header's place is reserved first because the length is known only at the
// end; finish() moves the buffer out, so a Writer serves for a single frame.
class Writer {
public:
    Writer() { out_.resize(kFrameHeaderSize); }
    // Writes over `reuse`, keeping its capacity.
    Writer(std::vector<std::uint8_t>&& reuse, std::size_t expected) : out_(std::move(reuse)) {
        out_.clear();
        out_.reserve(expected);
        out_.resize(kFrameHeaderSize);
    }
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u32(std::uint32_t v) {
        // Lowest byte first: 0x01020304 goes out as 04 03 02 01.
        for (int i = 0; i < 4; ++i) out_.push_back(std::uint8_t(v >> (8 * i)));
    }
    void address(const AudioObjectPropertyAddress& a) {
        u32(a.mSelector);
        u32(a.mScope);
        u32(a.mElement);
    }
    void bytes(const void* p, std::size_t n) {
        u32(std::uint32_t(n));
        auto* b = static_cast<const std::uint8_t*>(p);
        out_.insert(out_.end(), b, b + n);
    }
    void value(const Value& v) { value(v.kind, v.bytes); }
    void value(ValueKind kind, std::span<const std::uint8_t> content) {
        u8(std::uint8_t(kind));
        // Kinds none and nullRef end after the kind byte; these three carry a length even when
        // empty, which keeps an empty string apart from a null reference.
        if (kind == ValueKind::bytes || kind == ValueKind::string || kind == ValueKind::data)
            bytes(content.data(), content.size());
    }
    // `following`: bytes the caller sends after these, counted in the length.
    std::vector<std::uint8_t> finish(std::size_t following = 0) {
        std::uint32_t n = std::uint32_t(out_.size() - kFrameHeaderSize + following);
        for (int i = 0; i < 4; ++i) out_[std::size_t(i)] = std::uint8_t(n >> (8 * i));
        return std::move(out_);
    }

private:
    std::vector<std::uint8_t> out_;
};

// Walks a payload without reading past its end. pos_ never exceeds n_, so n_ - pos_ cannot wrap. A
// failed read may already have consumed part of its field, so the decoders give up at the first
// failure.
class Reader {
public:
    Reader(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
    bool u8(std::uint8_t* v) {
        if (n_ - pos_ < 1) return false;
        *v = p_[pos_++];
        return true;
    }
    bool u32(std::uint32_t* v) {
        if (n_ - pos_ < 4) return false;
        std::uint32_t r = 0;
        for (int i = 0; i < 4; ++i) r |= std::uint32_t(p_[pos_ + std::size_t(i)]) << (8 * i);
        pos_ += 4;
        *v = r;
        return true;
    }
    bool address(AudioObjectPropertyAddress* a) { return u32(&a->mSelector) && u32(&a->mScope) && u32(&a->mElement); }
    bool bytes(std::vector<std::uint8_t>* out) {
        std::span<const std::uint8_t> view;
        if (!bytes(&view)) return false;
        out->assign(view.begin(), view.end());
        return true;
    }
    // Gives a view into the payload, not a copy, so it lasts only as long as that buffer.
    bool bytes(std::span<const std::uint8_t>* out) {
        std::uint32_t len = 0;
        if (!u32(&len)) return false;
        // The length is compared with what is left, not added to pos_, so a huge one cannot
        // overflow the check.
        if (len > kMaxValueSize || len > n_ - pos_) return false;
        *out = std::span<const std::uint8_t>(p_ + pos_, len);
        pos_ += len;
        return true;
    }
    bool value(Value* v) {
        std::span<const std::uint8_t> view;
        if (!value(&v->kind, &view)) return false;
        v->bytes.assign(view.begin(), view.end());
        return true;
    }
    // The value's kind, and its bytes where they lie.
    bool value(ValueKind* kind, std::span<const std::uint8_t>* view) {
        std::uint8_t k = 0;
        if (!u8(&k)) return false;
        switch (ValueKind(k)) {
            case ValueKind::none:
            case ValueKind::nullRef:
                *kind = ValueKind(k);
                *view = {};
                return true;
            case ValueKind::bytes:
            case ValueKind::string:
            case ValueKind::data: *kind = ValueKind(k); return bytes(view);
        }
        return false;
    }
    bool done() const { return pos_ == n_; }

private:
    const std::uint8_t* p_;
    std::size_t n_;
    std::size_t pos_ = 0;
};

bool opHasAddress(Op op) {
    switch (op) {
        case Op::hasProperty:
        case Op::isSettable:
        case Op::getSize:
        case Op::getData:
        case Op::setData:
        case Op::subscribe:
        case Op::unsubscribe: return true;
        default: return false;
    }
}

// Takes the request ops to be one unbroken run of numbers from hasProperty to unsubscribe;
// decodeRequest() refuses an op numbered outside it.
bool isRequestOp(std::uint8_t op) { return op >= std::uint8_t(Op::hasProperty) && op <= std::uint8_t(Op::unsubscribe); }

}  // namespace

Value Value::raw(const void* p, std::size_t n) {
    Value v{ValueKind::bytes, {}};
    if (n) v.bytes.assign(static_cast<const std::uint8_t*>(p), static_cast<const std::uint8_t*>(p) + n);
    return v;
}

Value Value::string(const std::string& s) {
    return Value{ValueKind::string, std::vector<std::uint8_t>(s.begin(), s.end())};
}

Value Value::data(const void* p, std::size_t n) {
    Value v{ValueKind::data, {}};
    if (n) v.bytes.assign(static_cast<const std::uint8_t*>(p), static_cast<const std::uint8_t*>(p) + n);
    return v;
}

namespace {

// Room for everything of a request but its values.
constexpr std::size_t kRequestOverhead = 64;

}  // namespace

std::vector<std::uint8_t> encodeRequest(const Request& r) {
    std::vector<std::uint8_t> frame;
    encodeRequest(r, &frame);
    return frame;
}

// Encodes into the caller's buffer, whose old content is lost and whose capacity is used again.
// Which fields follow the id and op depends on the op, and decodeRequest() has to mirror these
// choices.
void encodeRequest(const Request& r, std::vector<std::uint8_t>* frame) {
    Writer w(std::move(*frame), kRequestOverhead + r.qualifier.bytes.size() + r.data.bytes.size() + r.uid.size());
    w.u32(r.id);
    w.u8(std::uint8_t(r.op));
    if (opHasAddress(r.op)) {
        w.u32(r.object);
        w.address(r.address);
    }
    switch (r.op) {
        case Op::getSize: w.value(r.qualifier); break;
        case Op::getData:
            w.value(r.qualifier);
            w.u32(r.capacity);
            w.value(r.data);
            break;
        case Op::setData:
            w.value(r.qualifier);
            w.value(r.data);
            break;
        case Op::translateUID: w.bytes(r.uid.data(), r.uid.size()); break;
        default: break;
    }
    *frame = w.finish();
}

// Encodes a setData frame up to the value's bytes, which the caller must send straight after it,
// for example as the second span of sendAll(). A large value then need not be copied into the
// frame. The kind must be bytes, string or data, since Reader expects a length only after these.
void encodeSetDataHead(std::uint32_t id, AudioObjectID object, const AudioObjectPropertyAddress& address,
                       const Value& qualifier, ValueKind kind, std::size_t valueSize,
                       std::vector<std::uint8_t>* frame) {
    // Laid out as encodeRequest lays out a setData, but for the value's bytes.
    Writer w(std::move(*frame), kRequestOverhead + qualifier.bytes.size());
    w.u32(id);
    w.u8(std::uint8_t(Op::setData));
    w.u32(object);
    w.address(address);
    w.value(qualifier);
    w.u8(std::uint8_t(kind));
    // Both lengths count bytes that are not in this buffer. With a qualifier of kind none and a
    // valueSize of 1000, the payload written here is 27 bytes and the header says 1027.
    w.u32(std::uint32_t(valueSize));
    *frame = w.finish(valueSize);
}

// With dataView given, a setData value stays in the payload and dataView points at it, while
// out->data gets only its kind; the payload must then outlive the view. Without dataView the value
// is copied.
bool decodeRequest(const std::uint8_t* payload, std::size_t size, Request* out,
                   std::span<const std::uint8_t>* dataView) {
    if (dataView) *dataView = {};
    if (!payload || !out || size > kMaxPayloadSize) return false;
    Reader rd(payload, size);
    Request r;
    std::uint8_t op = 0;
    if (!rd.u32(&r.id) || !rd.u8(&op) || !isRequestOp(op)) return false;
    r.op = Op(op);
    if (opHasAddress(r.op) && (!rd.u32(&r.object) || !rd.address(&r.address))) return false;
    switch (r.op) {
        case Op::getSize:
            if (!rd.value(&r.qualifier)) return false;
            break;
        case Op::getData:
            if (!rd.value(&r.qualifier) || !rd.u32(&r.capacity) || !rd.value(&r.data)) return false;
            break;
        case Op::setData:
            if (!rd.value(&r.qualifier)) return false;
            if (dataView) {
                if (!rd.value(&r.data.kind, dataView)) return false;
            } else if (!rd.value(&r.data)) {
                return false;
            }
            break;
        case Op::translateUID: {
            std::vector<std::uint8_t> text;
            if (!rd.bytes(&text)) return false;
            r.uid.assign(text.begin(), text.end());
            break;
        }
        default: break;
    }
    // Bytes left over mean the two sides disagree on the layout. The view may already be set by
    // now, so it is cleared to leave nothing of a refused request.
    if (!rd.done()) {
        if (dataView) *dataView = {};
        return false;
    }
    *out = std::move(r);
    return true;
}

// A reply does not say which op it answers, and its body is laid out by forOp alone, whatever the
// status. decodeReply() must therefore be given the op of the request that had this id.
std::vector<std::uint8_t> encodeReply(Op forOp, const Reply& r) {
    Writer w;
    w.u32(r.id);
    w.u8(std::uint8_t(Op::reply));
    w.u32(std::uint32_t(r.status));
    switch (forOp) {
        case Op::hasProperty:
        case Op::isSettable:
        case Op::getSize:
        case Op::translateUID: w.u32(r.number); break;
        case Op::getData: w.value(r.data); break;
        case Op::deviceList:
            w.u32(std::uint32_t(r.objects.size()));
            for (AudioObjectID id : r.objects) w.u32(id);
            break;
        default: break;
    }
    return w.finish();
}

bool decodeReply(Op forOp, const std::uint8_t* payload, std::size_t size, Reply* out) {
    if (!payload || !out || size > kMaxPayloadSize) return false;
    Reader rd(payload, size);
    Reply r;
    std::uint8_t op = 0;
    std::uint32_t status = 0;
    if (!rd.u32(&r.id) || !rd.u8(&op) || op != std::uint8_t(Op::reply) || !rd.u32(&status)) return false;
    r.status = OSStatus(status);
    switch (forOp) {
        case Op::hasProperty:
        case Op::isSettable:
        case Op::getSize:
        case Op::translateUID:
            if (!rd.u32(&r.number)) return false;
            break;
        case Op::getData:
            if (!rd.value(&r.data)) return false;
            break;
        case Op::deviceList: {
            std::uint32_t count = 0;
            // Bounds the count before reserve(), so a false one cannot ask for a huge allocation;
            // each id takes 4 bytes of payload.
            if (!rd.u32(&count) || count > kMaxPayloadSize / 4) return false;
            r.objects.reserve(count);
            for (std::uint32_t i = 0; i < count; ++i) {
                AudioObjectID id = 0;
                if (!rd.u32(&id)) return false;
                r.objects.push_back(id);
            }
            break;
        }
        default: break;
    }
    if (!rd.done()) return false;
    *out = std::move(r);
    return true;
}

std::vector<std::uint8_t> encodeNotification(const Notification& n) {
    Writer w;
    w.u32(0);
    w.u8(std::uint8_t(Op::notify));
    w.u32(n.object);
    w.u32(std::uint32_t(n.addresses.size()));
    for (const auto& a : n.addresses) w.address(a);
    return w.finish();
}

bool decodeNotification(const std::uint8_t* payload, std::size_t size, Notification* out) {
    if (!payload || !out || size > kMaxPayloadSize) return false;
    Reader rd(payload, size);
    Notification n;
    std::uint32_t id = 0, count = 0;
    std::uint8_t op = 0;
    if (!rd.u32(&id) || !rd.u8(&op) || op != std::uint8_t(Op::notify) || !rd.u32(&n.object) || !rd.u32(&count))
        return false;
    // An address is three 32-bit fields, 12 bytes in memory as on the wire, so no payload can hold
    // more than this.
    if (count > kMaxPayloadSize / sizeof(AudioObjectPropertyAddress)) return false;
    n.addresses.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        AudioObjectPropertyAddress a{};
        if (!rd.address(&a)) return false;
        n.addresses.push_back(a);
    }
    if (!rd.done()) return false;
    *out = std::move(n);
    return true;
}

bool peekHeader(const std::uint8_t* payload, std::size_t size, std::uint32_t* outID, Op* outOp) {
    if (!payload || size < 5) return false;
    Reader rd(payload, size);
    std::uint8_t op = 0;
    std::uint32_t id = 0;
    if (!rd.u32(&id) || !rd.u8(&op)) return false;
    if (outID) *outID = id;
    if (outOp) *outOp = Op(op);
    return true;
}

// Returns room for n bytes after the unread ones; commit() then says how many were filled in. The
// buffer may be moved, replaced or written over, so a view from next() must not be used after this
// call.
std::uint8_t* FrameReader::prepare(std::size_t n) {
    if (begin_ == end_) begin_ = end_ = 0;
    if (capacity_ - end_ < n) {
        // With capacity 100 and unread bytes from 60 up to 90, a call for 50 moves those 30 to the
        // front. A call for 80 does not fit beside them and grows the buffer to max(200, 110) =
        // 200.
        const std::size_t unread = end_ - begin_;
        if (begin_ > 0 && capacity_ - unread >= n) {
            // Room enough once the unread bytes move to the front.
            std::memmove(data_.get(), data_.get() + begin_, unread);
        } else {
            std::size_t grown = std::max(capacity_ * 2, unread + n);
            auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
            if (unread) std::memcpy(bigger.get(), data_.get() + begin_, unread);
            data_ = std::move(bigger);
            capacity_ = grown;
        }
        begin_ = 0;
        end_ = unread;
    }
    return data_.get() + end_;
}

void FrameReader::commit(std::size_t n) { end_ += std::min(n, capacity_ - end_); }

void FrameReader::append(const std::uint8_t* bytes, std::size_t n) {
    if (n == 0) return;
    std::memcpy(prepare(n), bytes, n);
    commit(n);
}

// Hands out the oldest complete frame and steps past it. One receive may bring several frames; the
// rest stay buffered for later calls, which is why readFrame() asks here before it touches the
// socket.
FrameReader::Result FrameReader::next(std::span<const std::uint8_t>* payload) {
    std::size_t avail = end_ - begin_;
    if (avail < kFrameHeaderSize) return Result::needMore;
    const std::uint8_t* h = data_.get() + begin_;
    std::uint32_t len =
        std::uint32_t(h[0]) | (std::uint32_t(h[1]) << 8) | (std::uint32_t(h[2]) << 16) | (std::uint32_t(h[3]) << 24);
    // begin_ stays put, so later calls report oversized again: the start of the next frame cannot
    // be found, and readFrame() gives the connection up as broken.
    if (len > kMaxPayloadSize) return Result::oversized;
    if (avail - kFrameHeaderSize < len) return Result::needMore;
    *payload = std::span<const std::uint8_t>(h + kFrameHeaderSize, len);
    begin_ += kFrameHeaderSize + len;
    return Result::frame;
}

// Copies the payload, which then stays valid across further reads; on any other result the vector
// is left as it was.
FrameReader::Result FrameReader::next(std::vector<std::uint8_t>* payload) {
    std::span<const std::uint8_t> view;
    Result r = next(&view);
    if (r == Result::frame) payload->assign(view.begin(), view.end());
    return r;
}

bool isStringSelector(AudioObjectPropertySelector s) {
    return s == FourCC("lnam") || s == FourCC("lmak") || s == FourCC("uid ") || s == FourCC("muid") ||
           s == FourCC("rsrc");
}

bool isStringQualifier(AudioObjectPropertySelector s) { return s == kAudioHardwarePropertyTranslateUIDToDevice; }

}  // namespace velmora::hal::proto
