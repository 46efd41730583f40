// Drives one peer through its whole life with the input as the client's byte
// stream: the first two bytes pick the read sizes (1 to 20000 bytes, as a
// socket would deliver them) and whether sends fail. Checks that the peer
// never holds more than the buffer limit while it waits for bytes (nor a
// header deadline without a request begun), keeps at most one operation
// outstanding, answers only with well-formed responses, stops after a
// rejection and tells onClose at most once.
#include "velmora/ingest/HTTPPeer.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

using velmora::ingest::PeerConnection;

struct Script {
    std::optional<PeerConnection::ReadCompletion> read;
    std::optional<PeerConnection::SendCompletion> send;
    std::string lastResponse;
    int cancels = 0;
};

struct FuzzConnection final : PeerConnection {
    explicit FuzzConnection(Script& script) : script(script) {}
    void receive(std::size_t maxLength, ReadCompletion completion) override {
        if (maxLength != 20000 || script.read || script.send) std::abort();
        script.read = std::move(completion);
    }
    void send(std::string message, SendCompletion completion) override {
        if (script.read || script.send) std::abort();
        script.lastResponse = std::move(message);
        script.send = std::move(completion);
    }
    void cancel() override { ++script.cancels; }
    Script& script;
};

void check(bool condition) {
    if (!condition) std::abort();
}

// Every response the peer may send, made once: formatting them again for
// each comparison was most of this target's own allocations.
const std::vector<std::string>& knownResponses() {
    static const std::vector<std::string> responses = [] {
        std::vector<std::string> r;
        for (int status : {200, 400, 401, 404, 413, 422, 431}) r.push_back(velmora::ingest::formatResponse(status));
        return r;
    }();
    return responses;
}

bool isKnownResponse(const std::string& response) {
    for (const auto& known : knownResponses())
        if (response == known) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::uint32_t rng = (std::uint32_t(data[0]) << 8 | data[1]) * 2654435761u + 1;
    const bool failSends = data[0] & 1;
    std::span<const std::uint8_t> stream(data + 2, size - 2);

    Script script;
    int closes = 0;
    bool rejected = false;
    auto peer = std::make_shared<velmora::ingest::HTTPPeer>(std::make_unique<FuzzConnection>(script), "0a1b2c3d4e5f");
    peer->onSamples = [&](std::vector<float> samples) { check(!samples.empty() && samples.size() <= 8000); };
    peer->onClose = [&] { ++closes; };
    peer->start();

    for (int steps = 0; steps < 100000 && closes == 0; ++steps) {
        if (script.send) {
            auto completion = std::move(*script.send);
            script.send.reset();
            check(isKnownResponse(script.lastResponse));
            rejected = script.lastResponse != knownResponses().front();
            rng = rng * 1103515245u + 12345u;
            const bool fail = failSends && (rng >> 16) % 7 == 0;
            completion(fail ? std::make_error_code(std::errc::broken_pipe) : std::error_code{});
            if (rejected) check(closes == 1 && !script.read && !script.send);
        } else if (script.read) {
            check(peer->bufferedBytes() <= velmora::ingest::HTTPLimits::bufferLimit);
            // The header deadline runs only for a request that has begun.
            check(!peer->headStarted() || peer->bufferedBytes() > 0);
            auto completion = std::move(*script.read);
            script.read.reset();
            rng = rng * 1103515245u + 12345u;
            // Mostly small reads, sometimes large ones.
            const std::size_t want = (rng >> 16) % 4 == 0 ? 1 + (rng >> 8) % 20000 : 1 + (rng >> 8) % 64;
            const std::size_t n = std::min(want, stream.size());
            const auto chunk = stream.first(n);
            stream = stream.subspan(n);
            completion(chunk, stream.empty(), {});
        } else {
            break;
        }
    }
    check(closes <= 1);
    if (closes == 1) check(script.cancels >= 1);
    peer->close();
    check(closes == 1);
    return 0;
}
