#include "velmora/runtime/AppOptions.h"

#include <charconv>

#include "velmora/core/AppLocale.h"

namespace velmora::runtime {

namespace {

std::string tr(std::string_view chinese, std::string_view english) { return AppLocale::text(chinese, english); }

// A port: decimal digits only, 0 to 65535.
std::optional<std::uint16_t> parsePort(const std::string& text) {
    unsigned value = 0;
    const char* end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || stop != end || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<AppOptions> parseOptions(const std::vector<std::string>& args, std::string& error) {
    AppOptions options;
    error.clear();
    const char* needsHeadless = nullptr;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> attached;
        if (name.starts_with("--")) {
            if (auto eq = name.find('='); eq != std::string::npos) {
                attached = name.substr(eq + 1);
                name.resize(eq);
            }
        }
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
        } else if (name == "--port") {
            flag = false;
            std::string value;
            if (attached) {
                value = *attached;
            } else if (i + 1 < args.size()) {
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
        } else {
            error = tr("未知参数：", "unknown argument: ") + args[i];
            return std::nullopt;
        }
        if (flag && attached) {
            error = tr("选项不接受值：", "option takes no value: ") + args[i];
            return std::nullopt;
        }
    }
    if (needsHeadless && !options.headless && !options.help && !options.version) {
        error = std::string(needsHeadless) + tr(" 需要与 --headless 一起使用", " needs --headless");
        return std::nullopt;
    }
    return options;
}

std::string usage() {
    return tr(
        "用法：velmora [--headless] [--start-receiver] [--port 端口] [--install-driver]\n"
        "              [--make-default] [--record-test] [--latency-control]\n"
        "把手表（通过手机应用）变成本机的麦克风“Velmora”。\n"
        "  --headless         不使用窗口运行，在终端中显示配对信息和状态\n"
        "  --start-receiver   启动后立即开始接收\n"
        "  --port 端口        监听端口（默认 8439，手机应用使用此端口；0 表示任选空闲端口）\n"
        "  --install-driver   安装 Velmora 虚拟麦克风（需要 --headless）\n"
        "  --make-default     把虚拟麦克风设为默认输入设备（需要 --headless）\n"
        "  --record-test      接收开始后录制 10 秒环回测试并显示结果（需要 --headless）\n"
        "  --latency-control  开启延迟控制\n"
        "  --version          显示版本并退出\n"
        "  -h, --help         显示此帮助\n"
        "无窗口运行时，按 Ctrl+C 停止接收并退出。\n",
        "usage: velmora [--headless] [--start-receiver] [--port P] [--install-driver]\n"
        "               [--make-default] [--record-test] [--latency-control]\n"
        "Turns a watch (through its phone app) into the microphone \"Velmora\" of this computer.\n"
        "  --headless         run without a window; pairing details and status go to the terminal\n"
        "  --start-receiver   start receiving at launch\n"
        "  --port P           port to listen on (default 8439, which the phone app uses;\n"
        "                     0 picks a free port)\n"
        "  --install-driver   install the Velmora virtual microphone (with --headless)\n"
        "  --make-default     make the virtual microphone the default input (with --headless)\n"
        "  --record-test      once receiving, record the 10-second loopback test and print\n"
        "                     the result (with --headless)\n"
        "  --latency-control  turn on latency control\n"
        "  --version          print the version and exit\n"
        "  -h, --help         show this help\n"
        "Headless, Ctrl+C stops receiving and quits.\n");
}

}  // namespace velmora::runtime
