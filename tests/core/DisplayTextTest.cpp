// Text from outside shown on a terminal or in a label: everything that would
// act instead of showing is escaped, everything else shows as it is.
#include "velmora/core/PairingLink.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::core {
namespace {

struct EscapeCase {
    const char* name;
    std::string stored;
    std::string shown;
};

TEST(DisplayText, ControlsAndInvisibleCharactersAreEscaped) {
    const EscapeCase cases[] = {
        {"hex code", "0123456789ab", "0123456789ab"},
        {"empty", "", ""},
        {"Chinese and emoji", "配对码🎤abc", "配对码🎤abc"},
        {"clear screen", "\x1b[2J\x1b[Hab12cd", "\\x1b[2J\\x1b[Hab12cd"},
        {"bell, tab, CR, LF", "a\ab\tc\rd\ne", "a\\x07b\\x09c\\x0dd\\x0ae"},
        {"NUL", std::string("ab\0cd", 5), "ab\\x00cd"},
        {"DEL", "ab\x7f", "ab\\x7f"},
        {"C1 control sequence introducer",
         "\xc2\x9b"
         "2J",
         "\\u009b2J"},
        {"next line", "a\xc2\x85z", "a\\u0085z"},
        {"right-to-left override",
         "abc\xe2\x80\xae"
         "fed",
         "abc\\u202efed"},
        {"first strong isolate", "\xe2\x81\xa8x", "\\u2068x"},
        {"zero-width space and joiner",
         "a\xe2\x80\x8b\xe2\x80\x8d"
         "b",
         "a\\u200b\\u200db"},
        {"byte order mark",
         "\xef\xbb\xbf"
         "abc",
         "\\ufeffabc"},
        {"line separator", "a\xe2\x80\xa8z", "a\\u2028z"},
        {"soft hyphen",
         "ab\xc2\xad"
         "cd",
         "ab\\u00adcd"},
        {"tag character", "a\xf3\xa0\x81\x81", "a\\U000e0041"},
        {"stray bytes",
         "a\xff\xfe"
         "b",
         "a\\xff\\xfeb"},
        {"truncated sequence", "ab\xe2\x80", "ab\\xe2\\x80"},
        {"encoded surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"backslash", "a\\x1b", "a\\\\x1b"},
        {"control picture itself",
         "\xe2\x90\x9b"
         "ab",
         "\xe2\x90\x9b"
         "ab"},
        {"no-break space stays",
         "a\xc2\xa0"
         "b",
         "a\xc2\xa0"
         "b"},
    };
    for (const auto& c : cases) {
        const std::string shown = text::escapedForDisplay(c.stored);
        EXPECT_EQ(shown, c.shown) << c.name;
        for (const char ch : shown) {
            // Where char is signed, the first byte of 配, 0xE9, would be -23 and so count as below
            // 0x20; the cast keeps such bytes above the control range.
            const auto byte = static_cast<unsigned char>(ch);
            EXPECT_FALSE(byte < 0x20 || byte == 0x7f) << c.name << ": a control byte is left";
        }
    }
}

TEST(DisplayText, DistinctCodesShowDistinctly) {
    // A code holding the escape's own spelling must not look like one holding
    // the character.
    EXPECT_NE(text::escapedForDisplay("\x1b"
                                      "bcdefabcdef"),
              text::escapedForDisplay("\\x1bbcdefabcdef"));
    EXPECT_NE(text::escapedForDisplay("\xc2\x9b"), text::escapedForDisplay("\x9b"));
}

TEST(PairingLinkCode, TellsWhichCodesALinkCanCarry) {
    struct Case {
        const char* code;
        bool accepted;
    };
    // A code needs exactly twelve hex digits; upper case and the surrounding space and newline are
    // tolerated. Eleven digits, thirteen digits or a g are refused, and so is the last case, which
    // has twelve characters but no hex digit.
    const Case cases[] = {
        {"0123456789ab", true},
        {" 0123456789AB\n", true},
        {"0123456789a", false},
        {"0123456789abc", false},
        {"0123456789ag", false},
        {"\x1b[2J\x1b[Hab12cd", false},
        {"配对码配对码配对码配对码", false},
    };
    for (const auto& c : cases) EXPECT_EQ(PairingLink::acceptsCode(c.code), c.accepted) << c.code;
}

}  // namespace
}  // namespace velmora::core
