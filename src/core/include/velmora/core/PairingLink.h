// The pairing link the phone reads (as text or QR code):
// velmora://pair/v1?host=H&code=C, where H is a private IPv4 address or a
// ".local" host name and C the 12-digit lower-case hex pairing code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::core {

class PairingLink {
public:
    // Trims white space (Unicode, including newlines) around both texts and
    // lower-cases them; returns nothing when the host is neither a private
    // IPv4 address (10/8, 172.16/12, 192.168/16, or link-local 169.254/16) nor
    // a ".local" name of digits, lower-case letters, "-" and ".", or when the
    // code is not exactly 12 characters of 0-9 and a-f.
    static std::optional<PairingLink> create(std::string_view host, std::string_view code);
    // Whether create() takes `code` (trimmed and lower-cased as there): a code
    // it refuses can still be typed on the phone, but no link can carry it.
    static bool acceptsCode(std::string_view code);

    const std::string& host() const noexcept { return host_; }
    const std::string& code() const noexcept { return code_; }
    // The link text.
    std::string payload() const;

    // A fresh pairing code: the first 12 hex digits of a random UUID, lower case.
    static std::string generateCode();

    friend bool operator==(const PairingLink&, const PairingLink&) = default;

private:
    PairingLink(std::string host, std::string code) : host_(std::move(host)), code_(std::move(code)) {}

    std::string host_;
    std::string code_;
};

// Text helpers shared by the pairing link and the upload parser.
namespace text {
// Full Unicode lower case of UTF-8 text; bytes that are not valid UTF-8 are
// kept as they are.
std::string lowercased(std::string_view utf8);
// Removes Unicode white space and line breaks from both ends of UTF-8 text.
std::string_view trimmedWhitespace(std::string_view utf8);
// The text as it may be printed on a terminal or drawn in a label, for text
// that comes from outside (a stored pairing code): control characters (C0,
// DEL, C1), invisible characters that change the layout around them
// (bidirectional controls, zero-width characters, tags), line and paragraph
// separators and bytes that are not UTF-8 become backslash escapes, "\x1b"
// below U+0080 and for stray bytes, "\u202e" or "\U000e0001" above; a
// backslash becomes "\\". Everything else is kept as it is. Backslash escapes
// rather than the control pictures (U+241B for ESC): they exist for every
// character above, not only for C0 and DEL, they read alike in every terminal
// font and locale, and escaping the backslash makes each shown form stand for
// exactly one stored text (a code may contain U+241B itself).
std::string escapedForDisplay(std::string_view utf8);
}  // namespace text

}  // namespace velmora::core
