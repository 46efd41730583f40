// The pairing link as a QR code drawn with text, for the headless form: a
// phone camera reads it off a terminal window.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::headless {

// The modules of a QR code with its quiet zone, row by row.
struct QRModules {
    int size = 0;            // modules per side, quiet zone included
    std::vector<bool> dark;  // size * size entries, row-major

    bool isDark(int x, int y) const { return dark[std::size_t(y) * std::size_t(size) + std::size_t(x)]; }
};

// The QR code of `text` (error correction level M, byte mode) surrounded by
// `quietZone` light modules on every side. None when the text does not fit.
std::optional<QRModules> encodeQRCode(std::string_view text, int quietZone = 4);

// Draws the code with Unicode half blocks, two module rows per line, each line
// ending in "\n". With `explicitColours`, every line is drawn black on white
// (256-colour escapes, which terminal themes rarely remap) and ends with a
// reset, so the code reads the same on dark and light terminals. Without, dark
// modules are the glyphs and light ones spaces (for a file or a light page).
std::string drawForTerminal(const QRModules& modules, bool explicitColours);

}  // namespace velmora::headless
