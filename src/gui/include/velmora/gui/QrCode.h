// The pairing link as a QR code: the UTF-8 bytes of the text at error
// correction level M, one pixel per module, black on white, no quiet zone
// (the popover's white card provides the margin).
#pragma once

#include <QImage>
#include <QWidget>
#include <optional>
#include <string_view>

namespace velmora::gui {

// None when the text cannot be encoded (empty, or too long for a QR code).
std::optional<QImage> qrImage(std::string_view payload);

// Shows a QR bitmap scaled without interpolation into 184 x 184, padded 14
// on every side, on a white rounded card (radius 12).
class QrCodeView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kImageSide = 184;
    static constexpr int kPadding = 14;
    static constexpr int kCornerRadius = 12;

    explicit QrCodeView(QWidget* parent = nullptr);
    void setImage(const QImage& image);
    const QImage& image() const { return image_; }
    // Where the code is drawn inside the widget.
    QRect imageRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage image_;
};

}  // namespace velmora::gui
