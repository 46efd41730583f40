// The main window's content over model states: which controls are enabled,
// which sections show, their texts in both languages and the brand colours in
// light and dark appearance.
#include "velmora/gui/ContentView.h"

#include "velmora/gui/AudioLevelBars.h"
#include "velmora/gui/BrandWidgets.h"
#include "velmora/gui/LoginItem.h"
#include "velmora/gui/VelmoraStyle.h"
#include "velmora/install/DriverInstaller.h"
#include "velmora/test/SinkStartGate.h"
#include "CaseName.h"
#include "WindowFixture.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <filesystem>
#include <fstream>
#include <functional>

namespace velmora::gui::test {
namespace {

// Decodes the literal as UTF-8 whatever the locale, so that the Chinese expectations compare equal
// to the widgets' texts.
QString u(const char* utf8) { return QString::fromUtf8(utf8); }
// A label's text without the invisible break opportunities the view adds.
QString plain(QString text) { return text.remove(QChar(0x200B)); }

// A case first prepares the simulated devices and the doubles, then calls make() for the model,
// and only then view(), because the view is built from the model. The members are public because
// the setup functions in kStates are free lambdas that reach into the fixture from outside.
class ContentViewTest : public WindowFixture {
public:
    // Builds the view on the first call and settles it, so it starts out showing the model's
    // state. Later calls return the same view without settling: after changing the model, a case
    // has to settle by itself. To get a new view, for instance after a change of language, reset
    // view_ and call this again.
    ContentView& view() {
        if (!view_) {
            // The quit callback only counts, so a click on Quit can be checked without ending the
            // test program. The address comes from a fixed string and not from the machine the
            // test runs on.
            view_ = std::make_unique<ContentView>(
                model, [this] { ++quits; }, nullptr, [] { return std::string("192.168.1.20"); });
            settle();
        }
        return *view_;
    }
    // The view goes first, while the model it was built from is still there. The base fixture's
    // teardown comes last, after whatever a case has left held up is let go.
    void TearDown() override {
        view_.reset();
        // A sink start may still be held at the gate here; it has to be let go before the base
        // teardown runs.
        if (startGate) startGate->release();
        WindowFixture::TearDown();
    }

    int quits = 0;
    std::unique_ptr<ContentView> view_;
    // Set by a case that looks at the window while the sink is still starting.
    std::unique_ptr<velmora::test::SinkStartGate> startGate;
};

// One row: how to reach the state, and what the window must show. Empty
// optionals are not checked in that row.
struct StateCase {
    // Handed to SCOPED_TRACE, so a failed check names its row.
    const char* name;
    // Runs before the view exists, so it has to create the model with make(); the view is then
    // built from the state already reached.
    std::function<void(ContentViewTest&)> setup;
    const char* startText;
    bool startEnabled;
    // Checked for the refresh button too: picker and refresh are enabled and disabled together.
    bool pickerEnabled;
    bool pairAgain;
    // True if the dot has the brand colour of the current appearance. False says only that it has
    // some other colour, not which.
    bool dotBrand;
    bool duration;
    bool mismatch;
    bool driverSection;
    bool driverButton;
    const char* driverTitle;  // nullptr: not checked
    bool recordEnabled;
};

// ContentViewTest already is a gtest fixture, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class StateTableTest : public ContentViewTest, public ::testing::WithParamInterface<StateCase> {};

// The values are positional and follow the order of StateCase's fields. In the first row "Start
// Receiving" is the button's text, the two true values enable the button and the picker, the six
// false ones run from pairAgain to driverButton, nullptr skips the driver button's title, and the
// last false is recordEnabled. A new field therefore has to be added to each row at the same
// place.
const StateCase kStates[] = {
    {"idle with the virtual microphone",
     [](ContentViewTest& t) {
         // The devices are added before make(), so the model is created with them already present.
         t.addVirtualMicAndSpeakers();
         t.make();
     },
     "Start Receiving", true, true, false, false, false, false, false, false, nullptr, false},
    {"starting: already Stop Receiving, dot still grey",
     [](ContentViewTest& t) {
         t.addVirtualMicAndSpeakers();
         // The sink's start would otherwise finish on the audio-control
         // thread while the window settles, and the window would show
         // "Waiting for Watch" instead.
         t.startGate = std::make_unique<velmora::test::SinkStartGate>(*t.sim, hal::SimOp::setPropertyData,
                                                                      kVelmoraPushPropertySelector);
         // The gate has to exist before this call, or the start could run past the property write
         // before anything held it.
         t.make().start();
         t.settle();
         // Makes sure the start has really come to the gated write; otherwise the row could pass
         // or fail depending on how far the other thread had got.
         ASSERT_TRUE(t.startGate->waitEntered());
     },
     "Stop Receiving", true, false, false, false, false, false, false, false, nullptr, false},
    {"waiting: Pair Again link, recording allowed",
     [](ContentViewTest& t) {
         t.addVirtualMicAndSpeakers();
         t.make();
         // A session without any audio delivered is the waiting state; the next row differs from
         // this one only by deliver().
         t.startSession();
     },
     "Stop Receiving", true, false, true, true, false, false, false, false, nullptr, true},
    {"receiving: the link goes, the duration shows",
     [](ContentViewTest& t) {
         t.addVirtualMicAndSpeakers();
         t.make();
         t.startSession();
         // The first samples, at a constant 0.1, move the model from waiting to receiving:
         // pairAgain turns false and duration turns true, while the button and the dot stay as
         // they were.
         t.deliver(constant(0.1F));
     },
     "Stop Receiving", true, false, false, true, true, false, false, false, nullptr, true},
    {"running on a monitor-only device: no recording",
     [](ContentViewTest& t) {
         // With speakers alone there is a device to run on but no virtual microphone, so receiving
         // works, recording stays disabled and the driver section offers the installation.
         t.sim->addDevice(speakers());
         t.make();
         t.startSession();
     },
     "Stop Receiving", true, false, true, true, false, false, true, true, "Install Built-in Velmora Virtual Mic",
     false},
    {"no device: the start button is disabled", [](ContentViewTest& t) { t.make(); }, "Start Receiving", false, true,
     false, false, false, false, true, true, "Install Built-in Velmora Virtual Mic", false},
    {"default input elsewhere: the warning",
     [](ContentViewTest& t) {
         t.addVirtualMicAndSpeakers();
         t.sim->addDevice(headset());
         // The virtual microphone is present, but the system's default input is the headset; this
         // difference alone brings up the mismatch section.
         t.sim->setDefaultInput(kHeadsetID);
         t.make();
     },
     "Start Receiving", true, true, false, false, false, true, false, false, nullptr, false},
    {"bundle on disk, not loaded: Activate",
     [](ContentViewTest& t) {
         t.sim->addDevice(speakers());
         // The bundle is on disk while the simulated system has no virtual microphone device, so
         // the button offers to activate it, not to install it.
         t.installBundle("3");
         t.make();
     },
     "Start Receiving", true, true, false, false, false, false, true, true, "Activate Velmora Virtual Mic", false},
    {"older bundle loaded: Update",
     [](ContentViewTest& t) {
         t.addVirtualMicAndSpeakers();
         t.installBundle("2");
         // Installed is 2 and shipped is 5. The driver section shows although the virtual
         // microphone is loaded and working, because the shipped version is newer.
         t.shipBundle("5");
         t.make();
     },
     "Start Receiving", true, true, false, false, false, false, true, true, "Update Velmora Virtual Mic", false},
    {"installing: disabled Installing title",
     [](ContentViewTest& t) {
         t.sim->addDevice(speakers());
         // Has to come before installVirtualMic(): the held installer keeps the installation
         // unfinished while the window is checked. The test body releases it at its end.
         t.doubles.installer->hold();
         t.make().installVirtualMic();
         t.settle();
     },
     "Start Receiving", true, true, false, false, false, false, true, true, "Installing Virtual Mic…", false},
};

// Brings the model into the row's state, builds the view from it and compares each control with
// the row. Texts that depend on the model, such as the status, are compared with the model's own
// answer and not with a literal.
TEST_P(StateTableTest, ShowsTheModelState) {
    const StateCase& c = GetParam();
    c.setup(*this);
    ContentView& v = view();
    settle();
    SCOPED_TRACE(c.name);
    EXPECT_EQ(v.startButton()->text(), c.startText);
    EXPECT_EQ(v.startButton()->isEnabled(), c.startEnabled);
    EXPECT_EQ(v.devicePicker()->isEnabled(), c.pickerEnabled);
    EXPECT_EQ(v.refreshButton()->isEnabled(), c.pickerEnabled);
    // The view is not shown in this test, so isVisible() would be false for each child.
    // isVisibleTo(&v) tells whether the child would be visible if the view were.
    EXPECT_EQ(v.pairAgainLink()->isVisibleTo(&v), c.pairAgain);
    // The brand colour differs between light and dark, so it is taken from the view's own palette;
    // the test then holds under either appearance.
    const QColor brand = VelmoraStyle::brand(VelmoraStyle::isDark(v.palette()));
    EXPECT_EQ(v.statusDot()->colour() == brand, c.dotBrand);
    EXPECT_EQ(v.durationLabel()->isVisibleTo(&v), c.duration);
    EXPECT_EQ(v.mismatchSection()->isVisibleTo(&v), c.mismatch);
    EXPECT_EQ(v.driverSection()->isVisibleTo(&v), c.driverSection);
    EXPECT_EQ(v.driverButton()->isVisibleTo(&v), c.driverButton);
    if (c.driverTitle) {
        EXPECT_EQ(v.driverButton()->text(), QString::fromUtf8(c.driverTitle));
    }
    EXPECT_EQ(v.recordButton()->isEnabled(), c.recordEnabled);
    EXPECT_EQ(plain(v.statusLabel()->text()), QString::fromStdString(model->status()));
    EXPECT_EQ(v.meter()->active(), model->running());
    // Only the row with the held installer gets here. The disabled button has no field in
    // StateCase, so it is checked here; then the installer is released and the end awaited, so
    // that no installation is left running at teardown.
    if (model->installingDriver()) {
        EXPECT_FALSE(v.driverButton()->isEnabled());
        doubles.installer->release();
        ASSERT_TRUE(pumpUntil([&] { return !model->installingDriver(); }));
    }
}

// Each row becomes a test of its own with a new fixture, so no state carries over from one row to
// the next.
INSTANTIATE_TEST_SUITE_P(States, StateTableTest, ::testing::ValuesIn(kStates), velmora::testing::CaseName());

TEST_F(ContentViewTest, DriverMessageAloneWhenInstalled) {
    addVirtualMicAndSpeakers();
    make();
    ContentView& v = view();
    EXPECT_FALSE(v.driverSection()->isVisibleTo(&v));
    // A finished installation leaves its message; the section shows only that.
    doubles.installer->setOutcome(velmora::test::FakeInstaller::Outcome::succeed);
    model->installVirtualMic();
    // The installation ends asynchronously, so events are pumped until the model reports it
    // finished.
    ASSERT_TRUE(pumpUntil([&] { return !model->installingDriver(); }));
    ASSERT_FALSE(model->driverMessage().empty());
    // A precondition of the checks below: in another driver state the section could be visible
    // because of its button, and not because of the message.
    ASSERT_EQ(model->driverState(), install::InstallState::installed);
    settle();
    EXPECT_TRUE(v.driverSection()->isVisibleTo(&v));
    EXPECT_FALSE(v.driverButton()->isVisibleTo(&v));
    EXPECT_FALSE(v.driverNote()->isVisibleTo(&v));
    EXPECT_EQ(plain(v.driverMessageLabel()->text()), QString::fromStdString(model->driverMessage()));
}

// The driver's messages name this platform's parts, in both languages.
struct DriverTextCase {
    const char* name;
    bool chinese;
    bool finished;  // the installation has ended (bundle on disk, not loaded)
    const char* expected;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DriverTextCase. Failures then print the name instead of the struct's raw bytes.
void PrintTo(const DriverTextCase& c, std::ostream* os) { *os << c.name; }

class DriverTextTest : public ContentViewTest, public ::testing::WithParamInterface<DriverTextCase> {};

// The installer is held, so the text of a running installation can be read at leisure. For a
// finished case it is released first, and the text left afterwards is read.
TEST_P(DriverTextTest, ShowsTheMessageOfTheInstallation) {
    const DriverTextCase& c = GetParam();
    // Before make() and view(), so that both the model's messages and the view's texts are
    // produced in this language.
    if (c.chinese) useChinese();
    sim->addDevice(speakers());
    doubles.installer->setOutcome(velmora::test::FakeInstaller::Outcome::succeed);
    // Plays the installer's part of putting the bundle on disk. No virtual microphone device is
    // added to the simulation, so the finished installation ends in needsReload and not in
    // installed.
    doubles.installer->setHook([this] { installBundle("7"); });
    doubles.installer->hold();
    make().installVirtualMic();
    ContentView& v = view();
    if (c.finished) {
        doubles.installer->release();
        ASSERT_TRUE(pumpUntil([&] { return !model->installingDriver(); }));
        ASSERT_EQ(model->driverState(), install::InstallState::needsReload);
        settle();
    }
    EXPECT_TRUE(v.driverMessageLabel()->isVisibleTo(&v));
    EXPECT_EQ(plain(v.driverMessageLabel()->text()), u(c.expected));
    // The unfinished cases still have the installer held here; it has to finish before the fixture
    // is torn down.
    if (!c.finished) {
        doubles.installer->release();
        ASSERT_TRUE(pumpUntil([&] { return !model->installingDriver(); }));
    }
}

// Two moments times two languages give four cases. The names become parts of the gtest names, so
// they have to be unique and may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Texts, DriverTextTest,
    ::testing::Values(
        DriverTextCase{"installing", false, false,
                       "Complete the Velmora virtual microphone setup in the authentication dialog."},
        DriverTextCase{"installingChinese", true, false, "请在身份验证对话框中完成 Velmora 虚拟麦克风安装。"},
        DriverTextCase{"notLoaded", false, true,
                       "The driver is installed and waiting to load. Refresh devices or log out and back in."},
        DriverTextCase{"notLoadedChinese", true, true, "驱动已安装，尚未载入。请刷新设备或重新登录。"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ContentViewTest, ErrorTextsAreShownWholeAndWrapped) {
    sim->addDevice(speakers());
    // A run of 400 letters has no space to wrap at, so it fits only through the break
    // opportunities the view adds. The words after it show that the end of the message is not cut
    // off.
    const std::string longError = "The installer failed: " + std::string(400, 'x') + " and this is the end.";
    doubles.installer->setOutcome(velmora::test::FakeInstaller::Outcome::fail, longError);
    make().installVirtualMic();
    ASSERT_TRUE(pumpUntil([&] { return !model->installingDriver(); }));
    ContentView& v = view();
    // The label's width and height mean something only once the view has been shown and laid out.
    v.show();
    settle();
    // The added break characters are taken out first, or the long run of letters would not be
    // found in the text.
    const QString shown = plain(v.driverMessageLabel()->text());
    EXPECT_TRUE(shown.contains(QString::fromStdString(longError))) << shown.toStdString();
    EXPECT_TRUE(v.driverMessageLabel()->wordWrap());
    EXPECT_TRUE(v.statusLabel()->wordWrap());
    // Wrapped onto several lines, none of it cut off to the right.
    EXPECT_GT(v.driverMessageLabel()->height(), v.driverMessageLabel()->fontMetrics().height() * 2);
    // Together with the height above: the label grew downwards and stayed within the window's
    // fixed width.
    EXPECT_LE(v.driverMessageLabel()->width(), ContentView::kWidth);
}

TEST_F(ContentViewTest, ACodeThatCannotBeStoredIsSaidUnderThePairingButton) {
    struct Case {
        const char* name;
        bool refusesWrites;
        bool chinese;
        const char* expected;  // part of the warning; nullptr: no warning
    };
    const Case cases[] = {
        {"stored", false, false, nullptr},
        {"refused", true, false, "The code will change the next time Velmora starts"},
        {"refused, Chinese", true, true, "下次启动 Velmora 时配对码会改变"},
    };
    addVirtualMicAndSpeakers();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.chinese) useChinese();
        // Empties the store before make(), so each pass starts without a stored code and the new
        // model has to store a fresh one, which is the write that may be refused.
        doubles.credentials->setCode(std::nullopt);
        doubles.credentials->setRefusesWrites(c.refusesWrites);
        make();
        // The old view belongs to the previous pass's model; without the reset, view() would
        // return it again.
        view_.reset();
        ContentView& v = view();
        v.show();
        settle();
        QLabel* warning = v.pairingCodeWarningLabel();
        // isVisible() works here because the view itself has been shown.
        EXPECT_EQ(warning->isVisible(), c.expected != nullptr);
        if (c.expected) {
            EXPECT_TRUE(plain(warning->text()).contains(u(c.expected))) << warning->text().toStdString();
            // Whole, wrapped, and inside the window.
            EXPECT_EQ(plain(warning->text()), QString::fromStdString(*model->pairingCodeWarning()));
            // Maps the label's right edge into the view's coordinates: its x there is the label's
            // left offset plus its width, and it must not lie beyond the window's width.
            EXPECT_LE(warning->mapTo(&v, QPoint(warning->width(), 0)).x(), ContentView::kWidth);
        }
        v.hide();
        // The loop only ever switches Chinese on, so without this a row placed after a Chinese one
        // would run in Chinese too.
        useEnglish();
    }
}

TEST_F(ContentViewTest, MismatchTextsInBothLanguagesAndTheFailedWrite) {
    addVirtualMicAndSpeakers();
    sim->addDevice(headset());
    sim->setDefaultInput(kHeadsetID);
    make();
    ContentView& v = view();
    EXPECT_EQ(plain(v.mismatchText()->text()),
              "The default mic is Headset. Apps use it if they fall back to the system input.");
    // Copied, because the name is needed again for the Chinese link text at the end of the test.
    const std::string expectedName = model->defaultInputMismatch()->expected.name;
    EXPECT_EQ(plain(v.makeDefaultLink()->text()), QString::fromStdString("Use " + expectedName + " as Default Input"));
    EXPECT_FALSE(v.defaultInputErrorLabel()->isVisibleTo(&v));

    // Makes the next write of the default input fail, so the click below goes the whole way to the
    // system call and comes back with an error.
    sim->failNext(hal::SimOp::setPropertyData, kAudioHardwarePropertyDefaultInputDevice,
                  kAudioHardwareUnspecifiedError);
    v.makeDefaultLink()->click();
    settle();
    ASSERT_TRUE(model->defaultInputError().has_value());
    EXPECT_TRUE(v.defaultInputErrorLabel()->isVisibleTo(&v));
    EXPECT_EQ(plain(v.defaultInputErrorLabel()->text()), QString::fromStdString(*model->defaultInputError()));

    // The same model is shown by a second view built in Chinese. From here on v refers to a
    // destroyed object; only zh may be used.
    view_.reset();
    useChinese();
    ContentView& zh = view();
    EXPECT_EQ(plain(zh.mismatchText()->text()), u("系统默认输入是 Headset。应用切回默认输入时，会用它来录音。"));
    EXPECT_EQ(plain(zh.makeDefaultLink()->text()),
              u("将 ") + QString::fromStdString(expectedName) + u(" 设为默认输入"));
}

// One language with the texts of the controls that don't depend on the model's state. There is no
// name field; the test's name is made from the chinese flag.
struct LanguageCase {
    bool chinese;
    const char* pair;
    const char* start;
    const char* device;
    const char* test;
    const char* record;
    const char* play;
    const char* autoStart;
    const char* noiseSuppression;
    const char* noiseSuppressionHelp;
    const char* openAtLogin;
    const char* quit;
    const char* refresh;
};

class LanguageTest : public ContentViewTest, public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(LanguageTest, StaticTexts) {
    const LanguageCase& c = GetParam();
    // Comes before the model and the view are created, so that both take up the language.
    if (c.chinese) useChinese();
    addVirtualMicAndSpeakers();
    make();
    ContentView& v = view();
    EXPECT_EQ(v.pairButton()->text(), u(c.pair));
    EXPECT_EQ(v.startButton()->text(), u(c.start));
    EXPECT_EQ(v.devicePicker()->accessibleName(), u(c.device));
    EXPECT_EQ(v.testToggle()->text(), u(c.test));
    EXPECT_EQ(v.recordButton()->text(), u(c.record));
    EXPECT_EQ(v.playButton()->text(), u(c.play));
    EXPECT_EQ(v.autoStartBox()->text(), u(c.autoStart));
    EXPECT_EQ(v.noiseSuppressionBox()->text(), u(c.noiseSuppression));
    EXPECT_EQ(v.noiseSuppressionHelp()->text(), u(c.noiseSuppressionHelp));
    EXPECT_EQ(v.openAtLoginBox()->text(), u(c.openAtLogin));
    EXPECT_EQ(v.quitButton()->text(), u(c.quit));
    EXPECT_EQ(v.refreshButton()->toolTip(), u(c.refresh));
    EXPECT_EQ(plain(v.statusLabel()->text()), QString::fromStdString(model->status()));
    // Device labels come from the model unchanged.
    ASSERT_EQ(v.devicePicker()->count(), static_cast<int>(model->devices().size()));
    EXPECT_EQ(v.devicePicker()->itemText(0), QString::fromStdString(model->devices()[0].label()));
}

INSTANTIATE_TEST_SUITE_P(
    Languages, LanguageTest,
    ::testing::Values(LanguageCase{false, "Pair Watch", "Start Receiving", "Audio Device", "Loopback Test",
                                   "Record 10s", "Play", "Auto-start receiver", "Noise Suppression",
                                   "Takes steady background noise such as fans or mains hum out of your voice; "
                                   "not needed in a quiet room.",
                                   "Open at Login", "Quit", "Refresh devices"},
                      LanguageCase{true, "配对手表", "开始接收", "音频设备", "录音测试", "录制 10 秒", "回放",
                                   "打开时自动接收", "降噪",
                                   "减弱风扇、电流嗡嗡声等持续的背景噪声；安静的房间里不必开启。", "登录时打开",
                                   "退出应用", "刷新设备"}),
    [](const auto& info) { return std::string(info.param.chinese ? "Chinese" : "English"); });

// Sets the light and dark palettes itself, so the result doesn't depend on the desktop the test
// runs on. Light uses the action colour and dark the signal colour, each also as a faint tint with
// its own opacity.
TEST_F(ContentViewTest, StartButtonColoursInLightAndDark) {
    addVirtualMicAndSpeakers();
    make();
    ContentView& v = view();
    // A copy of the view's palette in which only the window background and its text change; the
    // other roles stay.
    QPalette light = v.palette();
    light.setColor(QPalette::Window, QColor(240, 240, 240));
    light.setColor(QPalette::WindowText, Qt::black);
    v.setPalette(light);
    settle();
    EXPECT_EQ(v.startButton()->background(), VelmoraStyle::action());
    EXPECT_EQ(v.startButton()->foreground(), QColor(Qt::white));
    EXPECT_EQ(v.card()->fill(), VelmoraStyle::withOpacity(VelmoraStyle::action(), 0.06));
    EXPECT_EQ(v.meter()->tint(), VelmoraStyle::withOpacity(VelmoraStyle::action(), 0.72));

    QPalette dark = v.palette();
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    dark.setColor(QPalette::WindowText, Qt::white);
    v.setPalette(dark);
    // The view takes up the new palette on the event loop, so the colours are read only after
    // settling.
    settle();
    EXPECT_EQ(v.startButton()->background(), VelmoraStyle::signal());
    EXPECT_EQ(v.startButton()->foreground(), VelmoraStyle::ink());
    EXPECT_EQ(v.card()->fill(), VelmoraStyle::withOpacity(VelmoraStyle::signal(), 0.09));

    // Active: brand text on a faint brand background, in either appearance.
    startSession();
    settle();
    EXPECT_EQ(v.startButton()->background(), VelmoraStyle::withOpacity(VelmoraStyle::signal(), 0.12));
    EXPECT_EQ(v.startButton()->foreground(), VelmoraStyle::signal());
    EXPECT_EQ(v.statusDot()->colour(), VelmoraStyle::signal());
}

TEST_F(ContentViewTest, ControlsCallTheModel) {
    addVirtualMicAndSpeakers();
    make();
    ContentView& v = view();
    // The picker writes the selection through the model.
    const int speakersIndex = v.devicePicker()->findData(QVariant::fromValue(kSpeakersID));
    // findData() returns -1 if the device is not in the list; the steps below need a real index.
    ASSERT_GE(speakersIndex, 0);
    v.devicePicker()->setCurrentIndex(speakersIndex);
    // setCurrentIndex() does not emit activated(), which Qt sends only for a choice made by the
    // user, so the test emits it by hand.
    emit v.devicePicker()->activated(speakersIndex);
    EXPECT_EQ(model->selectedDevice(), kSpeakersID);
    // Refresh: idle, the virtual microphone wins again.
    v.refreshButton()->click();
    settle();
    EXPECT_EQ(model->selectedDevice(), kVirtualMicID);
    EXPECT_EQ(v.devicePicker()->currentData().toUInt(), kVirtualMicID);

    // The checkbox is bound to autoStart both ways.
    const bool before = model->autoStart();
    // From the box to the model the change is immediate. The other way goes through the view's
    // queued redraw, which is why settle() comes before the check of the box below.
    v.autoStartBox()->click();
    EXPECT_EQ(model->autoStart(), !before);
    model->setAutoStart(before);
    settle();
    EXPECT_EQ(v.autoStartBox()->isChecked(), before);
    // So is noise suppression, off until asked for.
    EXPECT_FALSE(v.noiseSuppressionBox()->isChecked());
    v.noiseSuppressionBox()->click();
    EXPECT_TRUE(model->noiseSuppression());
    model->setNoiseSuppression(false);
    settle();
    EXPECT_FALSE(v.noiseSuppressionBox()->isChecked());

    // Start and stop.
    v.startButton()->click();
    EXPECT_TRUE(model->starting());
    // No events are processed between the two clicks, so this one has to cancel a start that the
    // view has not yet had a chance to redraw.
    v.startButton()->click();
    EXPECT_FALSE(model->starting());
    EXPECT_EQ(model->status(), "Stopped");

    v.quitButton()->click();
    EXPECT_EQ(quits, 1);
}

TEST_F(ContentViewTest, OpenAtLoginWritesTheAutostartEntryAndFollowsIt) {
    namespace fs = std::filesystem;
    addVirtualMicAndSpeakers();
    make();
    const fs::path entry = configHome() / "autostart" / "velmora.desktop";
    ContentView& v = view();
    v.show();
    // Off by default: no entry, nothing written by showing the window.
    EXPECT_FALSE(v.openAtLoginBox()->isChecked());
    EXPECT_FALSE(fs::exists(entry));

    v.openAtLoginBox()->click();
    EXPECT_TRUE(v.openAtLoginBox()->isChecked());
    // A new LoginItem looks at the entry afresh, so this checks what is on disk and not what the
    // box remembers.
    EXPECT_TRUE(LoginItem().enabled());
    EXPECT_EQ(LoginItem().file(), entry);

    // Turned off in the desktop's own settings while the window was hidden:
    // shown again, the box says so.
    v.hide();
    // Appending keeps the rest of the entry; Hidden=true is how the desktop's autostart standard
    // marks an entry as turned off. The temporary stream closes at the end of the statement, so
    // the line is on disk before the view is shown.
    std::ofstream(entry, std::ios::app) << "Hidden=true\n";
    v.show();
    EXPECT_FALSE(v.openAtLoginBox()->isChecked());
    // Ticking it writes a working entry again.
    v.openAtLoginBox()->click();
    EXPECT_TRUE(v.openAtLoginBox()->isChecked());
    EXPECT_TRUE(LoginItem().enabled());
    // Removed elsewhere: off once shown again.
    v.hide();
    fs::remove(entry);
    v.show();
    EXPECT_FALSE(v.openAtLoginBox()->isChecked());
    // Written elsewhere: on once shown again; unticking removes it.
    v.hide();
    // create_directories() returns false if the directory is already there, which is fine here,
    // hence the second test.
    ASSERT_TRUE(fs::create_directories(entry.parent_path()) || fs::is_directory(entry.parent_path()));
    std::ofstream(entry) << LoginItem::entryText();
    v.show();
    EXPECT_TRUE(v.openAtLoginBox()->isChecked());
    v.openAtLoginBox()->click();
    EXPECT_FALSE(v.openAtLoginBox()->isChecked());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(v.openAtLoginErrorLabel()->isVisibleTo(&v));
    // The model's auto-start is a different setting and stays as it was.
    EXPECT_EQ(v.autoStartBox()->isChecked(), model->autoStart());
}

TEST_F(ContentViewTest, OpenAtLoginSaysWhyTheEntryCouldNotBeWritten) {
    namespace fs = std::filesystem;
    addVirtualMicAndSpeakers();
    make();
    // A file where the autostart directory belongs.
    fs::create_directories(configHome());
    // The entry's parent path is now a regular file, so creating the directory fails and the entry
    // can't be written.
    std::ofstream(configHome() / "autostart") << "not a directory\n";
    ContentView& v = view();
    v.show();
    v.openAtLoginBox()->click();
    // The click ticked the box, but after the failed write it has to go back to what is really on
    // disk.
    EXPECT_FALSE(v.openAtLoginBox()->isChecked());
    ASSERT_TRUE(v.openAtLoginErrorLabel()->isVisibleTo(&v));
    const QString text = plain(v.openAtLoginErrorLabel()->text());
    EXPECT_TRUE(text.startsWith("Could not change Open at Login: cannot create ")) << text.toStdString();
    EXPECT_TRUE(text.contains(QString::fromStdString((configHome() / "autostart").string()))) << text.toStdString();
    // Once it works, the message goes.
    fs::remove(configHome() / "autostart");
    v.openAtLoginBox()->click();
    EXPECT_TRUE(v.openAtLoginBox()->isChecked());
    EXPECT_FALSE(v.openAtLoginErrorLabel()->isVisibleTo(&v));
}

TEST_F(ContentViewTest, RedrawsOnTheEventLoopNotInsideTheModelChange) {
    addVirtualMicAndSpeakers();
    make();
    ContentView& v = view();
    // The view only queues a redraw when the model changes. Code that changes the model must
    // therefore not expect the widgets to follow before the event loop has run.
    model->start();
    // The model changed; the view has not yet run its redraw.
    EXPECT_EQ(v.startButton()->text(), "Start Receiving");
    QCoreApplication::processEvents();
    EXPECT_EQ(v.startButton()->text(), "Stop Receiving");
}

TEST_F(ContentViewTest, PairingToggles) {
    addVirtualMicAndSpeakers();
    make();
    ContentView& v = view();
    // The checks below use isVisible(), which needs the window itself to be shown.
    v.show();
    v.pairButton()->click();
    EXPECT_TRUE(v.showConnection());
    EXPECT_TRUE(v.popover()->isVisible());
    v.pairButton()->click();
    EXPECT_FALSE(v.showConnection());
    EXPECT_FALSE(v.popover()->isVisible());

    // The link is offered only during a session that is still waiting for audio, so one is started
    // without delivering any.
    startSession();
    settle();
    ASSERT_TRUE(v.pairAgainLink()->isVisible());
    v.pairAgainLink()->click();
    EXPECT_TRUE(v.showConnection());
    // Dismissing the popover (Escape) clears the state.
    QTest::keyClick(v.popover(), Qt::Key_Escape);
    // Lets the popover's closing reach the view, so that showConnection() is back to false and the
    // next click on the button would open it again.
    settle();
    EXPECT_FALSE(v.popover()->isVisible());
    EXPECT_FALSE(v.showConnection());
}

}  // namespace
}  // namespace velmora::gui::test
