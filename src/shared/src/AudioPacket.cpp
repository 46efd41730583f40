#include "velmora/AudioPacket.h"

#include <algorithm>

namespace velmora::AudioPacket {

std::optional<std::vector<float>> decode(std::span<const std::uint8_t> packet) {
    if (packet.size() < headerSize) return std::nullopt;
    if (!std::equal(magic.begin(), magic.end(), packet.begin())) return std::nullopt;
    const std::uint32_t count = std::uint32_t(packet[4]) | (std::uint32_t(packet[5]) << 8) |
                                (std::uint32_t(packet[6]) << 16) | (std::uint32_t(packet[7]) << 24);
    if (count == 0 || count > maxSamples) return std::nullopt;
    if (packet.size() != headerSize + 2 * std::size_t(count)) return std::nullopt;

    std::vector<float> samples;
    samples.reserve(count);
    const std::uint8_t* p = packet.data() + headerSize;
    for (std::uint32_t i = 0; i < count; ++i, p += 2) {
        const auto value = std::int16_t(std::uint16_t(p[0] | (p[1] << 8)));
        samples.push_back(float(value) * 3.0517578125e-05f);  // exactly 2^-15
    }
    return samples;
}

}  // namespace velmora::AudioPacket
