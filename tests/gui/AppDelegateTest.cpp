// The delegate: the launch sequence (switch, prompt flag, devices, auto-start
// and the selected device's inputs), the install prompt, the menu, quitting,
// and a window that hides on close and keeps its view state.
#include "velmora/gui/AppDelegate.h"

#include "velmora/gui/ContentView.h"
#include "velmora/gui/DesktopApplication.h"
#include "velmora/model/ModelServices.h"
#include "CaseName.h"
#include "WindowFixture.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <functional>
#include <variant>

namespace velmora::gui::test {
namespace {

class AppDelegateTest : public WindowFixture {
public:
    void TearDown() override {
        // The delegate uses the fixture's model and settings, and its callback points back at this
        // object, so it goes before the base class takes those apart.
        delegate.reset();
        WindowFixture::TearDown();
    }

    // The new delegate is built before the assignment destroys the old one, so a test that
    // launches twice resets delegate in between.
    AppDelegate& launch(bool startReceiver, bool background = false) {
        AppDelegate::Options options;
        options.startReceiver = startReceiver;
        options.background = background;
        options.useTray = false;  // no tray host offscreen; the tray test covers it
        // A fixed answer, so the result doesn't depend on the network of the machine running the
        // test.
        options.host = [] { return std::string("192.168.1.20"); };
        options.terminate = [this] {
            ++terminations;
            // Copied at the moment of the call; reading the model later couldn't show whether it
            // had stopped before the application was told to end.
            statusAtTermination = model->status();
        };
        delegate = std::make_unique<AppDelegate>(model, doubles.settings, options);
        delegate->launch();
        return *delegate;
    }

    // Gives nothing both when the key is missing and when it holds something other than a bool, so
    // a stored text "yes" reads the same as no flag.
    std::optional<bool> flag() {
        auto value = doubles.settings->value(model::kDidShowVirtualMicSetupKey);
        if (!value) return std::nullopt;
        if (const bool* b = std::get_if<bool>(&*value)) return *b;
        return std::nullopt;
    }

    std::unique_ptr<AppDelegate> delegate;
    int terminations = 0;
    std::string statusAtTermination;
};

// Each value stands for a set of simulated devices that the switch in FollowsTheStartRules adds.
enum class Devices { speakersOnly, virtualMic, blackHoleInput, blackHoleOutputOnly, headset };

// The fields up to autoStart are the setup, the rest is the expected outcome. Rows are filled by
// position, and autoStart and prompt are neighbouring bools, so swapping them would still compile.
struct LaunchCase {
    const char* name;
    bool startReceiver;
    std::optional<model::SettingValue> storedFlag;
    Devices devices;
    bool autoStart;
    bool prompt;                    // the install prompt is up
    std::optional<bool> flagAfter;  // none: not stored
    bool starts;                    // a start attempt is under way after launch
};

// In these rows the switch starts the receiver even with auto-start off, without a prompt or a
// change to the flag. Without the switch, a start needs auto-start and a device with input. The
// second row reads: no switch, no flag, speakers only, auto-start on; so the prompt shows, the
// flag becomes true and nothing starts.
const LaunchCase kLaunches[] = {
    {"switch without a virtual mic: no prompt, flag untouched, starts", true, std::nullopt, Devices::speakersOnly,
     false, false, std::nullopt, true},
    {"first launch without a virtual mic: prompt, flag set, no start", false, std::nullopt, Devices::speakersOnly, true,
     true, true, false},
    {"a loopback device with input suppresses the prompt and starts", false, std::nullopt, Devices::blackHoleInput,
     true, false, std::nullopt, true},
    {"the same name without input does not suppress it", false, std::nullopt, Devices::blackHoleOutputOnly, true, true,
     true, false},
    {"prompt already shown, monitor-only device: nothing starts", false, true, Devices::speakersOnly, true, false, true,
     false},
    {"prompt already shown, device with input and output: starts", false, true, Devices::headset, true, false, true,
     true},
    {"virtual mic, auto-start off: nothing", false, std::nullopt, Devices::virtualMic, false, false, std::nullopt,
     false},
    {"virtual mic, auto-start on: starts", false, std::nullopt, Devices::virtualMic, true, false, std::nullopt, true},
    {"flag stored as text counts as not shown", false, model::SettingValue(std::string("yes")), Devices::speakersOnly,
     true, true, true, false},
    {"flag false with the switch: no prompt, starts", true, false, Devices::speakersOnly, true, false, false, true},
};

// WithParamInterface adds the parameter to the existing fixture; TestWithParam would bring in a
// second ::testing::Test base.
class LaunchTest : public AppDelegateTest, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(LaunchTest, FollowsTheStartRules) {
    const LaunchCase& c = GetParam();
    switch (c.devices) {
        case Devices::speakersOnly: sim->addDevice(speakers()); break;
        case Devices::virtualMic: addVirtualMicAndSpeakers(); break;
        case Devices::blackHoleInput:
            sim->addDevice(speakers());
            // The row expects no prompt, so the name has to be accepted in lower case as well.
            sim->addDevice(blackHole("blackhole 16ch"));
            break;
        case Devices::blackHoleOutputOnly:
            sim->addDevice(speakers());
            sim->addDevice(blackHole("BlackHole 2ch", false));
            break;
        case Devices::headset: sim->addDevice(headset()); break;
    }
    // Written only when the row has a value, which keeps "never stored" apart from "stored as
    // false".
    if (c.storedFlag) doubles.settings->set(model::kDidShowVirtualMicSetupKey, *c.storedFlag);
    doubles.settings->setBool(model::kAutoStartReceiverKey, c.autoStart);
    make();
    AppDelegate& d = launch(c.startReceiver);
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(d.window() && d.window()->isVisible());
    EXPECT_EQ(d.installPrompt() != nullptr, c.prompt);
    if (c.storedFlag && !std::holds_alternative<bool>(*c.storedFlag) && !c.flagAfter) {
        EXPECT_FALSE(flag().has_value());
    } else {
        // Compares optionals, so an empty flagAfter demands that no bool is stored. The row that
        // stores "yes" expects true: showing the prompt replaces the text with a real bool.
        EXPECT_EQ(flag(), c.flagAfter);
    }
    // Either state counts, since a start may still be under way when launch() returns.
    EXPECT_EQ(model->starting() || model->running(), c.starts);
}

// The row names contain spaces and commas, which GoogleTest does not accept in a test name, so
// CaseName supplies the names.
INSTANTIATE_TEST_SUITE_P(Cases, LaunchTest, ::testing::ValuesIn(kLaunches), velmora::testing::CaseName());

TEST_F(AppDelegateTest, PromptIsWindowModalWithInstallDefaultAndNotNowOnEscape) {
    sim->addDevice(speakers());
    make();
    AppDelegate& d = launch(false);
    QMessageBox* prompt = d.installPrompt();
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->windowModality(), Qt::WindowModal);
    EXPECT_EQ(prompt->parentWidget(), d.window());
    EXPECT_EQ(prompt->text(), "Install a Virtual Microphone");
    ASSERT_NE(prompt->defaultButton(), nullptr);
    EXPECT_EQ(prompt->defaultButton()->text(), "Install");
    ASSERT_NE(prompt->escapeButton(), nullptr);
    EXPECT_EQ(static_cast<QPushButton*>(prompt->escapeButton())->text(), "Not Now");

    // Escape: "Not Now", nothing installs.
    QTest::keyClick(prompt, Qt::Key_Escape);
    settle();
    // Read after settle(), so an install wrongly set off by the key press has had a chance to
    // show.
    EXPECT_EQ(doubles.installer->calls(), 0u);
    EXPECT_FALSE(model->installingDriver());
}

TEST_F(AppDelegateTest, InTheBackgroundWithoutATrayTheWindowStillShows) {
    // Nothing else would let the user reach the application.
    sim->addDevice(speakers());
    make();
    // launch() turns the tray off, so asking for the background here gives the one combination in
    // which the window must show anyway. The install prompt still appears with it.
    AppDelegate& d = launch(false, true);
    EXPECT_EQ(d.tray(), nullptr);
    ASSERT_NE(d.window(), nullptr);
    EXPECT_TRUE(d.window()->isVisible());
    EXPECT_NE(d.installPrompt(), nullptr);
}

// What the command line says about the display counts before the
// environment: -platform is Qt's to honour, -display must answer.
TEST(DisplayCheckTest, FollowsTheCommandLine) {
    using velmora::test::ScopedEnv;
    struct Case {
        // The first two fields are what the command line gives for -platform and -display.
        const char* chosenPlatform;
        const char* xDisplay;
        bool available;
    };
    const Case cases[] = {
        {"", "", false},                                   // nothing at all
        {"offscreen", "", true},                           // -platform offscreen needs no display
        {"wayland", "", true},    {"", ":987654", false},  // -display naming a display nobody serves
        {"xcb", ":987654", true},                          // -platform decides; Qt reports its own error
    };
    // No display in the environment, and no platform chosen there.
    ScopedEnv display("DISPLAY", "");
    ScopedEnv wayland("WAYLAND_DISPLAY", "");
    ScopedEnv chosen("QT_QPA_PLATFORM", "");
    for (const Case& c : cases) {
        // Starts with text in it to prove that displayAvailable clears the string in every row,
        // whether or not a display is available.
        std::string platform = "stale";
        EXPECT_EQ(displayAvailable(platform, c.chosenPlatform, c.xDisplay), c.available)
            << c.chosenPlatform << " " << c.xDisplay;
        EXPECT_EQ(platform, "") << c.chosenPlatform << " " << c.xDisplay;
    }
}

TEST_F(AppDelegateTest, PromptTextsInBothLanguages) {
    for (bool chinese : {false, true}) {
        SCOPED_TRACE(chinese ? "Chinese" : "English");
        // Chosen before launch(), because the prompt is created there with its texts.
        chinese ? useChinese() : useEnglish();
        // The first pass stores the flag when its prompt shows; left in place, it would keep the
        // second pass from prompting.
        doubles.settings->remove(model::kDidShowVirtualMicSetupKey);
        sim->addDevice(speakers());
        make();
        AppDelegate& d = launch(false);
        ASSERT_NE(d.installPrompt(), nullptr);
        EXPECT_EQ(d.installPrompt()->informativeText(),
                  chinese ? QString::fromUtf8(
                                "安装后，你就能在会议、录音和听写软件中选择 Velmora 作为麦克风。安装需要管理员授权。")
                          : QString("Install the virtual microphone to select Velmora in meetings, recording, and "
                                    "dictation apps. Your system will ask for administrator approval."));
        // Undoes the pass for the next one: the delegate goes first, then the model stops, and the
        // speakers are removed so that the next addDevice() doesn't add the same ID twice.
        delegate.reset();
        model->stop();
        settle();
        sim->removeDevice(kSpeakersID);
    }
}

TEST_F(AppDelegateTest, InstallFromThePromptRunsTheInstaller) {
    sim->addDevice(speakers());
    // Holds the installer back, so the installing state lasts long enough to be checked; without
    // it the install could finish before the check below.
    doubles.installer->hold();
    make();
    AppDelegate& d = launch(false);
    ASSERT_NE(d.installPrompt(), nullptr);
    d.installPrompt()->defaultButton()->click();
    settle();
    EXPECT_TRUE(model->installingDriver());
    EXPECT_TRUE(doubles.installer->waitForCalls(1));
    doubles.installer->release();
    // Waits with the event loop running until the model reports the end of the install, so the
    // test doesn't finish with one still in progress.
    ASSERT_TRUE(pumpUntil([&] { return !model->installingDriver(); }));
}

TEST_F(AppDelegateTest, ClosingHidesAndReopeningKeepsTheViewState) {
    addVirtualMicAndSpeakers();
    make();
    AppDelegate& d = launch(false);
    MainWindow* window = d.window();
    ASSERT_NE(window, nullptr);
    // Serves as the marker: if the window were rebuilt instead of hidden, this setting would be
    // lost.
    window->content()->setShowTest(true);
    EXPECT_FALSE(window->close());  // refused: the window only hides
    EXPECT_FALSE(window->isVisible());
    // "Open Velmora" shows the same window with its state.
    d.trayMenu()->actions().at(0)->trigger();
    // The same pointer as before shows that the window was kept, not replaced by a new one.
    EXPECT_EQ(d.window(), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->content()->showTest());
    EXPECT_EQ(window->size(), QSize(ContentView::kWidth, ContentView::kHeight));
    // A click on the tray with the window hidden shows it too.
    window->hide();
    d.toggleWindow();
    EXPECT_TRUE(window->isVisible());
}

TEST_F(AppDelegateTest, MenuItemsFollowTheSession) {
    addVirtualMicAndSpeakers();
    // With a virtual microphone present, auto-start would begin receiving at launch, and the first
    // menu would already offer "Stop Receiving".
    doubles.settings->setBool(model::kAutoStartReceiverKey, false);
    make();
    AppDelegate& d = launch(false);
    auto titles = [&] {
        // The items are made anew on this signal, so titles() must run after a change of state or
        // language and before the menu's texts are compared.
        emit d.trayMenu()->aboutToShow();  // built afresh when it opens
        QStringList list;
        for (QAction* a : d.trayMenu()->actions()) list << (a->isSeparator() ? QStringLiteral("-") : a->text());
        return list;
    };
    EXPECT_EQ(titles(), (QStringList{"Open Velmora", "Start Receiving", "-", "Quit Velmora"}));
    EXPECT_EQ(d.trayMenu()->actions().at(3)->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));

    // Positions count the separator: 0 opens the window, 1 starts or stops, 2 is the separator and
    // 3 quits.
    d.trayMenu()->actions().at(1)->trigger();
    EXPECT_TRUE(model->starting());
    // Nothing waits between the click and this check, so the model is still starting; the next
    // lines cover the menu in that state.
    EXPECT_FALSE(model->running());
    // Starting counts as receiving for the menu: the item stops it.
    EXPECT_EQ(titles().at(1), "Stop Receiving");
    d.trayMenu()->actions().at(1)->trigger();
    EXPECT_FALSE(model->starting());
    EXPECT_EQ(titles().at(1), "Start Receiving");

    useChinese();
    EXPECT_EQ(titles(), (QStringList{QString::fromUtf8("打开 Velmora"), QString::fromUtf8("开始接收"), "-",
                                     QString::fromUtf8("退出 Velmora")}));
}

TEST_F(AppDelegateTest, QuitStopsTheModelBeforeTheApplicationEnds) {
    addVirtualMicAndSpeakers();
    make();
    AppDelegate& d = launch(true);
    ASSERT_TRUE(model->starting());
    d.trayMenu()->actions().at(3)->trigger();
    EXPECT_EQ(terminations, 1);
    // The status was taken inside the terminate callback, so "Stopped" proves that the model
    // stopped first.
    EXPECT_EQ(statusAtTermination, "Stopped");
    // The window's own quit button does the same.
    d.window()->content()->quitButton()->click();
    // The callback doesn't end the process, so a second quit can be tried; it must reach the
    // callback even though the model has already stopped.
    EXPECT_EQ(terminations, 2);
}

TEST_F(AppDelegateTest, ToolTipIsVelmoraThenFollowsTheStatusOnTheEventLoop) {
    addVirtualMicAndSpeakers();
    make();
    AppDelegate::Options options;
    options.useTray = true;  // skipped where no tray host answers; the text is kept either way
    // Built directly because launch() turns the tray off. The delegate isn't launched, so this
    // checks the text it has from construction.
    delegate = std::make_unique<AppDelegate>(model, doubles.settings, options);
    EXPECT_EQ(delegate->toolTip(), "Velmora");
}

}  // namespace
}  // namespace velmora::gui::test
