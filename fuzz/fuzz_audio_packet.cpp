// Any byte string: decoding never reads outside it, and an accepted packet
// has exactly the announced number of samples, each in [-1, 1).
#include "velmora/core/AudioPacket.h"

#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto samples = velmora::core::AudioPacket::decode(std::span(data, size));
    if (!samples) return 0;
    if (size < 10 || size > 16008 || samples->size() != (size - 8) / 2 || size % 2 != 0) std::abort();
    for (std::size_t i = 0; i < samples->size(); ++i) {
        const float s = (*samples)[i];
        const auto raw = std::int16_t(std::uint16_t(data[8 + 2 * i] | (data[9 + 2 * i] << 8)));
        if (!(s >= -1.0f && s < 1.0f) || s * 32768.0f != float(raw)) std::abort();
    }
    return 0;
}
