// The window's small custom-painted pieces: the status card background, the
// status dot, the large start/stop button and text links.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QIcon>
#include <QPushButton>
#include <QWidget>

namespace velmora::gui {

// A rounded rectangle (radius 22) filled with one colour, behind its layout.
class CardWidget : public QWidget {
    Q_OBJECT
public:
    explicit CardWidget(QWidget* parent = nullptr);
    void setFill(const QColor& fill);
    const QColor& fill() const { return fill_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor fill_;
};

// A 6 x 6 circle.
class StatusDot : public QWidget {
    Q_OBJECT
public:
    explicit StatusDot(QWidget* parent = nullptr);
    void setColour(const QColor& colour);
    const QColor& colour() const { return colour_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor colour_;
};

// A chromeless button drawn as a filled rounded rectangle (radius 12) with a
// centred symbol and text, 42 high.
class BrandButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit BrandButton(QWidget* parent = nullptr);
    void setColours(const QColor& background, const QColor& foreground);
    const QColor& background() const { return background_; }
    const QColor& foreground() const { return foreground_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor background_;
    QColor foreground_;
};

// A flat button drawn as a text link.
class LinkButton : public QPushButton {
    Q_OBJECT
public:
    explicit LinkButton(QWidget* parent = nullptr);
    // Link texts may be long (device names): they wrap instead of clipping.
    void setWrappedText(const QString& text);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    void setAlignment(Qt::Alignment alignment) {
        alignment_ = alignment;
        update();
    }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Qt::Alignment alignment_ = Qt::AlignLeft;
};

}  // namespace velmora::gui
