// The status item's icon: a small line drawing of a watch (straps, case,
// crown) holding an outlined microphone (stopped), a filled one (waiting),
// or three level bars with two radio arcs (receiving). Drawn with vector
// shapes on a 22 x 18 canvas whose origin is the bottom-left corner, y up.
#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPalette>

#include "velmora/core/MenuBarWatchState.h"

class QPainter;

namespace velmora::gui::MenuBarIcon {

inline constexpr double kWidth = 22.0;
inline constexpr double kHeight = 18.0;

// Draws the icon into the rectangle (0, 0, 22, 18) of `painter`'s current
// coordinate system (y down, as Qt's); the drawing flips it itself.
void draw(QPainter& painter, MenuBarWatchState state, const QColor& ink);

// The icon at `scale` (22*scale x 18*scale pixels, device pixel ratio =
// scale), transparent where no ink falls.
QImage image(MenuBarWatchState state, const QColor& ink, qreal scale);

// The icon with its 1x and 2x pixmaps.
QIcon icon(MenuBarWatchState state, const QColor& ink);

// Linux panels do not tint template images, so the ink must contrast with the
// panel by itself: the desktop palette's text colour, which follows the
// desktop's light or dark theme.
QColor trayInk(const QPalette& palette);

// The application icon: the waiting watch, centred on a square canvas, at
// the common launcher sizes.
QIcon applicationIcon(const QColor& ink);

}  // namespace velmora::gui::MenuBarIcon
