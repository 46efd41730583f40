/*
 * Small widgets that draw themselves instead of using the platform style: a filled card, a
 * coloured dot, a filled button and a text link. The first three paint from colours their owner
 * sets, and those setters skip the repaint when nothing changed, so they can be called on each
 * refresh. The link takes its colour from the palette.
 */
#include "velmora/gui/BrandWidgets.h"

#include "velmora/gui/VelmoraStyle.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleOptionFocusRect>

namespace velmora::gui {

CardWidget::CardWidget(QWidget* parent) : QWidget(parent) {}

void CardWidget::setFill(const QColor& fill) {
    if (fill_ == fill) return;
    fill_ = fill;
    update();
}

void CardWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 22, 22);
    painter.fillPath(path, fill_);
}

StatusDot::StatusDot(QWidget* parent) : QWidget(parent) { setFixedSize(6, 6); }

void StatusDot::setColour(const QColor& colour) {
    if (colour_ == colour) return;
    colour_ = colour;
    update();
}

void StatusDot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour_);
    painter.drawEllipse(QRectF(0, 0, 6, 6));
}

BrandButton::BrandButton(QWidget* parent) : QAbstractButton(parent) {
    setFixedHeight(42);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    QFont f = font();
    f.setPixelSize(14);
    f.setWeight(QFont::DemiBold);
    setFont(f);
}

void BrandButton::setColours(const QColor& background, const QColor& foreground) {
    if (background_ == background && foreground_ == foreground) return;
    background_ = background;
    foreground_ = foreground;
    update();
}

// The 40 pixels cover what paintEvent() takes around the text: a 6 pixel gap, 4 of slack and 16 of
// side room make 26, and the rest is padding.
QSize BrandButton::sizeHint() const {
    const QFontMetrics fm(font());
    return {fm.horizontalAdvance(text()) + iconSize().width() + 40, 42};
}

void BrandButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Disabled wins over pressed. The opacity stays set on the painter, so it also fades the icon,
    // the text and the focus frame.
    painter.setOpacity(isEnabled() ? (isDown() ? 0.8 : 1.0) : 0.45);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 12, 12);
    painter.fillPath(path, background_);

    const QFontMetrics fm(font());
    const QSize iconSz = icon().isNull() ? QSize() : iconSize();
    const int gap = iconSz.isEmpty() ? 0 : 6;
    // A little slack over the measured advance: rounding must not elide a
    // text that fits.
    const int available = width() - iconSz.width() - gap - 16;
    // Icon and text are centred as one group. At width 200 with a 15 pixel icon, 163 pixels are
    // available; an advance of 100 gives a text width of 104 and a total of 125, so the icon
    // starts at 37 and the text at 58.
    const int textWidth = std::min(fm.horizontalAdvance(text()) + 4, available);
    const int total = iconSz.width() + gap + textWidth;
    int x = (width() - total) / 2;
    if (!iconSz.isEmpty()) {
        const QPixmap pixmap = icon().pixmap(iconSz, devicePixelRatioF());
        painter.drawPixmap(QRect(QPoint(x, (height() - iconSz.height()) / 2), iconSz), pixmap);
        x += iconSz.width() + gap;
    }
    painter.setPen(foreground_);
    painter.setFont(font());
    painter.drawText(QRect(x, 0, textWidth, height()), Qt::AlignVCenter | Qt::AlignLeft,
                     fm.elidedText(text(), Qt::ElideRight, available));
    if (hasFocus()) {
        QStyleOptionFocusRect option;
        option.initFrom(this);
        option.rect = rect().adjusted(2, 2, -2, -2);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
    }
}

LinkButton::LinkButton(QWidget* parent) : QPushButton(parent) {
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void LinkButton::setWrappedText(const QString& text) {
    setText(text);
    updateGeometry();
}

QSize LinkButton::sizeHint() const {
    const QFontMetrics fm(font());
    return {fm.horizontalAdvance(text()) + 2, fm.height() + 2};
}

// Capping the width at 60 lets a layout squeeze a long link below its one-line width; paintEvent()
// then wraps the words.
QSize LinkButton::minimumSizeHint() const {
    const QFontMetrics fm(font());
    return {std::min(fm.horizontalAdvance(text()) + 2, 60), fm.height() + 2};
}

// Measures the wrapped text in a rectangle tall enough not to limit it. The width is kept at 1 or
// more, and the 2 extra pixels match the inset in paintEvent().
int LinkButton::heightForWidth(int width) const {
    const QFontMetrics fm(font());
    return fm.boundingRect(QRect(0, 0, std::max(width, 1), 10000), Qt::TextWordWrap, text()).height() + 2;
}

void LinkButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor colour = palette().color(QPalette::Link);
    if (!isEnabled()) colour = VelmoraStyle::secondary(palette(), 0.4);
    painter.setPen(colour);
    QFont f = font();
    // No focus frame is drawn here, so the underline is also what marks keyboard focus.
    f.setUnderline(underMouse() || hasFocus());
    painter.setFont(f);
    painter.drawText(rect().adjusted(1, 1, -1, -1), Qt::TextWordWrap | alignment_ | Qt::AlignTop, text());
}

}  // namespace velmora::gui
