/*
 * Checks one packet's header (magic, then a little-endian sample count) and converts the 16-bit
 * samples after it to floats from -1 up to just below 1, giving nothing for a malformed packet.
 */
#include "velmora/AudioPacket.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace velmora::AudioPacket {

std::optional<std::vector<float>> decode(std::span<const std::uint8_t> packet) {
    if (packet.size() < headerSize) return std::nullopt;
    if (!std::equal(magic.begin(), magic.end(), packet.begin())) return std::nullopt;
    // Widened before shifting, so a high top byte cannot overflow a signed int.
    const std::uint32_t count = std::uint32_t(packet[4]) | (std::uint32_t(packet[5]) << 8) |
                                (std::uint32_t(packet[6]) << 16) | (std::uint32_t(packet[7]) << 24);
    if (count == 0 || count > maxSamples) return std::nullopt;
    // The size must match exactly: a count of 3 needs 6 bytes after the header, no more and no
    // fewer.
    if (packet.size() != headerSize + 2 * std::size_t(count)) return std::nullopt;

    std::vector<float> samples(count);
    const std::uint8_t* in = packet.data() + headerSize;
    float* out = samples.data();
    constexpr float scale = 3.0517578125e-05f;  // exactly 2^-15
    std::uint32_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Blocks of a fixed size let the compiler convert several samples
        // per instruction; the bytes may sit at any alignment.
        constexpr std::uint32_t block = 16;
        // With 20 samples this converts 16 and leaves 4 to the loop below.
        for (; i + block <= count; i += block) {
            std::int16_t values[block];
            std::memcpy(values, in + 2 * i, sizeof values);
            for (std::uint32_t j = 0; j < block; ++j) out[i + j] = float(values[j]) * scale;
        }
    }
    for (; i < count; ++i) {
        const auto value = std::int16_t(std::uint16_t(in[2 * i] | (in[2 * i + 1] << 8)));
        out[i] = float(value) * scale;
    }
    return samples;
}

}  // namespace velmora::AudioPacket
