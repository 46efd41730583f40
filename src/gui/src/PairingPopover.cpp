/*
 * Builds a popup that offers the pairing link as a QR code and as copyable text, with the host and
 * code behind a toggle for entry by hand. The constructor creates the widgets once; retranslate()
 * then fills the fixed texts and rebuild() the values taken from the host provider and the model's
 * token. popup() rebuilds before showing, so each opening reads current values. rebuild() leaves
 * the payload in link_, which is what copyLink() puts on the clipboard.
 */
#include "velmora/gui/PairingPopover.h"

#include "velmora/core/PairingLink.h"
#include "velmora/gui/QrCode.h"
#include "velmora/ingest/LANAddress.h"
#include "velmora/model/ReceiverModel.h"
#include "GuiTexts.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QGridLayout>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>

namespace velmora::gui {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

QLabel* selectableValue(QWidget* parent) {
    auto* label = new QLabel(parent);
    // The values come from outside (a stored code, the host name): a code
    // such as "<h1>big</h1>" must show as written, not as markup.
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    label->setWordWrap(true);
    label->setCursor(Qt::IBeamCursor);
    return label;
}

}  // namespace

PairingPopover::PairingPopover(std::shared_ptr<model::ReceiverModel> model, QWidget* parent, HostProvider host)
    : QWidget(parent, Qt::Popup),
      model_(std::move(model)),
      hostProvider_(std::move(host)) {
    // An empty provider is replaced here, so rebuild() can call hostProvider_ without a check.
    if (!hostProvider_) hostProvider_ = [] { return ingest::LANAddress::pairingHost(); };
    setObjectName(QStringLiteral("pairingPopover"));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
    setFixedWidth(300);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);
    // Ties the popover to the layout's size hint, so it grows and shrinks as parts are shown or
    // hidden.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    title_ = new QLabel(this);
    QFont headline = title_->font();
    headline.setBold(true);
    // Scaled from the label's own font, so a 10 pt default gives an 11.5 pt title.
    headline.setPointSizeF(headline.pointSizeF() * 1.15);
    title_->setFont(headline);
    title_->setAlignment(Qt::AlignCenter);
    layout->addWidget(title_, 0, Qt::AlignHCenter);

    qr_ = new QrCodeView(this);
    qr_->setAccessibleName(q(texts::pairingQRCode()));
    layout->addWidget(qr_, 0, Qt::AlignHCenter);

    caption_ = new QLabel(this);
    caption_->setWordWrap(true);
    caption_->setAlignment(Qt::AlignCenter);
    // The popover's width less the 24-pixel margin on both sides: 300 - 48 = 252.
    caption_->setFixedWidth(300 - 48);
    layout->addWidget(caption_, 0, Qt::AlignHCenter);

    copy_ = new QPushButton(this);
    copy_->setObjectName(QStringLiteral("copyPairingLink"));
    connect(copy_, &QPushButton::clicked, this, &PairingPopover::copyLink);
    layout->addWidget(copy_, 0, Qt::AlignHCenter);

    manualToggle_ = new QToolButton(this);
    manualToggle_->setObjectName(QStringLiteral("manualPairing"));
    manualToggle_->setCheckable(true);
    manualToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    manualToggle_->setArrowType(Qt::RightArrow);
    manualToggle_->setAutoRaise(true);
    layout->addWidget(manualToggle_, 0, Qt::AlignLeft);

    manualContent_ = new QWidget(this);
    manualContent_->setFixedWidth(300 - 48);
    auto* grid = new QGridLayout(manualContent_);
    grid->setContentsMargins(0, 8, 0, 0);
    grid->setVerticalSpacing(10);
    grid->setColumnStretch(1, 1);
    hostLabel_ = new QLabel(manualContent_);
    hostValue_ = selectableValue(manualContent_);
    hostValue_->setObjectName(QStringLiteral("hostValue"));
    codeLabel_ = new QLabel(manualContent_);
    codeValue_ = selectableValue(manualContent_);
    codeValue_->setObjectName(QStringLiteral("codeValue"));
    grid->addWidget(hostLabel_, 0, 0, Qt::AlignLeft | Qt::AlignTop);
    grid->addWidget(hostValue_, 0, 1);
    grid->addWidget(codeLabel_, 1, 0, Qt::AlignLeft | Qt::AlignTop);
    grid->addWidget(codeValue_, 1, 1);
    // Starts hidden to match the unchecked toggle; the handler below keeps the two in step.
    manualContent_->setVisible(false);
    layout->addWidget(manualContent_);

    // Runs for clicks and for setManualExpanded() alike, but only when the checked state really
    // changes.
    connect(manualToggle_, &QToolButton::toggled, this, [this](bool on) {
        manualToggle_->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
        manualContent_->setVisible(on);
        adjustSize();
    });

    // Both calls use the widgets without null checks, so they must come after everything above is
    // created.
    retranslate();
    rebuild();
}

void PairingPopover::retranslate() {
    title_->setText(q(texts::pairingTitle()));
    caption_->setText(q(texts::scanThisCode()));
    copy_->setText(q(texts::copyPairingLink()));
    manualToggle_->setText(q(texts::manualPairing()));
    hostLabel_->setText(q(texts::computerAddress()));
    codeLabel_->setText(q(texts::pairingCode()));
}

void PairingPopover::rebuild() {
    host_ = hostProvider_();
    const std::string& code = model_->token();
    // Cleared first, so a failed attempt leaves no payload from an earlier call for copyLink().
    link_.reset();
    std::optional<QImage> image;
    if (auto link = core::PairingLink::create(host_, code)) {
        image = qrImage(link->payload());
        // Set only when the QR code could be made too, so link_ holds a value exactly when the
        // copy button is shown.
        if (image) link_ = link->payload();
    }
    // Without a usable link (or QR code) the user can still pair by hand.
    const bool showCode = image.has_value();
    qr_->setImage(showCode ? *image : QImage());
    qr_->setVisible(showCode);
    caption_->setVisible(showCode);
    copy_->setVisible(showCode);
    // Control and invisible characters show escaped; the code itself (and
    // the link above) stays as stored.
    hostValue_->setText(QString::fromStdString(core::text::escapedForDisplay(host_)));
    codeValue_->setText(QString::fromStdString(core::text::escapedForDisplay(code)));
    adjustSize();
}

// The toggle's checked state is the only record of whether the manual part is open.
bool PairingPopover::manualExpanded() const { return manualToggle_->isChecked(); }

void PairingPopover::setManualExpanded(bool expanded) { manualToggle_->setChecked(expanded); }

void PairingPopover::copyLink() {
    if (!link_) return;
    // A fresh MIME object with only plain text replaces whatever was there.
    auto* data = new QMimeData;
    data->setText(QString::fromStdString(*link_));
    // The clipboard takes ownership of the MIME object, so it is not deleted here.
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
}

// The anchor must not be null, as its geometry decides the position; it is kept for the hit test
// in mousePressEvent().
void PairingPopover::popup(QWidget* anchor) {
    anchor_ = anchor;
    setManualExpanded(false);
    rebuild();
    // The size must be settled before width() and height() are used for placement below.
    adjustSize();
    QPoint pos = anchor->mapToGlobal(QPoint(anchor->width() / 2, anchor->height() + 6));
    pos.rx() -= width() / 2;
    if (QScreen* screen = anchor->screen()) {
        const QRect area = screen->availableGeometry();
        // With an area from 0 to 1919 and a width of 300, x stays within 0 to 1619. The inner
        // max() keeps the upper bound from dropping below the lower one on a narrow area, which
        // std::clamp does not allow.
        pos.setX(std::clamp(pos.x(), area.left(), std::max(area.left(), area.right() - width())));
        // Flips above the anchor when there is no room below. With a height of 400, an area bottom
        // of 1079 and y at 700, 1100 is too low; an anchor top of 664 then gives 664 - 400 - 6 =
        // 258.
        if (pos.y() + height() > area.bottom())
            pos.setY(std::max(area.top(), anchor->mapToGlobal(QPoint(0, 0)).y() - height() - 6));
    }
    move(pos);
    show();
}

void PairingPopover::mousePressEvent(QMouseEvent* event) {
    // A click on the button that opened the popover closes it and must not
    // reach the button again, which would open it once more.
    if (anchor_ && !rect().contains(event->position().toPoint())) {
        // Goes through global coordinates because the event's own position is relative to the
        // popover, not the anchor.
        const QPoint inAnchor = anchor_->mapFromGlobal(event->globalPosition().toPoint());
        if (anchor_->rect().contains(inAnchor)) setAttribute(Qt::WA_NoMouseReplay);
    }
    // The base class closes a popup on a press outside it, so the attribute has to be set before
    // this call.
    QWidget::mousePressEvent(event);
}

// Signals from the hide event, so dismissed() follows however the popover was closed.
void PairingPopover::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    emit dismissed();
}

void PairingPopover::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QWidget::changeEvent(event);
}

}  // namespace velmora::gui
