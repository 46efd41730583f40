/*
 * Joins the receiver model to the desktop: a fixed-size main window, a tray item with its menu,
 * and a one-time prompt to install the virtual microphone. launch() sets up the tray before
 * anything else, because whether a tray exists decides if a background start must still open the
 * window, and the prompt in turn needs that window. Model changes come in through the watcher and
 * end in updateStatusItem(), which refreshes icon, tooltip and menu. User actions go the other
 * way, from menu, tray click or shortcut into the model's start and stop.
 */
#include "velmora/gui/AppDelegate.h"

#include "velmora/gui/ContentView.h"
#include "velmora/gui/MenuBarIcon.h"
#include "velmora/gui/ModelWatcher.h"
#include "velmora/model/ModelServices.h"
#include "velmora/model/ReceiverModel.h"
#include "GuiTexts.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>
#include <variant>

namespace velmora::gui {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Shared by the window's shortcut and the menu's quit entry, so the key shown in the menu is the
// one the window obeys.
const QKeySequence kQuitShortcut(Qt::CTRL | Qt::Key_Q);

}  // namespace

MainWindow::MainWindow(std::shared_ptr<model::ReceiverModel> model, std::function<void()> onQuit,
                       PairingPopover::HostProvider host) {
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(QStringLiteral("Velmora"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // onQuit is copied here, not moved, because the shortcut's lambda below still captures it.
    content_ = new ContentView(std::move(model), onQuit, this, std::move(host));
    layout->addWidget(content_);
    setFixedSize(ContentView::kWidth, ContentView::kHeight);
    auto* quit = new QShortcut(kQuitShortcut, this);
    connect(quit, &QShortcut::activated, this, [onQuit] {
        if (onQuit) onQuit();
    });
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // The window is never destroyed: closing orders it out.
    event->ignore();
    // Reception is left as it is, since the model is not touched; showWindow() brings this same
    // window back.
    hide();
}

AppDelegate::AppDelegate(std::shared_ptr<model::ReceiverModel> model, std::shared_ptr<model::SettingsStore> settings,
                         Options options, QObject* parent)
    : QObject(parent),
      model_(std::move(model)),
      settings_(std::move(settings)),
      options_(std::move(options)) {
    toolTip_ = QStringLiteral("Velmora");
}

// The prompt is a child of the window, so it goes first. The menu has no parent and must be
// deleted by hand, after the tray icon that uses it is hidden.
AppDelegate::~AppDelegate() {
    if (prompt_) delete prompt_.data();
    if (window_) delete window_.data();
    if (tray_) tray_->hide();
    delete menu_;
}

void AppDelegate::launch() {
    setupStatusItem();
    observeModelForIcon();
    // Without a tray a background start would leave the user nothing to click, so the window opens
    // anyway.
    if (!options_.background || !tray_) showWindow();
    if (showVirtualMicPromptIfNeeded()) return;  // nothing starts while the prompt is up
    if (options_.startReceiver) {
        // An explicit request starts whatever device is selected; the stored auto-start below also
        // requires a loopback device.
        model_->start();
    } else if (model_->autoStart() && model_->loopbackSelected()) {
        model_->start();
    }
}

void AppDelegate::setupStatusItem() {
    menu_ = new QMenu;
    // Built afresh every time it opens, with the titles of that moment.
    connect(menu_, &QMenu::aboutToShow, this, &AppDelegate::rebuildMenu);
    // Filled once now, so the menu has entries even if a tray host reads it before it is first
    // opened.
    rebuildMenu();
    // Without a tray host the application runs with its window alone.
    if (!options_.useTray || !QSystemTrayIcon::isSystemTrayAvailable()) return;
    tray_ = new QSystemTrayIcon(this);
    updateTrayIcon();
    tray_->setToolTip(toolTip_);
    tray_->setContextMenu(menu_);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Other reasons, such as a double or middle click, do nothing here; the context menu is
        // opened through setContextMenu().
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Unknown) toggleWindow();
    });
    tray_->show();
}

// The start/stop entry must stay second: updateStatusItem() reads its title at index 1.
void AppDelegate::rebuildMenu() {
    if (!menu_) return;
    menu_->clear();
    QAction* open = menu_->addAction(q(texts::openVelmora()));
    connect(open, &QAction::triggered, this, &AppDelegate::showWindow);
    const bool active = model_->running() || model_->starting();
    QAction* toggle = menu_->addAction(active ? q(texts::stopReceiving()) : q(texts::startReceiving()));
    connect(toggle, &QAction::triggered, this, &AppDelegate::toggleReceiving);
    menu_->addSeparator();
    QAction* quitAction = menu_->addAction(q(texts::quitVelmora()));
    quitAction->setShortcut(kQuitShortcut);
    connect(quitAction, &QAction::triggered, this, &AppDelegate::quit);
}

void AppDelegate::observeModelForIcon() {
    watcher_ = new ModelWatcher(model_, this);
    // Delivered on the event loop after the model's change, never inside it.
    connect(watcher_, &ModelWatcher::changed, this, &AppDelegate::updateStatusItem);
    // One update without waiting for a model change, so the tooltip gets the real status soon
    // after launch.
    QMetaObject::invokeMethod(this, &AppDelegate::updateStatusItem, Qt::QueuedConnection);
}

void AppDelegate::updateStatusItem() {
    if (!tray_) return;
    updateTrayIcon();
    toolTip_ = q(texts::trayToolTip(model_->status()));
    tray_->setToolTip(toolTip_);
    if (!menu_) return;
    // Keep the exported menu's start/stop title current for hosts that read
    // the menu without announcing that they open it.
    if (!menu_->isVisible()) {
        const QList<QAction*> actions = menu_->actions();
        const bool active = model_->running() || model_->starting();
        const QString title = active ? q(texts::stopReceiving()) : q(texts::startReceiving());
        // Rebuilding only on a different title keeps the frequent level changes from recreating
        // the actions. An open menu is left alone, and is rebuilt when it next opens.
        if (actions.size() < 2 || actions[1]->text() != title) rebuildMenu();
    }
}

// Needs tray_ to be set; both callers make sure of that. The ink is compared as well as the state,
// so a changed palette also gives a new icon.
void AppDelegate::updateTrayIcon() {
    // The model changes many times a second while receiving (the level); the
    // panel is told of a new icon only when it looks different.
    const core::MenuBarWatchState state = model_->iconState();
    const QColor ink = MenuBarIcon::trayInk(QGuiApplication::palette());
    if (trayIconState_ == state && trayIconInk_ == ink) return;
    trayIconState_ = state;
    trayIconInk_ = ink;
    tray_->setIcon(MenuBarIcon::trayIcon(state, ink));
}

void AppDelegate::showWindow() {
    if (!window_) {
        QPointer<AppDelegate> self(this);
        window_ = new MainWindow(
            model_,
            [self] {
                if (self) self->quit();
            },
            options_.host);
        window_->setWindowIcon(MenuBarIcon::applicationIcon(MenuBarIcon::trayInk(QGuiApplication::palette())));
        // Centred on the screen.
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            // Done once, at creation. On a 1920 x 1080 area at the origin the centre is (959,
            // 539); less half of 440 x 600, the window lands at (739, 239).
            window_->move(area.center() - QPoint(window_->width() / 2, window_->height() / 2));
        }
    }
    window_->showNormal();
    window_->raise();
    window_->activateWindow();
}

// Hides the window only when the application is active; a window that is visible behind another
// program is brought forward instead.
void AppDelegate::toggleWindow() {
    if (window_ && window_->isVisible() && QGuiApplication::applicationState() == Qt::ApplicationActive) {
        window_->hide();
        return;
    }
    showWindow();
}

void AppDelegate::toggleReceiving() {
    // Same test as the menu title, so a start still in progress is stopped, not started again.
    if (model_->running() || model_->starting())
        model_->stop();
    else
        model_->start();
}

void AppDelegate::quit() {
    model_->stop();
    if (options_.terminate)
        options_.terminate();
    else
        QCoreApplication::quit();
}

bool AppDelegate::showVirtualMicPromptIfNeeded() {
    // The flag is not stored on this path, so a tray-only launch leaves the prompt for a later one
    // that opens the window.
    if (!window_) return false;
    if (auto shown = settings_->value(model::kDidShowVirtualMicSetupKey)) {
        // A missing value, false, or a value of another type counts as not yet shown.
        if (const bool* flag = std::get_if<bool>(&*shown); flag && *flag) return false;
    }
    for (const auto& device : model_->devices()) {
        if (device.isVelmoraDriver) return false;
        if (device.hasInput &&
            QString::fromStdString(device.name).contains(QLatin1String("BlackHole"), Qt::CaseInsensitive))
            return false;
    }
    // Checked before the flag is stored, so a launch told to receive neither waits for the prompt
    // nor uses it up.
    if (options_.startReceiver) return false;
    // Stored before the prompt shows: dismissing or quitting counts as shown.
    settings_->setBool(model::kDidShowVirtualMicSetupKey, true);

    prompt_ = new QMessageBox(window_);
    prompt_->setObjectName(QStringLiteral("installPrompt"));
    prompt_->setIcon(QMessageBox::Question);
    prompt_->setWindowModality(Qt::WindowModal);
    prompt_->setText(q(texts::installPromptTitle()));
    prompt_->setInformativeText(q(texts::installPromptText()));
    QPushButton* install = prompt_->addButton(q(texts::install()), QMessageBox::AcceptRole);
    QPushButton* later = prompt_->addButton(q(texts::notNow()), QMessageBox::RejectRole);
    prompt_->setDefaultButton(install);
    prompt_->setEscapeButton(later);
    prompt_->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<AppDelegate> self(this);
    // The box deletes itself on close, so the handler holds it, like the delegate, through a
    // pointer that turns null.
    QPointer<QMessageBox> box = prompt_;
    connect(prompt_, &QMessageBox::finished, this, [self, box, install](int) {
        if (!self || !box) return;
        if (box->clickedButton() == install) self->model_->installVirtualMic();
    });
    // open() returns at once, so launch() receives true while the question is still unanswered.
    prompt_->open();
    return true;
}

}  // namespace velmora::gui
