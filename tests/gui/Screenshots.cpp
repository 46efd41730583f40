// Renders the main window in its main states to PNG files, on the simulated
// audio system with the model's services doubled (no audio session, no
// display): velmora-gui-screenshots OUTPUT_DIRECTORY
#include "velmora/core/AppLocale.h"
#include "velmora/gui/ContentView.h"
#include "velmora/gui/PairingPopover.h"
#include "velmora/hal/SimulatedAudioSystem.h"
#include "velmora/model/ReceiverModel.h"
#include "velmora/test/ModelDoubles.h"

#include <stdlib.h>

#include <QApplication>
#include <QDir>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace velmora;
using namespace std::chrono_literals;

namespace {

QPalette lightPalette() {
    QPalette p = QStyleFactory::create(QStringLiteral("Fusion"))->standardPalette();
    p.setColor(QPalette::Window, QColor(246, 246, 246));
    return p;
}

// Setting a role without a group sets it for the active, inactive and disabled groups together.
// The three disabled colours must therefore come last, or the general ones would overwrite them.
QPalette darkPalette() {
    QPalette p;
    p.setColor(QPalette::Window, QColor(36, 38, 40));
    p.setColor(QPalette::WindowText, QColor(235, 235, 235));
    p.setColor(QPalette::Base, QColor(28, 30, 32));
    p.setColor(QPalette::AlternateBase, QColor(44, 46, 48));
    p.setColor(QPalette::Text, QColor(235, 235, 235));
    p.setColor(QPalette::Button, QColor(54, 56, 58));
    p.setColor(QPalette::ButtonText, QColor(235, 235, 235));
    p.setColor(QPalette::Highlight, QColor(9, 117, 92));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::ToolTipBase, QColor(54, 56, 58));
    p.setColor(QPalette::ToolTipText, QColor(235, 235, 235));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(130, 130, 130));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(130, 130, 130));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(130, 130, 130));
    return p;
}

// One simulated machine with its window. A caller fills `sim` and `doubles` first, then calls
// make(), then start() if the picture needs a running receiver. `doubles` is declared first and so
// destroyed last, after the model and the view that were built on it.
struct Scene {
    test::ModelDoubles doubles;
    std::shared_ptr<hal::SimulatedAudioSystem> sim = std::make_shared<hal::SimulatedAudioSystem>();
    std::shared_ptr<model::ReceiverModel> model;
    std::unique_ptr<gui::ContentView> view;

    // Work on the doubled main thread and Qt events can each cause more of the other, so the two
    // are run in turn. The fixed 50 rounds keep this bounded even if events keep coming.
    void settle() {
        for (int i = 0; i < 50; ++i) {
            doubles.mainThread->runAll();
            QCoreApplication::processEvents();
        }
    }
    void make() {
        // The audio system is process-wide, so it is put in place before the model is created. The
        // fixed host below keeps this machine's own address out of the pictures.
        hal::setAudioSystem(sim);
        model = model::ReceiverModel::create(doubles.services());
        view = std::make_unique<gui::ContentView>(
            model, [] {}, nullptr, [] { return std::string("192.168.1.20"); });
        view->show();
        settle();
    }
    void start() {
        model->start();
        doubles.mainThread->runAll();
        model->waitForAudioControlIdle();
        // Polls until the receiver runs or is no longer starting, so a failed start ends the wait
        // early. The limit is 2000 rounds with a sleep of at least 1 ms each, about two seconds
        // plus the time settle() takes.
        for (int i = 0; i < 2000 && !model->running() && model->starting(); ++i) {
            settle();
            std::this_thread::sleep_for(1ms);
        }
    }
    // The view goes first because it was built on the model. The model is stopped and its pending
    // work run before it is released, and the last runAll() handles whatever the release itself
    // queued. A scene that never called make() has no model, hence the check.
    ~Scene() {
        view.reset();
        if (model) model->stop();
        settle();
        model.reset();
        doubles.mainThread->runAll();
    }
};

// Failure is reported and returned but does not end the program, so the caller can go on with the
// remaining pictures.
bool save(const QImage& image, const QString& dir, const char* name) {
    const QString path = dir + QLatin1Char('/') + QString::fromLatin1(name) + QStringLiteral(".png");
    if (!image.save(path)) {
        std::fprintf(stderr, "velmora-gui-screenshots: cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

QImage shot(Scene& scene) {
    scene.settle();
    // Let the meter's ease-out reach its level.
    for (int i = 0; i < 30; ++i) {
        // Thirty rounds of 10 ms give the animation at least 300 ms of real time.
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(10ms);
    }
    return scene.view->grab().toImage();
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    // Checked after QApplication is built, because Qt removes the options it recognises from argc
    // and argv. Only the output directory should then remain.
    if (argc != 2) {
        std::fprintf(stderr, "usage: velmora-gui-screenshots OUTPUT_DIRECTORY\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

    // Private plug-in, resource and configuration directories: the install
    // state and "Open at Login" are the simulated machine's, never this one's.
    std::string base = (std::filesystem::temp_directory_path() / "velmora-shots-XXXXXX").string();
    // mkdtemp() replaces the X characters inside `base` itself, so the paths below must be built
    // after this call.
    if (!::mkdtemp(base.data())) return 1;
    ::setenv("VELMORA_HAL_PLUGIN_DIR", (base + "/hal").c_str(), 1);
    ::setenv("VELMORA_RESOURCE_DIR", (base + "/resources").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
    const auto english = std::vector<std::string>{"en-US"};
    core::AppLocale::overridePreferredLanguages(english);
    // Collected with &=, which does not short-circuit: later pictures are still drawn after one
    // fails, and the exit status is then 1.
    bool ok = true;

    // Must run before make(), so that the model starts with these devices and settings. It takes
    // the device ids 40 and 70, so scenes that add a headset use 41.
    auto usualMachine = [](Scene& s) {
        s.sim->addDevice(hal::SimDevice::velmoraDevice(70));
        s.sim->addDevice({.id = 40, .uid = "speakers", .name = "Speakers", .outputStreams = 1});
        s.doubles.settings->setBool("autoStartReceiver", true);
        s.doubles.credentials->setCode(std::string("3f9a1c07b2e4"));
    };

    QApplication::setPalette(lightPalette());
    {
        // Each scene has a block of its own, so its model is stopped and released before the next
        // scene replaces the process-wide audio system.
        Scene s;
        usualMachine(s);
        s.make();
        ok &= save(shot(s), out, "idle-light");
        // The popover, drawn where it opens below "Pair Watch".
        s.view->setShowConnection(true);
        // Expanded only after opening, because each opening collapses the manual section.
        s.view->popover()->setManualExpanded(true);
        s.settle();
        QImage window = shot(s);
        QImage pop = s.view->popover()->grab().toImage();
        QPushButton* anchor = s.view->pairButton();
        QPoint at = anchor->mapTo(s.view.get(), QPoint(anchor->width() / 2, anchor->height() + 6));
        // Centres the popover under the button but keeps 8 pixels free at either side. In a window
        // 400 wide with a popover 300 wide, a button centred at 350 asks for 200 and gets 92.
        // std::clamp needs its bounds in order, so the window must be at least 16 pixels wider
        // than the popover.
        at.rx() = std::clamp(at.x() - pop.width() / 2, 8, window.width() - pop.width() - 8);
        // The canvas grows when the popover reaches below the window: a top edge at 120 and a
        // height of 600 need 728 rows. The added area stays transparent.
        QImage canvas(window.width(), std::max(window.height(), at.y() + pop.height() + 8), QImage::Format_ARGB32);
        canvas.fill(Qt::transparent);
        QPainter painter(&canvas);
        painter.drawImage(0, 0, window);
        painter.setPen(QColor(0, 0, 0, 60));
        // A one-pixel pen draws a rectangle one pixel wider and higher than its size. Moving the
        // top left corner out by one thus puts the outline just outside the popover on all four
        // sides.
        painter.drawRect(QRect(at, pop.size()).adjusted(-1, -1, 0, 0));
        painter.drawImage(at, pop);
        painter.end();
        ok &= save(canvas, out, "popover");
        s.view->setShowConnection(false);
    }
    {
        Scene s;
        usualMachine(s);
        s.doubles.settings->setBool("noiseSuppression", true);
        s.make();
        s.start();
        s.model->deliverSamplesForTesting(std::vector<float>(1600, 0.12F));
        // Moves the doubled clock without waiting. The second delivery follows the jump, so no
        // doubled time passes between the last samples and the picture.
        s.doubles.clock->advance(3s);
        s.model->deliverSamplesForTesting(std::vector<float>(1600, 0.09F));
        ok &= save(shot(s), out, "receiving");
    }
    {
        Scene s;
        usualMachine(s);
        s.sim->addDevice({.id = 41, .uid = "headset", .name = "USB Headset", .outputStreams = 1, .inputStreams = 1});
        s.sim->setDefaultInput(41);
        s.make();
        ok &= save(shot(s), out, "default-input-warning");
    }
    {
        Scene s;
        // Set up by hand instead of through usualMachine(), because this machine must lack the
        // Velmora device.
        s.sim->addDevice({.id = 40, .uid = "speakers", .name = "Speakers", .outputStreams = 1});
        s.doubles.settings->setBool("autoStartReceiver", true);
        s.make();
        ok &= save(shot(s), out, "driver-not-installed");
    }
    QApplication::setPalette(darkPalette());
    {
        Scene s;
        usualMachine(s);
        s.make();
        ok &= save(shot(s), out, "idle-dark");
    }
    QApplication::setPalette(lightPalette());
    // Changed between scenes, while no window exists, so the next window is built entirely in
    // Chinese.
    core::AppLocale::overridePreferredLanguages(std::vector<std::string>{"zh-Hans-CN"});
    {
        Scene s;
        usualMachine(s);
        s.sim->addDevice({.id = 41, .uid = "headset", .name = "USB Headset", .outputStreams = 1, .inputStreams = 1});
        s.sim->setDefaultInput(41);
        s.doubles.settings->setBool("noiseSuppression", true);
        s.make();
        s.view->setShowTest(true);
        ok &= save(shot(s), out, "chinese");
    }
    core::AppLocale::overridePreferredLanguages(std::nullopt);
    // Drops the last scene's simulated system from the process-wide slot once its model is gone.
    hal::setAudioSystem(nullptr);
    std::error_code ignored;
    // With the error code overload a failed cleanup neither throws nor changes the exit status.
    std::filesystem::remove_all(base, ignored);
    return ok ? 0 : 1;
}
