// One upload connection: a narrow HTTP/1.1 server that accepts only
// `POST /audio` with the bearer token and a Content-Length body holding one
// audio packet. Each accepted packet goes to `onSamples`, then the peer answers
// 200 with keep-alive; anything else is answered with an empty-bodied
// rejection and the connection is closed.
//
// The parser (`parseRequest`) is pure, and the connection state machine
// (`HTTPPeer`) talks to its transport only through `PeerConnection`, so both
// run without a socket (tests, fuzzing); the receiver wraps an Asio socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velmora::ingest {

// The only request line accepted, and what the authorization value holds
// before the token.
inline constexpr std::string_view uploadRequestLine = "POST /audio HTTP/1.1";
inline constexpr std::string_view bearerPrefix = "Bearer ";

namespace HTTPLimits {
inline constexpr std::size_t readSize = 20000;     // most bytes asked for per read
inline constexpr std::size_t bufferLimit = 24000;  // a longer buffer after a read: 413
inline constexpr std::size_t headerLimit = 4096;   // header block incl. terminator
inline constexpr std::int64_t minContentLength = 10;
inline constexpr std::int64_t maxContentLength = 16008;
constexpr std::size_t decimalDigits(std::int64_t value) { return value < 10 ? 1 : 1 + decimalDigits(value / 10); }
// The longest token any request can carry within the header limit: the one
// in the shortest acceptable header block (the request line, the
// authorization and content-length lines without optional spaces, the
// smallest length, the terminator). A longer token can never be accepted.
inline constexpr std::size_t maxTokenLength =
    headerLimit - (uploadRequestLine.size() + 2 + std::string_view("Authorization:").size() + bearerPrefix.size() + 2 +
                   std::string_view("Content-Length:").size() + decimalDigits(minContentLength) + 2 + 2);
}  // namespace HTTPLimits

// What the buffer holds, as far as the protocol is concerned.
struct RequestOutcome {
    // false: no decision yet, more bytes are needed.
    bool complete = false;
    // 200 for an accepted request, otherwise the rejection status.
    int status = 0;
    // For 200: bytes of the request (header block, terminator and body).
    std::size_t length = 0;
    // For 200: the decoded packet.
    std::vector<float> samples;
};

// Examines the front of `buffer` for one request. Checks run in protocol
// order; the first failing one decides the status.
RequestOutcome parseRequest(std::span<const std::uint8_t> buffer, std::string_view token);

// The same decisions as parseRequest for a request that arrives a read at a
// time: the header block is checked once, when its terminator arrives, and
// the terminator is looked for only in bytes not searched before. A client
// that splits its requests into many small reads thus costs a few bytes'
// work per read, not a parse of the whole header each time.
class RequestParser {
public:
    // `buffer` holds the request from its first byte: the bytes given to the
    // previous call, unchanged, plus any that arrived since.
    RequestOutcome examine(std::span<const std::uint8_t> buffer, std::string_view token);
    // Forgets the request; the next call examines a new one from its start.
    void reset() noexcept { *this = RequestParser{}; }
    // Whether the request's header block has been accepted (its body may
    // still be on the way).
    bool headerAccepted() const noexcept { return bodyOffset_ != 0; }

private:
    // Bytes searched for the terminator without finding it.
    std::size_t searched_ = 0;
    // Where the body starts once the header block has been accepted; 0 before.
    std::size_t bodyOffset_ = 0;
    std::size_t contentLength_ = 0;
};

// The complete response for `status`: 200 "OK" with keep-alive, every other
// status "Rejected" with close; no body.
std::string formatResponse(int status);

// Whether `authorization` is exactly "Bearer " followed by `token`. The time
// taken does not depend on where the texts differ.
bool authorizationMatches(std::string_view authorization, std::string_view token);

// The transport under a peer. Completions may run only from the owner's
// serial queue, never from inside the call that issued them.
class PeerConnection {
public:
    // data: bytes read (may be empty); endOfStream: the other side closed its
    // sending direction; error: the read failed.
    using ReadCompletion =
        std::function<void(std::span<const std::uint8_t> data, bool endOfStream, std::error_code error)>;
    using SendCompletion = std::function<void(std::error_code error)>;

    virtual ~PeerConnection() = default;
    // Reads at least 1 and at most `maxLength` bytes (or the end of stream).
    virtual void receive(std::size_t maxLength, ReadCompletion completion) = 0;
    // Sends `message` completely, leaving the connection open.
    virtual void send(std::string message, SendCompletion completion) = 0;
    // Closes the connection; outstanding operations complete with an error.
    virtual void cancel() = 0;
};

class HTTPPeer : public std::enable_shared_from_this<HTTPPeer> {
public:
    using Clock = std::chrono::steady_clock;

    HTTPPeer(std::unique_ptr<PeerConnection> connection, std::string token);
    HTTPPeer(const HTTPPeer&) = delete;
    HTTPPeer& operator=(const HTTPPeer&) = delete;

    // Receives each accepted packet, before its 200 response is sent.
    std::function<void(std::vector<float>)> onSamples;
    // Told once when the peer gives up its connection.
    std::function<void()> onClose;

    // Issues the first read. The peer must be owned by a shared_ptr.
    void start();
    // Closes the connection and tells `onClose` (once); used by the receiver
    // for idle peers and on stop.
    void close();

    // Time of the last non-empty read.
    Clock::time_point lastActivity() const noexcept { return lastActivity_; }
    // When the first byte of the request at the front of the buffer arrived
    // (for pipelined bytes: when the peer turned to them), while that
    // request's header block is still incomplete; none otherwise. The
    // receiver closes a peer whose header block takes too long, however
    // steadily its bytes trickle in.
    std::optional<Clock::time_point> headStarted() const noexcept;
    // Bytes received and not yet consumed.
    std::size_t bufferedBytes() const noexcept { return buffer_.size(); }

private:
    void receive();
    bool consume();
    void respond(int status, bool keepAlive);
    void handleRead(std::span<const std::uint8_t> data, bool endOfStream, std::error_code error);
    void handleSend(std::error_code error, bool keepAlive);

    std::unique_ptr<PeerConnection> connection_;
    const std::string token_;
    std::vector<std::uint8_t> buffer_;
    // The request at the front of buffer_.
    RequestParser parser_;
    Clock::time_point lastActivity_;
    Clock::time_point headStarted_;
};

}  // namespace velmora::ingest
