// Builders for upload packets and requests, shared by the ingest tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::test {

inline const std::string kToken = "0a1b2c3d4e5f";

// A packet with `count` in its header and the given samples.
inline std::string packet(const std::vector<std::int16_t>& samples, std::uint32_t count) {
    std::string bytes = "VL01";
    for (int i = 0; i < 4; ++i) bytes += char((count >> (8 * i)) & 0xFF);
    for (const std::int16_t s : samples) {
        bytes += char(std::uint16_t(s) & 0xFF);
        bytes += char(std::uint16_t(s) >> 8);
    }
    return bytes;
}

inline std::string packet(const std::vector<std::int16_t>& samples) {
    return packet(samples, std::uint32_t(samples.size()));
}

// A request with the given header lines (each without CR LF) and body.
inline std::string request(const std::vector<std::string>& headers, const std::string& body,
                           const std::string& requestLine = "POST /audio HTTP/1.1") {
    std::string text = requestLine + "\r\n";
    for (const auto& h : headers) text += h + "\r\n";
    return text + "\r\n" + body;
}

// A well-formed upload of `body`.
inline std::string upload(const std::string& body, const std::string& token = kToken) {
    return request({"Host: 127.0.0.1:8439", "Authorization: Bearer " + token, "Content-Type: application/octet-stream",
                    "Content-Length: " + std::to_string(body.size())},
                   body);
}

inline std::string response(int status) {
    if (status == 200) return "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n";
    return "HTTP/1.1 " + std::to_string(status) + " Rejected\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace velmora::test
