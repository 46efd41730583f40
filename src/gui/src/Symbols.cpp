/*
 * Turns a Symbol into a QIcon, taken from the desktop icon theme where that has an image and
 * otherwise painted from vector shapes. symbolIcon asks themeName for a name and falls back to
 * drawnSymbol, which runs paintSymbol once for each of two pixel densities. tinted stands apart
 * from that path and recolours an icon it is given. Nothing is kept between calls, but QPixmap
 * needs a running QGuiApplication.
 */
#include "velmora/gui/Symbols.h"

#include "velmora/gui/MenuBarIcon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace velmora::gui {
namespace {

// Null means there is no theme lookup: qrCode, microphonePlus and watchRadio land there and are
// drawn by paintSymbol.
const char* themeName(Symbol symbol) {
    switch (symbol) {
        case Symbol::microphone: return "audio-input-microphone";
        case Symbol::stop: return "media-playback-stop";
        case Symbol::refresh: return "view-refresh";
        case Symbol::warning: return "dialog-warning";
        case Symbol::record: return "media-record";
        case Symbol::play: return "media-playback-start";
        default: return nullptr;
    }
}

// Draws on a 16 x 16 canvas (y down).
void paintSymbol(QPainter& p, Symbol symbol, const QColor& c) {
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(c, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // Translating before scaling keeps dx and dy in canvas units. The pen scales too, so s = 0.9
    // gives strokes 1.35 wide. The save and restore pair lets the caller go on drawing unscaled
    // with the outline pen.
    auto microphone = [&](double dx, double dy, double s) {
        p.save();
        p.translate(dx, dy);
        p.scale(s, s);
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawRoundedRect(QRectF(5.5, 1.5, 5, 8), 2.5, 2.5);
        p.setBrush(Qt::NoBrush);
        p.setPen(pen);
        QPainterPath cup;
        cup.moveTo(3.5, 7.5);
        cup.cubicTo(3.5, 13, 12.5, 13, 12.5, 7.5);
        p.drawPath(cup);
        // The cup's curve is lowest at y = 0.25 * 7.5 + 0.75 * 13 = 11.625, so a stem from 11.8
        // overlaps its stroke without a gap.
        p.drawLine(QPointF(8, 11.8), QPointF(8, 14.5));
        p.drawLine(QPointF(5.5, 14.5), QPointF(10.5, 14.5));
        p.restore();
    };
    switch (symbol) {
        case Symbol::qrCode: {
            p.setPen(Qt::NoPen);
            p.setBrush(c);
            auto finder = [&](double x, double y) {
                QPainterPath ring;
                ring.addRect(x, y, 6, 6);
                ring.addRect(x + 1.2, y + 1.2, 3.6, 3.6);
                // Both rectangles run the same way round, so a winding fill would close the hole;
                // odd-even leaves a band 1.2 wide.
                ring.setFillRule(Qt::OddEvenFill);
                p.drawPath(ring);
                p.drawRect(QRectF(x + 2, y + 2, 2, 2));
            };
            finder(1, 1);
            finder(9, 1);
            finder(1, 9);
            // The fourth corner gets five loose dots in place of a finder. Spelling out the first
            // pair lets the list's element type be deduced.
            for (auto [x, y] : {std::pair{9.5, 9.5}, {12.5, 9.5}, {11, 11}, {9.5, 12.5}, {12.5, 12.5}})
                p.drawRect(QRectF(x, y, 1.8, 1.8));
            break;
        }
        case Symbol::microphone: microphone(0, 0, 1); break;
        case Symbol::microphonePlus:
            microphone(-1.5, 0, 0.9);
            p.drawLine(QPointF(12.5, 9), QPointF(12.5, 15));
            p.drawLine(QPointF(9.5, 12), QPointF(15.5, 12));
            break;
        case Symbol::stop:
            p.setPen(Qt::NoPen);
            p.setBrush(c);
            p.drawRoundedRect(QRectF(3, 3, 10, 10), 2, 2);
            break;
        case Symbol::refresh: {
            QPainterPath arc;
            // Angles run anticlockwise from three o'clock: 60 plus 280 ends at 340, leaving an 80
            // degree gap at the upper right. Without arcMoveTo, arcTo would first draw a line from
            // (0, 0).
            arc.arcMoveTo(QRectF(3, 3, 10, 10), 60);
            arc.arcTo(QRectF(3, 3, 10, 10), 60, 280);
            p.drawPath(arc);
            QPainterPath head;
            head.moveTo(10.2, 1.2);
            head.lineTo(11.2, 4.9);
            head.lineTo(7.4, 5.2);
            p.drawPath(head);
            break;
        }
        case Symbol::warning: {
            QPainterPath tri;
            tri.moveTo(8, 1.8);
            tri.lineTo(15, 14.2);
            tri.lineTo(1, 14.2);
            tri.closeSubpath();
            p.drawPath(tri);
            p.drawLine(QPointF(8, 6), QPointF(8, 9.5));
            p.setPen(Qt::NoPen);
            p.setBrush(c);
            p.drawEllipse(QPointF(8, 12), 0.9, 0.9);
            break;
        }
        case Symbol::watchRadio:
            // The receiving watch of the status icon.
            p.save();
            p.translate(-2.6, 0.9);
            // The icon's kWidth units become 16 * 1.15 = 18.4 canvas units, so after the shift
            // they span x from -2.6 to 15.8.
            p.scale(16.0 / MenuBarIcon::kWidth * 1.15, 16.0 / MenuBarIcon::kWidth * 1.15);
            MenuBarIcon::draw(p, core::MenuBarWatchState::receiving, c);
            p.restore();
            break;
        case Symbol::record:
            p.drawEllipse(QPointF(8, 8), 6.2, 6.2);
            p.setPen(Qt::NoPen);
            p.setBrush(c);
            p.drawEllipse(QPointF(8, 8), 3.4, 3.4);
            break;
        case Symbol::play: {
            QPainterPath tri;
            tri.moveTo(4.5, 2.5);
            tri.lineTo(13.5, 8);
            tri.lineTo(4.5, 13.5);
            tri.closeSubpath();
            p.setPen(Qt::NoPen);
            p.setBrush(c);
            p.drawPath(tri);
            break;
        }
    }
}

}  // namespace

QIcon drawnSymbol(Symbol symbol, const QColor& colour) {
    QIcon icon;
    for (qreal scale : {1.0, 2.0}) {
        QPixmap pixmap(QSize(16, 16) * scale);
        // Set before the painter opens, so that paintSymbol's 16 x 16 coordinates fill the 32 x 32
        // pixels of the second pass.
        pixmap.setDevicePixelRatio(scale);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paintSymbol(painter, symbol, colour);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

// The colour reaches only the drawn fallback; a themed icon keeps its own colours.
QIcon symbolIcon(Symbol symbol, const QColor& colour) {
    if (const char* name = themeName(symbol)) {
        const QIcon themed = QIcon::fromTheme(QString::fromLatin1(name));
        // A broken theme can name an icon that has no image: draw our own then.
        if (!themed.isNull() && !themed.pixmap(16, 16).isNull()) return themed;
    }
    return drawnSymbol(symbol, colour);
}

QIcon tinted(const QIcon& icon, const QColor& colour, int side) {
    QIcon result;
    for (qreal scale : {1.0, 2.0}) {
        // The pixmap can come back smaller than asked, as QIcon does not enlarge pixmaps, so the
        // size and ratio below are read from it.
        QPixmap source = icon.pixmap(QSize(side, side), scale);
        if (source.isNull()) continue;
        QPixmap pixmap(source.size());
        pixmap.setDevicePixelRatio(source.devicePixelRatio());
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.drawPixmap(0, 0, source);
        // SourceIn keeps the alpha already painted and replaces the colour: a half transparent
        // pixel becomes half transparent `colour`, and a multicoloured icon ends up in one colour.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        // rect() counts device pixels but is read as logical units, so at ratio 2 it reaches past
        // the edges and is clipped.
        painter.fillRect(pixmap.rect(), colour);
        painter.end();
        result.addPixmap(pixmap);
    }
    return result;
}

}  // namespace velmora::gui
