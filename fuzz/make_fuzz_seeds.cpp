// Writes the fuzz targets' seed corpora and dictionaries with the encoders the
// real peers use: packets as velmora-send encodes them, requests as its upload
// client writes them, host messages as HostClient and velmora-halhost frame
// them. A seed that starts where real traffic starts lets the fuzzer spend
// its time past the first checks.
//
//   velmora_fuzz_seeds write DIR   writes DIR/corpus/<target>/<name> and DIR/<target>.dict
//   velmora_fuzz_seeds check DIR   exit 1 if any of those files differs (the encoders changed)
//
// Other files in the corpus directories are left alone.
#include "velmora/hal/CoreAudioTypes.h"
#include "velmora/hal/HostProtocol.h"
#include "velmora/tools/UploadClient.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace proto = velmora::hal::proto;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The token fuzz_http_peer's peer expects.
constexpr const char* kFuzzToken = "0a1b2c3d4e5f";

// Adds no terminating zero, so a seed is exactly as long as its text.
Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The left side is taken by value, so in a chain of sums the temporary is moved along and extended
// instead of being copied at each step.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Depends on n alone, with no randomness, because check mode compares the files byte for byte.
std::vector<std::int16_t> tone(std::size_t n) {
    std::vector<std::int16_t> v(n);
    // A coarse triangle over the whole range, extremes included.
    for (std::size_t i = 0; i < n; ++i) {
        // Rises from -32768 in steps of 2048 to 30720 at phase 31, jumps to 32767 at phase 32,
        // then falls to -30721 at phase 63. All of these fit 16 bits, so the cast below loses
        // nothing. A packet of one sample therefore holds -32768.
        long phase = long(i % 64);
        long s = phase < 32 ? -32768 + phase * 2048 : 32767 - (phase - 32) * 2048;
        v[i] = std::int16_t(s);
    }
    return v;
}

// An encoded body of n samples takes 8 + 2n bytes, the relation fuzz_audio_packet checks: 160
// samples make 328 bytes. Zero samples leave the 8 leading bytes alone.
Bytes packet(std::size_t n) {
    auto t = tone(n);
    return velmora::tools::encodePacket(t);
}

// Changes the first match only. Without a match the text comes back as it was and nothing is
// reported, so the pieces callers search for must be spelled exactly as requestHead writes them;
// otherwise a variant quietly becomes a copy of the valid request.
std::string replaceOnce(std::string s, const std::string& from, const std::string& to) {
    auto at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

// fuzz_http_peer's input: two bytes that pick read sizes and whether sends
// fail, then the client's byte stream.
Bytes peerInput(std::uint8_t a, std::uint8_t b, const Bytes& stream) { return Bytes{a, b} + stream; }

// The announced length is taken from the body and the token is the one the peer expects, so a
// request built here is wrong only if its body is.
Bytes upload(const Bytes& body, const std::string& host = "192.168.1.20") {
    return bytesOf(velmora::tools::requestHead(host, 8439, kFuzzToken, body.size())) + body;
}

// The payload of a frame (what decodeRequest and the other decoders take).
Bytes payloadOf(const Bytes& frame) { return Bytes(frame.begin() + proto::kFrameHeaderSize, frame.end()); }

// The id and object are fixed, arbitrary numbers, which keeps the files reproducible. Callers add
// what their op needs on top: a capacity, a qualifier, data or a UID.
proto::Request request(proto::Op op, AudioObjectPropertySelector selector) {
    proto::Request r;
    r.id = 7;
    r.op = op;
    r.object = 42;
    r.address = {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    return r;
}

// Writes one line of a libFuzzer dictionary, name="value". Quotes, backslashes and bytes outside
// printable ASCII become hex escapes, since a bare quote would end the value early: a carriage
// return and line feed come out as \x0D\x0A.
std::string dictEntry(const std::string& name, const Bytes& value) {
    std::string line = name + "=\"";
    // Room for the backslash, the x, two digits and the terminating zero. The byte is unsigned, so
    // %02X never prints more than two digits.
    char hex[5];
    for (std::uint8_t c : value) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            line += char(c);
        } else {
            std::snprintf(hex, sizeof(hex), "\\x%02X", c);
            line += hex;
        }
    }
    return line + "\"\n";
}

// Shifts give the same little-endian bytes on any machine: 8000 is 0x1F40 and becomes 40 1F 00 00.
Bytes le32(std::uint32_t v) {
    return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}

// Builds all contents in memory, keyed by path relative to the target directory, so that write and
// check work from the same bytes. Anything that varied between runs, such as a time or a random
// number, would make check report stale files.
std::map<std::string, Bytes> makeFiles() {
    std::map<std::string, Bytes> files;
    // A second seed with the same target and name replaces the first without notice, so names must
    // be unique within a target.
    auto seed = [&](const std::string& target, const std::string& name, const Bytes& b) {
        files["corpus/" + target + "/" + name] = b;
    };

    // ---- fuzz_audio_packet: the upload body --------------------------------
    seed("fuzz_audio_packet", "one_sample", packet(1));
    seed("fuzz_audio_packet", "two_samples", velmora::tools::encodePacket(std::vector<std::int16_t>{1, 32767}));
    seed("fuzz_audio_packet", "tone_160", packet(160));
    seed("fuzz_audio_packet", "tone_1600", packet(1600));
    seed("fuzz_audio_packet", "largest_8000", packet(8000));
    // Only 8 bytes long, below the 10 that the target requires of an accepted packet.
    seed("fuzz_audio_packet", "count_zero", packet(0));
    {
        Bytes over = packet(8000);
        // The count is little-endian from byte 4 on. 8000 is 0x1F40 and 8001 is 0x1F41, so two
        // bytes are enough and the upper two stay zero.
        over[4] = 0x41;  // 8001 announced
        over[5] = 0x1F;
        // The extra two bytes are the 8001st sample. Length and count then agree at 16010 bytes,
        // which leaves the size limit as the reason to refuse the packet.
        seed("fuzz_audio_packet", "count_8001", over + Bytes{0, 0});
        Bytes shortBody = packet(160);
        // Leaves 327 bytes, so the last sample is cut in half.
        shortBody.pop_back();
        seed("fuzz_audio_packet", "odd_length", shortBody);
    }

    // ---- fuzz_http_peer: the upload client's requests ------------------------
    const Bytes small = packet(160);
    // The low bit of the first byte decides whether sends may fail, and 0x10 leaves it clear. Both
    // bytes together also start the generator behind the read sizes, so changing either one cuts
    // the stream differently.
    seed("fuzz_http_peer", "upload", peerInput(0x10, 0x20, upload(small)));
    seed("fuzz_http_peer", "upload_ipv6_host", peerInput(0x10, 0x21, upload(small, "fe80::1")));
    seed("fuzz_http_peer", "upload_largest", peerInput(0x22, 0x00, upload(packet(8000))));
    // Two maximal requests in one stream: reads of up to 20000 bytes can then
    // push the peer's buffer past its limit (413).
    seed("fuzz_http_peer", "pipelined_largest", peerInput(0x27, 0x00, upload(packet(8000)) + upload(packet(8000))));
    // The bodies are 328, 10 and 328 bytes long, so a length or leftover bytes kept from one
    // request would spoil the next.
    seed("fuzz_http_peer", "keep_alive_three",
         peerInput(0x02, 0x07, upload(small) + upload(packet(1)) + upload(small)));
    // 0x11 has the low bit set, so some sends may fail. The second request matters only if the
    // first answer got through.
    seed("fuzz_http_peer", "sends_fail", peerInput(0x11, 0x05, upload(small) + upload(small)));
    {
        // Each variant edits this valid head, so it differs from an accepted request only in what
        // its name says. The wrong token differs in its last character alone, and the too small
        // length, 9, is one below the shortest valid packet.
        const std::string head = velmora::tools::requestHead("192.168.1.20", 8439, kFuzzToken, small.size());
        struct Variant {
            const char* name;
            std::string head;
        } variants[] = {
            {"wrong_token", replaceOnce(head, kFuzzToken, "0a1b2c3d4e5e")},
            {"wrong_path", replaceOnce(head, "/audio", "/status")},
            {"chunked", replaceOnce(head, "Connection:", "Transfer-Encoding: chunked\r\nConnection:")},
            {"length_too_small",
             replaceOnce(head, "Content-Length: " + std::to_string(small.size()), "Content-Length: 9")},
            {"length_signed", replaceOnce(head, "Content-Length: ", "Content-Length: +")},
            {"duplicate_header", replaceOnce(head, "Connection:", "Host: again\r\nConnection:")},
            {"lower_case_names",
             replaceOnce(replaceOnce(head, "Authorization:", "authorization:"), "Content-Length:", "content-length:")},
        };
        // The same valid body follows each head, even where the head announces another length.
        for (const auto& v : variants) seed("fuzz_http_peer", v.name, peerInput(0x10, 0x20, bytesOf(v.head) + small));
        Bytes badBody = small;
        // The head and the length stay right and only the packet's first byte is wrong, so the
        // request gets as far as the body before anything is amiss.
        badBody[0] = 'X';
        seed("fuzz_http_peer", "bad_packet", peerInput(0x10, 0x20, bytesOf(head) + badBody));
        // A complete request followed by the first 40 characters of another, so the stream ends
        // inside a head.
        seed("fuzz_http_peer", "half_request", peerInput(0x03, 0x01, upload(small) + bytesOf(head.substr(0, 40))));
    }

    // ---- fuzz_host_protocol: payloads, and frames one after another ----------
    {
        // Each entry is used twice, as a seed of its own and as part of one long stream. The order
        // here is the order in that stream, so moving an entry changes stream_requests.
        std::vector<std::pair<std::string, proto::Request>> requests;
        requests.emplace_back("has_property", request(proto::Op::hasProperty, kAudioDevicePropertyNominalSampleRate));
        requests.emplace_back("is_settable", request(proto::Op::isSettable, kAudioDevicePropertyNominalSampleRate));
        auto size = request(proto::Op::getSize, kAudioObjectPropertyName);
        requests.emplace_back("get_size", size);
        auto getRate = request(proto::Op::getData, kAudioDevicePropertyNominalSampleRate);
        getRate.capacity = 8;
        // The length is passed explicitly because, read as a C string, eight zero bytes would
        // count as empty.
        getRate.data = proto::Value::raw("\0\0\0\0\0\0\0\0", 8);
        requests.emplace_back("get_rate", getRate);
        auto getName = request(proto::Op::getData, kAudioObjectPropertyName);
        // The capacity is that of a pointer, so this seed depends on the pointer size of the build
        // that writes or checks it.
        getName.capacity = sizeof(void*);
        requests.emplace_back("get_name", getName);
        auto translate = request(proto::Op::getData, kAudioHardwarePropertyTranslateUIDToDevice);
        translate.capacity = 4;
        translate.qualifier = proto::Value::string(kVelmoraDeviceUID);
        requests.emplace_back("get_with_string_qualifier", translate);
        double rate = 16000;
        auto setRate = request(proto::Op::setData, kAudioDevicePropertyNominalSampleRate);
        // The value is copied as it lies in memory, so the seed holds the byte order of the
        // machine that wrote it. The same goes for the float samples below.
        setRate.data = proto::Value::raw(&rate, sizeof(rate));
        requests.emplace_back("set_rate", setRate);
        auto push = request(proto::Op::setData, kVelmoraPushPropertySelector);
        std::vector<float> samples(32, 0.25f);
        // 32 floats make 128 bytes, far below the size limits.
        push.data = proto::Value::data(samples.data(), samples.size() * sizeof(float));
        requests.emplace_back("set_push", push);
        auto pushNull = request(proto::Op::setData, kVelmoraPushPropertySelector);
        // A null reference has a value kind of its own, distinct from a request that carries no
        // value.
        pushNull.data = proto::Value::null();
        requests.emplace_back("set_null_ref", pushNull);
        auto list = request(proto::Op::deviceList, 0);
        requests.emplace_back("device_list", list);
        auto uid = request(proto::Op::translateUID, 0);
        uid.uid = kVelmoraDeviceUID;
        requests.emplace_back("translate_uid", uid);
        requests.emplace_back("subscribe", request(proto::Op::subscribe, kAudioDevicePropertyNominalSampleRate));
        // The wildcard selector goes in here; scope and element are then replaced too, so no part
        // of the address is specific.
        auto wild = request(proto::Op::unsubscribe, kAudioObjectPropertySelectorWildcard);
        wild.address.mScope = kAudioObjectPropertyScopeWildcard;
        wild.address.mElement = kAudioObjectPropertyElementWildcard;
        requests.emplace_back("unsubscribe_wildcard", wild);

        Bytes stream;
        for (const auto& [name, r] : requests) {
            // The frame includes its header. Single seeds drop it because decodeRequest takes a
            // bare payload, while the stream keeps it because FrameReader needs it to find where
            // each frame ends.
            Bytes frame = proto::encodeRequest(r);
            seed("fuzz_host_protocol", "request_" + name, payloadOf(frame));
            stream = stream + frame;
        }
        // No seed near the protocol's size limits (a 32000-byte push, a 64 KiB
        // value): HostProtocolTest and the host session tests cover those, and
        // a seed that large lets every later input grow to it, which made this
        // target a third slower.
        seed("fuzz_host_protocol", "stream_requests", stream);
        // The push as HostClient sends it: the head, then the value from where it lies.
        Bytes head;
        // The head announces 128 bytes of value without containing them. Exactly that many must
        // follow it, or the splitter would wait for more or take the rest for the next frame.
        encodeSetDataHead(9, 42, push.address, {}, proto::ValueKind::data, samples.size() * sizeof(float), &head);
        const auto* raw = reinterpret_cast<const std::uint8_t*>(samples.data());
        seed("fuzz_host_protocol", "stream_push_head_and_value",
             head + Bytes(raw, raw + samples.size() * sizeof(float)));

        // The target decodes each input as a hasProperty, a getData and a deviceList reply, so the
        // next three seeds give it one of each. They share this object, and fields set for one
        // stay set until overwritten.
        proto::Reply reply;
        reply.id = 7;
        reply.number = 1;
        seed("fuzz_host_protocol", "reply_flag", payloadOf(proto::encodeReply(proto::Op::hasProperty, reply)));
        reply.data = proto::Value::string("Velmora");
        seed("fuzz_host_protocol", "reply_string", payloadOf(proto::encodeReply(proto::Op::getData, reply)));
        // Cleared so that the string does not carry over into the device list reply.
        reply.data = {};
        reply.objects = {42, 57};
        seed("fuzz_host_protocol", "reply_device_list", payloadOf(proto::encodeReply(proto::Op::deviceList, reply)));
        // A fresh object, so the refusal has no number, string or list left from the replies
        // above.
        proto::Reply refused;
        refused.id = 8;
        refused.status = kAudioHardwareBadObjectError;
        seed("fuzz_host_protocol", "reply_bad_object", payloadOf(proto::encodeReply(proto::Op::setData, refused)));
        // Two addresses, so that the decoder has to go on past the first.
        proto::Notification note{42,
                                 {{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0},
                                  {kVelmoraPushPropertySelector, kAudioObjectPropertyScopeGlobal, 0}}};
        seed("fuzz_host_protocol", "notification", payloadOf(proto::encodeNotification(note)));
    }

    // ---- dictionaries ---------------------------------------------------------
    {
        std::string d = "# fuzz_http_peer: the pieces of an upload request (written by velmora_fuzz_seeds)\n";
        // Only the request line is cut from this head, so the length 330 does not reach the
        // dictionary.
        const std::string head = velmora::tools::requestHead("192.168.1.20", 8439, kFuzzToken, 330);
        // The lengths sit on the edges of what a packet may be: 10 is 8 + 2 for one sample, 16008
        // is 8 + 2 * 8000, and 16009 is one too many.
        for (auto [name, text] : std::vector<std::pair<std::string, std::string>>{
                 {"request_line", head.substr(0, head.find("\r\n"))},
                 {"crlf", "\r\n"},
                 {"end_of_head", "\r\n\r\n"},
                 {"host", "Host: "},
                 {"authorization", "Authorization: Bearer "},
                 {"token", kFuzzToken},
                 {"content_type", "Content-Type: application/octet-stream"},
                 {"content_length", "Content-Length: "},
                 {"connection", "Connection: keep-alive"},
                 {"transfer_encoding", "Transfer-Encoding: chunked"},
                 {"length_min", "10"},
                 {"length_max", "16008"},
                 {"length_over", "16009"},
                 {"http10", "HTTP/1.0"},
             })
            d += dictEntry(name, bytesOf(text));
        d += dictEntry("magic", Bytes{'V', 'L', '0', '1'});
        // The count in its binary form at the limit, then one above it, matching the largest_8000
        // and count_8001 seeds.
        d += dictEntry("count_max", le32(8000));
        d += dictEntry("count_over", le32(8001));
        // A valid two-byte UTF-8 sequence, the letter U+00E9.
        d += dictEntry("utf8_two", Bytes{0xC3, 0xA9});
        // The two bytes carry the value 0x2F, a plain slash, which UTF-8 must write as one byte. A
        // strict decoder refuses the longer form.
        d += dictEntry("utf8_overlong", Bytes{0xC0, 0xAF});
        files["fuzz_http_peer.dict"] = bytesOf(d);
    }
    {
        std::string d =
            "# fuzz_host_protocol: ops, value kinds, lengths and selectors as they travel "
            "(written by velmora_fuzz_seeds)\n";
        // Each op is a single byte here, as are the value kinds in the next loop.
        for (auto [name, op] :
             std::vector<std::pair<std::string, proto::Op>>{{"op_has", proto::Op::hasProperty},
                                                            {"op_settable", proto::Op::isSettable},
                                                            {"op_size", proto::Op::getSize},
                                                            {"op_get", proto::Op::getData},
                                                            {"op_set", proto::Op::setData},
                                                            {"op_list", proto::Op::deviceList},
                                                            {"op_translate", proto::Op::translateUID},
                                                            {"op_subscribe", proto::Op::subscribe},
                                                            {"op_unsubscribe", proto::Op::unsubscribe},
                                                            {"op_reply", proto::Op::reply},
                                                            {"op_notify", proto::Op::notify}})
            d += dictEntry(name, Bytes{std::uint8_t(op)});
        for (auto [name, kind] :
             std::vector<std::pair<std::string, proto::ValueKind>>{{"kind_none", proto::ValueKind::none},
                                                                   {"kind_bytes", proto::ValueKind::bytes},
                                                                   {"kind_string", proto::ValueKind::string},
                                                                   {"kind_data", proto::ValueKind::data},
                                                                   {"kind_null", proto::ValueKind::nullRef}})
            d += dictEntry(name, Bytes{std::uint8_t(kind)});
        // Each limit comes with the value one above it, so both sides of the comparison are in
        // easy reach. The all-ones length is there for sums: adding to it in 32 bits wraps around
        // to a small number.
        for (auto [name, v] : std::vector<std::pair<std::string, std::uint32_t>>{
                 {"len_value_max", std::uint32_t(proto::kMaxValueSize)},
                 {"len_value_over", std::uint32_t(proto::kMaxValueSize + 1)},
                 {"len_payload_max", std::uint32_t(proto::kMaxPayloadSize)},
                 {"len_payload_over", std::uint32_t(proto::kMaxPayloadSize + 1)},
                 {"len_all", 0xFFFFFFFFu},
                 {"sel_push", kVelmoraPushPropertySelector},
                 {"sel_rate", kAudioDevicePropertyNominalSampleRate},
                 {"sel_name", kAudioObjectPropertyName},
                 {"sel_uid", kAudioDevicePropertyDeviceUID},
                 {"sel_translate", kAudioHardwarePropertyTranslateUIDToDevice},
                 {"sel_wildcard", kAudioObjectPropertySelectorWildcard},
                 {"scope_global", kAudioObjectPropertyScopeGlobal},
                 {"scope_input", kAudioObjectPropertyScopeInput},
                 {"scope_wildcard", kAudioObjectPropertyScopeWildcard},
                 {"element_wildcard", kAudioObjectPropertyElementWildcard},
             })
            d += dictEntry(name, le32(v));
        files["fuzz_host_protocol.dict"] = bytesOf(d);
    }
    return files;
}

Bytes readAll(const fs::path& p) {
    // Binary mode, as in the writing code, prevents newline translation, which on some platforms
    // would make identical files look different.
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    // With a wrong argument count the mode stays empty and fails the test below, so argv[2] is
    // read only when it exists. Wrong usage exits with 2, which keeps it apart from the 1 for
    // stale or unwritable files.
    const std::string mode = argc == 3 ? argv[1] : "";
    if (mode != "write" && mode != "check") {
        std::fprintf(stderr, "usage: %s write|check FUZZ_DIR\n", argv[0]);
        return 2;
    }
    const fs::path dir = argv[2];
    int stale = 0;
    for (const auto& [name, content] : makeFiles()) {
        const fs::path path = dir / name;
        if (mode == "check") {
            // A missing file counts as stale too. The loop goes on after a mismatch, so one run
            // lists all files that need rewriting.
            if (!fs::is_regular_file(path) || readAll(path) != content) {
                std::fprintf(stderr, "%s: not what the encoders write now\n", path.c_str());
                ++stale;
            }
            continue;
        }
        // The first run has no corpus directories yet. For a dictionary the parent is the target
        // directory itself.
        fs::create_directories(path.parent_path());
        // Truncating matters when a seed has become shorter, since the old tail would otherwise
        // remain.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            // Stops at the first failure and leaves the files already written in place; running
            // write again replaces them.
            return 1;
        }
    }
    // The count can rise only in check mode, so a completed write goes straight on to return 0.
    if (stale) {
        std::fprintf(stderr, "%d seed file(s) are stale; run: velmora_fuzz_seeds write %s\n", stale, dir.c_str());
        return 1;
    }
    return 0;
}
