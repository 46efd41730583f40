// Feeds arbitrary bytes to the host's frame splitter and message decoders.
// A decoded request must encode back to a frame that decodes to the same
// request, so the decoder accepts nothing the encoder could not have written.
#include "velmora/hal/HostProtocol.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace proto = velmora::hal::proto;

static bool sameValue(const proto::Value& a, const proto::Value& b) { return a.kind == b.kind && a.bytes == b.bytes; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    proto::Request req;
    const bool decoded = proto::decodeRequest(data, size, &req);
    if (decoded) {
        // Encoded over the previous input's frame, as HostClient does for
        // every call (the capacity is reused).
        static std::vector<std::uint8_t> frame;
        proto::encodeRequest(req, &frame);
        proto::Request again;
        if (!proto::decodeRequest(frame.data() + proto::kFrameHeaderSize, frame.size() - proto::kFrameHeaderSize,
                                  &again))
            std::abort();
        if (again.id != req.id || again.op != req.op || again.object != req.object || !(again.address == req.address) ||
            !sameValue(again.qualifier, req.qualifier) || !sameValue(again.data, req.data) ||
            again.capacity != req.capacity || again.uid != req.uid)
            std::abort();
    }
    // The host's way: a setData's value viewed in place, never past the
    // payload, and equal to what the copying decoder reads.
    proto::Request inPlace;
    std::span<const std::uint8_t> view;
    const bool viewed = proto::decodeRequest(data, size, &inPlace, &view);
    if (viewed != decoded) std::abort();
    if (viewed && req.op == proto::Op::setData &&
        ((!view.empty() && (view.data() < data || view.data() + view.size() > data + size)) ||
         !std::equal(view.begin(), view.end(), req.data.bytes.begin(), req.data.bytes.end())))
        std::abort();
    for (auto op : {proto::Op::getData, proto::Op::deviceList, proto::Op::hasProperty}) {
        proto::Reply reply;
        proto::decodeReply(op, data, size, &reply);
    }
    proto::Notification note;
    proto::decodeNotification(data, size, &note);

    // The same bytes as a stream, split into frames in uneven pieces.
    proto::FrameReader reader;
    std::vector<std::uint8_t> payload;
    std::size_t pos = 0, step = 1;
    while (pos < size) {
        std::size_t n = std::min(step, size - pos);
        reader.append(data + pos, n);
        pos += n;
        step = step * 3 + 1;
        for (;;) {
            std::span<const std::uint8_t> framed;
            auto r = reader.next(&framed);
            payload.assign(framed.begin(), framed.end());
            if (r == proto::FrameReader::Result::oversized) return 0;
            if (r == proto::FrameReader::Result::needMore) break;
            if (payload.size() > proto::kMaxPayloadSize) std::abort();
            proto::decodeRequest(payload.data(), payload.size(), &req);
        }
    }
    return 0;
}
