// The pairing popover: the QR code of the pairing link, a button that copies
// the link, and a collapsible "Manual Pairing" section with the host and the
// pairing code as selectable text. A popup: a click outside or Escape
// dismisses it.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QPushButton;
class QToolButton;

namespace velmora::model {
class ReceiverModel;
}

namespace velmora::gui {

class QrCodeView;

class PairingPopover : public QWidget {
    Q_OBJECT
public:
    using HostProvider = std::function<std::string()>;

    // `host` is looked up again at every rebuild; by default the LAN address
    // when the pairing link accepts it, else the host name.
    PairingPopover(std::shared_ptr<model::ReceiverModel> model, QWidget* parent = nullptr, HostProvider host = {});

    // Looks the host up again and rebuilds the link, the QR code and the rows.
    void rebuild();
    // Shows the popover below `anchor`, with "Manual Pairing" collapsed.
    void popup(QWidget* anchor);

    // What the popover shows now (tests and screenshots).
    const std::optional<std::string>& link() const { return link_; }
    const std::string& host() const { return host_; }
    bool manualExpanded() const;
    void setManualExpanded(bool expanded);
    QrCodeView* qrView() const { return qr_; }
    QPushButton* copyButton() const { return copy_; }
    QLabel* hostLabel() const { return hostLabel_; }
    QLabel* hostValue() const { return hostValue_; }
    QLabel* codeValue() const { return codeValue_; }

    // Replaces the clipboard's content with exactly the link text.
    void copyLink();

signals:
    // The popover closed (click outside, Escape, or hidden by its owner).
    void dismissed();

protected:
    void hideEvent(QHideEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void retranslate();

    std::shared_ptr<model::ReceiverModel> model_;
    HostProvider hostProvider_;
    QWidget* anchor_ = nullptr;
    std::optional<std::string> link_;
    std::string host_;

    QLabel* title_ = nullptr;
    QrCodeView* qr_ = nullptr;
    QLabel* caption_ = nullptr;
    QPushButton* copy_ = nullptr;
    QToolButton* manualToggle_ = nullptr;
    QWidget* manualContent_ = nullptr;
    QLabel* hostLabel_ = nullptr;
    QLabel* hostValue_ = nullptr;
    QLabel* codeLabel_ = nullptr;
    QLabel* codeValue_ = nullptr;
};

}  // namespace velmora::gui
