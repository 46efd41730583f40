// The level meter: a row of rounded bars whose heights follow the input
// level, shaped by a fixed irregular profile under a symmetric envelope.
// Heights come from closed formulas of (level, bar index, bar count, height);
// the widget only eases the displayed level towards the latest one.
#pragma once

#include <QColor>
#include <QString>
#include <QVariantAnimation>
#include <QWidget>

namespace velmora::gui {

class AudioLevelBars : public QWidget {
    Q_OBJECT
public:
    static constexpr int kDefaultCount = 31;
    static constexpr double kSpacing = 4.0;
    static constexpr double kMinimumBarHeight = 4.0;
    static constexpr int kEaseMilliseconds = 120;

    explicit AudioLevelBars(QWidget* parent = nullptr);

    // The fixed profile, between 0.35 and 1.
    static double shape(int index);
    // sin(i / max(count - 1, 1) * pi) ^ 0.7: 0 at the first bar, 1 in the middle.
    static double envelope(int index, int count);
    // 4 + level * max(H - 4, 0) * envelope * shape; at least 4.
    static double barHeight(int index, int count, double level, double height);
    // (W - 4 (count - 1)) / count.
    static double barWidth(int count, double width);
    // Whole percent of level * 100 in single precision, truncated: 0.999 -> "99%".
    static QString accessibleValue(float level);
    // "Input level", localised.
    static QString accessibleLabel();

    // Moves to `level` with a 0.12 s ease-out.
    void setLevel(float level);
    float level() const { return level_; }
    // The level the bars show at this moment of the animation.
    double displayedLevel() const { return displayed_; }
    void setActive(bool active);
    bool active() const { return active_; }
    // Negative counts are treated as 0 (no bars).
    void setCount(int count);
    int count() const { return count_; }
    void setTint(const QColor& tint);
    const QColor& tint() const { return tint_; }
    // The colour bars are filled with now: the tint, or grey when inactive.
    QColor barColour() const;

    QSize sizeHint() const override { return {300, 58}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    float level_ = 0.0F;
    double displayed_ = 0.0;
    bool active_ = false;
    int count_ = kDefaultCount;
    QColor tint_;
    QVariantAnimation animation_;
};

}  // namespace velmora::gui
