/*
 * Turns a host and a code typed or stored as free text into a checked pairing link, and makes new
 * codes. Input is trimmed, then lower-cased, and only then tested, so the tests need to know just
 * one spelling and the link holds the normalised form. The text helpers walk UTF-8 through one
 * strict decoder; where it reports an invalid sequence, lower-casing keeps the byte, escaping
 * shows it in hex and trimming stops.
 */
#include "velmora/core/PairingLink.h"

#include <locale.h>
#include <uuid/uuid.h>
#include <wctype.h>

#include <array>
#include <cstdint>
#include <vector>

namespace velmora::core {

namespace text {

namespace {

// Decodes one UTF-8 sequence at `p`; returns its length, or 0 when it is not
// a valid sequence.
std::size_t decodeOne(const unsigned char* p, const unsigned char* end, char32_t& cp) {
    const unsigned char c = *p;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t length;
    // Bounds for the second byte, narrowed for four lead bytes: after E0 and F0 they shut out
    // overlong forms, after ED the surrogates (ED A0 80 would be U+D800), and after F4 values
    // above U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3, cp = c & 0x0F;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4, cp = c & 0x07;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // The length test must come first: it keeps p[1] and the loop below from reading past the end
    // of a cut-off sequence.
    if (std::size_t(end - p) < length || p[1] < low || p[1] > high) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    return length;
}

void appendUTF8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

locale_t unicodeLocale() {
    // Made once, on first use, and kept for the life of the process. It may be null when the
    // system lacks this locale; lowercased() then leaves characters beyond ASCII unchanged.
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
    return locale;
}

bool isWhitespace(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Characters that do not show as themselves: controls, format characters
// (Unicode category Cf) and the line and paragraph separators.
bool isInvisible(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    struct Range {
        char32_t first, last;
    };
    // Both ends of each range are included. 0x2028 to 0x202E takes in the line and paragraph
    // separators along with bidirectional controls.
    static constexpr Range kFormat[] = {
        {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
        {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
        {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
        {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
        {0xE0020, 0xE007F},
    };
    for (const Range& range : kFormat)
        if (cp >= range.first && cp <= range.last) return true;
    return false;
}

void appendHex(std::string& out, char32_t value, int digits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // Goes from the highest digit down, so leading zeros are kept: value 0x1B with 2 digits gives
    // "1b", with 4 "001b".
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

}  // namespace

std::string escapedForDisplay(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const auto* end = p + utf8.size();
    while (p < end) {
        char32_t cp = 0;
        const std::size_t length = decodeOne(p, end, cp);
        if (length == 0) {  // not UTF-8: the byte itself
            out += "\\x";
            appendHex(out, *p++, 2);
            continue;
        }
        if (cp == '\\') {
            out += "\\\\";
        } else if (!isInvisible(cp)) {
            out.append(reinterpret_cast<const char*>(p), length);
        } else if (cp < 0x80) {
            out += "\\x";
            appendHex(out, cp, 2);
        } else if (cp <= 0xFFFF) {
            out += "\\u";
            appendHex(out, cp, 4);
        } else {
            out += "\\U";
            appendHex(out, cp, 8);
        }
        p += length;
    }
    return out;
}

std::string lowercased(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const auto* end = p + utf8.size();
    while (p < end) {
        if (*p < 0x80) {
            const char c = char(*p++);
            out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
            continue;
        }
        char32_t cp = 0;
        const std::size_t length = decodeOne(p, end, cp);
        if (length == 0) {
            out += char(*p++);
            continue;
        }
        p += length;
        if (cp == 0x130) {  // capital I with dot above lower-cases to two code points
            out += 'i';
            appendUTF8(out, 0x307);
            continue;
        }
        const locale_t locale = unicodeLocale();
        appendUTF8(out, locale ? char32_t(towlower_l(wint_t(cp), locale)) : cp);
    }
    return out;
}

std::string_view trimmedWhitespace(std::string_view utf8) {
    const auto* begin = reinterpret_cast<const unsigned char*>(utf8.data());
    const auto* end = begin + utf8.size();
    // Leading: decode forward.
    const unsigned char* first = begin;
    while (first < end) {
        char32_t cp = 0;
        const std::size_t length = decodeOne(first, end, cp);
        if (length == 0 || !isWhitespace(cp)) break;
        first += length;
    }
    // Trailing: step back to each sequence's lead byte.
    const unsigned char* last = end;
    while (last > first) {
        // Walks back over continuation bytes, at most four bytes in all, the longest UTF-8
        // sequence. For a trailing no-break space (C2 A0) it starts at A0 and stops at C2.
        const unsigned char* lead = last - 1;
        while (lead > first && (*lead & 0xC0) == 0x80 && last - lead < 4) --lead;
        char32_t cp = 0;
        const std::size_t length = decodeOne(lead, end, cp);
        // The sequence must end exactly at `last`. In C2 A0 80 the walk reaches C2, which decodes
        // to two bytes and leaves the stray 80 over, so trimming stops there instead of cutting
        // off a byte that is not white space.
        if (length == 0 || lead + length != last || !isWhitespace(cp)) break;
        last = lead;
    }
    return utf8.substr(std::size_t(first - begin), std::size_t(last - first));
}

}  // namespace text

namespace {

// Splits at every "." (empty fields kept) and reads exactly four decimal
// numbers 0-255.
std::optional<std::array<int, 4>> dottedQuad(std::string_view host) {
    std::array<int, 4> numbers{};
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = host.find('.', start);
        const std::string_view field = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // Testing the count before the field is read keeps a fifth field from being written past
        // the array. Empty fields fail too, so "10.0.0." and "10..0.1" are refused.
        if (count == 4 || field.empty()) return std::nullopt;
        int value = 0;
        for (const char c : field) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
            // Checked after each digit, so a long run of digits cannot overflow the int. Leading
            // zeros pass and are read as decimal: "010" is 10.
            if (value > 255) return std::nullopt;
        }
        numbers[count++] = value;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (count != 4) return std::nullopt;
    return numbers;
}

bool isPrivateHost(std::string_view host) {
    const auto quad = dottedQuad(host);
    if (!quad) return false;
    const int a = (*quad)[0], b = (*quad)[1];
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a == 169 && b == 254);
}

bool isLocalName(std::string_view host) {
    constexpr std::string_view suffix = ".local";
    // Seven is the six characters of the suffix plus at least one before it, so a bare ".local" is
    // refused.
    if (host.size() < 7 || !host.ends_with(suffix)) return false;
    for (const char c : host)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '.')) return false;
    return true;
}

bool isCode(std::string_view code) {
    if (code.size() != 12) return false;
    for (const char c : code)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

std::optional<PairingLink> PairingLink::create(std::string_view host, std::string_view code) {
    // The trimmed view points into the caller's text; lowercased() makes the copy that the link
    // later owns.
    std::string normalisedHost = text::lowercased(text::trimmedWhitespace(host));
    std::string normalisedCode = text::lowercased(text::trimmedWhitespace(code));
    if (!isPrivateHost(normalisedHost) && !isLocalName(normalisedHost)) return std::nullopt;
    if (!isCode(normalisedCode)) return std::nullopt;
    return PairingLink(std::move(normalisedHost), std::move(normalisedCode));
}

bool PairingLink::acceptsCode(std::string_view code) { return isCode(text::lowercased(text::trimmedWhitespace(code))); }

std::string PairingLink::payload() const {
    // Both values are limited to characters that need no escaping in a query.
    return "velmora://pair/v1?host=" + host_ + "&code=" + code_;
}

std::string PairingLink::generateCode() {
    uuid_t uuid;
    uuid_generate_random(uuid);
    // 36 characters of UUID text and the closing null.
    char textForm[37];
    uuid_unparse_lower(uuid, textForm);
    std::string code;
    // Skips the dash after the eighth digit, so the code joins the first two groups:
    // "1a2b3c4d-5e6f-..." gives "1a2b3c4d5e6f". It stops before the third group, whose first digit
    // is the fixed version number, and the result passes isCode().
    for (const char* c = textForm; *c && code.size() < 12; ++c)
        if (*c != '-') code += *c;
    return code;
}

}  // namespace velmora::core
