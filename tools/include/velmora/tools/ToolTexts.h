// The command-line tools' user-visible texts, each a whole sentence in
// Simplified Chinese and English with its placeholders named.
#pragma once

#include "velmora/core/Texts.h"

#include <string>

namespace velmora::tools::texts {

// Options, both tools.
inline std::string optionNeedsValue(const std::string& option) {
    // The name in the list must be spelled exactly as in the braces of both languages, here and in
    // the texts below. parseArguments passes the option's name without any "=value", and uses this
    // text when the option is the last argument: a closing --port reads "option needs a value:
    // --port".
    return core::texts::sentence("选项缺少值：{option}", "option needs a value: {option}", {{"option", option}});
}
// For a flag written with a value, such as --burst=1. The receiver's parseArguments reports that
// case through unknownArgument() instead, because its flag branches match only when there is no
// "=".
inline std::string optionTakesNoValue(const std::string& option) {
    return core::texts::sentence("选项不接受值：{option}", "option takes no value: {option}", {{"option", option}});
}
// The quotes around the value make an empty one visible: --wav= reads invalid value for --wav: "".
inline std::string invalidValue(const std::string& option, const std::string& value) {
    return core::texts::sentence("选项 {option} 的值无效：\"{value}\"", "invalid value for {option}: \"{value}\"",
                                 {{"option", option}, {"value", value}});
}
// One --token together with one --token-file also counts as twice. The text takes no argument, so
// the code itself is not repeated in the message.
inline std::string tokenGivenTwice() {
    return core::texts::sentence("配对码只能给出一次", "give the pairing code once");
}
inline std::string unknownArgument(const std::string& argument) {
    return core::texts::sentence("未知参数：{argument}", "unknown argument: {argument}", {{"argument", argument}});
}

// The pairing code and its file.
inline std::string tokenTooLong(const std::string& headBytes, const std::string& characters) {
    // The limit covers the whole request head, so {characters} is what remains of {bytes} after
    // the request line and the other header lines. Callers have to work out that remainder;
    // nothing is calculated here.
    return core::texts::sentence(
        "配对码过长：接收端只接受不超过 {bytes} 字节的请求头，其中配对码最多 {characters} 个字符",
        "the pairing code is too long: a receiver takes request heads of at most {bytes} bytes, which "
        "leaves room for {characters} characters",
        {{"bytes", headBytes}, {"characters", characters}});
}
// Names both the file and the problem, as readTokenFile() promises for its exception. The reason
// follows a colon, so it should be a clause without a line break.
inline std::string cannotReadTokenFile(const std::string& path, const std::string& reason) {
    return core::texts::sentence("无法读取配对码文件 {file}: {reason}", "cannot read the token file {file}: {reason}",
                                 {{"file", path}, {"reason", reason}});
}
// A clause, not a message of its own: "its" needs a file named before it. As the reason of
// cannotReadTokenFile() it reads "cannot read the token file code.txt: its first line is not a
// valid pairing code".
inline std::string notAToken() {
    return core::texts::sentence("第一行不是有效的配对码", "its first line is not a valid pairing code");
}

// velmora-send.
inline std::string sendUsage() {
    // Defaults and ranges are typed into both languages by hand, so a change to an option has to
    // be made in each of them. Some limits follow from the protocol: 500 ms at 16 samples per ms
    // is 8000 samples, which is kMaxPacketSamples, and a tone must stay below 8000 Hz, half the
    // sample rate. A clock offset of 10000 ppm is 1 %, or 10 ms in each second. The text ends with
    // a line break, which the one-line messages do not have.
    return core::texts::sentence(
        "用法：velmora-send [--host 主机] [--port 端口] [--token 配对码 | --token-file 文件] (--wav 文件 | --tone 频率 "
        "| --stdin)\n"
        "                   [--seconds 秒数] [--packet-ms 毫秒] [--burst] [--connections 连接数]\n"
        "                   [--jitter-ms 毫秒] [--stall-prob 概率] [--clock-ppm PPM] [--seed 种子]\n"
        "按上传协议向接收端发送音频（16 kHz 单声道 16 位）。\n"
        "  --host 主机          接收端地址（默认 127.0.0.1）\n"
        "  --port 端口          接收端端口（默认 8439）\n"
        "  --token 配对码       上传所用的配对码（会出现在进程列表中）\n"
        "  --token-file 文件    从文件的第一行读取配对码\n"
        "  环境变量 VELMORA_TOKEN  两个选项都未给出时使用的配对码\n"
        "  --wav 文件           发送声音文件（任意采样率、声道和格式，自动转换）\n"
        "  --tone 频率          发送正弦音，频率 1 到 7999 Hz（不加 --seconds 时一直发送）\n"
        "  --stdin              从标准输入读取原始 16 位小端单声道 PCM\n"
        "  --seconds 秒数       每个连接最多发送的音频秒数\n"
        "  --packet-ms 毫秒     每个数据包的时长，1 到 500（默认 100）\n"
        "  --burst              尽快发送，不按实时节奏\n"
        "  --connections 连接数 同时使用的连接数，1 到 64（默认 1；每个连接发送完整的音频）\n"
        "模拟 Wi-Fi 上的手机（仅限实时节奏）：\n"
        "  --jitter-ms 毫秒     每个数据包额外的网络延迟，取自标准差为该值、截断于 0 的正态分布（0 到 1000）\n"
        "  --stall-prob 概率    每个数据包之前出现 200 到 500 毫秒 Wi-Fi 停顿的概率（0 到 "
        "1），之后积压的数据包连续发出\n"
        "  --clock-ppm PPM      手机时钟偏快（正）或偏慢（负）的百万分率（-10000 到 10000）\n"
        "  --seed 种子          随机数种子（默认 1），相同种子得到相同的延迟与停顿\n",
        "usage: velmora-send [--host H] [--port P] [--token T | --token-file FILE] (--wav FILE | --tone HZ | --stdin)\n"
        "                    [--seconds S] [--packet-ms MS] [--burst] [--connections N]\n"
        "                    [--jitter-ms SIGMA] [--stall-prob P] [--clock-ppm PPM] [--seed N]\n"
        "Sends audio (16 kHz mono 16-bit) to a receiver with the upload protocol.\n"
        "  --host H           receiver address (default 127.0.0.1)\n"
        "  --port P           receiver port (default 8439)\n"
        "  --token T          the pairing code to present (visible in the process list)\n"
        "  --token-file FILE  read the pairing code from the first line of FILE\n"
        "  VELMORA_TOKEN      (environment) the pairing code when neither option is given\n"
        "  --wav FILE         send a sound file (any rate, channels and format; converted)\n"
        "  --tone HZ          send a sine tone of 1 to 7999 Hz (endless without --seconds)\n"
        "  --stdin            read raw 16-bit little-endian mono PCM from standard input\n"
        "  --seconds S        send at most S seconds of audio on each connection\n"
        "  --packet-ms MS     length of each packet, 1 to 500 (default 100)\n"
        "  --burst            send as fast as the receiver answers, not at real-time pace\n"
        "  --connections N    number of connections, 1 to 64 (default 1; each sends all the audio)\n"
        "Simulating a phone on Wi-Fi (real-time pace only):\n"
        "  --jitter-ms SIGMA  extra network delay per packet, from a normal with this sigma\n"
        "                     truncated at 0 (0 to 1000)\n"
        "  --stall-prob P     chance of a 200-500 ms Wi-Fi stall before each packet (0 to 1);\n"
        "                     what queued meanwhile goes out back to back\n"
        "  --clock-ppm PPM    the phone's clock runs PPM parts per million fast (positive) or\n"
        "                     slow (negative), -10000 to 10000\n"
        "  --seed N           random seed (default 1); the same seed gives the same delays and stalls\n");
}
// Jitter, stalls and a clock offset all shift packets against a real-time schedule. With --burst
// there is no such schedule, since the next packet goes out as soon as the receiver answers.
inline std::string paceOptionsWithBurst() {
    return core::texts::sentence("--jitter-ms、--stall-prob 和 --clock-ppm 需要实时节奏，不能与 --burst 同用",
                                 "--jitter-ms, --stall-prob and --clock-ppm need real-time pace, not --burst");
}
// The sender has to be told the code that the receiver accepts. The receiver needs no such
// message: according to receiveUsage() it makes a code for the run when none is given.
inline std::string tokenRequired() {
    return core::texts::sentence("缺少 --token、--token-file 或 VELMORA_TOKEN",
                                 "--token, --token-file or VELMORA_TOKEN is required");
}
// "Exactly one" makes the sentence fit both mistakes, no input at all and more than one.
inline std::string oneInput() {
    return core::texts::sentence("请只指定 --wav、--tone 或 --stdin 其中之一",
                                 "give exactly one of --wav, --tone or --stdin");
}
// According to the usage, each connection sends all the audio, but standard input can be read just
// once, so several connections could not all have the full stream.
inline std::string stdinOneConnection() {
    return core::texts::sentence("--stdin 只能使用一个连接", "--stdin works with one connection only");
}
// Counts and measurements arrive as finished strings, here and in the texts below. Rounding and
// the number of digits are therefore the caller's decision and come out the same in both
// languages.
inline std::string packetsSent(const std::string& packets) {
    return core::texts::sentence("已发送数据包：{packets}", "packets sent: {packets}", {{"packets", packets}});
}
inline std::string answers(const std::string& list) {
    return core::texts::sentence("应答：{answers}", "answers: {answers}", {{"answers", list}});
}
// Used in place of answers() when the list is empty, as that sentence would otherwise stop after
// its colon.
inline std::string noAnswers() { return core::texts::sentence("应答：无", "answers: none"); }
// Both values describe the same amount of audio and must agree: at kUploadSampleRate, 48000
// samples are 3 s.
inline std::string audioAccepted(const std::string& seconds, const std::string& samples) {
    return core::texts::sentence("被接受的音频：{seconds} s ({samples} 个采样)",
                                 "audio accepted: {seconds} s ({samples} samples)",
                                 {{"seconds", seconds}, {"samples", samples}});
}
// The placeholder names differ from the parameter names, so check the pairs when changing the
// order. Speed is a bare factor, because the text adds the × itself: 10 s of audio sent in 2 s is
// 5. One connection at real-time pace carries 16000 samples of 2 bytes, about 0.032 MB/s plus
// headers, so a rate rounded to one decimal would read 0.0.
inline std::string elapsed(const std::string& seconds, const std::string& packetsPerSecond,
                           const std::string& megabytesPerSecond, const std::string& speed) {
    return core::texts::sentence(
        "用时：{seconds} s; 吞吐量：{packetRate} 包/秒，{byteRate} MB/s, {speed} 倍实时",
        "elapsed: {seconds} s; throughput: {packetRate} packets/s, {byteRate} MB/s, {speed}× real time",
        {{"seconds", seconds}, {"packetRate", packetsPerSecond}, {"byteRate", megabytesPerSecond}, {"speed", speed}});
}
// Two counts, because a loss need not lead to a new connection; givingUp() is the text for the
// case where the sender stops trying.
inline std::string connectionsLost(const std::string& lost, const std::string& reconnects) {
    return core::texts::sentence("连接中断：{lost}；重新连接：{reconnects}",
                                 "connections lost: {lost}; reconnects: {reconnects}",
                                 {{"lost", lost}, {"reconnects", reconnects}});
}
// Status and reason have the shape of the fields in Answer, with the number already turned into
// text, for example "connection 2: packet 17 answered 503 Service Unavailable". With an empty
// reason the line ends in a space.
inline std::string packetAnswered(const std::string& connection, const std::string& packet, const std::string& status,
                                  const std::string& reason) {
    return core::texts::sentence(
        "连接 {connection}: 数据包 {packet} 的应答：{status} {reason}",
        "connection {connection}: packet {packet} answered {status} {reason}",
        {{"connection", connection}, {"packet", packet}, {"status", status}, {"reason", reason}});
}
// 401 is the HTTP status for missing or wrong credentials. The number is part of the text, so
// other refusals need packetAnswered(), which takes the status as a value.
inline std::string tokenRefused() {
    return core::texts::sentence("接收端拒绝了配对码（401）：请检查 --token",
                                 "the receiver refused the token (401): check --token");
}
// "In a row" is a promise to the reader: the count behind this message has to start again after an
// accepted packet. It is about packets that were answered and refused, while givingUp() is about
// errors of the connection.
inline std::string rejectedTooOften(const std::string& connection) {
    return core::texts::sentence("连接 {connection}: 连续多次被拒绝，放弃",
                                 "connection {connection}: rejected too many times in a row, giving up",
                                 {{"connection", connection}});
}
// The error stands in the middle of the sentence, so it must have no full stop or line break of
// its own. With noAnswerInTime() it reads "connection 3: no answer in time; giving up after
// repeated failures".
inline std::string givingUp(const std::string& connection, const std::string& error) {
    return core::texts::sentence("连接 {connection}: {error}；多次重试失败，放弃",
                                 "connection {connection}: {error}; giving up after repeated failures",
                                 {{"connection", connection}, {"error", error}});
}
// Shares its form with givingUp() and differs in the outcome, so that a series of retries and its
// end read alike. The rule for the error text is the same.
inline std::string reconnecting(const std::string& connection, const std::string& error) {
    return core::texts::sentence("连接 {connection}: {error}；正在重新连接",
                                 "connection {connection}: {error}; reconnecting",
                                 {{"connection", connection}, {"error", error}});
}
// States the overall result without a number; the single refusals are told by packetAnswered().
inline std::string someRejected() {
    return core::texts::sentence("部分数据包被接收端拒绝", "the receiver rejected some packets");
}

// The upload connection.
inline std::string connectionLost(const std::string& detail) {
    // The wording fits UploadError::Kind::dropped, where the connection failed or closed before a
    // whole answer had come.
    return core::texts::sentence("连接中断：{detail}", "connection lost: {detail}", {{"detail", detail}});
}
// The wording fits UploadError::Kind::protocol: bytes did arrive, but not as an HTTP/1.x response.
// post() closes the connection in this case too, since the start of the next answer could no
// longer be found.
inline std::string unreadableAnswer(const std::string& detail) {
    return core::texts::sentence("无法识别接收端的应答：{detail}", "unreadable answer from the receiver: {detail}",
                                 {{"detail", detail}});
}
// Has no port, because a failed name lookup comes before any attempt to reach one. It belongs with
// cannotConnect() to UploadError::Kind::unreachable.
inline std::string cannotResolve(const std::string& host, const std::string& reason) {
    return core::texts::sentence("无法解析主机 {host}: {reason}", "cannot resolve host {host}: {reason}",
                                 {{"host", host}, {"reason", reason}});
}
inline std::string cannotConnect(const std::string& host, const std::string& port, const std::string& reason) {
    return core::texts::sentence("无法连接到 {host}:{port}: {reason}", "cannot connect to {host}:{port}: {reason}",
                                 {{"host", host}, {"port", port}, {"reason", reason}});
}
inline std::string notConnected() { return core::texts::sentence("未连接", "not connected"); }
// Leaves out the length of the wait, which post() documents as at most 15 s, so that limit can
// change without touching the text.
inline std::string noAnswerInTime() { return core::texts::sentence("等待应答超时", "no answer in time"); }
// An HTTP head does not announce its length and ends with an empty line. A reader therefore needs
// a limit of its own, and this is the text for reaching it.
inline std::string answerHeadTooLong() { return core::texts::sentence("应答头过长", "answer head too long"); }
// For a connection that ended before an answer came. An answer that began and then stopped within
// its body has its own text, answerBodyCut().
inline std::string closedWithoutAnswer() {
    return core::texts::sentence("接收端在应答前关闭了连接", "the receiver closed the connection without an answer");
}
inline std::string answerBodyCut() {
    // Here the head was received, so a status may be known, but fewer body bytes came than were
    // due.
    return core::texts::sentence("应答正文不完整", "the answer's body was cut short");
}

// Sound sources.
inline std::string cannotReadStdin(const std::string& reason) {
    // Meant for a failed read. Reaching the end of standard input is the normal end of the audio
    // and needs no message like this.
    return core::texts::sentence("读取标准输入失败：{reason}", "cannot read standard input: {reason}",
                                 {{"reason", reason}});
}
// The three clauses below fit as its reason, for example "cannot read sound file a.wav: the file
// holds no audio".
inline std::string cannotReadSoundFile(const std::string& path, const std::string& reason) {
    return core::texts::sentence("无法读取声音文件 {file}: {reason}", "cannot read sound file {file}: {reason}",
                                 {{"file", path}, {"reason", reason}});
}
// Either value at zero rules out the conversion: without channels there is nothing to mix down to
// mono, and without a rate there is no ratio to 16 kHz.
inline std::string noChannelsOrRate() {
    return core::texts::sentence("声道数或采样率无效", "no channels or no sample rate");
}
// For a rate that is present but cannot be converted, in contrast to the missing one in
// noChannelsOrRate(). The text adds no unit to the number.
inline std::string unsupportedRate(const std::string& rate) {
    return core::texts::sentence("不支持的采样率 {rate}", "unsupported sample rate {rate}", {{"rate", rate}});
}
// The file could be read but has no samples. As a packet holds at least one sample, there would be
// nothing to send.
inline std::string fileHoldsNoAudio() { return core::texts::sentence("文件中没有音频", "the file holds no audio"); }

// velmora-receive.
inline std::string receiveUsage() {
    // The options and ranges here have to agree with parseArguments in ReceiveOptions.cpp, for
    // example 1 to 500 for --latency-target and 0 as a permitted port. The two options described
    // as still accepted have branches there as well. The 3 % limit shows why a stall needs faster
    // playing: resampling can work off at most about 480 of 16000 samples per second, so an extra
    // 100 ms, or 1600 samples, would take over 3 s. Change both languages together.
    return core::texts::sentence(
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
// Names the variable, since there is no option to blame, and leaves out the value. parseArguments
// treats an empty variable as not set, so this is for a non-empty value that isValidToken()
// refuses.
inline std::string invalidEnvironmentToken() {
    return core::texts::sentence("VELMORA_TOKEN 的值无效", "VELMORA_TOKEN holds no valid pairing code");
}
// Latency control steers the backlog of a sink, so without one there is nothing to steer.
// parseArguments refuses the combination instead of ignoring the option.
inline std::string latencyControlNeedsSink() {
    return core::texts::sentence("--latency-control 需要 --sink", "--latency-control needs --sink");
}
// Suppression is applied on the way into the sink. The printed RMS describes the audio as
// received, so without a sink the option would have no visible effect there.
inline std::string noiseSuppressionNeedsSink() {
    return core::texts::sentence("--noise-suppression 需要 --sink", "--noise-suppression needs --sink");
}
// One text for two causes: --latency-target 100 without a sink, and the same option with --sink
// virtual --no-latency-control. In both cases no controller would use the target.
inline std::string latencyTargetNeedsControl() {
    return core::texts::sentence("--latency-target 需要 --sink，且不能与 --no-latency-control 同用",
                                 "--latency-target needs --sink, and not --no-latency-control");
}
// Monitoring means playing to a listener, whereas audio for the virtual microphone is picked up by
// recording programs. The message therefore points to the --sink value that does deliver there.
inline std::string virtualMicIsNoMonitor() {
    return core::texts::sentence(
        "Velmora 虚拟麦克风是输入设备，不能用于监听；请使用 --sink virtual",
        "the Velmora virtual microphone is an input, not a monitor output; use --sink virtual");
}
// Fits a search that named no device; a named one that is not found is reported by
// noMatchingOutput().
inline std::string noOutputDevice() {
    return core::texts::sentence("没有可用于播放的输出设备", "there is no output device to play on");
}
// The wanted text may be a device ID, a node name or a description, so it is quoted as the user
// gave it and not called by one of these.
inline std::string noMatchingOutput(const std::string& wanted) {
    return core::texts::sentence("没有与“{device}”匹配的输出设备", "no output device matches \"{device}\"",
                                 {{"device", wanted}});
}
// Differs from virtualMicDidNotAppear(): without a server there is nobody to ask for devices, so
// waiting longer for the microphone would not help.
inline std::string noAudioServer() {
    return core::texts::sentence("没有 PipeWire 音频服务器应答，找不到 Velmora 虚拟麦克风",
                                 "no PipeWire audio server answers, so the Velmora virtual microphone cannot be found");
}
// The length of the wait is a parameter, so the sentence stays true when the timeout changes. The
// closing question gives the user the two things to look at: the running velmora-halhost and its
// plug-in directory.
inline std::string virtualMicDidNotAppear(const std::string& seconds) {
    return core::texts::sentence(
        "Velmora 虚拟麦克风在 {seconds} 秒内没有出现：velmora-halhost 是否在运行，且其插件目录中有 "
        "VelmoraDriver.driver？",
        "the Velmora virtual microphone did not appear within {seconds} s: is velmora-halhost running "
        "with VelmoraDriver.driver in its plug-in directory?",
        {{"seconds", seconds}});
}
// All six parameters are strings, so swapped arguments compile without a warning; keep calls in
// this order. The text puts no unit after the levels in brackets, so it has to be part of the
// strings passed in. A packet of 100 ms shows 1600 samples.
inline std::string packetLine(const std::string& packet, const std::string& samples, const std::string& rms,
                              const std::string& rmsLevel, const std::string& peak, const std::string& peakLevel) {
    return core::texts::sentence(
        "数据包 {packet}: {samples} 个采样, RMS {rms} ({rmsLevel}), 峰值 {peak} ({peakLevel})",
        "packet {packet}: {samples} samples, RMS {rms} ({rmsLevel}), peak {peak} ({peakLevel})",
        {{"packet", packet},
         {"samples", samples},
         {"rms", rms},
         {"rmsLevel", rmsLevel},
         {"peak", peak},
         {"peakLevel", peakLevel}});
}
// Repeats the wording of packetLine() up to the peak, so changes to that part belong in both. The
// ratio needs enough decimals to be useful: a clock offset of 100 ppm is a ratio of about 1.0001.
// The backlog must bring its own unit.
inline std::string packetLineControlled(const std::string& packet, const std::string& samples, const std::string& rms,
                                        const std::string& rmsLevel, const std::string& peak,
                                        const std::string& peakLevel, const std::string& ratio,
                                        const std::string& backlog) {
    return core::texts::sentence(
        "数据包 {packet}: {samples} 个采样, RMS {rms} ({rmsLevel}), 峰值 {peak} ({peakLevel}), 比率 {ratio}, "
        "积压 {backlog}",
        "packet {packet}: {samples} samples, RMS {rms} ({rmsLevel}), peak {peak} ({peakLevel}), ratio "
        "{ratio}, backlog {backlog}",
        {{"packet", packet},
         {"samples", samples},
         {"rms", rms},
         {"rmsLevel", rmsLevel},
         {"peak", peak},
         {"peakLevel", peakLevel},
         {"ratio", ratio},
         {"backlog", backlog}});
}
// For a failure while writing to a file that is already open; cannotCreateWav() covers the earlier
// step and names the path.
inline std::string cannotWriteWav(const std::string& reason) {
    return core::texts::sentence("写入 WAV 文件失败：{reason}", "cannot write the WAV file: {reason}",
                                 {{"reason", reason}});
}
// Takes no reason, so the file name is the one detail the user gets.
inline std::string cannotWriteLatencyTrace(const std::string& path) {
    return core::texts::sentence("无法写入延迟记录 {file}", "cannot write the latency trace {file}", {{"file", path}});
}
inline std::string cannotCreateWav(const std::string& path, const std::string& reason) {
    return core::texts::sentence("无法创建 WAV 文件 {file}: {reason}", "cannot create WAV file {file}: {reason}",
                                 {{"file", path}, {"reason", reason}});
}
// Does not say what kind of file it is, so it also suits a named pipe given to --raw.
inline std::string cannotOpen(const std::string& path, const std::string& reason) {
    return core::texts::sentence("无法打开 {file}: {reason}", "cannot open {file}: {reason}",
                                 {{"file", path}, {"reason", reason}});
}
// In English, the status lines from here on begin with a capital, while the error texts begin in
// lower case and so also read well after a colon.
inline std::string deliveringToVirtualMic(const std::string& device) {
    return core::texts::sentence("正在送入 Velmora 虚拟麦克风（设备 {device}）",
                                 "Delivering to the Velmora virtual microphone (device {device})",
                                 {{"device", device}});
}
// With --sink monitor and no device, the tool picks the output itself, so this line is where the
// user learns which one it took.
inline std::string playingOn(const std::string& name, const std::string& device) {
    return core::texts::sentence("正在 {name} 上播放（设备 {device}）", "Playing on {name} (device {device})",
                                 {{"name", name}, {"device", device}});
}
// The form without a port number; cannotListenOnPort() is for when the number helps, as with
// "cannot listen on port 8439: Address already in use".
inline std::string cannotListen(const std::string& reason) {
    return core::texts::sentence("无法监听：{reason}", "cannot listen: {reason}", {{"reason", reason}});
}
inline std::string cannotListenOnPort(const std::string& port, const std::string& reason) {
    return core::texts::sentence("端口 {port} 无法监听：{reason}", "cannot listen on port {port}: {reason}",
                                 {{"port", port}, {"reason", reason}});
}
// After --port 0 this must be given the port that was really bound, not the 0 from the options,
// because the sender has to be told that number.
inline std::string listening(const std::string& port) {
    return core::texts::sentence("正在监听端口 {port}", "Listening on port {port}", {{"port", port}});
}
// When the code was made for this run, the user has no other source for it, so it must be shown
// before a sender can be set up.
inline std::string pairingCode(const std::string& code) {
    return core::texts::sentence("配对码：{code}", "Pairing code: {code}", {{"code", code}});
}
inline std::string pairingLink(const std::string& link) {
    return core::texts::sentence("配对链接：{link}", "Pairing link: {link}", {{"link", link}});
}
// A code can be valid for uploads and still not fit into a link: isValidToken() allows printable
// ASCII without spaces, such as desk-mic, while a link needs 12 hex digits. The text lists both
// conditions because either one can be the cause.
inline std::string noPairingLink() {
    return core::texts::sentence(
        "配对链接：无（需要局域网地址或 .local 主机名，以及 12 位十六进制配对码）",
        "Pairing link: none (it needs a LAN address or .local host name and a 12-digit hex code)");
}
// The command is meant to be copied, so it is the same in both languages and must not be
// translated. The device has to be in a form that the --target option of pw-record takes.
inline std::string recordIt(const std::string& device) {
    return core::texts::sentence("录制：pw-record --target {device} velmora.wav",
                                 "Record it: pw-record --target {device} velmora.wav", {{"device", device}});
}
inline std::string sendTestTone(const std::string& port, const std::string& code) {
    return core::texts::sentence("发送测试音：velmora-send --port {port} --token {code} --tone 440",
                                 "Send a test tone: velmora-send --port {port} --token {code} --tone 440",
                                 {{"port", port}, {"code", code}});
}
// For a listener that stops working after it was started; failing to start is told by
// cannotListen().
inline std::string listenerFailed(const std::string& reason) {
    return core::texts::sentence("监听失败：{reason}", "the listener failed: {reason}", {{"reason", reason}});
}
// The seconds follow from the samples at 16 kHz, not from the time the tool ran: 40 packets of
// 1600 samples are 64000 samples, or 4 s.
inline std::string received(const std::string& packets, const std::string& samples, const std::string& seconds) {
    return core::texts::sentence("共收到 {packets} 个数据包，{samples} 个采样 ({seconds} s)",
                                 "Received {packets} packets, {samples} samples ({seconds} s)",
                                 {{"packets", packets}, {"samples", samples}, {"seconds", seconds}});
}
// The two zero-filled counts are kept apart because they have different causes: "empty" means that
// the sink had no audio left, as happens when packets are late. Both are plain counts of frames
// next to each other, so swapping them would go unnoticed. The fill-ins are a length in
// milliseconds.
inline std::string sinkCounters(const std::string& zeroEmpty, const std::string& zeroBusy, const std::string& fillInMs,
                                const std::string& skipped) {
    return core::texts::sentence(
        "接收端：补零帧（无数据）{empty}，补零帧（忙）{busy}，已播放的填补：{fillIn} ms，跳过的周期：{skipped}",
        "Sink: zero-filled frames (empty) {empty}, zero-filled frames (busy) {busy}, fill-ins played: "
        "{fillIn} ms, skipped cycles: {skipped}",
        {{"empty", zeroEmpty}, {"busy", zeroBusy}, {"fillIn", fillInMs}, {"skipped", skipped}});
}
inline std::string streamCounters(const std::string& zeroEmpty, const std::string& zeroBusy,
                                  const std::string& fillInMs, const std::string& skipped) {
    return core::texts::sentence(
        "数据流期间：补零帧（无数据）{empty}，补零帧（忙）{busy}，已播放的填补：{fillIn} ms，跳过的周期："
        "{skipped}",
        "During the stream: zero-filled frames (empty) {empty}, zero-filled frames (busy) {busy}, "
        "fill-ins played: {fillIn} ms, skipped cycles: {skipped}",
        {{"empty", zeroEmpty}, {"busy", zeroBusy}, {"fillIn", fillInMs}, {"skipped", skipped}});
}
// The distance of the ratio from 1, in percent: 1.012 gives 1.2. The text adds the percent sign,
// and the usage gives 3 % as the limit.
inline std::string largestRatioDeviation(const std::string& percent) {
    return core::texts::sentence("最大比率偏差：{percent} %", "Largest ratio deviation: {percent} %",
                                 {{"percent", percent}});
}
// The two halves describe opposite troubles: concealment fills gaps where audio is missing, and
// faster playing works off a surplus after a stall. The bare number in brackets is a count, so 60
// ms (3) means 60 ms in three pieces.
inline std::string concealed(const std::string& ms, const std::string& count, const std::string& fasterSeconds) {
    return core::texts::sentence("隐藏：{ms} ms ({count})，加快播放：{faster} s",
                                 "Concealed: {ms} ms ({count}), played faster: {faster} s",
                                 {{"ms", ms}, {"count", count}, {"faster", fasterSeconds}});
}
// The target is shown in milliseconds, while the options hold it in samples, so 1600 samples must
// be passed as 100. The read size stays in samples. A clock offset of 100 ppm adds up to 0.36 s in
// an hour, which is why even a small value matters in a long stream.
inline std::string controller(const std::string& targetMs, const std::string& readSamples, const std::string& ppm,
                              const std::string& primedMs, const std::string& tails, const std::string& backlogs) {
    return core::texts::sentence(
        "控制器：目标 {target} ms，读取大小 {read} 个采样，时钟偏差 {ppm} ppm，开头补静音 {primed} ms，填补尾部 "
        "{tails}，无法读取的积压 {backlogs}",
        "Controller: target {target} ms, read size {read} samples, clock offset {ppm} ppm, silence "
        "primed {primed} ms, provisional tails {tails}, unreadable backlogs {backlogs}",
        {{"target", targetMs},
         {"read", readSamples},
         {"ppm", ppm},
         {"primed", primedMs},
         {"tails", tails},
         {"backlogs", backlogs}});
}

}  // namespace velmora::tools::texts
