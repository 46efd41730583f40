/*
 * Checks that PairingLink normalises and validates a host and code, and that the text helpers cope
 * with Unicode and invalid bytes. create() reports a refusal as an empty result, so the tests
 * establish has_value() before reading host(), code() or payload(). Codes from generateCode() go
 * back through create(), which ties the generator to the validator. The tests share only one
 * constant code and can run in any order.
 */
#include "velmora/core/PairingLink.h"

#include <gtest/gtest.h>

#include <set>

namespace velmora::core {
namespace {

constexpr const char* kCode = "0a1b2c3d4e5f";

TEST(PairingLink, NormalisesAndBuildsThePayload) {
    const auto link = PairingLink::create(" 192.168.1.20 ", "\n0A1B2C3D4E5F\t");
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->host(), "192.168.1.20");
    EXPECT_EQ(link->code(), "0a1b2c3d4e5f");
    EXPECT_EQ(link->payload(), "velmora://pair/v1?host=192.168.1.20&code=0a1b2c3d4e5f");

    // Unicode white space (no-break space, line separator) is trimmed too.
    const auto spaced = PairingLink::create("\xC2\xA0studio.local\xE2\x80\xA8", kCode);
    ASSERT_TRUE(spaced.has_value());
    EXPECT_EQ(spaced->host(), "studio.local");
}

TEST(PairingLink, AcceptsPrivateAddressesAndLocalNames) {
    struct Case {
        const char* host;
        const char* stored;  // nullptr: refused
    } cases[] = {
        {"10.0.0.1", "10.0.0.1"},
        {"172.16.0.1", "172.16.0.1"},
        {"172.31.255.255", "172.31.255.255"},
        {"192.168.0.1", "192.168.0.1"},
        {"169.254.3.4", "169.254.3.4"},
        {"172.32.0.1", nullptr},
        {"172.15.0.1", nullptr},
        {"8.8.8.8", nullptr},
        {"127.0.0.1", nullptr},
        {"100.64.0.1", nullptr},
        {"169.253.0.1", nullptr},
        {"192.168.1", nullptr},
        {"192.168.1.300", nullptr},
        {"192.168..1", nullptr},
        {"192.168.1.1.", nullptr},
        {"192.168.1.1.5", nullptr},
        {"10.0.0.x", nullptr},
        {"studio.local", "studio.local"},
        {"Studio.local", "studio.local"},
        {"my-mac.2.local", "my-mac.2.local"},
        {"a.local", "a.local"},
        {".local", nullptr},
        {"my_mac.local", nullptr},
        {"studio", nullptr},
        {"studio.lan", nullptr},
        {"stu dio.local", nullptr},
        {"st\xC3\xBC"
         "dio.local",
         nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const auto link = PairingLink::create(c.host, kCode);
        if (c.stored) {
            ASSERT_TRUE(link.has_value()) << c.host;
            EXPECT_EQ(link->host(), c.stored) << c.host;
        } else {
            EXPECT_FALSE(link.has_value()) << c.host;
        }
    }
}

TEST(PairingLink, RefusesMalformedCodes) {
    // Valid codes have 12 characters, so the first two are one short and one long. The code with a
    // hyphen has the right length and fails only for its character; inner white space is not
    // trimmed away.
    for (const char* code : {"0a1b2c3d4e5", "0a1b2c3d4e5f0", "0a1b2c3d4e5g", "", "0a1b2c 3d4e5f", "0a1b-c3d4e5f"})
        EXPECT_FALSE(PairingLink::create("10.0.0.1", code).has_value()) << code;
    EXPECT_TRUE(PairingLink::create("10.0.0.1", "ABCDEF012345").has_value());
}

TEST(PairingLink, GeneratedCodesAreValidAndFresh) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string code = PairingLink::generateCode();
        ASSERT_TRUE(PairingLink::create("10.0.0.1", code).has_value()) << code;
        // A generated code is already in normal form, so create() must hand it back unchanged.
        EXPECT_EQ(PairingLink::create("10.0.0.1", code)->code(), code);
        seen.insert(code);
    }
    // A repeated code would leave the set smaller than 50.
    EXPECT_EQ(seen.size(), 50u);
}

TEST(TextHelpers, LowerCaseAndTrimHandleUnicodeAndBadBytes) {
    EXPECT_EQ(text::lowercased("AbC-\xC3\x84\xCE\xA3"), "abc-\xC3\xA4\xCF\x83");  // Ä Σ
    // Lower-casing can lengthen a string: two bytes become three here.
    EXPECT_EQ(text::lowercased("\xC4\xB0"), "i\xCC\x87");                         // İ becomes i + dot
    EXPECT_EQ(text::lowercased("A\xFF\xC3"), "a\xFF\xC3");                        // invalid bytes kept
    EXPECT_EQ(text::trimmedWhitespace(" \t\r\n x y \xE3\x80\x80"), "x y");        // ideographic space
    EXPECT_EQ(text::trimmedWhitespace("\xE2\x80\x8B"
                                      "x"),
              "\xE2\x80\x8B"
              "x");  // zero-width space is not white space
    EXPECT_EQ(text::trimmedWhitespace("  "), "");
    EXPECT_EQ(text::trimmedWhitespace("\x80 "), "\x80");
}

}  // namespace
}  // namespace velmora::core
