/*
 * Draws the watch icon for each receiver state and hands it out as an image, an icon or a symbolic
 * SVG. shapes() is the one source of the geometry: draw() fills its paths with an ink colour, and
 * symbolicSvg() writes the same paths as SVG data. trayIcon() prefers an icon from the desktop
 * theme and falls back to the drawn one. A change in shapes() therefore reaches all drawn forms,
 * but not an icon installed in a theme.
 */
#include "velmora/gui/MenuBarIcon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QPixmap>
#include <QTransform>
#include <cmath>
#include <vector>

namespace velmora::gui::MenuBarIcon {
namespace {

// The drawing is a list of inked areas. Strokes are turned into the areas
// they cover here, once, so the pixmap and the symbolic SVG (which panels
// recolour by filling every path) are the same shapes.
//
// Geometry is given with y growing upwards from the canvas' bottom edge;
// the finished shapes are flipped once so every number is used as written.
class Shapes {
public:
    // (x, y) is the lower left corner, as y grows upwards until add() flips the path.
    void roundedRect(double x, double y, double w, double h, double r) {
        QPainterPath path;
        path.addRoundedRect(QRectF(x, y, w, h), r, r);
        add(path);
    }
    // The line is centred on the rectangle's edge, so ink reaches half its width outwards: the
    // case, from x 4.5 to 14.5 with a 1.4 line, covers 3.8 to 15.2.
    void outlinedRect(double x, double y, double w, double h, double r, double lineWidth) {
        QPainterPath path;
        path.addRoundedRect(QRectF(x, y, w, h), r, r);
        add(stroked(path, lineWidth, Qt::FlatCap, Qt::BevelJoin));
    }
    // Each segment starts with its own moveTo, so they are not joined to each other. Flat caps end
    // the ink exactly at the given points.
    void lines(std::initializer_list<QLineF> segments, double lineWidth) {
        QPainterPath path;
        for (const auto& line : segments) {
            path.moveTo(line.p1());
            path.lineTo(line.p2());
        }
        add(stroked(path, lineWidth, Qt::FlatCap, Qt::BevelJoin));
    }
    // An arc around (cx, cy) from -42 to 42 degrees, opening to the right.
    void arc(double cx, double cy, double radius) {
        constexpr double kFrom = -42.0 * 3.14159265358979323846 / 180.0;
        constexpr double kTo = 42.0 * 3.14159265358979323846 / 180.0;
        constexpr int kSteps = 24;
        QPainterPath path;
        // 25 points, 3.5 degrees apart, form 24 short lines. For centre (14.8, 9.0) and radius
        // 3.2, i = 12 is angle 0 and gives (18.0, 9.0).
        for (int i = 0; i <= kSteps; ++i) {
            const double a = kFrom + (kTo - kFrom) * i / kSteps;
            const QPointF point(cx + radius * std::cos(a), cy + radius * std::sin(a));
            if (i == 0)
                path.moveTo(point);
            else
                path.lineTo(point);
        }
        add(stroked(path, 1.25, Qt::RoundCap, Qt::RoundJoin));
    }

    // Moves the list out, so it is the last call on an object.
    std::vector<QPainterPath> take() { return std::move(paths_); }

private:
    static QPainterPath stroked(const QPainterPath& path, double width, Qt::PenCapStyle cap, Qt::PenJoinStyle join) {
        QPainterPathStroker stroker;
        stroker.setWidth(width);
        stroker.setCapStyle(cap);
        stroker.setJoinStyle(join);
        // Fine enough for the largest size the icon is drawn at.
        stroker.setCurveThreshold(0.005);
        return stroker.createStroke(path);
    }
    void add(const QPainterPath& path) {
        // Maps y to kHeight - y and leaves x alone.
        static const QTransform flip(1, 0, 0, -1, 0, kHeight);
        QPainterPath flipped = flip.map(path);
        // Areas where a stroke's outline overlaps itself stay filled; Qt's default odd-even rule
        // could leave holes there. It is also the default fill rule of SVG, so both outputs agree.
        flipped.setFillRule(Qt::WindingFill);
        paths_.push_back(std::move(flipped));
    }

    std::vector<QPainterPath> paths_;
};

QString number(double value) {
    // Three decimals are far below a pixel at any icon size; "-0" reads badly.
    QString text = QString::number(std::round(value * 1000.0) / 1000.0, 'f', 3);
    while (text.endsWith(QLatin1Char('0'))) text.chop(1);
    // Zeros are chopped only as far as the point, which keeps those of whole numbers: 10 goes from
    // "10.000" to "10." to "10", and 1.5 from "1.500" to "1.5".
    if (text.endsWith(QLatin1Char('.'))) text.chop(1);
    return text == QLatin1String("-0") ? QStringLiteral("0") : text;
}

// Writes absolute commands and closes every subpath, before the next one starts and at the end.
// `dy` is added to each y; an empty path gives an empty string.
QString pathData(const QPainterPath& path, double dy) {
    QString d;
    auto point = [&](double x, double y) { return number(x) + QLatin1Char(' ') + number(y + dy); };
    for (int i = 0; i < path.elementCount(); ++i) {
        const QPainterPath::Element e = path.elementAt(i);
        switch (e.type) {
            case QPainterPath::MoveToElement:
                if (!d.isEmpty()) d += QStringLiteral("Z");
                d += QStringLiteral("M") + point(e.x, e.y);
                break;
            case QPainterPath::LineToElement: d += QStringLiteral("L") + point(e.x, e.y); break;
            // Qt stores a cubic as three elements: this one holds the first control point, the
            // next two the second control point and the end. A curve at index 5 uses 5 to 7, and
            // the loop goes on at 8.
            case QPainterPath::CurveToElement: {
                const QPainterPath::Element c2 = path.elementAt(i + 1);
                const QPainterPath::Element end = path.elementAt(i + 2);
                d += QStringLiteral("C") + point(e.x, e.y) + QLatin1Char(' ') + point(c2.x, c2.y) + QLatin1Char(' ') +
                     point(end.x, end.y);
                i += 2;
                break;
            }
            case QPainterPath::CurveToDataElement: break;  // consumed with its curve
        }
    }
    if (!d.isEmpty()) d += QStringLiteral("Z");
    return d;
}

}  // namespace

// The straps, case and crown are the same in every state; only the sign inside the case, centred
// on x = 9.5, and the arcs beside it differ.
std::vector<QPainterPath> shapes(core::MenuBarWatchState state) {
    Shapes s;
    s.roundedRect(6.5, 14.5, 6.0, 2.5, 1.0);         // top strap
    s.roundedRect(6.5, 1.0, 6.0, 2.5, 1.0);          // bottom strap
    s.outlinedRect(4.5, 3.5, 10.0, 11.0, 2.6, 1.4);  // case
    s.roundedRect(14.7, 9.6, 1.6, 2.8, 0.6);         // crown

    switch (state) {
        case core::MenuBarWatchState::stopped:
            // A hollow capsule on a stand; the waiting state fills nearly the same shape, so the
            // two differ by form and not by colour.
            s.outlinedRect(8.3, 7.4, 2.4, 4.4, 1.2, 1.1);
            s.lines({QLineF(9.5, 7.4, 9.5, 5.8), QLineF(8.0, 5.8, 11.0, 5.8)}, 1.1);
            break;
        case core::MenuBarWatchState::waiting:
            s.roundedRect(8.2, 7.4, 2.6, 4.4, 1.3);
            s.lines({QLineF(9.5, 7.4, 9.5, 5.8), QLineF(7.9, 5.8, 11.1, 5.8)}, 1.2);
            break;
        case core::MenuBarWatchState::receiving:
            // Three bars with centres 2.3 apart, at 7.2, 9.5 and 11.8. Each radius is half the
            // bar's width, which makes the ends fully round.
            s.roundedRect(6.55, 7.2, 1.3, 3.6, 0.65);
            s.roundedRect(8.85, 5.9, 1.3, 6.2, 0.65);
            s.roundedRect(11.15, 6.9, 1.3, 4.2, 0.65);
            // Both arcs share a centre near the case's right edge. The outer one reaches x = 14.8
            // + 5.4 + 0.625 = 20.825 with half its line width, which the canvas has to hold.
            s.arc(14.8, 9.0, 3.2);
            s.arc(14.8, 9.0, 5.4);
            break;
    }
    return s.take();
}

// The painter's state is restored, so the caller's render hints survive. Scaling and position are
// the caller's business.
void draw(QPainter& painter, core::MenuBarWatchState state, const QColor& ink) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Each area on its own: overlapping areas (the crown on the case) must
    // not cancel each other out.
    for (const QPainterPath& path : shapes(state)) painter.fillPath(path, ink);
    painter.restore();
}

QImage image(core::MenuBarWatchState state, const QColor& ink, qreal scale) {
    const int w = static_cast<int>(std::lround(kWidth * scale));
    const int h = static_cast<int>(std::lround(kHeight * scale));
    QImage result(w, h, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined content, so it must be cleared before anything is drawn.
    result.fill(Qt::transparent);
    // With this ratio set, the painter works in canvas units, and draw() needs no scaling of its
    // own.
    result.setDevicePixelRatio(scale);
    QPainter painter(&result);
    draw(painter, state, ink);
    painter.end();
    return result;
}

// Holds a pixmap for normal and one for doubled pixel density.
QIcon icon(core::MenuBarWatchState state, const QColor& ink) {
    QIcon result;
    result.addPixmap(QPixmap::fromImage(image(state, ink, 1.0)));
    result.addPixmap(QPixmap::fromImage(image(state, ink, 2.0)));
    return result;
}

QString themeName(core::MenuBarWatchState state) {
    switch (state) {
        case core::MenuBarWatchState::stopped: return QStringLiteral("velmora-tray-idle-symbolic");
        case core::MenuBarWatchState::waiting: return QStringLiteral("velmora-tray-waiting-symbolic");
        case core::MenuBarWatchState::receiving: return QStringLiteral("velmora-tray-receiving-symbolic");
    }
    return {};
}

// `ink` matters only for the fallback; a theme icon gets its colour from the theme or panel.
QIcon trayIcon(core::MenuBarWatchState state, const QColor& ink) {
    const QString name = themeName(state);
    if (QIcon::hasThemeIcon(name)) return QIcon::fromTheme(name);
    return icon(state, ink);
}

QByteArray symbolicSvg(core::MenuBarWatchState state) {
    // Square, as icon themes size icons; the drawing is centred vertically.
    const double dy = (kWidth - kHeight) / 2.0;
    QString svg = QStringLiteral(
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%1\" viewBox=\"0 0 %1 %1\" "
                      "color=\"#bebebe\">\n"
                      // Desktops that recolour through a colour scheme class read this.
                      "  <style type=\"text/css\" id=\"current-color-scheme\">"
                      ".ColorScheme-Text { color: #bebebe; }</style>\n")
                      .arg(number(kWidth));
    for (const QPainterPath& path : shapes(state)) {
        svg += QStringLiteral("  <path class=\"ColorScheme-Text\" fill=\"currentColor\" d=\"") + pathData(path, dy) +
               QStringLiteral("\"/>\n");
    }
    svg += QStringLiteral("</svg>\n");
    return svg.toUtf8();
}

// Alpha is forced to opaque, so the icon is solid even if the palette's text colour is
// translucent.
QColor trayInk(const QPalette& palette) {
    QColor ink = palette.color(QPalette::Active, QPalette::WindowText);
    ink.setAlpha(255);
    return ink;
}

QIcon applicationIcon(const QColor& ink) {
    QIcon result;
    for (int size : {16, 22, 32, 48, 64, 128, 256}) {
        QImage canvas(size, size, QImage::Format_ARGB32_Premultiplied);
        canvas.fill(Qt::transparent);
        QPainter painter(&canvas);
        // The width fills the square and the height follows at the same scale. The translation
        // comes before the scaling, so it is in pixels and centres the drawing vertically. Each
        // size is drawn afresh, not resampled from another.
        const double scale = size / kWidth;
        painter.translate(0, (size - kHeight * scale) / 2.0);
        painter.scale(scale, scale);
        draw(painter, core::MenuBarWatchState::waiting, ink);
        painter.end();
        result.addPixmap(QPixmap::fromImage(canvas));
    }
    return result;
}

}  // namespace velmora::gui::MenuBarIcon
