// The pieces of the window that are pure drawing: the level meter's formulas
// and accessible value, the status icon's pixels per state and scale, and the
// QR code that must decode back to exactly its text.
#include "velmora/core/AppLocale.h"
#include "velmora/gui/AudioLevelBars.h"
#include "velmora/gui/MenuBarIcon.h"
#include "velmora/gui/QrCode.h"
#include "velmora/gui/VelmoraStyle.h"
#include "CaseName.h"
#include "GuiTestSupport.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace velmora::gui {
namespace {

using velmora::core::MenuBarWatchState;

// ---------------------------------------------------------------------------
// Brand colours

TEST(VelmoraStyleTest, ColoursAreTheNearestEightBitValues) {
    EXPECT_EQ(VelmoraStyle::ink().name(), "#131b1b");
    EXPECT_EQ(VelmoraStyle::signal().name(), "#66e8bf");
    EXPECT_EQ(VelmoraStyle::action().name(), "#09755c");
    EXPECT_EQ(VelmoraStyle::action().alpha(), 255);
    // Addresses are compared, not colours: brand() has to hand back a reference to the very object
    // signal() or action() returns. An equal colour kept in a second object would fail here.
    EXPECT_EQ(&VelmoraStyle::brand(true), &VelmoraStyle::signal());
    EXPECT_EQ(&VelmoraStyle::brand(false), &VelmoraStyle::action());
}

// ---------------------------------------------------------------------------
// Level meter formulas

struct BarCase {
    const char* name;
    int index;
    int count;
    double level;
    double height;
    double expected;
};

// A second copy of the profile, kept apart from AudioLevelBars::shape so that the expected heights
// don't depend on the code under test. It runs from 0.35 to 1.0: shape(1) is about 0.978 and
// shape(15) about 0.827.
double shape(int i) { return std::abs(std::sin(1.83 * i)) * 0.65 + 0.35; }

// Each expected value is 4 + envelope * level * (height - 4) * shape(index). For bar 15 of 31 at
// 58 points the envelope is 1, so full level gives 4 + 54 * 0.827, about 48.7, and half level
// about 26.3. At a height of 3 the span would be negative, and the bar must still be four points
// rather than shrink.
const BarCase kBarCases[] = {
    {"silence is four points", 15, 31, 0.0, 58.0, 4.0},
    {"first of 31 has envelope 0", 0, 31, 1.0, 58.0, 4.0},
    {"middle of 31 reaches the profile", 15, 31, 1.0, 58.0, 4.0 + 54.0 * shape(15)},
    {"half level, middle bar", 15, 31, 0.5, 58.0, 4.0 + 0.5 * 54.0 * shape(15)},
    {"a single bar stays four points", 0, 1, 1.0, 58.0, 4.0},
    {"height below four: exactly four", 15, 31, 1.0, 3.0, 4.0},
    {"height exactly four: four", 15, 31, 1.0, 4.0, 4.0},
    {"middle of three", 1, 3, 1.0, 20.0, 4.0 + 16.0 * shape(1)},
};

class BarHeightTest : public ::testing::TestWithParam<BarCase> {};

TEST_P(BarHeightTest, FollowsTheClosedFormula) {
    const BarCase& c = GetParam();
    // Both sides compute the formula separately, so the tolerance absorbs rounding and nothing
    // more.
    EXPECT_NEAR(AudioLevelBars::barHeight(c.index, c.count, c.level, c.height), c.expected, 1e-9) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, BarHeightTest, ::testing::ValuesIn(kBarCases), velmora::testing::CaseName());

TEST(AudioLevelBarsTest, EnvelopeAndProfile) {
    EXPECT_DOUBLE_EQ(AudioLevelBars::envelope(15, 31), 1.0);
    EXPECT_EQ(AudioLevelBars::envelope(0, 31), 0.0);
    // The last bar's envelope is vanishingly small, never negative.
    EXPECT_GE(AudioLevelBars::envelope(30, 31), 0.0);
    EXPECT_LT(AudioLevelBars::envelope(30, 31), 1e-9);
    // The remaining envelope is under 1e-9, which over a span of 54 points adds less than 5.4e-8
    // to the four points. The tolerance of 1e-6 covers that.
    EXPECT_NEAR(AudioLevelBars::barHeight(30, 31, 1.0, 58.0), 4.0, 1e-6);
    // The bounds follow from the absolute sine lying between 0 and 1: 0 * 0.65 + 0.35 = 0.35 and 1
    // * 0.65 + 0.35 = 1.0.
    for (int i = 0; i < 31; ++i) {
        EXPECT_GE(AudioLevelBars::shape(i), 0.35);
        EXPECT_LE(AudioLevelBars::shape(i), 1.0);
    }
    // Gaps of four points lie only between bars, so 31 bars have 30 gaps: (300 - 120) / 31 is
    // about 5.81 points each. One bar has no gap and takes the full width, and zero bars must give
    // 0 instead of dividing by zero.
    EXPECT_DOUBLE_EQ(AudioLevelBars::barWidth(31, 300.0), (300.0 - 4.0 * 30) / 31);
    EXPECT_DOUBLE_EQ(AudioLevelBars::barWidth(1, 300.0), 300.0);
    EXPECT_EQ(AudioLevelBars::barWidth(0, 300.0), 0.0);
}

struct PercentCase {
    float level;
    const char* expected;
};

TEST(AudioLevelBarsTest, AccessibleValueIsTheTruncatedPercentage) {
    const PercentCase cases[] = {{0.0F, "0%"},   {0.257F, "25%"}, {0.999F, "99%"},
                                 {1.0F, "100%"}, {0.5F, "50%"},   {0.0099F, "0%"}};
    // Truncation means 0.999 reads 99%, so 100% appears only at full level, and 0.0099 still reads
    // 0%. Rounding to the nearest would give 100%, 26% for 0.257 and 1%.
    for (const auto& c : cases) EXPECT_EQ(AudioLevelBars::accessibleValue(c.level), c.expected) << c.level;
    // Outside the model's range: clamped, never garbage.
    EXPECT_EQ(AudioLevelBars::accessibleValue(std::nanf("")), "0%");
    EXPECT_EQ(AudioLevelBars::accessibleValue(3.0F), "100%");
}

TEST(AudioLevelBarsTest, IsOneAccessibleElementWithLabelAndValue) {
    test::EnglishTexts english;
    AudioLevelBars bars;
    bars.resize(300, 58);
    bars.setLevel(0.999F);
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(&bars);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->text(QAccessible::Name), "Input level");
    // Read straight after setLevel, without running the event loop, so the value has to be right
    // without waiting for the easing animation.
    EXPECT_EQ(element->text(QAccessible::Value), "99%");
    // The bars must not appear as children, or a screen reader would meet them as separate
    // elements instead of one meter.
    EXPECT_EQ(element->childCount(), 0);
}

TEST(AudioLevelBarsTest, ChineseLabel) {
    core::AppLocale::overridePreferredLanguages(std::vector<std::string>{"zh-Hans"});
    EXPECT_EQ(AudioLevelBars::accessibleLabel(), QString::fromUtf8("输入音量"));
    // The override is shared by the whole process. Clearing it keeps the tests that run afterwards
    // from seeing Chinese labels. EXPECT_EQ does not return early, so this line is reached even
    // when the label is wrong.
    core::AppLocale::overridePreferredLanguages(std::nullopt);
}

// Columns of the rendered meter that hold paint, and the tallest painted run.
struct Painted {
    int columns = 0;
    int tallest = 0;
};

// Renders the widget into a transparent image and counts the pixels with any alpha in each column.
// As a column crosses at most one bar, that count is the bar's height in pixels, with faint
// anti-aliased edge rows included.
Painted paintedOf(AudioLevelBars& bars) {
    QImage image(bars.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // Passing DrawChildren alone leaves out DrawWindowBackground, which the default flags include.
    // With a background painted, every column would count as inked at full height.
    bars.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    Painted p;
    for (int x = 0; x < image.width(); ++x) {
        int run = 0;
        for (int y = 0; y < image.height(); ++y)
            if (qAlpha(image.pixel(x, y)) > 0) ++run;
        if (run > 0) ++p.columns;
        p.tallest = std::max(p.tallest, run);
    }
    return p;
}

TEST(AudioLevelBarsTest, EasesToTheNewLevelAndPaintsFromIt) {
    AudioLevelBars bars;
    bars.resize(300, 58);
    bars.setActive(true);
    EXPECT_LE(paintedOf(bars).tallest, 5);  // four points, anti-aliased
    bars.setLevel(1.0F);
    // level() is the target and changes at once, while displayedLevel() follows it through the
    // animation and is what the bars are painted from. That is why the next check has to wait and
    // this one does not.
    EXPECT_EQ(bars.level(), 1.0F);
    // The animation reaches the level; no timing is asserted, only the end.
    QTRY_COMPARE_WITH_TIMEOUT(bars.displayedLevel(), 1.0, 10000);
    EXPECT_GE(paintedOf(bars).tallest, 50);
}

TEST(AudioLevelBarsTest, CountZeroDrawsNothingAndInactiveIsGrey) {
    AudioLevelBars bars;
    bars.resize(300, 58);
    bars.setCount(0);
    EXPECT_EQ(paintedOf(bars).columns, 0);
    bars.setCount(-3);  // outside the domain: treated as no bars
    EXPECT_EQ(bars.count(), 0);
    EXPECT_EQ(paintedOf(bars).columns, 0);

    bars.setCount(31);
    bars.setTint(VelmoraStyle::action());
    bars.setActive(false);
    bars.setLevel(0.8F);
    // The cast keeps the float's own value, about 0.800000012. The double 0.8 differs by more than
    // the comparison for doubles tolerates, so it would never match.
    QTRY_COMPARE_WITH_TIMEOUT(bars.displayedLevel(), static_cast<double>(0.8F), 10000);
    // An inactive meter still moves, in grey at 0.22 opacity.
    EXPECT_GE(paintedOf(bars).tallest, 30);
    // rgb() ignores alpha, so this shows that the colour itself changed and not merely its
    // opacity.
    EXPECT_NE(bars.barColour().rgb(), VelmoraStyle::action().rgb());
    // The grey is already half transparent, and the inactive opacity multiplies that: 0.5 * 0.22 =
    // 0.11.
    EXPECT_NEAR(bars.barColour().alphaF(), 0.5 * 0.22, 0.01);
    bars.setActive(true);
    // The tint set while the meter was still active must survive the inactive spell and come back
    // without being set again.
    EXPECT_EQ(bars.barColour(), VelmoraStyle::action());
}

// ---------------------------------------------------------------------------
// Status icon pixels. Points are in the icon's own coordinates (origin
// bottom-left, y up).

struct Probe {
    double x;
    double y;
    const char* what;
};

// Turns a point with y up into a pixel with y down. The top strap at (9.5, 15.75) is pixel (9, 2)
// at 1x and, since (18 - 15.75) * 2 = 4.5, pixel (19, 4) at 2x. A probe has to lie inside the
// canvas, because QImage::pixel has no valid result outside it.
bool inkedAt(const QImage& image, double scale, const Probe& p) {
    const int px = static_cast<int>(std::floor(p.x * scale));
    const int py = static_cast<int>(std::floor((MenuBarIcon::kHeight - p.y) * scale));
    return qAlpha(image.pixel(px, py)) >= 100;
}
// Not the negation of inkedAt: alpha from 17 to 99 satisfies neither. A probe that lands on a
// half-covered edge therefore fails whichever list it is in, so probes belong well inside a shape
// or a gap.
bool clearAt(const QImage& image, double scale, const Probe& p) {
    const int px = static_cast<int>(std::floor(p.x * scale));
    const int py = static_cast<int>(std::floor((MenuBarIcon::kHeight - p.y) * scale));
    return qAlpha(image.pixel(px, py)) <= 16;
}

struct IconCase {
    core::MenuBarWatchState state;
    std::vector<Probe> inked;
    std::vector<Probe> clear;
};

const std::vector<Probe> kAlwaysInked = {{9.5, 15.75, "top strap"},
                                         {9.5, 2.25, "bottom strap"},
                                         {4.5, 9.0, "case, left side"},
                                         {14.5, 5.0, "case, right side"},
                                         {15.5, 11.0, "crown"}};
const std::vector<Probe> kAlwaysClear = {{1.0, 9.0, "left of the watch"},
                                         {2.0, 16.5, "top-left corner"},
                                         {6.0, 12.5, "inside the case"},
                                         {21.5, 17.5, "top-right corner"}};

// Stopped and waiting differ in these probes only at (9.5, 9.6), the middle of the capsule: clear
// when outlined, inked when filled. Receiving replaces the microphone with three level bars and
// adds the two arcs, so the probes clear in one state are mostly the inked ones in another.
const IconCase kIconCases[] = {
    {core::MenuBarWatchState::stopped,
     {{8.3, 9.6, "capsule outline"}, {9.5, 6.6, "stand"}, {8.2, 5.8, "base"}},
     {{9.5, 9.6, "inside the outlined capsule"},
      {18.0, 9.0, "inner arc"},
      {20.2, 9.0, "outer arc"},
      {6.9, 9.0, "left level bar"}}},
    {core::MenuBarWatchState::waiting,
     {{9.5, 9.6, "filled capsule"}, {9.5, 6.6, "stand"}, {8.2, 5.8, "base"}},
     {{18.0, 9.0, "inner arc"}, {20.2, 9.0, "outer arc"}, {6.9, 9.0, "left level bar"}}},
    {core::MenuBarWatchState::receiving,
     {{7.2, 9.0, "left bar"},
      {9.5, 9.0, "middle bar"},
      {11.8, 9.0, "right bar"},
      {18.0, 9.0, "inner arc"},
      {20.2, 9.0, "outer arc"}},
     {{8.2, 5.8, "no microphone base"}, {9.5, 13.0, "above the middle bar"}, {7.2, 12.0, "above the left bar"}}},
};

class IconPixelsTest : public ::testing::TestWithParam<std::tuple<IconCase, double>> {};

TEST_P(IconPixelsTest, InkedAndClearPixels) {
    const auto& [c, scale] = GetParam();
    const QImage image = MenuBarIcon::image(c.state, Qt::black, scale);
    // The size is asserted before any probe is read, since a smaller image would put probes out of
    // range.
    ASSERT_EQ(image.width(), static_cast<int>(22 * scale));
    ASSERT_EQ(image.height(), static_cast<int>(18 * scale));
    for (const auto& probes : {kAlwaysInked, c.inked})
        for (const Probe& p : probes) EXPECT_TRUE(inkedAt(image, scale, p)) << p.what << " at " << scale << "x";
    for (const auto& probes : {kAlwaysClear, c.clear})
        for (const Probe& p : probes) EXPECT_TRUE(clearAt(image, scale, p)) << p.what << " at " << scale << "x";
}

INSTANTIATE_TEST_SUITE_P(States, IconPixelsTest,
                         ::testing::Combine(::testing::ValuesIn(kIconCases), ::testing::Values(1.0, 2.0)),
                         [](const auto& info) {
                             const core::MenuBarWatchState state = std::get<0>(info.param).state;
                             const char* name = state == core::MenuBarWatchState::stopped   ? "stopped"
                                                : state == core::MenuBarWatchState::waiting ? "waiting"
                                                                                            : "receiving";
                             // Gives names such as "stopped_at1x". GoogleTest accepts only
                             // letters, digits and underscores here, hence the integer. Names must
                             // also be unique, so adding a scale of 1.5 would clash with 1.0
                             // unless this changes.
                             return std::string(name) + "_at" + std::to_string(int(std::get<1>(info.param))) + "x";
                         });

TEST(MenuBarIconTest, EveryShapeStaysInsideTheCanvasAndTheInkIsUsed) {
    for (auto state :
         {core::MenuBarWatchState::stopped, core::MenuBarWatchState::waiting, core::MenuBarWatchState::receiving}) {
        // Drawn on a larger canvas: nothing may fall outside the 22 x 18 area.
        QImage big(40 * 4, 36 * 4, QImage::Format_ARGB32_Premultiplied);
        big.fill(Qt::transparent);
        {
            // The inner scope ends the painter before the pixels are read.
            QPainter painter(&big);
            painter.scale(4, 4);
            // Called after scale, so the shift is in points: 9 points, or 36 pixels. That leaves a
            // margin of 9 points on every side, as 9 + 22 + 9 = 40 and 9 + 18 + 9 = 36, where
            // stray paint would show.
            painter.translate(9, 9);
            MenuBarIcon::draw(painter, state, QColor(200, 10, 10));
        }
        for (int y = 0; y < big.height(); ++y)
            for (int x = 0; x < big.width(); ++x) {
                if (qAlpha(big.pixel(x, y)) == 0) continue;
                // Undoes the painter's transform. Pixel 36 maps to 0, pixel 35 to -0.25, which
                // fails, and pixel 125 to 22.25, which fails as well.
                const double ix = x / 4.0 - 9, iy = y / 4.0 - 9;
                ASSERT_TRUE(ix >= -0.01 && ix <= 22.01 && iy >= -0.01 && iy <= 18.01)
                    << "paint at (" << ix << ", " << iy << ")";
                // The ink passed in is strongly red, so a shape painted in a fixed colour with
                // more green than red would be caught.
                EXPECT_EQ(qRed(big.pixel(x, y)) >= qGreen(big.pixel(x, y)), true);
            }
    }
    const QIcon icon = MenuBarIcon::icon(core::MenuBarWatchState::waiting, Qt::white);
    EXPECT_EQ(icon.availableSizes().size(), 2);
    EXPECT_TRUE(icon.availableSizes().contains(QSize(22, 18)));
    EXPECT_TRUE(icon.availableSizes().contains(QSize(44, 36)));
}

// The tests below cover only the states listed here, so a new state needs an entry, as well as a
// case in kIconCases.
const core::MenuBarWatchState kStates[] = {core::MenuBarWatchState::stopped, core::MenuBarWatchState::waiting,
                                           core::MenuBarWatchState::receiving};

TEST(MenuBarIconTest, SymbolicIconsAreTheDrawnIconInFilledShapes) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QStringList names;
    for (auto state : kStates) {
        const QString name = MenuBarIcon::themeName(state);
        SCOPED_TRACE(name.toStdString());
        EXPECT_TRUE(name.startsWith(QLatin1String("velmora-tray-")) && name.endsWith(QLatin1String("-symbolic")));
        names << name;
        const QByteArray svg = MenuBarIcon::symbolicSvg(state);
        // Desktops recolour a symbolic icon by filling its shapes: no stroke
        // may be left, and every shape is one path.
        EXPECT_FALSE(svg.contains("stroke"));
        EXPECT_EQ(static_cast<std::size_t>(svg.count("<path ")), MenuBarIcon::shapes(state).size());
        EXPECT_TRUE(svg.contains("viewBox=\"0 0 22 22\""));

        // Rendered by Qt's SVG icon engine (as the tray renders the theme
        // icon), it is the drawn icon, centred on the square.
        const QString file = dir.filePath(name + QStringLiteral(".svg"));
        {
            // The scope closes the file, which flushes it, before QIcon reads it back.
            QFile out(file);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(svg);
        }
        const QIcon icon(file);
        ASSERT_FALSE(icon.isNull()) << "Qt's SVG support (libqt6svg6) is missing";
        constexpr int kScale = 4;
        const QImage rendered =
            icon.pixmap(QSize(22 * kScale, 22 * kScale), 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
        // QIcon may return a pixmap smaller than the size asked for, and the loops below read both
        // images at the same coordinates.
        ASSERT_EQ(rendered.size(), QSize(22 * kScale, 22 * kScale));
        QImage drawn = MenuBarIcon::image(state, Qt::black, kScale);
        // drawImage honours an image's pixel ratio. With a ratio of 4 the drawing would cover only
        // 22 x 18 units of the canvas; a ratio of 1 copies it pixel for pixel.
        drawn.setDevicePixelRatio(1.0);
        QImage expected(rendered.size(), QImage::Format_ARGB32);
        expected.fill(Qt::transparent);
        {
            QPainter painter(&expected);
            // The drawing is 88 x 72 pixels on a square of 88, so 8 pixels, or 2 points, go above
            // it and the same below.
            painter.drawImage(0, 2 * kScale, drawn);
        }
        int inked = 0, differing = 0;
        for (int y = 0; y < expected.height(); ++y)
            for (int x = 0; x < expected.width(); ++x) {
                const int want = qAlpha(expected.pixel(x, y));
                const int got = qAlpha(rendered.pixel(x, y));
                if (want > 128) ++inked;
                // Two renderers smooth edges differently, so only a large gap in alpha counts as a
                // difference.
                if (std::abs(want - got) > 96) ++differing;
                // The one grey of the symbolic icon where it is solid.
                if (got == 255) {
                    EXPECT_EQ(QColor(rendered.pixel(x, y)).name(), "#bebebe");
                }
            }
        // Guards the next check: were both images blank, 0 differing out of 0 inked would pass.
        EXPECT_GT(inked, 400);
        // Allows 2 percent in integer arithmetic, so 1000 inked pixels tolerate 20 that differ.
        EXPECT_LE(differing, inked / 50) << differing << " of " << inked << " inked pixels differ";
    }
    // The set drops duplicates, so it is smaller than the list as soon as two states share a name.
    EXPECT_EQ(names.size(), QSet<QString>(names.begin(), names.end()).size()) << "every state has its own name";
}

TEST(MenuBarIconTest, TheTrayTakesTheThemeIconByNameAndTheDrawingOtherwise) {
    // Theme paths and theme name belong to the whole application, so they are kept here and put
    // back at the end.
    const QStringList previousPaths = QIcon::themeSearchPaths();
    const QString previousTheme = QIcon::themeName();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString icons = dir.filePath(QStringLiteral("icons"));
    QDir().mkpath(icons);
    // The offscreen platform names no theme; desktops name theirs, which
    // fall back on hicolor.
    QIcon::setThemeName(QStringLiteral("hicolor"));
    QIcon::setThemeSearchPaths({icons});
    // No theme holds them, as when the program runs from the build tree.
    for (auto state : kStates) {
        const QIcon icon = MenuBarIcon::trayIcon(state, Qt::black);
        // An icon found in a theme carries its name, so an empty name shows that the drawn
        // fallback was taken.
        EXPECT_TRUE(icon.name().isEmpty());
        EXPECT_EQ(icon.pixmap(QSize(22, 18)).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied),
                  MenuBarIcon::image(state, Qt::black, 1.0));
    }
    QMap<QString, QByteArray> svgs;
    for (auto state : kStates) svgs.insert(MenuBarIcon::themeName(state), MenuBarIcon::symbolicSvg(state));
    ASSERT_TRUE(velmora::gui::test::writeSymbolicIconTheme(icons, svgs));
    // The paths are unchanged, but Qt has already looked through them while they were empty.
    // Setting them again discards that result, so the files just written can be found.
    QIcon::setThemeSearchPaths({icons});  // looks again
    for (auto state : kStates) {
        const QIcon icon = MenuBarIcon::trayIcon(state, Qt::black);
        EXPECT_EQ(icon.name(), MenuBarIcon::themeName(state));
        EXPECT_FALSE(icon.pixmap(QSize(22, 22)).isNull());
    }
    // The temporary directory vanishes with this test, so icon lookups in later tests must not
    // keep pointing at it.
    QIcon::setThemeSearchPaths(previousPaths);
    QIcon::setThemeName(previousTheme);
}

TEST(MenuBarIconTest, TrayInkFollowsThePalette) {
    QPalette dark;
    // The palettes are named after the panel, not the text: a dark one has light WindowText, and
    // the ink must match the text to stay visible.
    dark.setColor(QPalette::WindowText, QColor(240, 240, 240));
    QPalette light;
    light.setColor(QPalette::WindowText, QColor(20, 20, 20));
    EXPECT_EQ(MenuBarIcon::trayInk(dark), QColor(240, 240, 240));
    EXPECT_EQ(MenuBarIcon::trayInk(light), QColor(20, 20, 20));
    EXPECT_FALSE(MenuBarIcon::applicationIcon(Qt::black).pixmap(256).isNull());
}

// ---------------------------------------------------------------------------
// QR code

TEST(QrCodeTest, NativeModulesDecodeBackToExactlyTheText) {
    const std::string link = "velmora://pair/v1?host=192.168.1.20&code=0123456789ab";
    auto image = qrImage(link);
    ASSERT_TRUE(image.has_value());
    // Native resolution: one pixel per module, a square of 21 + 4k modules.
    EXPECT_EQ(image->width(), image->height());
    // QR versions grow by four modules a side: 21, 25, 29 and so on. A width of 29 leaves (29 -
    // 21) % 4 = 0, while 30 would leave 1.
    EXPECT_EQ((image->width() - 21) % 4, 0);
    // The native image holds the modules alone, and a decoder needs a light margin around them to
    // find the code.
    EXPECT_EQ(test::decodeQr(test::withQuietZone(*image, 8)), link);
    // Text that cannot be encoded yields no image instead of an empty one, so callers have to test
    // the optional before using it.
    EXPECT_FALSE(qrImage("").has_value());
    EXPECT_FALSE(qrImage(std::string(8000, 'x')).has_value());  // beyond any QR version
}

TEST(QrCodeTest, ViewScalesWithoutInterpolationInto184WithPadding14) {
    const std::string link = "velmora://pair/v1?host=studio.local&code=0123456789ab";
    QrCodeView view;
    view.setImage(*qrImage(link));
    // 184 for the code plus 14 on both sides: 184 + 2 * 14 = 212.
    EXPECT_EQ(view.size(), QSize(212, 212));
    EXPECT_EQ(view.imageRect(), QRect(14, 14, 184, 184));
    const QImage shot = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
    // Hard module edges: every pixel of the code is pure black or pure white.
    for (int y = 14; y < 198; ++y)
        for (int x = 14; x < 198; ++x) {
            // The modules need not divide 184 evenly. With 29 a side each would be about 6.3
            // pixels, so some are 6 wide and some 7. Smooth scaling would instead blend neighbours
            // into grey, which this catches.
            const QRgb p = shot.pixel(x, y);
            ASSERT_TRUE(p == qRgb(0, 0, 0) || p == qRgb(255, 255, 255)) << x << "," << y;
        }
    // The white margin of 14 around the code.
    for (int i = 14; i < 198; ++i) {
        // 7 is halfway into the margin above and to the left, and 205 is 198 + 7, halfway into the
        // one below.
        EXPECT_EQ(shot.pixel(i, 7), qRgb(255, 255, 255));
        EXPECT_EQ(shot.pixel(7, i), qRgb(255, 255, 255));
        EXPECT_EQ(shot.pixel(i, 205), qRgb(255, 255, 255));
    }
    // Unlike the native image, the grab is decoded with no quiet zone added, so the view's own
    // white margin has to be enough for a reader.
    EXPECT_EQ(test::decodeQr(shot), link);
}

}  // namespace
}  // namespace velmora::gui
