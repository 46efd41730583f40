/*
 * Holds the fixed brand colours and derives others from a palette, with no state beyond colours
 * built on first use.
 */
#include "velmora/gui/VelmoraStyle.h"

#include <cmath>

namespace velmora::gui::VelmoraStyle {
namespace {
// 8-bit components are the nearest integers to 255 times the fraction.
QColor fromFractions(double r, double g, double b) {
    auto c = [](double f) { return static_cast<int>(std::lround(f * 255.0)); };
    return QColor(c(r), c(g), c(b));
}
}  // namespace

const QColor& ink() {
    static const QColor colour = fromFractions(0.075, 0.105, 0.105);
    return colour;
}
const QColor& signal() {
    static const QColor colour = fromFractions(0.4, 0.91, 0.75);
    return colour;
}
const QColor& action() {
    static const QColor colour = fromFractions(0.035, 0.46, 0.36);
    return colour;
}

// A lightness of exactly 0.5 counts as light.
bool isDark(const QPalette& palette) { return palette.color(QPalette::Window).lightnessF() < 0.5; }

const QColor& brand(bool dark) { return dark ? signal() : action(); }

QColor secondary(const QPalette& palette, qreal opacity) {
    return withOpacity(palette.color(QPalette::WindowText), opacity);
}

// Multiplies the existing alpha instead of replacing it: 0.8 at opacity 0.5 gives 0.4.
QColor withOpacity(QColor colour, qreal opacity) {
    colour.setAlphaF(static_cast<float>(colour.alphaF() * opacity));
    return colour;
}

}  // namespace velmora::gui::VelmoraStyle
