#include "velmora/gui/MenuBarIcon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cmath>

namespace velmora::gui::MenuBarIcon {
namespace {

// Geometry is given with y growing upwards from the canvas' bottom edge; the
// painter is flipped once so every number is used as written.
void roundedRect(QPainter& p, double x, double y, double w, double h, double r, bool fill, double lineWidth = 0) {
    QPainterPath path;
    path.addRoundedRect(QRectF(x, y, w, h), r, r);
    if (fill) {
        p.fillPath(path, p.brush());
    } else {
        QPen pen = p.pen();
        pen.setWidthF(lineWidth);
        pen.setCapStyle(Qt::FlatCap);
        p.strokePath(path, pen);
    }
}

void strokeLines(QPainter& p, std::initializer_list<QLineF> lines, double lineWidth) {
    QPainterPath path;
    for (const auto& line : lines) {
        path.moveTo(line.p1());
        path.lineTo(line.p2());
    }
    QPen pen = p.pen();
    pen.setWidthF(lineWidth);
    pen.setCapStyle(Qt::FlatCap);
    p.strokePath(path, pen);
}

// An arc around (cx, cy) from -42 to 42 degrees, opening to the right.
void strokeArc(QPainter& p, double cx, double cy, double radius) {
    constexpr double kFrom = -42.0 * 3.14159265358979323846 / 180.0;
    constexpr double kTo = 42.0 * 3.14159265358979323846 / 180.0;
    constexpr int kSteps = 24;
    QPainterPath path;
    for (int i = 0; i <= kSteps; ++i) {
        const double a = kFrom + (kTo - kFrom) * i / kSteps;
        const QPointF point(cx + radius * std::cos(a), cy + radius * std::sin(a));
        if (i == 0) path.moveTo(point);
        else path.lineTo(point);
    }
    QPen pen = p.pen();
    pen.setWidthF(1.25);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.strokePath(path, pen);
}

}  // namespace

void draw(QPainter& painter, MenuBarWatchState state, const QColor& ink) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(0, kHeight);
    painter.scale(1, -1);
    painter.setPen(QPen(ink));
    painter.setBrush(ink);

    roundedRect(painter, 6.5, 14.5, 6.0, 2.5, 1.0, true);     // top strap
    roundedRect(painter, 6.5, 1.0, 6.0, 2.5, 1.0, true);      // bottom strap
    roundedRect(painter, 4.5, 3.5, 10.0, 11.0, 2.6, false, 1.4);  // case
    roundedRect(painter, 14.7, 9.6, 1.6, 2.8, 0.6, true);     // crown

    switch (state) {
        case MenuBarWatchState::stopped:
            roundedRect(painter, 8.3, 7.4, 2.4, 4.4, 1.2, false, 1.1);
            strokeLines(painter, {QLineF(9.5, 7.4, 9.5, 5.8), QLineF(8.0, 5.8, 11.0, 5.8)}, 1.1);
            break;
        case MenuBarWatchState::waiting:
            roundedRect(painter, 8.2, 7.4, 2.6, 4.4, 1.3, true);
            strokeLines(painter, {QLineF(9.5, 7.4, 9.5, 5.8), QLineF(7.9, 5.8, 11.1, 5.8)}, 1.2);
            break;
        case MenuBarWatchState::receiving:
            roundedRect(painter, 6.55, 7.2, 1.3, 3.6, 0.65, true);
            roundedRect(painter, 8.85, 5.9, 1.3, 6.2, 0.65, true);
            roundedRect(painter, 11.15, 6.9, 1.3, 4.2, 0.65, true);
            strokeArc(painter, 14.8, 9.0, 3.2);
            strokeArc(painter, 14.8, 9.0, 5.4);
            break;
    }
    painter.restore();
}

QImage image(MenuBarWatchState state, const QColor& ink, qreal scale) {
    const int w = static_cast<int>(std::lround(kWidth * scale));
    const int h = static_cast<int>(std::lround(kHeight * scale));
    QImage result(w, h, QImage::Format_ARGB32_Premultiplied);
    result.fill(Qt::transparent);
    result.setDevicePixelRatio(scale);
    QPainter painter(&result);
    draw(painter, state, ink);
    painter.end();
    return result;
}

QIcon icon(MenuBarWatchState state, const QColor& ink) {
    QIcon result;
    result.addPixmap(QPixmap::fromImage(image(state, ink, 1.0)));
    result.addPixmap(QPixmap::fromImage(image(state, ink, 2.0)));
    return result;
}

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
        const double scale = size / kWidth;
        painter.translate(0, (size - kHeight * scale) / 2.0);
        painter.scale(scale, scale);
        draw(painter, MenuBarWatchState::waiting, ink);
        painter.end();
        result.addPixmap(QPixmap::fromImage(canvas));
    }
    return result;
}

}  // namespace velmora::gui::MenuBarIcon
