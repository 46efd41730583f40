/*
 * Reads the command line and writes the texts that describe it, both driven by
 * model::kOptionTable, so one row decides how an option is parsed, listed and documented.
 * parseOptions walks the arguments once: findSwitch looks in the table first, takeQtOption then
 * recognises Qt's own options, and an argument neither accepts ends the parse with an error. Rules
 * that involve several arguments wait until the loop is over. The usage text follows the user's
 * language and is laid out in terminal columns, while the manual texts take the table's English
 * value names.
 */
#include "velmora/runtime/AppOptions.h"

#include "velmora/core/AppLocale.h"
#include "RuntimeTexts.h"

#include <charconv>
#include <string_view>
#include <vector>

namespace velmora::runtime {

namespace {

// A port: decimal digits only, 0 to 65535.
std::optional<std::uint16_t> parsePort(const std::string& text) {
    // from_chars skips no spaces and accepts no plus sign, and for an unsigned target no minus
    // either. Parsing into a wider type lets 70000 be read and then refused by the range test;
    // "80x" fails because parsing stops before the end.
    unsigned value = 0;
    const char* end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || stop != end || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// The options Qt documents for QGuiApplication, QApplication and its X11
// platform. QApplication takes them out of argv itself; they are only
// recognised here so that they are not refused.
enum class QtValue {
    none,      // -reverse
    next,      // -platform wayland
    either,    // -style fusion or -style=fusion
    attached,  // -qmljsdebugger=port:1234
};
struct QtOption {
    std::string_view name;
    QtValue value;
};
// Names stand here without dashes, since takeQtOption strips them before comparing.
constexpr QtOption kQtOptions[] = {
    {"platform", QtValue::next},
    {"platformpluginpath", QtValue::next},
    {"platformtheme", QtValue::next},
    {"plugin", QtValue::next},
    {"qwindowgeometry", QtValue::next},
    {"qwindowicon", QtValue::next},
    {"qwindowtitle", QtValue::next},
    {"session", QtValue::next},
    {"display", QtValue::next},
    {"geometry", QtValue::next},
    {"title", QtValue::next},
    {"icon", QtValue::next},
    {"name", QtValue::next},
    {"visual", QtValue::next},
    {"style", QtValue::either},
    {"stylesheet", QtValue::either},
    {"qmljsdebugger", QtValue::attached},
    {"reverse", QtValue::none},
    {"widgetcount", QtValue::none},
    {"nograb", QtValue::none},
    {"dograb", QtValue::none},
    {"sync", QtValue::none},
    {"testability", QtValue::none},
};

// On "no" nothing has been consumed and the caller reports an unknown argument; on "error" the
// message is already set.
enum class QtMatch { no, taken, error };

// Recognises args[i] as one of Qt's options, stepping over its value. Qt
// takes every option with one dash or two.
QtMatch takeQtOption(const std::vector<std::string>& args, std::size_t& i, AppOptions& options, std::string& error) {
    std::string_view text = args[i];
    // Two dashes are reduced to one, so "--style" and "-style" take the same path. A lone "-" or
    // "--" is down to one character here and is turned away by the size test.
    if (text.starts_with("--")) text.remove_prefix(1);
    if (!text.starts_with('-') || text.size() < 2) return QtMatch::no;
    text.remove_prefix(1);
    std::string_view name = text;
    std::optional<std::string_view> attached;
    if (auto eq = text.find('='); eq != std::string_view::npos) {
        name = text.substr(0, eq);
        attached = text.substr(eq + 1);
    }
    const QtOption* option = nullptr;
    for (const QtOption& candidate : kQtOptions)
        if (candidate.name == name) option = &candidate;
    if (!option) return QtMatch::no;
    std::string value;
    // What counts as a match depends on the form used: "-style=fusion" is taken whole, "-style
    // fusion" falls through to consume the next argument, and "-platform=wayland" is refused.
    switch (option->value) {
        case QtValue::none:
            if (attached) {
                error = texts::optionTakesNoValue(args[i]);
                return QtMatch::error;
            }
            return QtMatch::taken;
        case QtValue::attached:
            // Qt reads this one only in its "=" form.
            return attached ? QtMatch::taken : QtMatch::no;
        case QtValue::either:
            if (attached) return QtMatch::taken;
            [[fallthrough]];
        case QtValue::next:
            // Qt would read "-platform=wayland" as an unknown option and ignore it.
            if (attached) return QtMatch::no;
            if (i + 1 >= args.size()) {
                error = texts::optionNeedsValue(args[i]);
                return QtMatch::error;
            }
            // The index belongs to parseOptions' loop, so advancing it keeps the value from being
            // read as an argument of its own. The value is taken as it stands, even if it starts
            // with a dash.
            value = args[++i];
            break;
    }
    // Other values are dropped here, as Qt reads them from argv. A repeated option overwrites the
    // earlier value.
    if (name == "platform") options.qtPlatform = value;
    if (name == "display") options.qtDisplay = value;
    return QtMatch::taken;
}

// Columns on a terminal: the usage lines up its help by them.
std::size_t displayWidth(std::string_view text) {
    // The lead byte alone gives the length of each UTF-8 character: "用法" is six bytes, two
    // characters and four columns.
    std::size_t width = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // The texts are ASCII or CJK: every character of three bytes or more
        // (U+0800 on) takes two columns.
        width += length >= 3 ? 2 : 1;
        i += length;
    }
    return width;
}

std::string_view inLanguage(const model::OptionText& text) {
    return core::AppLocale::prefersChinese() ? text.chinese : text.english;
}

// The row is set only when a switch matches, so the caller must check the result before using it.
// Switches with an empty name are skipped, which also keeps an empty argument from matching one.
const model::OptionSwitch* findSwitch(std::string_view name, const model::OptionSpec*& row) {
    for (const model::OptionSpec& option : model::kOptionTable)
        for (const model::OptionSwitch& s : option.switches)
            if (!s.name.empty() && (name == s.name || (!s.shortName.empty() && name == s.shortName))) {
                row = &option;
                return &s;
            }
    return nullptr;
}

// A switch without English usage text is still parsed and still appears in manualOptions, but is
// left out of the usage and both synopses.
bool listed(const model::OptionSwitch& s) { return !s.name.empty() && !s.usage.english.empty(); }

// "--port P", "-h, --help": the switch as the usage names it.
std::string usageLabel(const model::OptionSpec& option, const model::OptionSwitch& s) {
    std::string label = s.shortName.empty() ? std::string() : std::string(s.shortName) + ", ";
    label += s.name;
    if (!option.valueName.english.empty()) label += " " + std::string(inLanguage(option.valueName));
    return label;
}

// Items joined by spaces after `lead`, wrapped before 80 columns under the
// first item.
std::string wrapped(const std::string& lead, const std::vector<std::string>& items) {
    constexpr std::size_t kColumns = 80;
    const std::string indent(displayWidth(lead), ' ');
    // The second string mirrors the current row purely for measuring. A row of 77 columns accepts
    // an item of 2, reaching 80 with the space, while an item of 3 starts a new row. The first
    // item stays beside the lead whatever its width, and items are not split.
    std::string text = lead, line = lead;
    bool first = true;
    for (const std::string& item : items) {
        if (!first && displayWidth(line) + 1 + displayWidth(item) > kColumns) {
            text += "\n" + indent;
            line = indent;
        } else if (!first) {
            text += " ";
            line += " ";
        }
        text += item;
        line += item;
        first = false;
    }
    return text + "\n";
}

}  // namespace

std::optional<AppOptions> parseOptions(const std::vector<std::string>& args, std::string& error) {
    AppOptions options;
    error.clear();
    // Holds the first headless-only switch seen, for the error message. The check comes after the
    // loop, so --headless may follow the switch that needs it. The view refers to the option
    // table, not to the loop's local name.
    std::string_view needsHeadless;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> attached;
        // Only arguments with two dashes are split at "=", so "-h=x" is looked up whole and not
        // found.
        if (name.starts_with("--")) {
            if (auto eq = name.find('='); eq != std::string::npos) {
                attached = name.substr(eq + 1);
                name.resize(eq);
            }
        }
        const model::OptionSpec* option = nullptr;
        const model::OptionSwitch* given = findSwitch(name, option);
        if (!given) {
            // Qt's options get the original argument, with any "=" part still in place, because
            // takeQtOption splits it by its own rules.
            if (const QtMatch qt = takeQtOption(args, i, options, error); qt != QtMatch::no) {
                if (qt == QtMatch::error) return std::nullopt;
                continue;
            }
            error = texts::unknownArgument(args[i]);
            return std::nullopt;
        }
        switch (option->kind) {
            case model::OptionKind::flag:
            case model::OptionKind::answer:
            case model::OptionKind::toggle:
                if (attached) {
                    error = texts::optionTakesNoValue(args[i]);
                    return std::nullopt;
                }
                // A toggle stores the value its switch stands for, so a later switch of the same
                // option replaces the earlier choice.
                options.given.set(option->id, option->kind == model::OptionKind::toggle ? given->chooses : true);
                break;
            case model::OptionKind::port: {
                std::string value;
                // "--port=" counts as having a value, an empty one, and so is reported as an
                // invalid port rather than a missing value. Likewise "--port --headless" consumes
                // "--headless" as the port and fails on it.
                if (attached) {
                    value = *attached;
                } else if (i + 1 < args.size()) {
                    value = args[++i];
                } else {
                    error = texts::optionNeedsValue(name);
                    return std::nullopt;
                }
                auto port = parsePort(value);
                if (!port) {
                    error = texts::invalidPort(value);
                    return std::nullopt;
                }
                options.given.set(option->id, *port);
                break;
            }
            case model::OptionKind::text: break;  // no switch
        }
        if (option->headlessOnly && needsHeadless.empty()) needsHeadless = given->name;
    }
    // An option of the answer kind lifts the headless requirement, wherever it stands among the
    // arguments.
    bool answered = false;
    for (const model::OptionSpec& option : model::kOptionTable)
        answered = answered || (option.kind == model::OptionKind::answer && options.has(option.id));
    if (!needsHeadless.empty() && !options.has(model::OptionId::headless) && !answered) {
        error = texts::needsHeadless(std::string(needsHeadless));
        return std::nullopt;
    }
    return options;
}

std::string usage() {
    // Label and help share a line when the label leaves two spaces before
    // the help's column; a longer label stands on a line of its own.
    constexpr std::size_t kHelpColumn = 21;
    std::vector<std::string> synopsis;
    std::string list;
    for (const model::OptionSpec& option : model::kOptionTable) {
        for (const model::OptionSwitch& s : option.switches) {
            if (!listed(s)) continue;
            const std::string label = usageLabel(option, s);
            // Answers stay out of the synopsis but still get their line in the list below it.
            if (option.kind != model::OptionKind::answer) synopsis.push_back("[" + label + "]");
            list += "  " + label;
            const std::size_t width = 2 + displayWidth(label);
            // Counts the two leading spaces: "--port P" makes 10 columns and gets 11 of padding,
            // while a label of 18 columns no longer fits and its help starts on the next line.
            if (width + 2 <= kHelpColumn)
                list += std::string(kHelpColumn - width, ' ');
            else
                list += "\n" + std::string(kHelpColumn, ' ');
            const std::string_view help = inLanguage(s.usage);
            // Each further line of a help text is indented to the help column. A text without a
            // line break passes through once, and even an empty one ends its row.
            for (std::size_t at = 0;;) {
                const std::size_t end = help.find('\n', at);
                list += help.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
                list += "\n";
                if (end == std::string_view::npos) break;
                list += std::string(kHelpColumn, ' ');
                at = end + 1;
            }
        }
    }
    return wrapped(texts::usageStart(), synopsis) + texts::usageIntroduction() + list + texts::usageEnd();
}

// Unlike usage, this adds no line breaks and ignores the user's language.
std::string manualSynopsis() {
    std::string text;
    for (const model::OptionSpec& option : model::kOptionTable) {
        if (option.kind == model::OptionKind::answer) continue;
        for (const model::OptionSwitch& s : option.switches) {
            if (!listed(s)) continue;
            if (!text.empty()) text += " ";
            text += "[*" + std::string(s.name) + "*";
            if (!option.valueName.english.empty()) text += " _" + std::string(option.valueName.english) + "_";
            text += "]";
        }
    }
    return text;
}

std::string manualOptions() {
    std::string text;
    for (const model::OptionSpec& option : model::kOptionTable) {
        for (const model::OptionSwitch& s : option.switches) {
            // Tests the name alone rather than calling listed, so switches hidden from the usage
            // are documented here.
            if (s.name.empty()) continue;
            if (!text.empty()) text += "\n\n";
            const std::string name = "*" + std::string(s.name) + "*";
            if (!s.shortName.empty()) text += "*" + std::string(s.shortName) + "*, ";
            text += name;
            // A switch with a value is shown in both forms parseOptions accepts, such as "--port
            // P" and "--port=P".
            if (!option.valueName.english.empty()) {
                const std::string value = std::string(option.valueName.english);
                text += " _" + value + "_, " + name + "=_" + value + "_";
            }
            // Every line of the paragraph gets its own tab, which keeps it nested under the
            // switch. No newline follows the last line; the blank line between entries is added
            // before the next one.
            for (std::size_t at = 0;;) {
                const std::size_t end = s.manual.find('\n', at);
                text += "\n\t";
                text += s.manual.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
                if (end == std::string_view::npos) break;
                at = end + 1;
            }
        }
    }
    return text;
}

}  // namespace velmora::runtime
