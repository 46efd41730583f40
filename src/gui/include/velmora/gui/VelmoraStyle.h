// The application's three brand colours, and the appearance test that picks
// between the dark and the light brand colour.
#pragma once

#include <QColor>
#include <QPalette>

namespace velmora::gui::VelmoraStyle {

// Near-black: text on the idle start button in dark appearance.
const QColor& ink();
// Mint: the brand colour in dark appearance.
const QColor& signal();
// Deep green: the brand colour in light appearance, the window's accent.
const QColor& action();

// Dark appearance: the palette's window colour is dark.
bool isDark(const QPalette& palette);
// signal() in dark appearance, action() in light.
const QColor& brand(bool dark);

// The platform's secondary label colour: the text colour, half transparent.
QColor secondary(const QPalette& palette, qreal opacity = 0.5);
// `colour` with its alpha multiplied by `opacity`.
QColor withOpacity(QColor colour, qreal opacity);

}  // namespace velmora::gui::VelmoraStyle
