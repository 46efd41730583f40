// The status item's icon: a small line drawing of a watch (straps, case,
// crown) holding an outlined microphone (stopped), a filled one (waiting),
// or three level bars with two radio arcs (receiving). Drawn with vector
// shapes on a 22 x 18 canvas whose origin is the bottom-left corner, y up.
// The same shapes make the symbolic theme icons that panels tint
// themselves; the pixmaps drawn here stand in where the theme lacks them.
#pragma once

#include "velmora/core/MenuBarWatchState.h"

#include <QByteArray>
#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPainterPath>
#include <QPalette>
#include <QString>
#include <vector>

class QPainter;

namespace velmora::gui::MenuBarIcon {

inline constexpr double kWidth = 22.0;
inline constexpr double kHeight = 18.0;

// The areas the icon inks, each to be filled on its own (non-zero rule),
// in Qt's coordinates (y down) on the 22 x 18 canvas. Strokes are already
// turned into the areas they cover.
std::vector<QPainterPath> shapes(core::MenuBarWatchState state);

// Draws the icon into the rectangle (0, 0, 22, 18) of `painter`'s current
// coordinate system (y down, as Qt's).
void draw(QPainter& painter, core::MenuBarWatchState state, const QColor& ink);

// The icon at `scale` (22*scale x 18*scale pixels, device pixel ratio =
// scale), transparent where no ink falls.
QImage image(core::MenuBarWatchState state, const QColor& ink, qreal scale);

// The icon with its 1x and 2x pixmaps.
QIcon icon(core::MenuBarWatchState state, const QColor& ink);

// The icon's name in the hicolor theme ("velmora-tray-idle-symbolic",
// "-waiting-", "-receiving-"), where the package installs symbolicSvg().
QString themeName(core::MenuBarWatchState state);

// What the tray shows: the theme icon by name when the theme has it (so the
// tray item carries the name and the panel tints the icon), else icon().
QIcon trayIcon(core::MenuBarWatchState state, const QColor& ink);

// The symbolic SVG of a state: the shapes() filled in one grey on a
// 22 x 22 canvas (drawing centred vertically), which desktops recolour to
// their panel's text colour.
QByteArray symbolicSvg(core::MenuBarWatchState state);

// Linux panels do not tint template images, so the ink must contrast with the
// panel by itself: the desktop palette's text colour, which follows the
// desktop's light or dark theme.
QColor trayInk(const QPalette& palette);

// The application icon: the waiting watch, centred on a square canvas, at
// the common launcher sizes.
QIcon applicationIcon(const QColor& ink);

}  // namespace velmora::gui::MenuBarIcon
