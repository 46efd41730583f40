/*
 * Encodes a payload as a QR image with one pixel per module and shows it on a white rounded card.
 * setImage() stores the image and requests a repaint, in which paintEvent() draws it where
 * imageRect() places it. A null image leaves the card blank.
 */
#include "velmora/gui/QrCode.h"

#include <qrencode.h>

#include <QPainter>
#include <QPainterPath>
#include <memory>

namespace velmora::gui {

std::optional<QImage> qrImage(std::string_view payload) {
    if (payload.empty()) return std::nullopt;
    // Version 0: the smallest version that holds the data.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(payload.size()), reinterpret_cast<const unsigned char*>(payload.data()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    // The encoder returns null for data it cannot encode, such as a payload too long for the
    // largest version.
    if (!code || code->width <= 0) return std::nullopt;
    const int width = code->width;
    QImage image(width, width, QImage::Format_Grayscale8);
    for (int y = 0; y < width; ++y) {
        // Rows are reached through scanLine() because QImage pads each to a multiple of four
        // bytes: 25 modules occupy 28.
        uchar* line = image.scanLine(y);
        for (int x = 0; x < width; ++x) {
            // Bit 0 of each module byte is set for a dark module.
            line[x] = (code->data[y * width + x] & 1) ? 0 : 255;
        }
    }
    return image;
}

QrCodeView::QrCodeView(QWidget* parent) : QWidget(parent) {
    setFixedSize(kImageSide + 2 * kPadding, kImageSide + 2 * kPadding);
}

void QrCodeView::setImage(const QImage& image) {
    image_ = image;
    update();
}

QRect QrCodeView::imageRect() const {
    if (image_.isNull()) return {};
    // Fit into 184 x 184 keeping the aspect ratio, centred.
    const QSize fitted = image_.size().scaled(kImageSide, kImageSide, Qt::KeepAspectRatio);
    // Half of the leftover space goes before the image on each axis; a square code leaves none.
    return {kPadding + (kImageSide - fitted.width()) / 2, kPadding + (kImageSide - fitted.height()) / 2, fitted.width(),
            fitted.height()};
}

void QrCodeView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    card.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    painter.fillPath(card, Qt::white);
    if (image_.isNull()) return;
    // Hard module edges: nearest-neighbour scaling, no smoothing.
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(imageRect(), image_);
}

}  // namespace velmora::gui
