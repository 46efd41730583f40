// The main window's content (440 x 600): header with "Pair Watch", status
// card with the level meter and the start/stop button, device choice with the
// default-input warning, the driver button, the screen-off note, the loopback
// test and the footer. It holds no reception logic: it reads the model's
// properties when they change, binds the device choice and auto-start, and
// calls the model's operations. "Open at Login" is bound to the user's
// autostart entry, read again each time the view is shown.
#pragma once

#include "velmora/gui/LoginItem.h"
#include "velmora/gui/PairingPopover.h"

#include <QWidget>
#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class QScrollArea;

namespace velmora::model {
class ReceiverModel;
}

namespace velmora::gui {

class AudioLevelBars;
class BrandButton;
class CardWidget;
class LinkButton;
class ModelWatcher;
class StatusDot;

class ContentView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 440;
    static constexpr int kHeight = 600;

    ContentView(std::shared_ptr<model::ReceiverModel> model, std::function<void()> onQuit, QWidget* parent = nullptr,
                PairingPopover::HostProvider host = {});
    ~ContentView() override;

    // Reads the model and updates every control (also run on each change).
    void refresh();
    // Reads the autostart entry into "Open at Login" (also when shown).
    void refreshOpenAtLogin();

    // View state: the pairing popover is open; the loopback test is expanded.
    bool showConnection() const { return showConnection_; }
    void setShowConnection(bool show);
    bool showTest() const;
    void setShowTest(bool show);

    // The controls, for tests and screenshots.
    QPushButton* pairButton() const { return pairButton_; }
    QLabel* statusLabel() const { return statusLabel_; }
    StatusDot* statusDot() const { return statusDot_; }
    QLabel* durationLabel() const { return durationLabel_; }
    LinkButton* pairAgainLink() const { return pairAgain_; }
    AudioLevelBars* meter() const { return meter_; }
    BrandButton* startButton() const { return startButton_; }
    CardWidget* card() const { return card_; }
    QComboBox* devicePicker() const { return picker_; }
    QToolButton* refreshButton() const { return refreshButton_; }
    QCheckBox* noiseSuppressionBox() const { return noiseSuppression_; }
    QLabel* noiseSuppressionHelp() const { return noiseSuppressionHelp_; }
    QWidget* mismatchSection() const { return mismatch_; }
    QLabel* mismatchText() const { return mismatchText_; }
    LinkButton* makeDefaultLink() const { return makeDefault_; }
    QLabel* defaultInputErrorLabel() const { return defaultInputError_; }
    QWidget* driverSection() const { return driverSection_; }
    QPushButton* driverButton() const { return driverButton_; }
    QLabel* driverNote() const { return driverNote_; }
    QLabel* driverMessageLabel() const { return driverMessage_; }
    QToolButton* testToggle() const { return testToggle_; }
    QPushButton* recordButton() const { return recordButton_; }
    QPushButton* playButton() const { return playButton_; }
    QLabel* testStatusLabel() const { return testStatus_; }
    QCheckBox* autoStartBox() const { return autoStart_; }
    QCheckBox* openAtLoginBox() const { return openAtLogin_; }
    QLabel* openAtLoginErrorLabel() const { return openAtLoginError_; }
    QPushButton* quitButton() const { return quitButton_; }
    PairingPopover* popover() const { return popover_; }
    QLabel* pairingCodeWarningLabel() const { return pairingCodeWarning_; }

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // The window's sections, top to bottom, each added to the layout given.
    void build();
    void addHeader(QWidget* root, QVBoxLayout* layout);
    void addPairingCodeWarning(QWidget* root, QVBoxLayout* layout);
    void addStatusCard(QWidget* root, QVBoxLayout* layout);
    void addDevicePicker(QWidget* root, QVBoxLayout* section);
    void addDefaultInputWarning(QWidget* root, QVBoxLayout* section);
    void addDriverInstall(QWidget* root, QVBoxLayout* layout);
    void addScreenOffNote(QWidget* root, QVBoxLayout* layout);
    void addLoopbackTest(QWidget* root, QVBoxLayout* layout);
    void addFooter(QWidget* root, QVBoxLayout* layout);
    void retranslate();
    void applyColours();
    void refreshDevices();

    std::shared_ptr<model::ReceiverModel> model_;
    std::function<void()> onQuit_;
    ModelWatcher* watcher_ = nullptr;
    bool showConnection_ = false;
    bool dark_ = false;
    bool coloursApplied_ = false;

    QScrollArea* scroll_ = nullptr;
    QLabel* title_ = nullptr;
    QPushButton* pairButton_ = nullptr;
    CardWidget* card_ = nullptr;
    StatusDot* statusDot_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QLabel* durationLabel_ = nullptr;
    LinkButton* pairAgain_ = nullptr;
    AudioLevelBars* meter_ = nullptr;
    BrandButton* startButton_ = nullptr;
    QLabel* deviceLabel_ = nullptr;
    QComboBox* picker_ = nullptr;
    QToolButton* refreshButton_ = nullptr;
    QCheckBox* noiseSuppression_ = nullptr;
    QLabel* noiseSuppressionHelp_ = nullptr;
    QWidget* mismatch_ = nullptr;
    QLabel* warningIcon_ = nullptr;
    QLabel* mismatchText_ = nullptr;
    LinkButton* makeDefault_ = nullptr;
    QLabel* defaultInputError_ = nullptr;
    QWidget* driverSection_ = nullptr;
    QPushButton* driverButton_ = nullptr;
    QLabel* driverNote_ = nullptr;
    QLabel* driverMessage_ = nullptr;
    QLabel* screenOffIcon_ = nullptr;
    QLabel* screenOffText_ = nullptr;
    QFrame* divider_ = nullptr;
    QToolButton* testToggle_ = nullptr;
    QWidget* testContent_ = nullptr;
    QPushButton* recordButton_ = nullptr;
    QPushButton* playButton_ = nullptr;
    QLabel* testStatus_ = nullptr;
    QCheckBox* autoStart_ = nullptr;
    QCheckBox* openAtLogin_ = nullptr;
    QLabel* openAtLoginError_ = nullptr;
    QPushButton* quitButton_ = nullptr;
    LoginItem loginItem_;
    PairingPopover* popover_ = nullptr;
    QLabel* pairingCodeWarning_ = nullptr;
};

}  // namespace velmora::gui
