/*
 * Paints a row of rounded bars whose heights follow an audio level, and reports that level to
 * assistive technology. setLevel() stores the cleaned target and starts an animation from the
 * value now on screen. Its ticks write displayed_ and request a repaint, and paintEvent() derives
 * the geometry from displayed_ through the static helpers. The accessible value reads the target
 * level instead, so it does not follow the easing.
 */
#include "velmora/gui/AudioLevelBars.h"

#include "velmora/gui/VelmoraStyle.h"
#include "GuiTexts.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEasingCurve>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <numbers>

namespace velmora::gui {
namespace {

// The meter is one accessible element: its bars are painted, not children,
// and it reports the level as a whole percentage.
class LevelBarsAccessible : public QAccessibleWidget {
public:
    explicit LevelBarsAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Indicator) {}

    QString text(QAccessible::Text t) const override {
        // The cast holds because levelBarsFactory() creates this interface after matching the
        // class name.
        auto* bars = static_cast<AudioLevelBars*>(widget());
        switch (t) {
            case QAccessible::Name: return AudioLevelBars::accessibleLabel();
            case QAccessible::Value: return AudioLevelBars::accessibleValue(bars->level());
            default: return QAccessibleWidget::text(t);
        }
    }
    int childCount() const override { return 0; }
};

QAccessibleInterface* levelBarsFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("velmora::gui::AudioLevelBars") && object && object->isWidgetType())
        return new LevelBarsAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

}  // namespace

AudioLevelBars::AudioLevelBars(QWidget* parent) : QWidget(parent), tint_(VelmoraStyle::action()) {
    // The static initialiser installs the factory once, when the first meter is constructed.
    static const bool registered = [] {
        QAccessible::installFactory(levelBarsFactory);
        return true;
    }();
    (void)registered;
    animation_.setDuration(kEaseMilliseconds);
    animation_.setEasingCurve(QEasingCurve::OutCubic);
    connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        displayed_ = value.toDouble();
        update();
    });
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    setMinimumHeight(0);
}

// Gives a bar a fixed factor from 0.35 to 1.0, so neighbours differ but a repaint does not
// reshuffle them: index 0 gives 0.35, index 1 about 0.98.
double AudioLevelBars::shape(int index) { return std::abs(std::sin(1.83 * index)) * 0.65 + 0.35; }

// Tapers the row towards both ends. With 5 bars, index 2 gives 1 and index 1 gives sin(pi/4)^0.7,
// about 0.78. The span is at least 1, so a single bar does not divide by zero; it gets 0 and stays
// at the minimum height.
double AudioLevelBars::envelope(int index, int count) {
    const double span = std::max(count - 1, 1);
    // sin(pi) is a tiny positive number; clamp rounding below zero so pow stays real.
    const double s = std::max(0.0, std::sin(index / span * std::numbers::pi));
    return std::pow(s, 0.7);
}

double AudioLevelBars::barHeight(int index, int count, double level, double height) {
    return kMinimumBarHeight +
           level * (std::max(height - kMinimumBarHeight, 0.0) * envelope(index, count) * shape(index));
}

// A row of n bars has n - 1 gaps. The result turns negative when the gaps alone exceed the width,
// which paintEvent() checks before drawing.
double AudioLevelBars::barWidth(int count, double width) {
    if (count <= 0) return 0.0;
    return (width - kSpacing * (count - 1)) / count;
}

QString AudioLevelBars::accessibleValue(float level) {
    // Single precision, truncated toward zero: 0.999f * 100 is 99.9 -> 99.
    float percent = level * 100.0F;
    if (!std::isfinite(percent)) percent = 0.0F;
    percent = std::clamp(percent, 0.0F, 100.0F);
    return QString::number(static_cast<int>(percent)) + QLatin1Char('%');
}

QString AudioLevelBars::accessibleLabel() { return QString::fromStdString(texts::inputLevel()); }

void AudioLevelBars::setLevel(float level) {
    // std::clamp lets NaN through, and NaN differs from itself, so it would count as a change on
    // the next call too and reach the bar heights.
    if (!std::isfinite(level)) level = 0.0F;
    level = std::clamp(level, 0.0F, 1.0F);
    const bool changed = level != level_;
    level_ = level;
    if (!changed) return;
    animation_.stop();
    // Starting from the value on screen lets a new level arrive in mid-animation without a jump.
    animation_.setStartValue(displayed_);
    animation_.setEndValue(static_cast<double>(level));
    animation_.start();
    QAccessibleValueChangeEvent event(this, accessibleValue(level_));
    QAccessible::updateAccessibility(&event);
}

void AudioLevelBars::setActive(bool active) {
    if (active_ == active) return;
    active_ = active;
    update();
}

void AudioLevelBars::setCount(int count) {
    count_ = std::max(count, 0);
    update();
}

void AudioLevelBars::setTint(const QColor& tint) {
    if (tint_ == tint) return;
    tint_ = tint;
    update();
}

QColor AudioLevelBars::barColour() const {
    return active_ ? tint_ : VelmoraStyle::withOpacity(VelmoraStyle::secondary(palette()), 0.22);
}

void AudioLevelBars::paintEvent(QPaintEvent*) {
    if (count_ <= 0) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(barColour());
    const double w = barWidth(count_, width());
    if (w <= 0.0) return;
    const double h = height();
    for (int i = 0; i < count_; ++i) {
        const double barH = barHeight(i, count_, displayed_, h);
        const double x = i * (w + kSpacing);
        const double y = (h - barH) / 2.0;
        // Half the shorter side gives fully round ends, also for bars lower than they are wide.
        const double radius = std::min(w, barH) / 2.0;
        painter.drawRoundedRect(QRectF(x, y, w, barH), radius, radius);
    }
}

}  // namespace velmora::gui
