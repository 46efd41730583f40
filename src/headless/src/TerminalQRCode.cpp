#include "velmora/headless/TerminalQRCode.h"

#include <qrencode.h>

#include <memory>

namespace velmora::headless {

namespace {

struct QRcodeDeleter {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

constexpr const char* kUpperHalf = "\u2580";  // ▀
constexpr const char* kLowerHalf = "\u2584";  // ▄
constexpr const char* kFullBlock = "\u2588";  // █
// Foreground black (16) on background white (231), from the 256-colour cube.
constexpr const char* kBlackOnWhite = "\x1b[38;5;16;48;5;231m";
constexpr const char* kReset = "\x1b[0m";

}  // namespace

std::optional<QRModules> encodeQRCode(std::string_view text, int quietZone) {
    if (quietZone < 0) return std::nullopt;
    const std::string data(text);  // libqrencode wants a terminated string
    // Byte mode keeps the link's characters exactly (case-sensitive).
    std::unique_ptr<QRcode, QRcodeDeleter> code(QRcode_encodeString8bit(data.c_str(), 0, QR_ECLEVEL_M));
    if (!code) return std::nullopt;
    QRModules modules;
    modules.size = code->width + 2 * quietZone;
    modules.dark.assign(std::size_t(modules.size) * std::size_t(modules.size), false);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // Bit 0 of each byte is the module's colour; the rest is
            // libqrencode's bookkeeping.
            const bool dark = code->data[std::size_t(y) * std::size_t(code->width) + std::size_t(x)] & 1;
            modules.dark[std::size_t(y + quietZone) * std::size_t(modules.size) + std::size_t(x + quietZone)] = dark;
        }
    }
    return modules;
}

std::string drawForTerminal(const QRModules& modules, bool explicitColours) {
    std::string out;
    for (int y = 0; y < modules.size; y += 2) {
        if (explicitColours) out += kBlackOnWhite;
        for (int x = 0; x < modules.size; ++x) {
            const bool top = modules.isDark(x, y);
            // An odd last row is drawn over a light lower half.
            const bool bottom = y + 1 < modules.size && modules.isDark(x, y + 1);
            out += top ? (bottom ? kFullBlock : kUpperHalf) : (bottom ? kLowerHalf : " ");
        }
        if (explicitColours) out += kReset;
        out += '\n';
    }
    return out;
}

}  // namespace velmora::headless
