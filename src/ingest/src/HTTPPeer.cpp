#include "velmora/ingest/HTTPPeer.h"

#include "velmora/core/AudioPacket.h"
#include "velmora/core/PairingLink.h"

#include <string.h>  // memmem

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

namespace velmora::ingest {

namespace {

constexpr std::string_view kTerminator = "\r\n\r\n";

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        // Header blocks are nearly all ASCII: eight such bytes at a time.
        if (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            if ((word & 0x8080808080808080u) == 0) {
                p += 8;
                continue;
            }
        }
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t length;
        unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (std::size_t(end - p) < length) return false;
        if (p[1] < low || p[1] > high) return false;
        for (std::size_t i = 2; i < length; ++i)
            if ((p[i] & 0xC0) != 0x80) return false;
        p += length;
    }
    return true;
}

// A header name as the field table keeps it: in lower case. In ASCII names,
// nearly all of them, that only changes A to Z; others take the full Unicode
// mapping.
std::string lowercasedName(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) {
        if (static_cast<unsigned char>(c) >= 0x80) return core::text::lowercased(name);
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return lower;
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// A length: one or more decimal digits and nothing else, within the signed
// 64-bit range. HTTP's grammar for the field is digits alone; a sign or any
// other form that one reader takes as a number and another refuses is how
// two parties come to disagree on where a body ends.
std::optional<std::int64_t> parseLength(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = std::uint64_t(c - '0');
        if (value > (std::uint64_t(INT64_MAX) - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return std::int64_t(value);
}

RequestOutcome reject(int status) {
    RequestOutcome outcome;
    outcome.complete = true;
    outcome.status = status;
    return outcome;
}

}  // namespace

bool authorizationMatches(std::string_view authorization, std::string_view token) {
    std::string expected;
    expected.reserve(bearerPrefix.size() + token.size());
    expected.append(bearerPrefix).append(token);
    // Every byte of the expected text is compared, whatever the input, so the
    // answer's timing reveals nothing about how much of the token was right.
    unsigned difference = authorization.size() != expected.size() ? 1u : 0u;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const unsigned char given = i < authorization.size() ? static_cast<unsigned char>(authorization[i]) : 0;
        difference |= given ^ static_cast<unsigned char>(expected[i]);
    }
    return difference == 0;
}

namespace {

struct HeaderVerdict {
    int status = 0;  // 0: accepted, the body may follow
    std::size_t contentLength = 0;
};

// The header block (without its terminator) of one request, in protocol
// order: the first failing check decides the status.
HeaderVerdict checkHeader(std::string_view header, std::string_view token) {
    using namespace HTTPLimits;
    if (!isValidUTF8(header)) return {400};

    std::size_t lineEnd = header.find("\r\n");
    if (header.substr(0, lineEnd) != uploadRequestLine) return {404};

    // At most a few dozen short lines fit the header limit; a flat table does.
    std::vector<std::pair<std::string, std::string_view>> fields;
    fields.reserve(8);  // room for a usual request's fields
    while (lineEnd != std::string_view::npos) {
        const std::size_t lineStart = lineEnd + 2;
        lineEnd = header.find("\r\n", lineStart);
        const std::string_view line =
            header.substr(lineStart, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - lineStart);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return {400};
        std::string name = lowercasedName(line.substr(0, colon));
        for (const auto& field : fields)
            if (field.first == name) return {400};
        fields.emplace_back(std::move(name), trimmed(line.substr(colon + 1)));
    }
    const auto value = [&](std::string_view name) -> std::optional<std::string_view> {
        for (const auto& field : fields)
            if (field.first == name) return field.second;
        return std::nullopt;
    };

    const auto authorization = value("authorization");
    if (!authorization || !authorizationMatches(*authorization, token)) return {401};
    if (value("transfer-encoding")) return {400};
    const auto lengthText = value("content-length");
    const auto contentLength = lengthText ? parseLength(*lengthText) : std::nullopt;
    if (!contentLength || *contentLength < minContentLength || *contentLength > maxContentLength) return {400};
    return {0, std::size_t(*contentLength)};
}

}  // namespace

RequestOutcome parseRequest(std::span<const std::uint8_t> buffer, std::string_view token) {
    return RequestParser{}.examine(buffer, token);
}

RequestOutcome RequestParser::examine(std::span<const std::uint8_t> buffer, std::string_view token) {
    using namespace HTTPLimits;
    if (bodyOffset_ == 0) {
        // A terminator that began in the bytes already searched ends in the
        // new ones: step back by its length less one.
        const std::size_t from = searched_ >= kTerminator.size() - 1 ? searched_ - (kTerminator.size() - 1) : 0;
        const void* found = buffer.size() <= from ? nullptr
                                                  : memmem(buffer.data() + from, buffer.size() - from,
                                                           kTerminator.data(), kTerminator.size());
        if (!found) {
            searched_ = buffer.size();
            if (buffer.size() > headerLimit) return reject(431);
            return {};
        }
        const std::size_t headerLength = std::size_t(static_cast<const std::uint8_t*>(found) - buffer.data());
        const std::size_t headerEnd = headerLength + kTerminator.size();
        if (headerEnd > headerLimit) return reject(400);
        const auto head =
            checkHeader(std::string_view(reinterpret_cast<const char*>(buffer.data()), headerLength), token);
        if (head.status != 0) return reject(head.status);
        bodyOffset_ = headerEnd;
        contentLength_ = head.contentLength;
    }

    const std::size_t total = bodyOffset_ + contentLength_;
    if (buffer.size() < total) return {};
    auto samples = core::AudioPacket::decode(buffer.subspan(bodyOffset_, contentLength_));
    if (!samples) return reject(422);

    RequestOutcome outcome;
    outcome.complete = true;
    outcome.status = 200;
    outcome.length = total;
    outcome.samples = std::move(*samples);
    return outcome;
}

std::string formatResponse(int status) {
    std::string response = "HTTP/1.1 ";
    response += std::to_string(status);
    response += status == 200 ? " OK" : " Rejected";
    response += "\r\nContent-Length: 0\r\nConnection: ";
    response += status == 200 ? "keep-alive" : "close";
    response += "\r\n\r\n";
    return response;
}

HTTPPeer::HTTPPeer(std::unique_ptr<PeerConnection> connection, std::string token)
    : connection_(std::move(connection)),
      token_(std::move(token)),
      lastActivity_(Clock::now()),
      headStarted_(lastActivity_) {}

void HTTPPeer::start() { receive(); }

void HTTPPeer::close() {
    connection_->cancel();
    if (onClose) {
        // Cleared before the call: the handler may drop the last owner of
        // this peer, and it must run only once.
        auto handler = std::move(onClose);
        onClose = nullptr;
        handler();
    }
}

void HTTPPeer::receive() {
    connection_->receive(HTTPLimits::readSize, [weak = weak_from_this()](std::span<const std::uint8_t> data,
                                                                         bool endOfStream, std::error_code error) {
        if (auto self = weak.lock()) self->handleRead(data, endOfStream, error);
    });
}

std::optional<HTTPPeer::Clock::time_point> HTTPPeer::headStarted() const noexcept {
    if (buffer_.empty() || parser_.headerAccepted()) return std::nullopt;
    return headStarted_;
}

void HTTPPeer::handleRead(std::span<const std::uint8_t> data, bool endOfStream, std::error_code error) {
    if (!data.empty()) {
        lastActivity_ = Clock::now();
        if (buffer_.empty()) headStarted_ = lastActivity_;
        buffer_.insert(buffer_.end(), data.begin(), data.end());
    }
    if (error) {
        close();
        return;
    }
    if (buffer_.size() > HTTPLimits::bufferLimit) {
        respond(413, false);
        return;
    }
    if (consume()) return;
    if (endOfStream) {
        close();
        return;
    }
    receive();
}

bool HTTPPeer::consume() {
    RequestOutcome outcome = parser_.examine(buffer_, token_);
    if (!outcome.complete) return false;
    parser_.reset();
    if (outcome.status != 200) {
        respond(outcome.status, false);
        return true;
    }
    if (onSamples) onSamples(std::move(outcome.samples));
    buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(outcome.length));
    // A pipelined request's clock starts when the peer turns to it, not when
    // its bytes came in behind the one just served.
    headStarted_ = Clock::now();
    respond(200, true);
    return true;
}

void HTTPPeer::respond(int status, bool keepAlive) {
    connection_->send(formatResponse(status), [weak = weak_from_this(), keepAlive](std::error_code error) {
        if (auto self = weak.lock()) self->handleSend(error, keepAlive);
    });
}

void HTTPPeer::handleSend(std::error_code error, bool keepAlive) {
    if (!error && keepAlive) {
        if (!consume()) receive();
        return;
    }
    close();
}

}  // namespace velmora::ingest
