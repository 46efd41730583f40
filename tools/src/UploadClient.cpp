/*
 * Uploads 16-bit audio samples over HTTP/1.1, one POST at a time on a TCP socket that can stay
 * open between requests. The caller packs samples with encodePacket(), calls connect(), then hands
 * the bytes to post(), which sends head and body and reads the answer through readAnswer() and
 * fill(). connect() must come first, and again after post() has closed the socket because the
 * answer ended the connection or an UploadError arose. Received bytes collect in in_, where
 * whatever follows one answer waits for the next. Separate helpers check a pairing token, read it
 * from a file and work out how long it may be.
 */
#include "velmora/tools/UploadClient.h"

#include "velmora/ingest/HTTPPeer.h"
#include "velmora/tools/ToolTexts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace velmora::tools {

namespace {

constexpr int kConnectTimeoutMs = 5000;
constexpr int kAnswerTimeoutSeconds = 15;
// An answer's head is a few dozen bytes; anything this long is not one.
constexpr std::size_t kMaxAnswerHead = 16384;

std::string systemError(int err) { return std::strerror(err); }

// The cast matters: std::tolower is undefined for negative values, which a plain char above 0x7F
// can have.
std::string lower(std::string s) {
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(std::string_view s) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// The kind matters to post(): it may replace the text of a dropped error with the earlier send
// error, but passes a protocol error on unchanged.
UploadError dropped(const std::string& detail) {
    return UploadError(UploadError::Kind::dropped, texts::connectionLost(detail));
}

UploadError badAnswer(const std::string& detail) {
    return UploadError(UploadError::Kind::protocol, texts::unreadableAnswer(detail));
}

// Connects one resolved address with a bounded wait; returns the socket or -1
// with errno set.
int connectWithTimeout(const addrinfo& ai) {
    // Non-blocking from the start, so connect() returns at once and poll() sets the limit on the
    // wait.
    int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
    if (fd < 0) return -1;
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            // close() may overwrite errno, which the caller reads to explain the failure.
            int err = errno;
            ::close(fd);
            errno = err;
            return -1;
        }
        pollfd p{fd, POLLOUT, 0};
        int r;
        do {
            r = ::poll(&p, 1, kConnectTimeoutMs);
        } while (r < 0 && errno == EINTR);
        int err = 0;
        socklen_t len = sizeof err;
        // A poll() that times out returns 0 and sets no errno, so one is supplied. A writable
        // socket only means the attempt has ended; SO_ERROR tells whether it succeeded.
        if (r == 0) {
            err = ETIMEDOUT;
        } else if (r < 0) {
            err = errno;
        } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
            err = errno;
        }
        if (err != 0) {
            ::close(fd);
            errno = err;
            return -1;
        }
    }
    // Back to blocking mode, so that the send and receive timeouts set below take effect. They
    // limit each single call, not the whole request.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{kAnswerTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

}  // namespace

// Layout: the four bytes "VL01", the sample count as 32 bits little-endian, then from
// kPacketHeaderBytes on each sample as 16 bits little-endian. For the samples 1 and -2 the count
// is 02 00 00 00 and the data 01 00 FE FF.
std::vector<std::uint8_t> encodePacket(std::span<const std::int16_t> samples) {
    std::vector<std::uint8_t> out(kPacketHeaderBytes + 2 * samples.size());
    std::memcpy(out.data(), "VL01", 4);
    auto count = static_cast<std::uint32_t>(samples.size());
    for (std::size_t i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(count >> (8 * i));
    std::uint8_t* p = out.data() + kPacketHeaderBytes;
    for (std::int16_t s : samples) {
        auto u = static_cast<std::uint16_t>(s);
        *p++ = static_cast<std::uint8_t>(u & 0xFF);
        *p++ = static_cast<std::uint8_t>(u >> 8);
    }
    return out;
}

std::string requestHead(const std::string& host, std::uint16_t port, const std::string& token,
                        std::size_t contentLength) {
    // A colon in the host marks an IPv6 literal, which needs brackets to keep its colons apart
    // from the port's: "::1" with port 8080 becomes "[::1]:8080".
    std::string hostHeader = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    std::string head = "POST /audio HTTP/1.1\r\nHost: ";
    head += hostHeader;
    head += ':';
    head += std::to_string(port);
    head += "\r\nAuthorization: Bearer ";
    head += token;
    head += "\r\nContent-Type: application/octet-stream\r\nContent-Length: ";
    head += std::to_string(contentLength);
    head += "\r\nConnection: keep-alive\r\n\r\n";
    return head;
}

// Accepts 0x21 to 0x7E, so no space, CR or LF can break up the Authorization line in
// requestHead(). Bytes from 0x80 up fail whether char is signed (negative) or unsigned (too
// large).
bool isValidToken(const std::string& token) {
    if (token.empty()) return false;
    return std::all_of(token.begin(), token.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

// Measures a head with an empty token and the largest content length, whose digits take the most
// room; what is left of headerLimit is the token's. The comparison keeps the unsigned subtraction
// from wrapping when nothing is left.
std::size_t maxTokenLength(const std::string& host, std::uint16_t port) {
    const std::size_t rest = requestHead(host, port, "", std::size_t(ingest::HTTPLimits::maxContentLength)).size();
    return rest < ingest::HTTPLimits::headerLimit ? ingest::HTTPLimits::headerLimit - rest : 0;
}

std::string tokenTooLongMessage(std::size_t limit) {
    return texts::tokenTooLong(std::to_string(ingest::HTTPLimits::headerLimit), std::to_string(limit));
}

std::string readTokenFile(const std::string& path) {
    // A pairing code is 12 characters; a line of more than this is no code.
    constexpr std::size_t kMaxLine = 4096;
    auto fail = [&](const std::string& why) { return std::runtime_error(texts::cannotReadTokenFile(path, why)); };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw fail(std::strerror(errno));
    std::string text;
    char buffer[512];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            throw fail(std::strerror(e));
        }
        if (n == 0) break;
        text.append(buffer, std::size_t(n));
        // Stopping at the first newline lets a pipe or terminal serve as the file without waiting
        // for its end.
        if (text.find('\n') != std::string::npos || text.size() > kMaxLine) break;
    }
    ::close(fd);
    // Without a newline find() gives npos and the whole text is kept. "abc\r\nxyz" becomes "abc".
    // An empty first line is refused by isValidToken() below.
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (!isValidToken(text)) throw fail(texts::notAToken());
    return text;
}

UploadConnection::UploadConnection(std::string host, std::uint16_t port, std::string token)
    : host_(std::move(host)),
      port_(port),
      token_(std::move(token)) {}

UploadConnection::~UploadConnection() { close(); }

void UploadConnection::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Leftover bytes of the old connection would otherwise be parsed as the first answer on the
    // next one.
    in_.clear();
}

void UploadConnection::connect() {
    if (fd_ >= 0) return;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port_);
    int rc = ::getaddrinfo(host_.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        throw UploadError(UploadError::Kind::unreachable, texts::cannotResolve(host_, ::gai_strerror(rc)));
    }
    // Reported if the loop has no address to try; otherwise the error of the last failed address
    // replaces it.
    int lastErr = ECONNREFUSED;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        int fd = connectWithTimeout(*ai);
        if (fd >= 0) {
            fd_ = fd;
            break;
        }
        lastErr = errno;
    }
    ::freeaddrinfo(list);
    if (fd_ < 0) {
        throw UploadError(UploadError::Kind::unreachable, texts::cannotConnect(host_, service, systemError(lastErr)));
    }
}

Answer UploadConnection::post(std::span<const std::uint8_t> body) {
    if (fd_ < 0) throw dropped(texts::notConnected());
    std::string head = requestHead(host_, port_, token_, body.size());
    out_.assign(head.begin(), head.end());
    out_.insert(out_.end(), body.begin(), body.end());

    // One write for the whole request: a receiver that rejects on the head
    // then usually has the body in the same read, and closing with nothing
    // unread it sends a clean end of stream rather than a reset that would
    // take its answer with it.
    std::size_t off = 0;
    int writeErr = 0;
    while (off < out_.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that would end the process. A short send just advances off.
        ssize_t n = ::send(fd_, out_.data() + off, out_.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            writeErr = errno;
            break;
        }
        off += static_cast<std::size_t>(n);
    }
    try {
        // Even after a failed write the receiver may have answered (a
        // rejection sent before it closed); that answer is what counts.
        Answer a = readAnswer();
        if (!a.keepAlive) close();
        return a;
    } catch (const UploadError& e) {
        // After a failed exchange the position in the stream is unknown, so the connection can't
        // carry another request.
        close();
        // When no answer came either, the send error is the earlier cause and says more than the
        // failed read.
        if (writeErr != 0 && e.kind() == UploadError::Kind::dropped) throw dropped(systemError(writeErr));
        throw;
    }
}

// Appends one read to in_ and returns true; false means the peer ended the stream. A receive
// timeout shows up as EAGAIN and is thrown as dropped.
bool UploadConnection::fill() {
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            in_.append(buf, static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            throw dropped(texts::noAnswerInTime());
        }
        throw dropped(systemError(errno));
    }
}

Answer UploadConnection::readAnswer() {
    std::size_t headEnd;
    while ((headEnd = in_.find("\r\n\r\n")) == std::string::npos) {
        if (in_.size() > kMaxAnswerHead) throw badAnswer(texts::answerHeadTooLong());
        if (!fill()) {
            throw dropped(texts::closedWithoutAnswer());
        }
    }
    // This view, and those cut from it, point into in_, so they must not be used once fill() or
    // erase() below changes it. What is needed later is copied out first.
    std::string_view head(in_.data(), headEnd);
    std::size_t lineEnd = head.find("\r\n");
    std::string_view statusLine = head.substr(0, lineEnd);

    // "HTTP/1.1 200 OK"
    Answer a;
    // The length check comes before the indexing: seven characters of prefix, the minor version at
    // 7, a space at 8 and the status code at 9 to 11 make 12.
    if (statusLine.substr(0, 7) != "HTTP/1." || statusLine.size() < 12 || statusLine[8] != ' ') {
        throw badAnswer(std::string(statusLine.substr(0, 64)));
    }
    bool http11 = statusLine[7] == '1';
    auto code = statusLine.substr(9, 3);
    auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), a.status);
    // The number must use up all three characters, so "20x" fails; "099" and "-12" fail the lower
    // bound.
    if (ec != std::errc() || p != code.data() + code.size() || a.status < 100 || a.status > 999 ||
        (statusLine.size() > 12 && statusLine[12] != ' ')) {
        throw badAnswer(std::string(statusLine.substr(0, 64)));
    }
    a.reason = statusLine.size() > 13 ? std::string(statusLine.substr(13)) : std::string();

    std::size_t contentLength = 0;
    std::string connection;
    std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
    while (!rest.empty()) {
        std::size_t e = rest.find("\r\n");
        std::string_view line = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) throw badAnswer(std::string(line.substr(0, 64)));
        std::string name = lower(std::string(line.substr(0, colon)));
        std::string value = trim(line.substr(colon + 1));
        if (name == "content-length") {
            auto [q, err] = std::from_chars(value.data(), value.data() + value.size(), contentLength);
            // An empty value or trailing characters such as "12a" are refused, and so is a body
            // over 1048576 bytes.
            if (err != std::errc() || q != value.data() + value.size() || contentLength > (1u << 20)) {
                throw badAnswer("Content-Length: " + value.substr(0, 32));
            }
        } else if (name == "connection") {
            connection = lower(value);
        }
    }
    // The 4 is the blank line's "\r\n\r\n". A head of 34 bytes with a 2-byte body gives 40. The
    // body must be read in full and removed, or its rest would be taken for the start of the next
    // answer.
    std::size_t total = headEnd + 4 + contentLength;
    while (in_.size() < total) {
        if (!fill()) {
            throw dropped(texts::answerBodyCut());
        }
    }
    in_.erase(0, total);  // the body of an answer carries nothing we use

    // HTTP/1.1 keeps the connection unless told "close"; other minor versions close it unless told
    // "keep-alive". Searching within the value also finds the word in a list of options.
    a.keepAlive =
        http11 ? connection.find("close") == std::string::npos : connection.find("keep-alive") != std::string::npos;
    return a;
}

}  // namespace velmora::tools
