/*
 * Checks how command lines become options, and that the usage text and the manual agree with the
 * option table. Some tests walk the table itself, so a switch added there is covered without a new
 * case; the others compare fixed command lines with the expected options or the exact error text.
 * Command lines go through one helper that supplies the program name and hands back either options
 * or an error. The preferred language is state shared by the whole process, so the tests that
 * override it reset it before they end.
 */
#include "velmora/core/AppLocale.h"
#include "velmora/runtime/AppOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::runtime {
namespace {

// Puts a program name in front, as in argv, so the cases list only the real arguments. The vector
// is taken by value, which leaves the caller's list unchanged for its failure messages. A refused
// line gives an empty optional and its reason in error.
std::optional<AppOptions> parse(std::vector<std::string> args, std::string& error) {
    args.insert(args.begin(), "velmora");
    return parseOptions(args, error);
}

// A switch counts as listed when it has English usage text of its own. The usage and manual tests
// below use this to decide where a name has to appear.
bool listed(const model::OptionSwitch& s) { return !s.usage.english.empty(); }

// Every switch of the option table on its own: a flag or an answer is set, a
// toggle gets the switch's choice, a port takes its value in either form;
// nothing else is set.
TEST(AppOptions, EverySwitchOfTheTableSetsItsOption) {
    for (const model::OptionSpec& option : model::kOptionTable) {
        for (const model::OptionSwitch& s : option.switches) {
            // An entry of the table may have no name, and then there is nothing to type on a
            // command line.
            if (s.name.empty()) continue;
            for (const std::string_view spelling : {s.name, s.shortName}) {
                if (spelling.empty()) continue;
                // A port yields two lines, `--port 9000` and `--port=9000`, which must parse
                // alike; any other kind yields one line with the bare switch.
                std::vector<std::vector<std::string>> lines;
                model::OptionValues expected;
                if (option.kind == model::OptionKind::port) {
                    lines = {{std::string(spelling), "9000"}, {std::string(spelling) + "=9000"}};
                    expected.set(option.id, std::uint16_t{9000});
                } else {
                    lines = {{std::string(spelling)}};
                    // Both switches of a toggle set the same option id, so the expected value
                    // comes from the switch: `--no-latency-control` stores false, not the absence
                    // of a value.
                    expected.set(option.id, option.kind == model::OptionKind::toggle ? s.chooses : true);
                }
                // Such a switch is refused without --headless, so the line gets it below and the
                // expected values must contain it too.
                if (option.headlessOnly) expected.set(model::OptionId::headless, true);
                for (auto line : lines) {
                    if (option.headlessOnly) line.push_back("--headless");
                    std::string error;
                    auto options = parse(line, error);
                    ASSERT_TRUE(options) << ::testing::PrintToString(line) << ": " << error;
                    EXPECT_TRUE(options->given == expected) << ::testing::PrintToString(line);
                }
            }
        }
    }
}

TEST(AppOptions, AcceptedCommandLines) {
    struct Case {
        std::vector<std::string> args;
        AppOptions expected;
    };
    // Builds the expected result from the values that should be given. The platform and display
    // stay empty unless a case names them, so a stray value for either one also fails the
    // comparison.
    auto with = [](std::initializer_list<std::pair<model::OptionId, model::OptionValue>> values,
                   std::string qtPlatform = {}, std::string qtDisplay = {}) {
        AppOptions o;
        for (const auto& [id, value] : values) o.given.set(id, value);
        o.qtPlatform = std::move(qtPlatform);
        o.qtDisplay = std::move(qtDisplay);
        return o;
    };
    // The cast gives the value the same 16-bit type that the table test stores for a port.
    constexpr auto port = [](unsigned p) { return model::OptionValue{static_cast<std::uint16_t>(p)}; };
    // A case that expects a bare AppOptions{} shows that its arguments are accepted but leave
    // nothing behind in the fields compared below. `-style fusion` consumes both words, for
    // instance; if the value were not consumed, `fusion` would be refused as an unknown argument.
    // A repeated port follows the same rule as a toggle: `--port 1 --port 2` gives 2.
    const Case cases[] = {
        {{}, AppOptions{}},
        {{"--headless", "--port", "9000"},
         with({{model::OptionId::headless, true}, {model::OptionId::port, port(9000)}})},
        {{"--port=0"}, with({{model::OptionId::port, port(0)}})},
        {{"--port", "65535"}, with({{model::OptionId::port, port(65535)}})},
        {{"--port", "1", "--port", "2"}, with({{model::OptionId::port, port(2)}})},
        {{"--headless", "--install-driver", "--make-default", "--record-test", "--start-receiver"},
         with({{model::OptionId::headless, true},
               {model::OptionId::installDriver, true},
               {model::OptionId::makeDefault, true},
               {model::OptionId::recordTest, true},
               {model::OptionId::startReceiver, true}})},
        // The switch counts wherever it stands.
        {{"--record-test", "--headless"},
         with({{model::OptionId::recordTest, true}, {model::OptionId::headless, true}})},
        // Of a toggle's switches the last one given counts.
        {{"--no-latency-control", "--latency-control"}, with({{model::OptionId::latencyControl, true}})},
        {{"--latency-control", "--no-latency-control"}, with({{model::OptionId::latencyControl, false}})},
        {{"--noise-suppression", "--no-noise-suppression"}, with({{model::OptionId::noiseSuppression, false}})},
        // Toggles are independent of each other.
        {{"--headless", "--no-latency-control", "--noise-suppression"},
         with({{model::OptionId::headless, true},
               {model::OptionId::latencyControl, false},
               {model::OptionId::noiseSuppression, true}})},
        // --help and --version free the headless-only switches from --headless.
        {{"-h", "--install-driver"}, with({{model::OptionId::help, true}, {model::OptionId::installDriver, true}})},
        {{"--make-default", "--version"},
         with({{model::OptionId::makeDefault, true}, {model::OptionId::version, true}})},
        {{"--background", "--start-receiver"},
         with({{model::OptionId::background, true}, {model::OptionId::startReceiver, true}})},
        // Qt's own options pass, with their values, in either dash form; the
        // platform and the X display are kept for the display check.
        {{"-platform", "wayland"}, with({}, "wayland")},
        {{"--platform", "offscreen", "--start-receiver"}, with({{model::OptionId::startReceiver, true}}, "offscreen")},
        {{"-platform", "xcb:nograb", "-display", ":3"}, with({}, "xcb:nograb", ":3")},
        {{"-style", "fusion"}, AppOptions{}},
        {{"-style=fusion", "--port", "9000"}, with({{model::OptionId::port, port(9000)}})},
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
        // Starts out non-empty to prove that a successful parse clears the text left by an earlier
        // failure.
        std::string error = "stale";
        auto options = parse(c.args, error);
        const std::string line = ::testing::PrintToString(c.args);
        ASSERT_TRUE(options) << line << ": " << error;
        EXPECT_TRUE(error.empty()) << line;
        // Compared option by option so that a failure tells which one differs. The label joins the
        // first switch's name and the setting key because the name may be empty.
        for (const model::OptionSpec& option : model::kOptionTable)
            EXPECT_EQ(options->given.given(option.id), c.expected.given.given(option.id))
                << line << " " << option.switches[0].name << option.settingKey;
        EXPECT_EQ(options->qtPlatform, c.expected.qtPlatform) << line;
        EXPECT_EQ(options->qtDisplay, c.expected.qtDisplay) << line;
    }
}

// What the rest of the program reads from parsed options when the command
// line said nothing.
TEST(AppOptions, WhatTheCommandLineLeavesOut) {
    std::string error;
    auto options = parse({}, error);
    ASSERT_TRUE(options);
    // port() supplies the default itself, so callers need not check whether a port was given.
    EXPECT_EQ(options->port(), 8439);
    EXPECT_FALSE(options->has(model::OptionId::headless));
    // An empty choice differs from false: false means the command line switched the feature off,
    // while empty leaves the decision to the stored setting.
    EXPECT_EQ(options->given.choice(model::OptionId::latencyControl), std::nullopt) << "the setting decides";
    EXPECT_EQ(options->given.choice(model::OptionId::noiseSuppression), std::nullopt) << "the setting decides";
}

TEST(AppOptions, RefusedCommandLinesSayWhy) {
    // The messages are compared word for word, so the language must not depend on the machine
    // running the test.
    core::AppLocale::overridePreferredLanguages(std::vector<std::string>{"en"});
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // The pairs mark where one error ends and another begins. A missing value and an empty one
    // differ: `--port` alone needs a value, while `--port=` has an invalid one. The argument after
    // `--port` is its value even with a leading dash, so `-1` is reported as a bad port and not as
    // an unknown argument. 65536 is the first number past the 16-bit range. The `=` form depends
    // on the Qt option: `-style=fusion` is accepted above, `-platform=wayland` is not, and
    // `-qmljsdebugger` is refused without it.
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
        // EXPECT is used instead of ASSERT so that a failing case does not return early and skip
        // the language reset after the loop.
        EXPECT_FALSE(parse(c.args, error)) << ::testing::PrintToString(c.args);
        EXPECT_EQ(error, c.error) << ::testing::PrintToString(c.args);
    }
    core::AppLocale::overridePreferredLanguages(std::nullopt);
}

// Each language's usage names every switch of the table: a listed one in
// the list, the other in its sibling's help.
TEST(AppOptions, UsageNamesEveryOptionInBothLanguages) {
    for (const char* language : {"en", "zh-CN"}) {
        core::AppLocale::overridePreferredLanguages(std::vector<std::string>{language});
        const std::string text = usage();
        // Position 0 means that the text starts with this heading, which also shows that the
        // override took effect.
        EXPECT_EQ(text.find(std::string(language) == "en" ? "usage: velmora" : "用法：velmora"), 0u) << language;
        for (const model::OptionSpec& option : model::kOptionTable)
            for (const model::OptionSwitch& s : option.switches) {
                if (s.name.empty()) continue;
                // An unlisted switch must be followed by a space, as a word within its sibling's
                // help, so a longer name that merely begins the same way does not count.
                EXPECT_NE(text.find(std::string(s.name) + (listed(s) ? "" : " ")), std::string::npos)
                    << language << " " << s.name;
                if (!s.shortName.empty()) {
                    EXPECT_NE(text.find(s.shortName), std::string::npos) << s.shortName;
                }
            }
        EXPECT_NE(text.find("-platform"), std::string::npos) << language;
        core::AppLocale::overridePreferredLanguages(std::nullopt);
    }
}

// The manual gets every switch of the table under OPTIONS, and the listed
// ones in the synopsis, in the table's order.
TEST(AppOptions, ManualListsEverySwitch) {
    const std::string synopsis = manualSynopsis(), list = manualOptions();
    // These offsets only move forward through the two texts. Each search begins at the previous
    // hit, so an entry standing earlier than its predecessor in the table is not found, and that
    // is how the order is checked.
    std::size_t inSynopsis = 0, inList = 0;
    for (const model::OptionSpec& option : model::kOptionTable)
        for (const model::OptionSwitch& s : option.switches) {
            if (s.name.empty()) continue;
            // The closing asterisk makes the match exact: a search for `*--port*` does not stop at
            // a longer name that starts with `--port`.
            const std::string name = "*" + std::string(s.name) + "*";
            // The entry's first line names the switch; its paragraph follows, indented.
            const std::size_t at = list.find(name, inList);
            ASSERT_NE(at, std::string::npos) << s.name;
            // Start of the line that holds the hit: one past the preceding newline, or 0 when the
            // hit is on the first line.
            const std::size_t lineStart = list.rfind('\n', at) == std::string::npos ? 0 : list.rfind('\n', at) + 1;
            // An entry opens the text or follows a blank line, which shows as two newlines right
            // before its first line.
            EXPECT_TRUE(lineStart == 0 || list.compare(lineStart - 2, 2, "\n\n") == 0) << s.name;
            // With no newline in the manual text, find returns npos and substr takes all of it.
            const std::string firstLine(s.manual.substr(0, s.manual.find('\n')));
            // The first newline after the name must be the one that leads into the tab and the
            // paragraph. Were another line in between, the paragraph would be found further on and
            // the two positions would differ.
            EXPECT_EQ(list.find("\n\t" + firstLine, at), list.find('\n', at)) << s.name;
            inList = at;
            if (listed(s) && option.kind != model::OptionKind::answer) {
                // Asserted before the offset is moved, so inSynopsis is not set to npos, which
                // would make the later searches fail as well.
                ASSERT_NE(synopsis.find("[" + name, inSynopsis), std::string::npos) << s.name;
                inSynopsis = synopsis.find("[" + name, inSynopsis);
            } else {
                // Searches from the beginning and not from inSynopsis, so the name must be absent
                // from the whole synopsis. This covers unlisted switches and those of the answer
                // kind, even when listed.
                EXPECT_EQ(synopsis.find(name), std::string::npos) << s.name;
            }
        }
}

}  // namespace
}  // namespace velmora::runtime
