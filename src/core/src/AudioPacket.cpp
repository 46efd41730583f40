#include "velmora/core/AudioPacket.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>

// On x86-64 the conversion is also built for AVX2 and the better one is
// picked when the program loads, so one binary runs on any x86-64 machine.
// Not under ThreadSanitizer: the load-time choice runs before its runtime is
// up and crashes every program that links this file.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELMORA_NO_VECTOR_CLONES 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VELMORA_NO_VECTOR_CLONES 1
#endif
#if defined(__x86_64__) && defined(__has_attribute) && !defined(VELMORA_NO_VECTOR_CLONES)
#if __has_attribute(target_clones)
#define VELMORA_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef VELMORA_VECTOR_CLONES
#define VELMORA_VECTOR_CLONES
#endif

namespace velmora::core::AudioPacket {

namespace {

// The samples of a packet's body read as floats (each sample / 32768), two
// bytes each, little-endian, at any alignment. std::vector builds straight
// from it, so the storage is written once, by the conversion, instead of
// being zeroed first and then overwritten; and the loop it becomes has a
// known length and no branches, which the compiler turns into vector
// instructions.
class SampleReader {
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = float;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = float;

    explicit SampleReader(const std::uint8_t* at) : at_(at) {}

    float operator*() const {
        constexpr float scale = 3.0517578125e-05f;  // exactly 2^-15
        std::int16_t value;
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(&value, at_, sizeof value);
        } else {
            value = std::int16_t(std::uint16_t(at_[0] | (at_[1] << 8)));
        }
        return float(value) * scale;
    }
    float operator[](difference_type n) const { return *(*this + n); }

    SampleReader& operator++() {
        at_ += 2;
        return *this;
    }
    SampleReader operator++(int) {
        SampleReader before = *this;
        at_ += 2;
        return before;
    }
    SampleReader& operator--() {
        at_ -= 2;
        return *this;
    }
    SampleReader operator--(int) {
        SampleReader before = *this;
        at_ -= 2;
        return before;
    }
    SampleReader& operator+=(difference_type n) {
        at_ += 2 * n;
        return *this;
    }
    SampleReader& operator-=(difference_type n) {
        at_ -= 2 * n;
        return *this;
    }
    SampleReader operator+(difference_type n) const { return SampleReader(at_ + 2 * n); }
    SampleReader operator-(difference_type n) const { return SampleReader(at_ - 2 * n); }
    difference_type operator-(const SampleReader& other) const { return (at_ - other.at_) / 2; }
    bool operator==(const SampleReader& other) const { return at_ == other.at_; }
    auto operator<=>(const SampleReader& other) const { return at_ <=> other.at_; }

private:
    const std::uint8_t* at_;
};

VELMORA_VECTOR_CLONES std::vector<float> convert(const std::uint8_t* body, std::size_t count) {
    return std::vector<float>(SampleReader(body), SampleReader(body + 2 * count));
}

}  // namespace

std::optional<std::vector<float>> decode(std::span<const std::uint8_t> packet) {
    if (packet.size() < headerSize) return std::nullopt;
    if (!std::equal(magic.begin(), magic.end(), packet.begin())) return std::nullopt;
    const std::uint32_t count = std::uint32_t(packet[4]) | (std::uint32_t(packet[5]) << 8) |
                                (std::uint32_t(packet[6]) << 16) | (std::uint32_t(packet[7]) << 24);
    if (count == 0 || count > maxSamples) return std::nullopt;
    if (packet.size() != headerSize + 2 * std::size_t(count)) return std::nullopt;
    return convert(packet.data() + headerSize, count);
}

}  // namespace velmora::core::AudioPacket
