// Small symbol images for the window's buttons. Where the desktop icon theme
// has an equivalent it is used; otherwise (and for the QR code, the watch and
// the microphone with a plus, which themes do not have) Velmora draws its own.
#pragma once

#include <QColor>
#include <QIcon>

namespace velmora::gui {

enum class Symbol { qrCode, microphone, stop, refresh, warning, microphonePlus, watchRadio, record, play };

// The theme icon when the theme has a usable one, else the drawn symbol in
// `colour`.
QIcon symbolIcon(Symbol symbol, const QColor& colour);
// Always the drawn symbol (tests, and where the theme is known to be broken).
QIcon drawnSymbol(Symbol symbol, const QColor& colour);
// `icon` recoloured: its shape in `colour` (for symbols that take the text
// colour of their button).
QIcon tinted(const QIcon& icon, const QColor& colour, int side = 16);

}  // namespace velmora::gui
