// The top of the desktop application: owns the model, the tray item and the
// main window; runs the launch sequence (window, one-time install prompt,
// start rules) and keeps the tray's icon, tooltip and menu in step with the
// model.
#pragma once

#include "velmora/core/MenuBarWatchState.h"
#include "velmora/gui/PairingPopover.h"

#include <QColor>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QMenu;
class QMessageBox;

namespace velmora::model {
class ReceiverModel;
class SettingsStore;
}  // namespace velmora::model

namespace velmora::gui {

class ContentView;
class ModelWatcher;

// The window around ContentView: fixed 440 x 600; closing only hides it, so
// its content and view state survive.
class MainWindow : public QWidget {
    Q_OBJECT
public:
    MainWindow(std::shared_ptr<model::ReceiverModel> model, std::function<void()> onQuit,
               PairingPopover::HostProvider host = {});
    ContentView* content() const { return content_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    ContentView* content_ = nullptr;
};

class AppDelegate : public QObject {
    Q_OBJECT
public:
    struct Options {
        bool startReceiver = false;  // --start-receiver
        // --background (a start at login): no window when the tray item is
        // up; without a tray host the window shows as usual, or the
        // application would be out of reach.
        bool background = false;
        // Whether to make a tray item (tests turn it off; it is also skipped
        // where no tray host runs).
        bool useTray = true;
        PairingPopover::HostProvider host;
        // Ends the application after the model has stopped (QCoreApplication::quit by default).
        std::function<void()> terminate;
    };

    AppDelegate(std::shared_ptr<model::ReceiverModel> model, std::shared_ptr<model::SettingsStore> settings,
                Options options, QObject* parent = nullptr);
    ~AppDelegate() override;

    // The launch sequence: tray, icon observation, window (unless in the
    // background with a tray), install prompt (only with the window), then
    // the start rules.
    void launch();
    // Shows the window (creating it the first time), raises and activates it.
    void showWindow();
    // A left click on the tray: hides the window when it is visible in the
    // active application, shows it otherwise.
    void toggleWindow();
    // The menu's start/stop item: stops when running or starting, else starts.
    void toggleReceiving();
    // Stops the model, then ends the application.
    void quit();

    const std::shared_ptr<model::ReceiverModel>& model() const { return model_; }
    MainWindow* window() const { return window_; }
    QSystemTrayIcon* tray() const { return tray_; }
    QMenu* trayMenu() const { return menu_; }
    QMessageBox* installPrompt() const { return prompt_; }
    // The tray tooltip as set now ("Velmora", then "Velmora · " + status).
    QString toolTip() const { return toolTip_; }

    // Rebuilds the menu's four items with their current titles.
    void rebuildMenu();

private:
    void setupStatusItem();
    void observeModelForIcon();
    void updateStatusItem();
    void updateTrayIcon();
    bool showVirtualMicPromptIfNeeded();

    std::shared_ptr<model::ReceiverModel> model_;
    std::shared_ptr<model::SettingsStore> settings_;
    Options options_;
    ModelWatcher* watcher_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    QMenu* menu_ = nullptr;
    QPointer<MainWindow> window_;
    QPointer<QMessageBox> prompt_;
    QString toolTip_;
    // What the tray icon shows now.
    std::optional<core::MenuBarWatchState> trayIconState_;
    QColor trayIconInk_;
};

}  // namespace velmora::gui
