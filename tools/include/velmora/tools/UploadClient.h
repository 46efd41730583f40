// The phone's side of the upload protocol: one keep-alive TCP connection that
// posts audio packets to a receiver and reads each answer.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::tools {

// Samples per second of every upload; a packet does not carry the rate.
inline constexpr unsigned kUploadSampleRate = 16000;
// A packet holds 1 to 8000 samples.
inline constexpr std::size_t kMaxPacketSamples = 8000;
// "VL01" + count + samples.
inline constexpr std::size_t kPacketHeaderBytes = 8;

// Builds one packet: the magic "VL01", the sample count as unsigned 32-bit
// little-endian, then the samples as signed 16-bit little-endian.
std::vector<std::uint8_t> encodePacket(std::span<const std::int16_t> samples);

// The head of one upload request, up to and including the empty line.
std::string requestHead(const std::string& host, std::uint16_t port, const std::string& token,
                        std::size_t contentLength);

// A token goes into a header line verbatim, so it must be printable ASCII
// without spaces (anything else could end the line or smuggle a header in).
bool isValidToken(const std::string& token);

// The longest pairing code that a receiver accepts in an upload's request
// head to `host` and `port` (the head grows with the host and the largest
// packet's length); a longer code would be refused on every request.
std::size_t maxTokenLength(const std::string& host, std::uint16_t port);
// Why a pairing code longer than `limit` characters cannot be used.
std::string tokenTooLongMessage(std::size_t limit);

// Besides --token, which anyone on the machine can read in the process list,
// the tools take the pairing code from a file (--token-file) or from this
// environment variable.
inline constexpr const char* kTokenEnvironmentVariable = "VELMORA_TOKEN";
// The pairing code in the first line of `path` (its line end removed).
// Throws std::runtime_error with a message naming the file and the problem.
std::string readTokenFile(const std::string& path);

// One answer of the receiver.
struct Answer {
    int status = 0;
    std::string reason;
    bool keepAlive = false;  // false when the receiver closes after it
};

class UploadError : public std::runtime_error {
public:
    enum class Kind {
        unreachable,  // name lookup or connect failed
        dropped,      // the connection failed or closed before a whole answer
        protocol,     // the answer was not an HTTP/1.x response we can read
    };
    UploadError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

class UploadConnection {
public:
    UploadConnection(std::string host, std::uint16_t port, std::string token);
    ~UploadConnection();
    UploadConnection(const UploadConnection&) = delete;
    UploadConnection& operator=(const UploadConnection&) = delete;

    // Opens the TCP connection (5 s connect timeout). Throws UploadError
    // (unreachable). Does nothing when already connected.
    void connect();
    bool connected() const noexcept { return fd_ >= 0; }
    void close() noexcept;

    // Sends one POST /audio with `body` and waits for its answer (at most
    // 15 s). Throws UploadError (dropped or protocol); the connection is then
    // closed. After an answer without keep-alive the connection is closed too.
    Answer post(std::span<const std::uint8_t> body);

    // Bytes of the last request written (head and body).
    std::size_t lastRequestBytes() const noexcept { return out_.size(); }

private:
    Answer readAnswer();
    bool fill();  // one recv into in_; false on end of stream

    std::string host_;
    std::uint16_t port_;
    std::string token_;
    int fd_ = -1;
    std::vector<std::uint8_t> out_;
    std::string in_;
};

}  // namespace velmora::tools
