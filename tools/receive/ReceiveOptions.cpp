/*
 * Turns the arguments into an Options value and holds the help text in two languages. Parsing runs
 * in two stages: one pass records each option and checks its value alone, then the rules that tie
 * options together are checked, because the options may come in any order. Between the stages the
 * pairing code is settled from the command line, a file or the environment. A request for help or
 * the version returns before that, so it touches neither file nor environment. Bad input leaves as
 * an exception, never as a partly filled result.
 */
#include "ReceiveOptions.h"

#include <charconv>
#include <cstdlib>
#include <fstream>

#include "velmora/core/PairingLink.h"
#include "velmora/ingest/HTTPPeer.h"
#include "velmora/tools/UploadClient.h"

namespace velmora::receive {

// Builds both texts and lets the locale pick one. The default port, the 1 to 500 range and the
// option names are written out here by hand, so a change in parseArguments has to be repeated in
// both languages.
std::string usage() {
    return tr(
        "用法：velmora-receive [--port 端口] [--token 配对码 | --token-file 文件] [--wav 文件] [--raw 文件]\n"
        "                      [--sink virtual|monitor[=设备] [--no-latency-control | --latency-target 毫秒]\n"
        "                       [--noise-suppression]]\n"
        "接收上传的音频，每个数据包打印一行（采样数、RMS、峰值）。\n"
        "  --port 端口     监听端口（默认 8439；0 表示任选空闲端口）\n"
        "  --token 配对码  接受的配对码（会出现在进程列表中）\n"
        "  --token-file 文件\n"
        "                  从文件的第一行读取配对码\n"
        "                  两者都未给出时使用环境变量 VELMORA_TOKEN，否则为本次运行生成一个\n"
        "  --wav 文件      把收到的音频写入 WAV 文件（16 kHz 单声道 16 位）\n"
        "  --raw 文件      收到数据包时立即把音频以原始 16 位小端单声道 PCM 写入文件（例如命名管道）\n"
        "  --sink virtual  把音频送入 Velmora 虚拟麦克风（需要 velmora-halhost 已加载插件）\n"
        "  --sink monitor[=设备]\n"
        "                  在输出设备上播放音频；设备为设备编号、节点名称或描述，\n"
        "                  默认为第一个不是虚拟麦克风的输出设备\n"
        "                  有 --sink 时默认开启延迟控制：把接收端的积压保持在按到达抖动测得的目标附近\n"
        "                  （±3% 内的重采样，停顿之后不改音高地加快播放），数据包迟到时用填补音频\n"
        "                  代替静音；每行另外打印比率和积压，结束时打印接收端和控制器的计数\n"
        "  --no-latency-control\n"
        "                  关闭延迟控制：每个数据包原样送入接收端（--latency-control 仍被接受）\n"
        "  --latency-target 毫秒\n"
        "                  用固定的积压低水位目标（1 到 500）代替测得的目标，用于测量\n"
        "  --noise-suppression\n"
        "                  送入接收端之前降噪（减弱风扇、嗡嗡声等持续的背景噪声）；\n"
        "                  打印的 RMS 仍是收到的音频（--no-noise-suppression 仍被接受）\n"
        "按 Ctrl+C 结束。\n",
        "usage: velmora-receive [--port P] [--token T | --token-file FILE] [--wav FILE] [--raw FILE]\n"
        "                       [--sink virtual|monitor[=DEVICE] [--no-latency-control | --latency-target MS]\n"
        "                        [--noise-suppression]]\n"
        "Receives uploaded audio and prints one line per packet (samples, RMS, peak).\n"
        "  --port P      port to listen on (default 8439; 0 picks a free port)\n"
        "  --token T     the pairing code to accept (visible in the process list)\n"
        "  --token-file FILE\n"
        "                read the pairing code from the first line of FILE\n"
        "                with neither: $VELMORA_TOKEN, else a code made for this run\n"
        "  --wav FILE    write the received audio to a WAV file (16 kHz mono 16-bit)\n"
        "  --raw FILE    write the received audio as raw 16-bit little-endian mono PCM to FILE\n"
        "                as each packet arrives (for example a named pipe)\n"
        "  --sink virtual\n"
        "                deliver the audio into the Velmora virtual microphone\n"
        "                (velmora-halhost must have the plug-in loaded)\n"
        "  --sink monitor[=DEVICE]\n"
        "                play the audio on an output device: a device ID, node name or\n"
        "                description; default: the first output that is not the virtual microphone\n"
        "                with --sink, latency control is on: it keeps the sink's backlog near a\n"
        "                target measured from the arrival jitter (resampling within +-3 %, and\n"
        "                after a stall playing faster at the same pitch), and fills in for late\n"
        "                packets instead of playing silence; each line also shows the ratio and\n"
        "                the backlog, and the summary the sink's and the controller's counters\n"
        "  --no-latency-control\n"
        "                deliver every packet to the sink as it came (--latency-control is\n"
        "                still accepted)\n"
        "  --latency-target MS\n"
        "                a fixed low-water target for the backlog, 1 to 500, instead of the\n"
        "                measured one, for measurements\n"
        "  --noise-suppression\n"
        "                take steady background noise (a fan, mains hum) down before the sink;\n"
        "                the printed RMS is still that of the audio as received\n"
        "                (--no-noise-suppression is still accepted)\n"
        "Stop with Ctrl+C.\n");
}

// Loops once over the arguments by index, because an option may consume the argument after it.
// When an option is repeated the later one wins, except for the two pairing code options, which
// may appear once between them. Asking for help does not end the loop, so a bad argument beside
// --help still throws.
Options parseArguments(const std::vector<std::string>& args, bool& help) {
    Options o;
    std::optional<std::string> tokenFile;
    help = false;
    bool targetGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inlineValue;
        // Splits at the first equals sign only, and only for names starting with two dashes:
        // "--sink=monitor=Speakers" becomes the name "--sink" and the value "monitor=Speakers".
        if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name.resize(eq);
        }
        // Yields the text after the equals sign, or else steps the loop's own index to take the
        // next argument, even one that starts with dashes. Call it at most once per option, since
        // a second call would swallow another argument. "--port=" yields an empty string, which
        // the branches below have to deal with themselves.
        auto value = [&]() -> std::string {
            if (inlineValue) return *inlineValue;
            if (i + 1 >= args.size()) throw UsageError(tr("选项缺少值：", "option needs a value: ") + name);
            return args[++i];
        };
        // Returns the exception instead of throwing it, so that the throw stands visibly in each
        // branch. For "--port 70000" the English message is: invalid value for --port: "70000".
        auto bad = [&](const std::string& v) {
            return UsageError(tr("选项 ", "invalid value for ") + name + tr(" 的值无效：", ": ") + "\"" + v + "\"");
        };
        // Options without a value are matched only when no equals sign was given, so "--help=x"
        // falls through to the unknown argument error.
        if ((name == "--help" || name == "-h") && !inlineValue) {
            help = true;
        } else if (name == "--version" && !inlineValue) {
            o.version = true;
        } else if (name == "--port") {
            std::string v = value();
            unsigned port = 0;
            // The whole text must be one unsigned decimal number: "80x" stops before the end and
            // is refused, as are a sign or a leading space. 65535 is the largest value that
            // survives the cast below, and 0 passes.
            auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
            if (v.empty() || ec != std::errc() || p != v.data() + v.size() || port > 65535) throw bad(v);
            o.port = static_cast<std::uint16_t>(port);
        } else if (name == "--token") {
            // Covers a repeat of the same option as well as a mix of the two, in either order.
            if (o.token || tokenFile) throw UsageError(tr("配对码只能给出一次", "give the pairing code once"));
            std::string v = value();
            if (!velmora::tools::isValidToken(v)) throw bad(v);
            o.token = v;
        } else if (name == "--token-file") {
            if (o.token || tokenFile) throw UsageError(tr("配对码只能给出一次", "give the pairing code once"));
            // Only the path is kept for now; the file is read after the loop, once it is known
            // that neither help nor version was asked for.
            tokenFile = value();
            if (tokenFile->empty()) throw bad(*tokenFile);
        } else if (name == "--wav") {
            std::string v = value();
            if (v.empty()) throw bad(v);
            o.wavPath = v;
        } else if (name == "--raw") {
            std::string v = value();
            if (v.empty()) throw bad(v);
            o.rawPath = v;
        } else if (name == "--latency-control" && !inlineValue) {
            // Leaves the optional set to true, which differs from unset: an explicit request
            // without a sink is an error further down, while the default is then just off.
            o.latencyControl = true;
        } else if (name == "--no-latency-control" && !inlineValue) {
            o.latencyControl = false;
        } else if (name == "--noise-suppression" && !inlineValue) {
            o.noiseSuppression = true;
        } else if (name == "--no-noise-suppression" && !inlineValue) {
            o.noiseSuppression = false;
        } else if (name == "--latency-target") {
            std::string v = value();
            unsigned ms = 0;
            auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
            if (v.empty() || ec != std::errc() || p != v.data() + v.size() || ms < 1 || ms > 500) throw bad(v);
            // At 16 kHz a millisecond is 16 samples, so 20 ms gives 320 and the accepted range
            // gives 16 to 8000.
            o.latency.targetSamples = std::int64_t(ms) * 16;
            o.latency.adaptiveTarget = false;
            // Remembered for the check after the loop, since a --sink or --no-latency-control that
            // decides whether the target can apply may still follow.
            targetGiven = true;
        } else if (name == "--sink") {
            std::string v = value();
            if (v == "virtual") {
                o.sink = SinkKind::virtualMicrophone;
                // Drops a device named by an earlier --sink, so the last one counts as a whole.
                o.monitorDevice.reset();
            } else if (v == "monitor") {
                o.sink = SinkKind::monitor;
                o.monitorDevice.reset();
            } else if (v.rfind("monitor=", 0) == 0 && v.size() > 8) {
                o.sink = SinkKind::monitor;
                // The prefix "monitor=" is 8 characters long; with nothing after it the value is
                // refused instead of meaning the default device.
                o.monitorDevice = v.substr(8);
            } else {
                throw bad(v);
            }
        } else {
            // Quotes the argument as typed, including the part after an equals sign that was cut
            // from the name.
            throw UsageError(tr("未知参数：", "unknown argument: ") + args[i]);
        }
    }
    // Asking for the usage or the version needs no token and no sink.
    if (help || o.version) return o;
    if (tokenFile) {
        o.token = velmora::tools::readTokenFile(*tokenFile);
    } else if (!o.token) {
        // Consulted only when neither option was given. A variable that is set but empty counts as
        // absent, and the token then stays unset for the caller to deal with.
        const char* fromEnvironment = std::getenv(velmora::tools::kTokenEnvironmentVariable);
        if (fromEnvironment && *fromEnvironment) {
            if (!velmora::tools::isValidToken(fromEnvironment))
                throw UsageError(tr("VELMORA_TOKEN 的值无效", "VELMORA_TOKEN holds no valid pairing code"));
            o.token = fromEnvironment;
        }
    }
    // Whatever its source: a code no request head has room for would make
    // every upload fail.
    if (o.token && o.token->size() > HTTPLimits::maxTokenLength)
        throw UsageError(velmora::tools::tokenTooLongMessage(HTTPLimits::maxTokenLength));
    // Comparing the optional with true is false when it is unset, so a run without a sink and
    // without this option passes.
    if (o.latencyControl == true && o.sink == SinkKind::none)
        throw UsageError(tr("--latency-control 需要 --sink", "--latency-control needs --sink"));
    if (o.noiseSuppression && o.sink == SinkKind::none)
        throw UsageError(tr("--noise-suppression 需要 --sink", "--noise-suppression needs --sink"));
    // controlled() is false both without a sink and with latency control turned off, so this one
    // test covers the two cases named in the message.
    if (targetGiven && !o.controlled())
        throw UsageError(tr("--latency-target 需要 --sink，且不能与 --no-latency-control 同用",
                            "--latency-target needs --sink, and not --no-latency-control"));
    return o;
}

}  // namespace velmora::receive
