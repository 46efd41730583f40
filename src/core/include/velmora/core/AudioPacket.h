// The upload body: "VL01", an unsigned 32-bit little-endian sample count N
// (1 to 8000), then N signed 16-bit little-endian mono samples at 16000 Hz.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmora::core::AudioPacket {

inline constexpr std::array<std::uint8_t, 4> magic{0x56, 0x4C, 0x30, 0x31};  // "VL01"
inline constexpr std::size_t headerSize = 8;
inline constexpr std::uint32_t maxSamples = 8000;
inline constexpr std::size_t minSize = headerSize + 2;               // 10 bytes
inline constexpr std::size_t maxSize = headerSize + 2 * maxSamples;  // 16008 bytes

// Turns a packet into floats (each sample / 32768). Returns nothing for any
// malformed packet: too short, wrong magic, count 0 or above 8000, or a length
// other than exactly 8 + 2·N. Never throws, never reads outside `packet`.
std::optional<std::vector<float>> decode(std::span<const std::uint8_t> packet);

}  // namespace velmora::core::AudioPacket
