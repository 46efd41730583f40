/*
 * Builds packets byte by byte and checks which ones the decoder takes and what samples come out. A
 * packet is the four bytes VL01, a four-byte little-endian sample count and two bytes for each
 * sample, and its length must match the count exactly. The tests cover refusals, exact sample
 * values and both ends of the allowed size.
 */
#include "velmora/core/AudioPacket.h"

#include "IngestTestSupport.h"

#include <gtest/gtest.h>

namespace velmora::core {
namespace {

std::optional<std::vector<float>> decodeText(const std::string& bytes) {
    return AudioPacket::decode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TEST(AudioPacket, RejectsMalformedPackets) {
    const std::string one = test::packet({7});
    const std::string max = test::packet(std::vector<std::int16_t>(8000, 1));
    // Most cases break one rule and keep the rest valid, so a refusal points to that rule. In
    // "count with high byte set" the count is 0x01000010, but its low byte alone is 16, which fits
    // the 32 bytes that follow: a decoder that ignored the high byte would accept it.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"seven bytes", one.substr(0, 7)},
        {"count zero", test::packet({}, 0)},
        {"count zero with samples", test::packet({1}, 0)},
        {"count 8001 with matching length", test::packet(std::vector<std::int16_t>(8001, 1))},
        {"count with high byte set", std::string("VL01\x10\x00\x00\x01", 8) + std::string(32, '\0')},
        {"one byte missing", one.substr(0, one.size() - 1)},
        {"one trailing byte", one + '\0'},
        {"maximal plus trailing byte", max + '\0'},
        {"count larger than body", test::packet({1, 2}, 3)},
        {"count smaller than body", test::packet({1, 2, 3}, 2)},
        {"lower-case magic", "vl01" + one.substr(4)},
        {"magic VL02", "VL02" + one.substr(4)},
        {"magic VL11", "VL11" + one.substr(4)},
        {"magic XL01", "XL01" + one.substr(4)},
    };
    for (const auto& c : cases) EXPECT_FALSE(decodeText(c.bytes).has_value()) << c.name;
}

TEST(AudioPacket, DecodesSamplesExactly) {
    struct Case {
        std::uint8_t low, high;
        float expected;
    } cases[] = {
        {0x00, 0x80, -1.0f},
        {0xFF, 0x7F, 0.999969482421875f},
        {0x00, 0x00, 0.0f},
        {0xFF, 0xFF, -3.0517578125e-05f},
        {0x01, 0x00, 3.0517578125e-05f},
        {0x00, 0x40, 0.5f},
    };
    // The header announces six samples with no body; the loop then appends each pair, low byte
    // first. 0x00 0x40 is 0x4000, and 16384 / 32768 is 0.5. Dividing by a power of two is exact in
    // a float, so plain equality is right here.
    std::string bytes = test::packet({}, std::size(cases));
    for (const auto& c : cases) bytes += {char(c.low), char(c.high)};
    const auto samples = decodeText(bytes);
    ASSERT_TRUE(samples.has_value());
    ASSERT_EQ(samples->size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ((*samples)[i], cases[i].expected) << i;
}

TEST(AudioPacket, AcceptsSmallestAndLargestPacketsInOrder) {
    const auto one = decodeText(test::packet({-32768}));
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(*one, std::vector<float>{-1.0f});

    std::vector<std::int16_t> ramp(8000);
    // Runs from -32000 to 7999 * 8 - 32000 = 31992, inside the 16-bit range. No value repeats, so
    // a lost or swapped sample shows up.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = std::int16_t(int(i) * 8 - 32000);
    const std::string bytes = test::packet(ramp);
    ASSERT_EQ(bytes.size(), AudioPacket::maxSize);
    const auto samples = decodeText(bytes);
    ASSERT_TRUE(samples.has_value());
    ASSERT_EQ(samples->size(), 8000u);
    for (std::size_t i = 0; i < ramp.size(); ++i) ASSERT_EQ((*samples)[i], float(ramp[i]) / 32768.0f) << i;
}

}  // namespace
}  // namespace velmora::core
