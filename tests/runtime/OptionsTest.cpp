/*
 * Runs command lines through parseOptions() and checks the resulting AppOptions field by field, or
 * the exact message when a line is refused. Both table tests go through parse(), which puts the
 * program name in front so that a case lists just the user's arguments. The refusal and usage
 * tests compare localised text, so they first pin the preferred language through AppLocale. That
 * override outlives the test that sets it, so both put it back to nullopt at their end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmora/core/AppLocale.h"
#include "velmora/runtime/AppOptions.h"

namespace velmora::runtime {
namespace {

// Takes the arguments by value because it inserts the program name at index 0, where a command
// line carries it: {"--port", "1"} reaches parseOptions() as {"velmora", "--port", "1"}.
std::optional<AppOptions> parse(std::vector<std::string> args, std::string& error) {
    args.insert(args.begin(), "velmora");
    return parseOptions(args, error);
}

TEST(AppOptions, AcceptedCommandLines) {
    struct Case {
        std::vector<std::string> args;
        AppOptions expected;
    };
    // Builds the expected options from the defaults plus one change. The comparisons below cover
    // the untouched fields too, so a switch that also set some other field would fail its case.
    auto with = [](auto change) {
        AppOptions o;
        change(o);
        return o;
    };
    // Some rules show only when rows are compared. A repeated option overwrites, so ports 1 then 2
    // leave 2. Both ends of the port range, 0 and 65535, are accepted. -h with --install-driver
    // passes without --headless, although --install-driver alone is refused in the next test. An
    // option such as -style is consumed with its value and leaves no trace, so its row expects
    // plain defaults.
    const Case cases[] = {
        {{}, AppOptions{}},
        {{"--headless"}, with([](AppOptions& o) { o.headless = true; })},
        {{"--start-receiver"}, with([](AppOptions& o) { o.startReceiver = true; })},
        {{"--headless", "--port", "9000"}, with([](AppOptions& o) { o.headless = true, o.port = 9000; })},
        {{"--port=0"}, with([](AppOptions& o) { o.port = 0; })},
        {{"--port", "65535"}, with([](AppOptions& o) { o.port = 65535; })},
        {{"--port", "1", "--port", "2"}, with([](AppOptions& o) { o.port = 2; })},
        {{"--headless", "--install-driver", "--make-default", "--record-test", "--start-receiver"},
         with([](AppOptions& o) {
             o.headless = o.installDriver = o.makeDefault = o.recordTest = o.startReceiver = true;
         })},
        // The switch counts wherever it stands.
        {{"--record-test", "--headless"}, with([](AppOptions& o) { o.recordTest = o.headless = true; })},
        // Latency control: the setting decides unless the command line says;
        // the last switch given counts.
        {{"--latency-control"}, with([](AppOptions& o) { o.latencyControl = true; })},
        {{"--no-latency-control"}, with([](AppOptions& o) { o.latencyControl = false; })},
        {{"--no-latency-control", "--latency-control"}, with([](AppOptions& o) { o.latencyControl = true; })},
        // Noise suppression the same way, independently of latency control.
        {{"--noise-suppression"}, with([](AppOptions& o) { o.noiseSuppression = true; })},
        {{"--noise-suppression", "--no-noise-suppression"}, with([](AppOptions& o) { o.noiseSuppression = false; })},
        {{"--headless", "--no-latency-control", "--noise-suppression"},
         with([](AppOptions& o) { o.headless = true, o.latencyControl = false, o.noiseSuppression = true; })},
        {{"--help"}, with([](AppOptions& o) { o.help = true; })},
        {{"-h", "--install-driver"}, with([](AppOptions& o) { o.help = o.installDriver = true; })},
        {{"--background"}, with([](AppOptions& o) { o.background = true; })},
        {{"--background", "--start-receiver"}, with([](AppOptions& o) { o.background = o.startReceiver = true; })},
        // Qt's own options pass, with their values, in either dash form; the
        // platform and the X display are kept for the display check.
        {{"-platform", "wayland"}, with([](AppOptions& o) { o.qtPlatform = "wayland"; })},
        {{"--platform", "offscreen", "--start-receiver"},
         with([](AppOptions& o) { o.qtPlatform = "offscreen", o.startReceiver = true; })},
        {{"-platform", "xcb:nograb", "-display", ":3"},
         with([](AppOptions& o) { o.qtPlatform = "xcb:nograb", o.qtDisplay = ":3"; })},
        {{"-style", "fusion"}, AppOptions{}},
        {{"-style=fusion", "--port", "9000"}, with([](AppOptions& o) { o.port = 9000; })},
        {{"--stylesheet=/tmp/a.qss"}, AppOptions{}},
        {{"-qwindowgeometry", "440x600+10+10", "-qwindowtitle", "Velmora"}, AppOptions{}},
        {{"-qwindowicon", "velmora", "-session", "abc", "-platformtheme", "gtk3"}, AppOptions{}},
        {{"-platformpluginpath", "/tmp", "-plugin", "evdevmouse"}, AppOptions{}},
        {{"-reverse", "-widgetcount", "-nograb", "-dograb", "-sync"}, AppOptions{}},
        {{"-geometry", "100x100", "-title", "t", "-name", "n"}, AppOptions{}},
        {{"-qmljsdebugger=port:1234"}, AppOptions{}},
        // A Qt option's value is the next argument, even when it looks like an option.
        {{"-qwindowtitle", "--headless"}, AppOptions{}},
    };
    for (const auto& c : cases) {
        // Starts with text in it so that the emptiness check below proves a successful parse
        // clears an old message.
        std::string error = "stale";
        auto options = parse(c.args, error);
        const std::string line = ::testing::PrintToString(c.args);
        // Must stop the test on failure, since the lines below dereference the optional.
        ASSERT_TRUE(options) << line << ": " << error;
        EXPECT_TRUE(error.empty()) << line;
        EXPECT_EQ(options->help, c.expected.help) << line;
        EXPECT_EQ(options->headless, c.expected.headless) << line;
        EXPECT_EQ(options->startReceiver, c.expected.startReceiver) << line;
        EXPECT_EQ(options->port, c.expected.port) << line;
        EXPECT_EQ(options->installDriver, c.expected.installDriver) << line;
        EXPECT_EQ(options->makeDefault, c.expected.makeDefault) << line;
        EXPECT_EQ(options->recordTest, c.expected.recordTest) << line;
        // A row with neither switch expects the default here, so a parser that settled the choice
        // without being told would fail.
        EXPECT_EQ(options->latencyControl, c.expected.latencyControl) << line;
        EXPECT_EQ(options->noiseSuppression, c.expected.noiseSuppression) << line;
        EXPECT_EQ(options->background, c.expected.background) << line;
        EXPECT_EQ(options->qtPlatform, c.expected.qtPlatform) << line;
        EXPECT_EQ(options->qtDisplay, c.expected.qtDisplay) << line;
    }
}

TEST(AppOptions, RefusedCommandLinesSayWhy) {
    // The expected messages are compared word for word in English, so the result must not depend
    // on the machine's language.
    AppLocale::overridePreferredLanguages(std::vector<std::string>{"en"});
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // The port rows surround the accepted range: 65536 is one above the top, -1 one below the
    // bottom, and the 20-digit number does not fit in 64 bits, so overflow must be refused and not
    // wrapped. The message quotes the value, which keeps an empty one visible. Case and dashes
    // must match exactly: -Platform and ---platform are unknown, while -platform and --platform
    // are accepted.
    const Case cases[] = {
        {{"--bogus"}, "unknown argument: --bogus"},
        {{"start-receiver"}, "unknown argument: start-receiver"},
        {{"--Start-Receiver"}, "unknown argument: --Start-Receiver"},
        {{"--port"}, "option needs a value: --port"},
        {{"--port", ""}, "invalid port (expected 0 to 65535): \"\""},
        {{"--port="}, "invalid port (expected 0 to 65535): \"\""},
        {{"--port", "65536"}, "invalid port (expected 0 to 65535): \"65536\""},
        {{"--port", "-1"}, "invalid port (expected 0 to 65535): \"-1\""},
        {{"--port", "+80"}, "invalid port (expected 0 to 65535): \"+80\""},
        {{"--port", "80x"}, "invalid port (expected 0 to 65535): \"80x\""},
        {{"--port", "99999999999999999999"}, "invalid port (expected 0 to 65535): \"99999999999999999999\""},
        {{"--headless=yes"}, "option takes no value: --headless=yes"},
        {{"--install-driver"}, "--install-driver needs --headless"},
        {{"--make-default", "--start-receiver"}, "--make-default needs --headless"},
        {{"--record-test"}, "--record-test needs --headless"},
        {{"--background=yes"}, "option takes no value: --background=yes"},
        {{"--noise-suppression=on"}, "option takes no value: --noise-suppression=on"},
        // Qt's options are checked as Qt reads them; anything else is still refused.
        {{"-platform"}, "option needs a value: -platform"},
        {{"--start-receiver", "--display"}, "option needs a value: --display"},
        {{"-style"}, "option needs a value: -style"},
        {{"-reverse=1"}, "option takes no value: -reverse=1"},
        {{"-platform=wayland"}, "unknown argument: -platform=wayland"},
        {{"-qmljsdebugger"}, "unknown argument: -qmljsdebugger"},
        {{"-platforms", "wayland"}, "unknown argument: -platforms"},
        {{"-Platform", "wayland"}, "unknown argument: -Platform"},
        {{"---platform", "wayland"}, "unknown argument: ---platform"},
        {{"-"}, "unknown argument: -"},
        {{"-x"}, "unknown argument: -x"},
    };
    for (const auto& c : cases) {
        std::string error;
        // A non-fatal check keeps the loop going after a bad row, so the language reset below is
        // still reached.
        EXPECT_FALSE(parse(c.args, error)) << ::testing::PrintToString(c.args);
        EXPECT_EQ(error, c.error) << ::testing::PrintToString(c.args);
    }
    AppLocale::overridePreferredLanguages(std::nullopt);
}

TEST(AppOptions, UsageNamesEveryOptionInBothLanguages) {
    for (const char* language : {"en", "zh-CN"}) {
        AppLocale::overridePreferredLanguages(std::vector<std::string>{language});
        const std::string text = usage();
        // Position 0 means that the text begins with the localised heading, not merely that it
        // contains it.
        EXPECT_EQ(text.find(std::string(language) == "en" ? "usage: velmora" : "用法：velmora"), 0u) << language;
        for (const char* option : {"--headless", "--start-receiver", "--port", "--install-driver", "--make-default",
                                   "--record-test", "--no-latency-control", "--latency-control", "--noise-suppression",
                                   "--no-noise-suppression", "--background", "--help", "-platform"}) {
            // A plain substring search can tell the paired switches apart: --no-latency-control
            // contains -latency-control with one dash, not two, so each switch of a pair has to be
            // listed itself.
            EXPECT_NE(text.find(option), std::string::npos) << language << " " << option;
        }
    }
    AppLocale::overridePreferredLanguages(std::nullopt);
}

}  // namespace
}  // namespace velmora::runtime
