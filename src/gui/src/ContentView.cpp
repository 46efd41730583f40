/*
 * Builds the main window's content and keeps it in step with the receiver model. The constructor
 * creates the widget tree once through build(), fills in the fixed texts and then connects a
 * watcher whose signal runs refresh(), which copies the model's state into the widgets. User
 * actions go the other way: most handlers call the model and leave the widgets to the next
 * refresh. The open-at-login box is separate, as its state comes from loginItem_ and is read again
 * when the window is shown. Colours are applied apart from state, on first use and on palette
 * changes.
 */
#include "velmora/gui/ContentView.h"

#include "velmora/core/AppLocale.h"
#include "velmora/gui/AudioLevelBars.h"
#include "velmora/gui/BrandWidgets.h"
#include "velmora/gui/ModelWatcher.h"
#include "velmora/gui/Symbols.h"
#include "velmora/gui/VelmoraStyle.h"
#include "velmora/install/DriverInstaller.h"
#include "velmora/model/ReceiverModel.h"
#include "GuiTexts.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QToolButton>
#include <QVBoxLayout>

namespace velmora::gui {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Model texts may hold long unbroken runs (paths, codes). Word wrapping only
// breaks at spaces, so such a run would widen the window and be cut off: give
// it invisible break opportunities instead.
QString breakable(const QString& text) {
    // A run of 30 characters gets one break after the 24th, and counting restarts for the other 6.
    // Whitespace also resets the count, so ordinary words pass unchanged.
    constexpr int kLongestRun = 24;
    QString out;
    out.reserve(text.size() + text.size() / kLongestRun);
    int run = 0;
    for (QChar c : text) {
        out.append(c);
        run = c.isSpace() ? 0 : run + 1;
        if (run >= kLongestRun) {
            out.append(QChar(0x200B));  // zero-width space
            run = 0;
        }
    }
    return out;
}
// For model text shown on its own. Text that goes inside a translated sentence uses
// breakableText() on the inserted value instead.
QString shown(const std::string& s) { return breakable(QString::fromStdString(s)); }
// A value for a sentence, broken the same way; the sentence's own words are
// never broken.
std::string breakableText(const std::string& s) { return shown(s).toStdString(); }

// The platform text styles, as pixel sizes.
constexpr int kCaptionPx = 11;
constexpr int kSubheadlinePx = 12;

// Sizes are set in pixels on a copy of the widget's own font, so the family and other attributes
// stay as they were.
void setPixelFont(QWidget* w, int px, QFont::Weight weight = QFont::Normal) {
    QFont f = w->font();
    f.setPixelSize(px);
    f.setWeight(weight);
    w->setFont(f);
}

// Secondary text: the window text colour, half transparent.
void makeSecondary(QWidget* w) {
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, VelmoraStyle::secondary(p));
    p.setColor(QPalette::ButtonText, VelmoraStyle::secondary(p));
    w->setPalette(p);
}

// Wrapping text that is never cut off: long error texts grow the label.
// The width a full-width text gets inside the window's padding, leaving room
// for a scroll bar.
constexpr int kTextWidth = ContentView::kWidth - 56 - 16;

// Callers that place the label beside something pass a smaller width, since the minimum width set
// here would otherwise push the row past the window's padding.
QLabel* wrappingLabel(QWidget* parent, int px, int width = kTextWidth) {
    auto* label = new QLabel(parent);
    // Wrapped labels report their height for this width; without it the
    // layout reserves the height of a much narrower label.
    label->setMinimumWidth(width);
    label->setWordWrap(true);
    // Model messages can contain characters such as < or &; plain text shows them literally
    // instead of letting the label detect markup.
    label->setTextFormat(Qt::PlainText);
    // With the Minimum vertical policy the size hint is a lower bound, so a layout does not
    // squeeze the label below the height of its text.
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    setPixelFont(label, px);
    return label;
}

QLabel* iconLabel(QWidget* parent, const QIcon& icon, int side) {
    auto* label = new QLabel(parent);
    // The pixmap is rendered for the parent's pixel ratio to stay sharp on scaled displays, while
    // the label's size is in logical pixels.
    label->setPixmap(icon.pixmap(QSize(side, side), parent->devicePixelRatioF()));
    label->setFixedSize(side, side);
    return label;
}

}  // namespace

// Order matters here: retranslate() and refresh() use the widget pointers without checks, so
// build() has to run first. The model is shared with the popover and the watcher, and onQuit may
// be empty.
ContentView::ContentView(std::shared_ptr<model::ReceiverModel> model, std::function<void()> onQuit, QWidget* parent,
                         PairingPopover::HostProvider host)
    : QWidget(parent),
      model_(std::move(model)),
      onQuit_(std::move(onQuit)) {
    setObjectName(QStringLiteral("contentView"));
    setFixedSize(kWidth, kHeight);
    // The body text size of the window; the caption and headline sizes
    // below are relative to a compact desktop layout.
    QFont body = font();
    body.setPixelSize(12);
    setFont(body);
    setLocale(QLocale(core::AppLocale::prefersChinese() ? QLocale::Chinese : QLocale::English));
    // The host provider is moved into the popover, so the parameter must not be used after this
    // line.
    popover_ = new PairingPopover(model_, this, std::move(host));
    build();
    retranslate();
    // Connected after the widgets exist, because a change signal leads straight into refresh().
    watcher_ = new ModelWatcher(model_, this);
    connect(watcher_, &ModelWatcher::changed, this, &ContentView::refresh);
    // The popover can close without setShowConnection() being called. Clearing the flag here keeps
    // the next click on the pair button an opening one.
    connect(popover_, &PairingPopover::dismissed, this, [this] { showConnection_ = false; });
    // Shows the model's present state at once instead of waiting for its first change.
    refresh();
    refreshOpenAtLogin();
}

ContentView::~ContentView() = default;

void ContentView::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // Content taller than the window (a long warning and an open test
    // section) scrolls instead of being cut off.
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    // The content widget follows the viewport's width, which is what makes the labels wrap. With
    // the horizontal bar switched off, anything wider would be cut off, hence breakable().
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll_);

    // Created without a parent because setWidget() below hands it to the scroll area, which then
    // owns it.
    auto* root = new QWidget;
    root->setObjectName(QStringLiteral("contentRoot"));
    scroll_->setWidget(root);
    auto* layout = new QVBoxLayout(root);
    // The side margins of 28 add up to the 56 that kTextWidth subtracts; change them together.
    layout->setContentsMargins(28, 34, 28, 20);
    layout->setSpacing(18);

    addHeader(root, layout);
    addPairingCodeWarning(root, layout);
    addStatusCard(root, layout);
    // The device, then what the system makes of it.
    auto* deviceSection = new QVBoxLayout;
    deviceSection->setSpacing(8);
    addDevicePicker(root, deviceSection);
    addDefaultInputWarning(root, deviceSection);
    layout->addLayout(deviceSection);
    addDriverInstall(root, layout);
    addScreenOffNote(root, layout);
    addLoopbackTest(root, layout);
    // Takes up spare height, so the footer sits at the bottom when the content is shorter than the
    // window.
    layout->addStretch(1);
    addFooter(root, layout);
}

// The title and the pairing button.
void ContentView::addHeader(QWidget* root, QVBoxLayout* layout) {
    auto* header = new QHBoxLayout;
    title_ = new QLabel(QStringLiteral("Velmora"), root);
    setPixelFont(title_, 19, QFont::DemiBold);
    pairButton_ = new QPushButton(root);
    pairButton_->setObjectName(QStringLiteral("pairWatch"));
    // The flag decides the direction, so the same button opens and closes the popover.
    connect(pairButton_, &QPushButton::clicked, this, [this] { setShowConnection(!showConnection_); });
    header->addWidget(title_);
    header->addStretch(1);
    header->addWidget(pairButton_);
    layout->addLayout(header);
}

// A pairing code that no store keeps: said under the pairing button, where
// pairing starts, and only while it holds.
void ContentView::addPairingCodeWarning(QWidget* root, QVBoxLayout* layout) {
    // The icon and the text share this row widget so that they hide together. refresh() reaches
    // the row through the label's parentWidget(), so the label has to remain its direct child.
    auto* codeWarning = new QWidget(root);
    codeWarning->setObjectName(QStringLiteral("pairingCodeWarningRow"));
    auto* codeWarningRow = new QHBoxLayout(codeWarning);
    codeWarningRow->setContentsMargins(0, 0, 0, 0);
    codeWarningRow->setSpacing(8);
    codeWarningRow->addWidget(iconLabel(codeWarning, symbolIcon(Symbol::warning, QColor(255, 149, 0)), 14), 0,
                              Qt::AlignTop);
    // The 22 pixels are the 14 pixel icon plus the row spacing of 8.
    pairingCodeWarning_ = wrappingLabel(codeWarning, kCaptionPx, kTextWidth - 22);
    pairingCodeWarning_->setObjectName(QStringLiteral("pairingCodeWarning"));
    makeSecondary(pairingCodeWarning_);
    codeWarningRow->addWidget(pairingCodeWarning_, 1);
    // Hidden until refresh() finds a warning to show.
    codeWarning->setVisible(false);
    layout->addWidget(codeWarning);
}

// The status, the level meter and the start/stop button.
void ContentView::addStatusCard(QWidget* root, QVBoxLayout* layout) {
    card_ = new CardWidget(root);
    auto* cardLayout = new QVBoxLayout(card_);
    cardLayout->setContentsMargins(22, 22, 22, 22);
    cardLayout->setSpacing(18);
    auto* statusBlock = new QVBoxLayout;
    statusBlock->setSpacing(4);
    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(8);
    statusDot_ = new StatusDot(card_);
    statusLabel_ = new QLabel(card_);
    statusLabel_->setObjectName(QStringLiteral("status"));
    statusLabel_->setWordWrap(true);
    statusLabel_->setTextFormat(Qt::PlainText);
    statusLabel_->setAlignment(Qt::AlignCenter);
    setPixelFont(statusLabel_, 22, QFont::Medium);
    // Equal stretches on both sides keep the dot and the status text centred as a pair.
    statusRow->addStretch(1);
    statusRow->addWidget(statusDot_, 0, Qt::AlignVCenter);
    statusRow->addWidget(statusLabel_, 0);
    statusRow->addStretch(1);
    statusBlock->addLayout(statusRow);
    durationLabel_ = new QLabel(card_);
    durationLabel_->setAlignment(Qt::AlignCenter);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(kCaptionPx);
    durationLabel_->setFont(mono);
    makeSecondary(durationLabel_);
    statusBlock->addWidget(durationLabel_);
    // Shown by refresh() while the receiver runs without receiving anything.
    pairAgain_ = new LinkButton(card_);
    pairAgain_->setObjectName(QStringLiteral("pairAgain"));
    pairAgain_->setAlignment(Qt::AlignHCenter);
    setPixelFont(pairAgain_, kCaptionPx);
    connect(pairAgain_, &QPushButton::clicked, this, [this] { setShowConnection(true); });
    statusBlock->addWidget(pairAgain_, 0, Qt::AlignHCenter);
    cardLayout->addLayout(statusBlock);
    meter_ = new AudioLevelBars(card_);
    meter_->setCount(AudioLevelBars::kDefaultCount);
    meter_->setFixedHeight(58);
    cardLayout->addWidget(meter_);
    startButton_ = new BrandButton(card_);
    startButton_->setObjectName(QStringLiteral("startStop"));
    startButton_->setIconSize(QSize(15, 15));
    // The direction is read from the model at the moment of the click, not from the button's
    // label. A session that is still starting counts as active, so a click then stops it.
    connect(startButton_, &QAbstractButton::clicked, this, [this] {
        if (model_->running() || model_->starting())
            model_->stop();
        else
            model_->start();
    });
    cardLayout->addWidget(startButton_);
    layout->addWidget(card_);
}

// The device the audio goes to, with the noise suppression that applies to it.
void ContentView::addDevicePicker(QWidget* root, QVBoxLayout* section) {
    auto* deviceRow = new QHBoxLayout;
    deviceRow->setSpacing(12);
    deviceLabel_ = new QLabel(root);
    setPixelFont(deviceLabel_, kSubheadlinePx);
    makeSecondary(deviceLabel_);
    picker_ = new QComboBox(root);
    picker_->setObjectName(QStringLiteral("devicePicker"));
    // The box is sized from a minimum length of 10 characters rather than from its longest entry,
    // so a long device name cannot widen the window.
    picker_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    picker_->setMinimumContentsLength(10);
    picker_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // activated() is emitted for a user's choice and not for setCurrentIndex(), so
    // refreshDevices() can set the selection without calling back into the model. The device id
    // travels as the item's data.
    connect(picker_, &QComboBox::activated, this, [this](int index) {
        if (index >= 0) model_->setSelectedDevice(picker_->itemData(index).toUInt());
    });
    refreshButton_ = new QToolButton(root);
    refreshButton_->setObjectName(QStringLiteral("refreshDevices"));
    refreshButton_->setAutoRaise(true);
    connect(refreshButton_, &QToolButton::clicked, this, [this] { model_->refreshDevices(); });
    deviceRow->addWidget(deviceLabel_);
    deviceRow->addWidget(picker_, 1);
    deviceRow->addWidget(refreshButton_);
    section->addLayout(deviceRow);

    // Noise suppression, under the device it applies to; a running session
    // follows the box at its next packet.
    auto* noiseSection = new QVBoxLayout;
    noiseSection->setSpacing(2);
    noiseSuppression_ = new QCheckBox(root);
    noiseSuppression_->setObjectName(QStringLiteral("noiseSuppression"));
    setPixelFont(noiseSuppression_, kSubheadlinePx);
    // clicked() is used rather than toggled(): setChecked() in refresh() does not emit it, so
    // showing the model's value does not write it back. The same holds for the auto-start box.
    connect(noiseSuppression_, &QCheckBox::clicked, this, [this](bool on) { model_->setNoiseSuppression(on); });
    // The width leaves out the 24 pixels that helpRow adds on the left.
    noiseSuppressionHelp_ = wrappingLabel(root, kCaptionPx, kTextWidth - 24);
    noiseSuppressionHelp_->setObjectName(QStringLiteral("noiseSuppressionHelp"));
    makeSecondary(noiseSuppressionHelp_);
    noiseSection->addWidget(noiseSuppression_);
    // Lined up with the box's text, past the indicator.
    auto* helpRow = new QHBoxLayout;
    helpRow->setContentsMargins(24, 0, 0, 0);
    helpRow->addWidget(noiseSuppressionHelp_, 1);
    noiseSection->addLayout(helpRow);
    section->addLayout(noiseSection);
}

// Said while the default input is not the device the audio goes to.
void ContentView::addDefaultInputWarning(QWidget* root, QVBoxLayout* section) {
    // Holds the icon, the sentence, the link and the error text, so refresh() can show or hide
    // them all through one widget.
    mismatch_ = new QWidget(root);
    mismatch_->setObjectName(QStringLiteral("mismatch"));
    auto* mismatchRow = new QHBoxLayout(mismatch_);
    mismatchRow->setContentsMargins(0, 0, 0, 0);
    mismatchRow->setSpacing(8);
    warningIcon_ = iconLabel(mismatch_, symbolIcon(Symbol::warning, QColor(255, 149, 0)), 14);
    warningIcon_->setAccessibleName(QString());
    mismatchRow->addWidget(warningIcon_, 0, Qt::AlignTop);
    auto* mismatchText = new QVBoxLayout;
    mismatchText->setSpacing(5);
    mismatchText_ = wrappingLabel(mismatch_, kCaptionPx, kTextWidth - 22);
    makeSecondary(mismatchText_);
    makeDefault_ = new LinkButton(mismatch_);
    makeDefault_->setObjectName(QStringLiteral("makeDefault"));
    setPixelFont(makeDefault_, kCaptionPx);
    // The outcome is not handled here. A failure text comes back through the model's
    // defaultInputError() and is shown by refresh().
    connect(makeDefault_, &QPushButton::clicked, this, [this] { model_->makeVirtualMicDefault(); });
    defaultInputError_ = wrappingLabel(mismatch_, kCaptionPx, kTextWidth - 22);
    makeSecondary(defaultInputError_);
    mismatchText->addWidget(mismatchText_);
    mismatchText->addWidget(makeDefault_);
    mismatchText->addWidget(defaultInputError_);
    mismatchRow->addLayout(mismatchText, 1);
    section->addWidget(mismatch_);
}

// Install, activate or update the virtual microphone, while it is not ready.
void ContentView::addDriverInstall(QWidget* root, QVBoxLayout* layout) {
    // The section can outlive its button: after installation refresh() still shows it while the
    // model has a driver message, with the button and the note hidden.
    driverSection_ = new QWidget(root);
    driverSection_->setObjectName(QStringLiteral("driverSection"));
    auto* driverLayout = new QVBoxLayout(driverSection_);
    driverLayout->setContentsMargins(0, 0, 0, 0);
    driverLayout->setSpacing(6);
    driverButton_ = new QPushButton(driverSection_);
    driverButton_->setObjectName(QStringLiteral("driverButton"));
    setPixelFont(driverButton_, kSubheadlinePx, QFont::Medium);
    connect(driverButton_, &QPushButton::clicked, this, [this] { model_->installVirtualMic(); });
    driverNote_ = wrappingLabel(driverSection_, kCaptionPx);
    makeSecondary(driverNote_);
    driverMessage_ = wrappingLabel(driverSection_, kCaptionPx);
    driverMessage_->setObjectName(QStringLiteral("driverMessage"));
    makeSecondary(driverMessage_);
    // Left alignment keeps the button at its natural width; without it the layout would let it
    // fill the row.
    driverLayout->addWidget(driverButton_, 0, Qt::AlignLeft);
    driverLayout->addWidget(driverNote_);
    driverLayout->addWidget(driverMessage_);
    layout->addWidget(driverSection_);
}

// The watch keeps sending with its screen off.
void ContentView::addScreenOffNote(QWidget* root, QVBoxLayout* layout) {
    auto* note = new QHBoxLayout;
    note->setSpacing(8);
    // The column's top margin of 2 and the stretch below hold the icon beside the first line when
    // the note wraps onto several.
    auto* noteIcon = new QVBoxLayout;
    noteIcon->setContentsMargins(0, 2, 0, 0);
    // Empty for now. Its picture depends on the secondary text colour, so applyColours() draws it.
    screenOffIcon_ = new QLabel(root);
    screenOffIcon_->setFixedSize(14, 14);
    noteIcon->addWidget(screenOffIcon_);
    noteIcon->addStretch(1);
    screenOffText_ = wrappingLabel(root, kCaptionPx, kTextWidth - 22);
    makeSecondary(screenOffText_);
    note->addLayout(noteIcon);
    note->addWidget(screenOffText_, 1);
    layout->addLayout(note);
}

// Behind a divider, the record-and-play-back test.
void ContentView::addLoopbackTest(QWidget* root, QVBoxLayout* layout) {
    divider_ = new QFrame(root);
    divider_->setFrameShape(QFrame::HLine);
    divider_->setFrameShadow(QFrame::Plain);
    layout->addWidget(divider_);

    // A disclosure section whose accent is the secondary colour.
    auto* test = new QVBoxLayout;
    test->setSpacing(0);
    // The checked state of this button is what showTest() reports and setShowTest() changes; no
    // separate flag is kept.
    testToggle_ = new QToolButton(root);
    testToggle_->setObjectName(QStringLiteral("loopbackTest"));
    testToggle_->setCheckable(true);
    testToggle_->setAutoRaise(true);
    testToggle_->setArrowType(Qt::RightArrow);
    testToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setPixelFont(testToggle_, 13, QFont::Medium);
    testContent_ = new QWidget(root);
    auto* testLayout = new QVBoxLayout(testContent_);
    testLayout->setContentsMargins(0, 10, 0, 0);
    testLayout->setSpacing(12);
    auto* testButtons = new QHBoxLayout;
    recordButton_ = new QPushButton(testContent_);
    recordButton_->setObjectName(QStringLiteral("recordTest"));
    connect(recordButton_, &QPushButton::clicked, this, [this] { model_->recordTest(); });
    playButton_ = new QPushButton(testContent_);
    playButton_->setObjectName(QStringLiteral("playTest"));
    connect(playButton_, &QPushButton::clicked, this, [this] { model_->playTest(); });
    testButtons->addWidget(recordButton_);
    testButtons->addWidget(playButton_);
    testButtons->addStretch(1);
    testLayout->addLayout(testButtons);
    testStatus_ = wrappingLabel(testContent_, kCaptionPx);
    testStatus_->setObjectName(QStringLiteral("testStatus"));
    makeSecondary(testStatus_);
    testLayout->addWidget(testStatus_);
    // Matches the toggle's unchecked start, since the handler below runs on changes alone.
    testContent_->setVisible(false);
    // toggled() is needed here rather than clicked(), so that setShowTest(), which calls
    // setChecked(), also turns the arrow and opens the section.
    connect(testToggle_, &QToolButton::toggled, this, [this](bool on) {
        testToggle_->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
        testContent_->setVisible(on);
    });
    test->addWidget(testToggle_, 0, Qt::AlignLeft);
    test->addWidget(testContent_);
    layout->addLayout(test);
}

// The two launch checkboxes, quit, and why Open at Login could not change.
void ContentView::addFooter(QWidget* root, QVBoxLayout* layout) {
    auto* footer = new QHBoxLayout;
    autoStart_ = new QCheckBox(root);
    autoStart_->setObjectName(QStringLiteral("autoStart"));
    setPixelFont(autoStart_, kCaptionPx);
    makeSecondary(autoStart_);
    connect(autoStart_, &QCheckBox::clicked, this, [this](bool on) { model_->setAutoStart(on); });
    openAtLogin_ = new QCheckBox(root);
    openAtLogin_->setObjectName(QStringLiteral("openAtLogin"));
    setPixelFont(openAtLogin_, kCaptionPx);
    makeSecondary(openAtLogin_);
    // The click has already flipped the box. If setEnabled() fails, the reread below puts the box
    // back to the stored state and the error label appears; a later success hides and clears that
    // label.
    connect(openAtLogin_, &QCheckBox::clicked, this, [this](bool on) {
        std::string error;
        const bool done = loginItem_.setEnabled(on, error);
        // The box shows what the file now says, whatever happened.
        refreshOpenAtLogin();
        openAtLoginError_->setVisible(!done);
        openAtLoginError_->setText(done ? QString() : q(texts::cannotChangeOpenAtLogin(breakableText(error))));
    });
    quitButton_ = new QPushButton(root);
    quitButton_->setObjectName(QStringLiteral("quit"));
    quitButton_->setFlat(true);
    setPixelFont(quitButton_, kCaptionPx);
    makeSecondary(quitButton_);
    connect(quitButton_, &QPushButton::clicked, this, [this] {
        // Calling an empty std::function would throw, so a window created without a quit callback
        // ignores the click.
        if (onQuit_) onQuit_();
    });
    footer->addWidget(autoStart_);
    footer->addWidget(openAtLogin_);
    footer->addStretch(1);
    footer->addWidget(quitButton_);
    layout->addLayout(footer);
    openAtLoginError_ = wrappingLabel(root, kCaptionPx);
    openAtLoginError_->setObjectName(QStringLiteral("openAtLoginError"));
    openAtLoginError_->setVisible(false);
    layout->addWidget(openAtLoginError_);
}

// Sets the texts that do not depend on the model's state. The start, driver and record buttons
// change their wording with the state, so refresh() sets those. The icon-only refresh button gets
// its name as both tooltip and accessible name.
void ContentView::retranslate() {
    pairButton_->setText(q(texts::pairWatch()));
    pairAgain_->setWrappedText(q(texts::pairAgain()));
    deviceLabel_->setText(q(texts::audioDevice()));
    picker_->setAccessibleName(q(texts::audioDevice()));
    refreshButton_->setToolTip(q(texts::refreshDevices()));
    refreshButton_->setAccessibleName(q(texts::refreshDevices()));
    driverNote_->setText(q(texts::driverIncluded()));
    screenOffText_->setText(q(texts::screenOffNote()));
    testToggle_->setText(q(texts::loopbackTest()));
    playButton_->setText(q(texts::play()));
    noiseSuppression_->setText(q(texts::noiseSuppression()));
    noiseSuppressionHelp_->setText(q(texts::noiseSuppressionHelp()));
    autoStart_->setText(q(texts::autoStart()));
    openAtLogin_->setText(q(texts::openAtLogin()));
    quitButton_->setText(q(texts::quit()));
}

// Recomputes what derives from the palette, including icons that have their colour drawn in and so
// do not follow a palette change by themselves. The fill of the start button and the status dot
// are left to refresh(), because they also depend on the session.
void ContentView::applyColours() {
    coloursApplied_ = true;
    // Remembered so that refresh() can notice a switch between light and dark and pick the
    // matching brand colour.
    dark_ = VelmoraStyle::isDark(palette());
    const QColor& brand = VelmoraStyle::brand(dark_);
    card_->setFill(VelmoraStyle::withOpacity(brand, dark_ ? 0.09 : 0.06));
    meter_->setTint(VelmoraStyle::withOpacity(brand, 0.72));

    // The window's accent colour; the test section's is the secondary colour.
    QPalette accent = palette();
    accent.setColor(QPalette::Highlight, VelmoraStyle::action());
    accent.setColor(QPalette::Link, VelmoraStyle::action());
    scroll_->widget()->setPalette(accent);
    // Set on the test section itself, so it overrides the accent that the section would otherwise
    // inherit from the content widget.
    QPalette muted = testContent_->palette();
    muted.setColor(QPalette::Highlight, VelmoraStyle::secondary(palette()));
    muted.setColor(QPalette::Link, VelmoraStyle::secondary(palette()));
    testContent_->setPalette(muted);
    // These labels carry their own palettes, so a new theme has to be written to them one by one.
    // The colour is taken from the window's palette, not from the label's, which an earlier pass
    // has already changed.
    for (QWidget* w :
         {deviceLabel_, noiseSuppressionHelp_, durationLabel_, mismatchText_, defaultInputError_, driverNote_,
          driverMessage_, screenOffText_, testStatus_, openAtLoginError_, pairingCodeWarning_}) {
        QPalette p = w->palette();
        p.setColor(QPalette::WindowText, VelmoraStyle::secondary(palette()));
        w->setPalette(p);
    }
    // The footer controls need the button text role as well as the window text role.
    for (QWidget* w :
         {static_cast<QWidget*>(autoStart_), static_cast<QWidget*>(openAtLogin_), static_cast<QWidget*>(quitButton_)}) {
        QPalette p = w->palette();
        p.setColor(QPalette::WindowText, VelmoraStyle::secondary(palette()));
        p.setColor(QPalette::ButtonText, VelmoraStyle::secondary(palette()));
        w->setPalette(p);
    }

    const QColor secondary = VelmoraStyle::secondary(palette());
    // A plain frame line is drawn in the window text colour, so that role sets the divider's
    // shade.
    QPalette line = divider_->palette();
    line.setColor(QPalette::WindowText, VelmoraStyle::withOpacity(secondary, 0.4));
    divider_->setPalette(line);
    pairButton_->setIcon(symbolIcon(Symbol::qrCode, palette().color(QPalette::ButtonText)));
    refreshButton_->setIcon(tinted(symbolIcon(Symbol::refresh, secondary), secondary));
    driverButton_->setIcon(drawnSymbol(Symbol::microphonePlus, palette().color(QPalette::ButtonText)));
    screenOffIcon_->setPixmap(drawnSymbol(Symbol::watchRadio, secondary).pixmap(QSize(14, 14), devicePixelRatioF()));
    recordButton_->setIcon(symbolIcon(Symbol::record, palette().color(QPalette::ButtonText)));
    playButton_->setIcon(symbolIcon(Symbol::play, palette().color(QPalette::ButtonText)));
}

// Rebuilds the list when its size, an id or a label differs from the model's. Otherwise the items
// stay untouched, so the frequent calls from refresh() do not clear the picker while someone is
// using it.
void ContentView::refreshDevices() {
    const auto& devices = model_->devices();
    bool same = picker_->count() == static_cast<int>(devices.size());
    // Equal sizes are established before the loop starts, so the index is valid for both lists.
    // The loop ends at the first difference.
    for (int i = 0; same && i < picker_->count(); ++i) {
        same = picker_->itemData(i).toUInt() == devices[static_cast<std::size_t>(i)].id &&
               picker_->itemText(i) == q(devices[static_cast<std::size_t>(i)].label());
    }
    if (!same) {
        picker_->clear();
        for (const auto& device : devices) picker_->addItem(q(device.label()), QVariant::fromValue(device.id));
    }
    // Runs even when the list is unchanged, because the selection can change alone and clear()
    // drops it. If the selected id is not in the list, findData() returns -1 and the picker shows
    // no selection.
    picker_->setCurrentIndex(picker_->findData(QVariant::fromValue(model_->selectedDevice())));
}

// Writes the model's whole visible state into the widgets without tracking what changed, so it can
// run at any time after build(). The model is read through a const reference here, and the signals
// that the setters emit are not connected to model calls, so a refresh does not alter the model.
void ContentView::refresh() {
    const model::ReceiverModel& m = *model_;
    const bool active = m.running() || m.starting();
    // Must come before the brand colour is read below, since applyColours() updates dark_.
    if (!coloursApplied_ || dark_ != VelmoraStyle::isDark(palette())) applyColours();
    const QColor& brand = VelmoraStyle::brand(dark_);

    // Status card.
    statusDot_->setColour(m.running() ? brand : VelmoraStyle::withOpacity(VelmoraStyle::secondary(palette()), 0.4));
    statusLabel_->setText(shown(m.status()));
    // The duration is optional: without a session time the label is hidden and its text emptied.
    durationLabel_->setVisible(m.sessionDurationText().has_value());
    durationLabel_->setText(q(m.sessionDurationText().value_or(std::string())));
    // Running without receiving means the session is up but no audio arrives, which is when
    // pairing again is offered.
    pairAgain_->setVisible(m.running() && !m.receiving());
    meter_->setActive(m.running());
    meter_->setLevel(m.level());

    // Pairing code.
    // The settings file's trouble shares the row: it too may cost the
    // pairing at the next launch.
    std::string warning = m.pairingCodeWarning().value_or(std::string());
    // The newline is added when both warnings exist: A and B give two lines, while B alone gives B
    // without a blank line above it. If both are absent the text stays empty and the row is
    // hidden.
    if (const auto settings = m.settingsWarning()) warning += (warning.empty() ? "" : "\n") + *settings;
    pairingCodeWarning_->parentWidget()->setVisible(!warning.empty());
    pairingCodeWarning_->setText(shown(warning));

    // A selected device id of 0 leaves the button disabled.
    startButton_->setEnabled(m.selectedDevice() != 0);
    if (active) {
        startButton_->setText(q(texts::stopReceiving()));
        // While active the button turns into a pale brand tint with brand-coloured text; otherwise
        // it is filled with the brand colour and its text contrasts with that.
        startButton_->setColours(VelmoraStyle::withOpacity(brand, 0.12), brand);
        startButton_->setIcon(tinted(symbolIcon(Symbol::stop, brand), brand));
    } else {
        const QColor text = dark_ ? VelmoraStyle::ink() : QColor(Qt::white);
        startButton_->setText(q(texts::startReceiving()));
        startButton_->setColours(brand, text);
        startButton_->setIcon(tinted(symbolIcon(Symbol::microphone, text), text));
    }

    // Devices.
    refreshDevices();
    // The device choice is locked from the start request until the session ends, as active
    // includes starting.
    picker_->setEnabled(!active);
    refreshButton_->setEnabled(!active);
    // The names of the two devices go through breakableText() before they enter the sentences, so
    // a long name can wrap while the sentence's own words stay whole.
    if (auto mismatch = m.defaultInputMismatch()) {
        mismatch_->setVisible(true);
        mismatchText_->setText(q(texts::defaultInputIs(breakableText(mismatch->actual))));
        makeDefault_->setWrappedText(q(texts::useAsDefaultInput(breakableText(mismatch->expected.name))));
        defaultInputError_->setVisible(m.defaultInputError().has_value());
        defaultInputError_->setText(shown(m.defaultInputError().value_or(std::string())));
    } else {
        mismatch_->setVisible(false);
    }

    // Driver.
    const install::InstallState state = m.driverState();
    const bool hasMessage = !m.driverMessage().empty();
    // With the driver installed and a message present, the section shows the message alone. With
    // neither a message nor anything to install it disappears.
    driverSection_->setVisible(state != install::InstallState::installed || hasMessage);
    driverButton_->setVisible(state != install::InstallState::installed);
    driverNote_->setVisible(state != install::InstallState::installed);
    driverMessage_->setVisible(hasMessage);
    driverMessage_->setText(shown(m.driverMessage()));
    driverButton_->setEnabled(!m.installingDriver());
    // A running installation takes precedence over the state. The installed state has no branch of
    // its own and keeps the previous wording, which is not seen because the button is hidden then.
    if (m.installingDriver())
        driverButton_->setText(q(texts::installingVirtualMic()));
    else if (state == install::InstallState::notInstalled)
        driverButton_->setText(q(texts::installVirtualMic()));
    else if (state == install::InstallState::needsReload)
        driverButton_->setText(q(texts::activateVirtualMic()));
    else if (state == install::InstallState::needsUpdate)
        driverButton_->setText(q(texts::updateVirtualMic()));

    // Loopback test.
    recordButton_->setText(m.testing() ? q(texts::recording()) : q(texts::recordTenSeconds()));
    // Recording needs a running session that feeds the loopback device and no test in progress.
    // Playing needs a finished recording's URL and does not depend on the session.
    recordButton_->setEnabled(m.running() && m.loopbackSelected() && !m.testing());
    playButton_->setEnabled(m.testURL().has_value() && !m.testing());
    testStatus_->setVisible(!m.testStatus().empty());
    testStatus_->setText(shown(m.testStatus()));

    autoStart_->setChecked(m.autoStart());
    noiseSuppression_->setChecked(m.noiseSuppression());

    // An open popover is rebuilt so that it follows the model too; a hidden one is left alone.
    if (popover_->isVisible()) popover_->rebuild();
}

// The flag records what was asked for and isVisible() what is on screen. Checking both makes
// repeated calls harmless: asking to show an open popover does not open it again.
void ContentView::setShowConnection(bool show) {
    showConnection_ = show;
    if (show) {
        if (!popover_->isVisible()) popover_->popup(pairButton_);
        showConnection_ = true;  // popup() hides nothing, but keep the state explicit
    } else if (popover_->isVisible()) {
        popover_->hide();
    }
}

// Kept out of refresh() because the value comes from loginItem_ and not from the model, so the
// watcher does not report its changes.
void ContentView::refreshOpenAtLogin() { openAtLogin_->setChecked(loginItem_.enabled()); }

bool ContentView::showTest() const { return testToggle_->isChecked(); }

// Goes through the toggle, whose handler shows or hides the section. Setting the state it already
// has emits no signal and changes nothing.
void ContentView::setShowTest(bool show) { testToggle_->setChecked(show); }

void ContentView::showEvent(QShowEvent* event) {
    // The desktop's own autostart settings may have changed the entry.
    refreshOpenAtLogin();
    QWidget::showEvent(event);
}

void ContentView::changeEvent(QEvent* event) {
    // Colours are reapplied for any palette change, since refresh() by itself notices just a
    // switch between light and dark. It still has to follow, as it sets the colours of the start
    // button and the status dot.
    if (event->type() == QEvent::PaletteChange) {
        applyColours();
        refresh();
    }
    QWidget::changeEvent(event);
}

}  // namespace velmora::gui
