/*
 * Parses the command line into AppOptions and builds the help text. parseOptions walks the
 * arguments once, tries the program's own options by exact name and hands what is left to
 * takeQtOption, which knows Qt's options from a table. Both advance the same index past a separate
 * value, so that a value is not read as an option. The first bad argument ends the parse with a
 * message in error. The need for --headless is checked after the loop, so the order of the options
 * does not matter.
 */
#include "velmora/runtime/AppOptions.h"

#include <charconv>
#include <string_view>

#include "velmora/core/AppLocale.h"

namespace velmora::runtime {

namespace {

std::string tr(std::string_view chinese, std::string_view english) { return AppLocale::text(chinese, english); }

// A port: decimal digits only, 0 to 65535.
std::optional<std::uint16_t> parsePort(const std::string& text) {
    unsigned value = 0;
    const char* end = text.data() + text.size();
    // For an unsigned target from_chars takes no sign and no leading space, so "-1", "+80" and "
    // 80" all fail here.
    auto [stop, ec] = std::from_chars(text.data(), end, value);
    // The stop position catches trailing text such as "84a". 70000 fits an unsigned and is caught
    // by the range test, while a number too large for unsigned sets ec.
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
// The name is stored without dashes, as takeQtOption compares it after stripping them.
struct QtOption {
    std::string_view name;
    QtValue value;
};
constexpr QtOption kQtOptions[] = {
    {"platform", QtValue::next},        {"platformpluginpath", QtValue::next},
    {"platformtheme", QtValue::next},   {"plugin", QtValue::next},
    {"qwindowgeometry", QtValue::next}, {"qwindowicon", QtValue::next},
    {"qwindowtitle", QtValue::next},    {"session", QtValue::next},
    {"display", QtValue::next},         {"geometry", QtValue::next},
    {"title", QtValue::next},           {"icon", QtValue::next},
    {"name", QtValue::next},            {"visual", QtValue::next},
    {"style", QtValue::either},         {"stylesheet", QtValue::either},
    {"qmljsdebugger", QtValue::attached},
    {"reverse", QtValue::none},         {"widgetcount", QtValue::none},
    {"nograb", QtValue::none},          {"dograb", QtValue::none},
    {"sync", QtValue::none},            {"testability", QtValue::none},
};

// With no, the index has not moved and error is untouched, so the caller can still report the
// argument. With taken, the index rests on the last argument used. With error, the message is
// already set.
enum class QtMatch { no, taken, error };

// Recognises args[i] as one of Qt's options, stepping over its value. Qt
// takes every option with one dash or two.
QtMatch takeQtOption(const std::vector<std::string>& args, std::size_t& i, AppOptions& options, std::string& error) {
    // A view into args[i], which does not change during the call, so name and attached stay valid
    // after the index moves on.
    std::string_view text = args[i];
    // Reduces "--platform" to "-platform", so one path handles both spellings. A lone "-" or "--"
    // is then too short to be an option.
    if (text.starts_with("--")) text.remove_prefix(1);
    if (!text.starts_with('-') || text.size() < 2) return QtMatch::no;
    text.remove_prefix(1);
    std::string_view name = text;
    // Optional, so that "-style=" (an empty value) differs from "-style" (no value, so the next
    // argument is used).
    std::optional<std::string_view> attached;
    if (auto eq = text.find('='); eq != std::string_view::npos) {
        name = text.substr(0, eq);
        attached = text.substr(eq + 1);
    }
    // The names in the table are unique, so the scan finds at most one match and need not stop
    // early.
    const QtOption* option = nullptr;
    for (const QtOption& candidate : kQtOptions)
        if (candidate.name == name) option = &candidate;
    if (!option) return QtMatch::no;
    std::string value;
    switch (option->value) {
        case QtValue::none:
            if (attached) {
                error = tr("选项不接受值：", "option takes no value: ") + args[i];
                return QtMatch::error;
            }
            return QtMatch::taken;
        case QtValue::attached:
            // Qt reads this one only in its "=" form.
            return attached ? QtMatch::taken : QtMatch::no;
        case QtValue::either:
            // The value is part of this same argument, so the index stays where it is.
            if (attached) return QtMatch::taken;
            [[fallthrough]];
        case QtValue::next:
            // Qt would read "-platform=wayland" as an unknown option and ignore it.
            if (attached) return QtMatch::no;
            if (i + 1 >= args.size()) {
                error = tr("选项缺少值：", "option needs a value: ") + args[i];
                return QtMatch::error;
            }
            // Moves onto the value, and the caller's loop then steps past it. Any text is
            // accepted, even one with a leading dash: "-title -x" takes "-x" as the title.
            value = args[++i];
            break;
    }
    // Both names are listed as QtValue::next, so value has been read by this point. If one is
    // repeated, the last wins.
    if (name == "platform") options.qtPlatform = value;
    if (name == "display") options.qtDisplay = value;
    return QtMatch::taken;
}

}  // namespace

std::optional<AppOptions> parseOptions(const std::vector<std::string>& args, std::string& error) {
    AppOptions options;
    error.clear();
    // The first option seen that needs --headless, kept for the message after the loop.
    const char* needsHeadless = nullptr;
    // Starts after the program's name. With nothing further the loop does not run and the defaults
    // are returned.
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> attached;
        // Only double-dash arguments are split here. One such as "-style=fusion" stays whole and
        // is split by takeQtOption.
        if (name.starts_with("--")) {
            if (auto eq = name.find('='); eq != std::string::npos) {
                attached = name.substr(eq + 1);
                name.resize(eq);
            }
        }
        // True for options that take no value. --port clears it, which exempts it from the check
        // at the end of the loop.
        bool flag = true;
        if (name == "--help" || name == "-h") {
            options.help = true;
        } else if (name == "--version") {
            options.version = true;
        } else if (name == "--headless") {
            options.headless = true;
        } else if (name == "--start-receiver") {
            options.startReceiver = true;
        } else if (name == "--install-driver") {
            options.installDriver = true;
            needsHeadless = needsHeadless ? needsHeadless : "--install-driver";
        } else if (name == "--make-default") {
            options.makeDefault = true;
            needsHeadless = needsHeadless ? needsHeadless : "--make-default";
        } else if (name == "--record-test") {
            options.recordTest = true;
            needsHeadless = needsHeadless ? needsHeadless : "--record-test";
        } else if (name == "--latency-control") {
            options.latencyControl = true;
        } else if (name == "--no-latency-control") {
            options.latencyControl = false;
        } else if (name == "--noise-suppression") {
            options.noiseSuppression = true;
        } else if (name == "--no-noise-suppression") {
            options.noiseSuppression = false;
        } else if (name == "--background") {
            options.background = true;
        } else if (name == "--port") {
            flag = false;
            std::string value;
            // "--port=" counts as attached and empty, so parsePort refuses it and the next
            // argument is not used in its place.
            if (attached) {
                value = *attached;
            } else if (i + 1 < args.size()) {
                // The next argument is taken whatever it looks like: "--port --headless" fails as
                // an invalid port "--headless".
                value = args[++i];
            } else {
                error = tr("选项缺少值：", "option needs a value: ") + name;
                return std::nullopt;
            }
            auto port = parsePort(value);
            if (!port) {
                error = tr("端口无效（应为 0 到 65535）：", "invalid port (expected 0 to 65535): ") + "\"" + value + "\"";
                return std::nullopt;
            }
            options.port = *port;
        } else if (const QtMatch qt = takeQtOption(args, i, options, error); qt != QtMatch::no) {
            // takeQtOption has already filled in error.
            if (qt == QtMatch::error) return std::nullopt;
            // Skips the check below: for "--style=fusion" attached is set and flag is still true,
            // yet the value is legitimate.
            continue;
        } else {
            // The index still points at the offending argument, since a result of no leaves it
            // alone.
            error = tr("未知参数：", "unknown argument: ") + args[i];
            return std::nullopt;
        }
        // Refuses "--headless=1". The option's field is already set by then, but options is
        // discarded with the return.
        if (flag && attached) {
            error = tr("选项不接受值：", "option takes no value: ") + args[i];
            return std::nullopt;
        }
    }
    // Help and version are exempt, so "--install-driver --help" parses and the caller can print
    // the usage.
    if (needsHeadless && !options.headless && !options.help && !options.version) {
        error = std::string(needsHeadless) + tr(" 需要与 --headless 一起使用", " needs --headless");
        return std::nullopt;
    }
    return options;
}

// One tr call with two long literals, Chinese first and then English, so an option added or
// changed must be edited in both. The default port is written out here as text and has to match
// the initial value of AppOptions::port.
std::string usage() {
    return tr(
        "用法：velmora [--headless] [--start-receiver] [--port 端口] [--install-driver]\n"
        "              [--make-default] [--record-test] [--no-latency-control]\n"
        "              [--noise-suppression] [--background]\n"
        "把手表（通过手机应用）变成本机的麦克风“Velmora”。\n"
        "  --headless         不使用窗口运行，在终端中显示配对信息和状态\n"
        "  --start-receiver   启动后立即开始接收\n"
        "  --port 端口        监听端口（默认 8439，手机应用使用此端口；0 表示任选空闲端口）\n"
        "  --install-driver   安装 Velmora 虚拟麦克风（需要 --headless）\n"
        "  --make-default     把虚拟麦克风设为默认输入设备（需要 --headless）\n"
        "  --record-test      接收开始后录制 10 秒环回测试并显示结果（需要 --headless）\n"
        "  --no-latency-control\n"
        "                     关闭延迟控制（默认开启：保持延迟稳定并填补迟到的数据包；\n"
        "                     设置 latencyControl: false 也可关闭，--latency-control 强制开启）\n"
        "  --noise-suppression\n"
        "                     开启降噪：减弱风扇、嗡嗡声等持续的背景噪声（默认关闭；\n"
        "                     设置 noiseSuppression: true 也可开启，--no-noise-suppression 强制关闭）\n"
        "  --background       有系统托盘时只在托盘中启动，不打开窗口（登录时打开用）\n"
        "  --version          显示版本并退出\n"
        "  -h, --help         显示此帮助\n"
        "Qt 自身的选项（-platform、-style、-display 等）交给 Qt 处理。\n"
        "无窗口运行时，按 Ctrl+C 停止接收并退出。\n",
        "usage: velmora [--headless] [--start-receiver] [--port P] [--install-driver]\n"
        "               [--make-default] [--record-test] [--no-latency-control]\n"
        "               [--noise-suppression] [--background]\n"
        "Turns a watch (through its phone app) into the microphone \"Velmora\" of this computer.\n"
        "  --headless         run without a window; pairing details and status go to the terminal\n"
        "  --start-receiver   start receiving at launch\n"
        "  --port P           port to listen on (default 8439, which the phone app uses;\n"
        "                     0 picks a free port)\n"
        "  --install-driver   install the Velmora virtual microphone (with --headless)\n"
        "  --make-default     make the virtual microphone the default input (with --headless)\n"
        "  --record-test      once receiving, record the 10-second loopback test and print\n"
        "                     the result (with --headless)\n"
        "  --no-latency-control\n"
        "                     turn latency control off (on by default: it keeps the delay\n"
        "                     steady and fills in late packets; the setting\n"
        "                     latencyControl: false turns it off too, --latency-control on)\n"
        "  --noise-suppression\n"
        "                     turn noise suppression on: steady background noise such as a\n"
        "                     fan or mains hum is taken down (off by default; the setting\n"
        "                     noiseSuppression: true turns it on too, --no-noise-suppression off)\n"
        "  --background       start in the tray without the window when a tray is there\n"
        "                     (how Velmora opens at login)\n"
        "  --version          print the version and exit\n"
        "  -h, --help         show this help\n"
        "Qt's own options (-platform, -style, -display, ...) are passed to Qt.\n"
        "Headless, Ctrl+C stops receiving and quits.\n");
}

}  // namespace velmora::runtime
