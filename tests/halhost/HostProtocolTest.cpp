// The socket protocol's encoder and decoders: what goes out comes back the
// same, and nothing malformed, truncated or oversized is accepted.
#include "velmora/hal/HostProtocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace proto = velmora::hal::proto;
using proto::Op;
using proto::Value;

namespace {

// Drops the length header so the result can go to the decoders, which take a bare payload. The
// frame must be at least kFrameHeaderSize bytes long, or the begin iterator passes the end.
std::vector<std::uint8_t> payloadOf(const std::vector<std::uint8_t>& frame) {
    return {frame.begin() + proto::kFrameHeaderSize, frame.end()};
}

// Fills the fields that the op is tested with and leaves the others at their defaults, so the
// round-trip test can compare them for any op. Object and address are set even for deviceList and
// translateUID, whose comparison is skipped there.
proto::Request makeRequest(Op op) {
    proto::Request r;
    r.id = 77;
    r.op = op;
    r.object = 42;
    r.address = {FourCC("vlpm"), kAudioObjectPropertyScopeGlobal, 0};
    switch (op) {
        case Op::getSize: r.qualifier = Value::string(kVelmoraDeviceUID); break;
        case Op::getData:
            // Qualifier and data get different bytes and lengths here, so an encoder or decoder
            // that swapped the two would be caught.
            r.qualifier = Value::raw("\x01\x02\x03\x04", 4);
            r.capacity = 4096;
            r.data = Value::raw("\xAA\xBB", 2);
            break;
        case Op::setData: {
            std::vector<float> samples(8000, 0.25f);
            // 8000 floats of 4 bytes make a 32000-byte value, which makes this by far the largest
            // request in the tests.
            r.data = Value::data(samples.data(), samples.size() * sizeof(float));
            break;
        }
        case Op::translateUID: r.uid = kVelmoraDeviceUID; break;
        default: break;
    }
    return r;
}

// Written out by hand: an op missing here is left out of both the round-trip and the frame reader
// test. A new op with fields of its own also needs a case in makeRequest.
const Op kRequestOps[] = {Op::hasProperty, Op::isSettable,   Op::getSize,   Op::getData,    Op::setData,
                          Op::deviceList,  Op::translateUID, Op::subscribe, Op::unsubscribe};

}  // namespace

TEST(HostProtocol, EveryRequestSurvivesTheRoundTripAndNoPrefixDecodes) {
    for (Op op : kRequestOps) {
        SCOPED_TRACE(int(op));
        proto::Request in = makeRequest(op);
        auto payload = payloadOf(proto::encodeRequest(in));
        proto::Request out;
        ASSERT_TRUE(proto::decodeRequest(payload.data(), payload.size(), &out));
        EXPECT_EQ(out.id, in.id);
        EXPECT_EQ(out.op, in.op);
        EXPECT_EQ(out.uid, in.uid);
        EXPECT_EQ(out.capacity, in.capacity);
        // Kind and bytes are checked separately, since equal bytes under another kind are a
        // different value.
        EXPECT_EQ(out.qualifier.kind, in.qualifier.kind);
        EXPECT_EQ(out.qualifier.bytes, in.qualifier.bytes);
        EXPECT_EQ(out.data.kind, in.data.kind);
        EXPECT_EQ(out.data.bytes, in.data.bytes);
        // These two ops come back without object and address, so comparing them with what
        // makeRequest set would fail.
        if (op != Op::deviceList && op != Op::translateUID) {
            EXPECT_EQ(out.object, in.object);
            EXPECT_TRUE(out.address == in.address);
        }
        // Truncated anywhere, or with a byte too many, it is refused.
        for (std::size_t n = 0; n < payload.size(); n += (payload.size() > 600 ? 97 : 1))
            EXPECT_FALSE(proto::decodeRequest(payload.data(), n, &out)) << "prefix " << n;
        // The decoder has to use up the payload exactly; one trailing byte after a complete
        // request is enough for a refusal.
        auto longer = payload;
        longer.push_back(0);
        EXPECT_FALSE(proto::decodeRequest(longer.data(), longer.size(), &out));
    }
}

TEST(HostProtocol, RepliesAndNotificationsRoundTrip) {
    // One reply with all fields filled serves for all ops. Each op should carry its own fields and
    // drop the others, so a field that leaks into the wrong reply shows up as a non-default value.
    proto::Reply r;
    r.id = 9;
    // An error status does not suppress the body: number, data and objects are still expected back
    // beside it.
    r.status = kAudioHardwareBadObjectError;
    r.number = 123;
    // The explicit length matters because the bytes contain zeros, where a C string would end.
    r.data = Value::data("\x10\x00\x00\x00", 4);
    r.objects = {40, 47};
    // The flags tell which fields the op's reply carries. With all three false, as for setData,
    // just id and status come back.
    struct Case {
        Op op;
        bool number, data, objects;
    } cases[] = {{Op::hasProperty, true, false, false}, {Op::getSize, true, false, false},
                 {Op::getData, false, true, false},     {Op::setData, false, false, false},
                 {Op::deviceList, false, false, true},  {Op::translateUID, true, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.op));
        auto payload = payloadOf(proto::encodeReply(c.op, r));
        proto::Reply out;
        // The set of fields depends on the op, so the caller has to pass the decoder the same op
        // that the reply was encoded with.
        ASSERT_TRUE(proto::decodeReply(c.op, payload.data(), payload.size(), &out));
        EXPECT_EQ(out.id, 9u);
        EXPECT_EQ(out.status, kAudioHardwareBadObjectError);
        EXPECT_EQ(out.number, c.number ? 123u : 0u);
        EXPECT_EQ(out.data.bytes, c.data ? r.data.bytes : std::vector<std::uint8_t>{});
        EXPECT_EQ(out.objects, c.objects ? r.objects : std::vector<AudioObjectID>{});
        for (std::size_t n = 0; n < payload.size(); ++n)
            EXPECT_FALSE(proto::decodeReply(c.op, payload.data(), n, &out));
    }
    // The second address has unequal scope and element, 1 and 2, so mixing them up would fail the
    // comparison below.
    proto::Notification note{47, {{FourCC("nsrt"), kAudioObjectPropertyScopeGlobal, 0}, {FourCC("goin"), 1, 2}}};
    auto payload = payloadOf(proto::encodeNotification(note));
    proto::Notification out;
    ASSERT_TRUE(proto::decodeNotification(payload.data(), payload.size(), &out));
    EXPECT_EQ(out.object, 47u);
    ASSERT_EQ(out.addresses.size(), 2u);
    EXPECT_TRUE(out.addresses[1] == note.addresses[1]);
    // A reply is not a notification and the other way round.
    proto::Reply asReply;
    EXPECT_FALSE(proto::decodeReply(Op::hasProperty, payload.data(), payload.size(), &asReply));
}

// Hand-made payloads a hostile client could send.
TEST(HostProtocol, MalformedRequestsAreRefused) {
    // Appends the low byte first: 0xFFFFFFF0 goes out as F0 FF FF FF.
    auto le32 = [](std::vector<std::uint8_t>& v, std::uint32_t x) {
        for (int i = 0; i < 4; ++i) v.push_back(std::uint8_t(x >> (8 * i)));
    };
    // Request id 1 in four bytes, then the op byte: five bytes in all.
    auto header = [&](std::uint8_t op) {
        std::vector<std::uint8_t> v;
        le32(v, 1);
        v.push_back(op);
        return v;
    };
    // Adds four zero words, one for the object and three for the address, which brings the payload
    // to 21 bytes.
    auto withAddress = [&](std::uint8_t op) {
        auto v = header(op);
        for (int i = 0; i < 4; ++i) le32(v, 0);
        return v;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> payload;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}});
    cases.push_back({"unknown op", header(0x33)});
    cases.push_back({"reply op from a client", header(0x80)});
    {
        auto v = withAddress(std::uint8_t(Op::setData));
        v.push_back(0);  // no qualifier
        v.push_back(9);  // unknown value kind
        cases.push_back({"unknown value kind", v});
    }
    {
        auto v = withAddress(std::uint8_t(Op::setData));
        v.push_back(0);
        v.push_back(std::uint8_t(proto::ValueKind::data));
        // The payload is 27 bytes by now. A bounds check that added this length to 27 in 32 bits
        // would wrap to 11 and pass, so the length has to be compared with the bytes that remain.
        le32(v, 0xFFFFFFF0u);  // a length far past the end
        cases.push_back({"huge length", v});
    }
    {
        auto v = withAddress(std::uint8_t(Op::setData));
        v.push_back(0);
        v.push_back(std::uint8_t(proto::ValueKind::data));
        le32(v, std::uint32_t(proto::kMaxValueSize + 4));
        // The announced bytes are really there, so truncation cannot be the reason for the
        // refusal; the size limit has to be.
        v.resize(v.size() + proto::kMaxValueSize + 4, 0);
        cases.push_back({"value above the limit", v});
    }
    {
        auto v = header(std::uint8_t(Op::translateUID));
        // Announces ten characters, but one follows.
        le32(v, 10);
        v.push_back('x');
        cases.push_back({"short UID", v});
    }
    for (const auto& c : cases) {
        proto::Request out;
        // For the empty case data() may be null and the size is 0, so the decoder must check the
        // size before it reads.
        EXPECT_FALSE(proto::decodeRequest(c.payload.data(), c.payload.size(), &out)) << c.name;
    }
    // A maximal push fits.
    std::vector<float> push(8000, 0.5f);
    proto::Request r = makeRequest(Op::setData);
    r.data = Value::data(push.data(), push.size() * sizeof(float));
    auto frame = proto::encodeRequest(r);
    EXPECT_LE(frame.size() - proto::kFrameHeaderSize, proto::kMaxPayloadSize);
    proto::Request out;
    // The 4 is the frame header's size, skipped by hand here instead of through payloadOf.
    EXPECT_TRUE(proto::decodeRequest(frame.data() + 4, frame.size() - 4, &out));
}

TEST(HostProtocol, FrameReaderSplitsAnyChunkingAndStopsAtOversizedFrames) {
    std::vector<std::uint8_t> stream;
    std::vector<std::vector<std::uint8_t>> payloads;
    for (Op op : kRequestOps) {
        auto f = proto::encodeRequest(makeRequest(op));
        payloads.push_back(payloadOf(f));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    // Chunks of 1 and 3 bytes split the four-byte header itself, 4096 cuts the large setData frame
    // into several pieces, and the full size delivers all frames in one append.
    for (std::size_t chunk : {std::size_t(1), std::size_t(3), std::size_t(4096), stream.size()}) {
        proto::FrameReader reader;
        std::vector<std::vector<std::uint8_t>> got;
        std::vector<std::uint8_t> p;
        for (std::size_t pos = 0; pos < stream.size(); pos += chunk) {
            // One append can complete several frames or none, so the reader is drained after each.
            // The min shortens the last chunk to what is left of the stream.
            reader.append(stream.data() + pos, std::min(chunk, stream.size() - pos));
            while (reader.next(&p) == proto::FrameReader::Result::frame) got.push_back(p);
        }
        EXPECT_EQ(got, payloads) << "chunk " << chunk;
        EXPECT_EQ(reader.buffered(), 0u);
    }
    proto::FrameReader reader;
    // One byte over the limit, the smallest length that must be refused.
    std::uint32_t big = std::uint32_t(proto::kMaxPayloadSize + 1);
    std::uint8_t header[4] = {std::uint8_t(big), std::uint8_t(big >> 8), std::uint8_t(big >> 16),
                              std::uint8_t(big >> 24)};
    // With three of the four header bytes the length is still unknown, so the reader asks for
    // more. The fourth byte settles it: the frame is refused before any of its payload has
    // arrived.
    reader.append(header, 3);
    std::vector<std::uint8_t> p;
    EXPECT_EQ(reader.next(&p), proto::FrameReader::Result::needMore);
    reader.append(header + 3, 1);
    EXPECT_EQ(reader.next(&p), proto::FrameReader::Result::oversized);
}

// The push's own path: a request head followed by the value from where it
// lies, decoded with the value left in place, and frames received straight
// into the reader.
TEST(HostProtocol, APushSentInPlaceIsTheSameRequest) {
    struct Case {
        const char* name;
        Value qualifier;
        proto::ValueKind kind;
        std::vector<std::uint8_t> value;
    } cases[] = {
        {"maximal push", {}, proto::ValueKind::data, std::vector<std::uint8_t>(32000, 0x3E)},
        {"empty push", {}, proto::ValueKind::data, {}},
        {"string with a qualifier", Value::raw("\x05\x06", 2), proto::ValueKind::string, {'a', 'b', 'c'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        proto::Request r;
        r.id = 9;
        r.op = Op::setData;
        r.object = 42;
        r.address = {FourCC("vlpm"), kAudioObjectPropertyScopeGlobal, 0};
        r.qualifier = c.qualifier;
        r.data.kind = c.kind;
        r.data.bytes = c.value;

        std::vector<std::uint8_t> head = {1, 2, 3};  // a reused buffer's old bytes are dropped
        // The head receives the value's size but not its bytes, so the lengths it writes already
        // count bytes that the sender adds afterwards.
        proto::encodeSetDataHead(r.id, r.object, r.address, r.qualifier, c.kind, c.value.size(), &head);
        std::vector<std::uint8_t> wire = head;
        wire.insert(wire.end(), c.value.begin(), c.value.end());
        // Compares whole frames, header included, so a receiver cannot tell the two ways of
        // sending apart.
        EXPECT_EQ(wire, proto::encodeRequest(r));

        // Received in odd chunks straight into the reader's buffer.
        proto::FrameReader reader;
        std::span<const std::uint8_t> payload;
        std::size_t pos = 0;
        proto::FrameReader::Result result = proto::FrameReader::Result::needMore;
        // Stops at the first complete frame; the bound on pos ends the loop if none ever
        // completes. The maximal push takes 42 rounds of up to 777 bytes, the short cases one.
        while (result == proto::FrameReader::Result::needMore && pos < wire.size()) {
            std::size_t n = std::min<std::size_t>(777, wire.size() - pos);
            // prepare comes first and yields room to write into, then commit tells how many bytes
            // were really filled. Here at most 777 of the 4096 requested are used.
            std::memcpy(reader.prepare(4096), wire.data() + pos, n);
            reader.commit(n);
            pos += n;
            result = reader.next(&payload);
        }
        ASSERT_EQ(result, proto::FrameReader::Result::frame);
        proto::Request decoded;
        std::span<const std::uint8_t> view;
        // With the fourth argument the value is reported through the view instead of being copied
        // into the request. Payload and view own no bytes, so the reader must outlive them, and it
        // is not fed again while they are in use.
        ASSERT_TRUE(proto::decodeRequest(payload.data(), payload.size(), &decoded, &view));
        EXPECT_EQ(decoded.data.kind, c.kind);
        EXPECT_TRUE(decoded.data.bytes.empty()) << "the value stays where it is";
        EXPECT_EQ(std::vector<std::uint8_t>(view.begin(), view.end()), c.value);
        // The qualifier, unlike the value, is still stored in the request itself.
        EXPECT_EQ(decoded.qualifier.bytes, c.qualifier.bytes);
        // The frame counts as consumed once next has returned it, even though the payload is still
        // being read.
        EXPECT_EQ(reader.buffered(), 0u);
    }
    // A view is only handed out for a request that decodes whole.
    auto frame = proto::encodeRequest(makeRequest(Op::setData));
    auto payload = payloadOf(frame);
    // The extra byte follows a complete value, so the decoder has already found the value when it
    // learns that the request is bad. It may set the view only after that last check.
    payload.push_back(0);
    proto::Request decoded;
    std::span<const std::uint8_t> view;
    EXPECT_FALSE(proto::decodeRequest(payload.data(), payload.size(), &decoded, &view));
    EXPECT_TRUE(view.empty());
}
