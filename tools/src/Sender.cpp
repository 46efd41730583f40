/*
 * Turns command-line arguments into checked options and uploads audio in packets over one or more
 * parallel connections. The parsed options give a source factory, and run starts one worker per
 * connection, each with its own source, socket and partial summary, then adds the parts up. A
 * worker reads a packet, waits for its due time unless in burst mode, and posts it until an answer
 * comes. Workers share the options, the factory, the message callback and a stop flag, so a fatal
 * failure on one connection ends them all.
 */
#include "velmora/tools/Sender.h"

#include "velmora/core/AppLocale.h"
#include "velmora/tools/UploadClient.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <thread>

namespace velmora::tools {

namespace {

using Clock = std::chrono::steady_clock;

// A connection that fails this many requests in a row, with no answer 200 in
// between, is given up: the receiver is clearly not taking our audio.
constexpr unsigned kMaxConsecutiveFailures = 8;
// The wait doubles with each failure in a row: 100, 200, 400, 800, 1600, then 2000 ms by the cap.
// The eighth failure gives up without waiting.
constexpr auto kFirstBackoff = std::chrono::milliseconds(100);
constexpr auto kMaxBackoff = std::chrono::milliseconds(2000);

std::string tr(const char* chinese, const char* english) { return AppLocale::text(chinese, english); }

// Accepts the text only if the number uses all of it, so "12x", " 12" and the empty string fail. A
// value too big for T also fails, as does a minus sign when T is unsigned.
template <class T>
bool parseInteger(const std::string& text, T& out) {
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && ec == std::errc() && p == text.data() + text.size();
}

// from_chars also reads "inf" and "nan", and NaN would slip through range checks written as "less
// than" or "greater than", so non-finite values are refused here.
bool parseNumber(const std::string& text, double& out) {
    if (text.empty()) return false;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && p == text.data() + text.size() && std::isfinite(out);
}

UsageError badValue(const std::string& option, const std::string& value) {
    return UsageError(tr("选项 ", "invalid value for ") + option + tr(" 的值无效：", ": ") + "\"" + value + "\"");
}

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

}  // namespace

// The ranges and defaults below are plain text, not taken from the checks in parseSendArguments,
// so a changed limit has to be edited in both languages as well as in the parser.
std::string sendUsage() {
    return tr(
        "用法：velmora-send [--host 主机] [--port 端口] [--token 配对码 | --token-file 文件] (--wav 文件 | --tone 频率 | --stdin)\n"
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
        "  --stall-prob 概率    每个数据包之前出现 200 到 500 毫秒 Wi-Fi 停顿的概率（0 到 1），之后积压的数据包连续发出\n"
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

// Checks each value as it is met and leaves rules that span several options until after the loop,
// so the order of the options does not matter. Bad input is thrown as UsageError. For a plain
// setting given twice the last one wins.
SendOptions parseSendArguments(const std::vector<std::string>& args, bool& help) {
    SendOptions o;
    help = false;
    bool haveToken = false;
    std::optional<std::string> tokenFile;
    int inputs = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inlineValue;
        // Splits "--port=80" at the first equals sign, so a value may itself contain one:
        // "--token=a=b" gives "a=b".
        if (name.rfind("--", 0) == 0) {
            auto eq = name.find('=');
            if (eq != std::string::npos) {
                inlineValue = name.substr(eq + 1);
                name.resize(eq);
            }
        }
        auto flag = [&] {
            if (inlineValue) throw UsageError(tr("选项不接受值：", "option takes no value: ") + name);
        };
        // Takes the text after the equals sign or else the next argument, advancing i so that the
        // loop does not read that argument as an option. The next argument is taken whatever it
        // starts with, which lets "--clock-ppm -50" work.
        auto value = [&]() -> std::string {
            if (inlineValue) return *inlineValue;
            if (i + 1 >= args.size()) throw UsageError(tr("选项缺少值：", "option needs a value: ") + name);
            return args[++i];
        };
        if (name == "--help" || name == "-h") {
            flag();
            help = true;
        } else if (name == "--host") {
            o.host = value();
            if (o.host.empty()) throw badValue(name, o.host);
        } else if (name == "--port") {
            std::string v = value();
            // Parsed into a wider type and checked before the narrowing cast, which would turn
            // 70000 into 4464.
            unsigned port = 0;
            if (!parseInteger(v, port) || port < 1 || port > 65535) throw badValue(name, v);
            o.port = static_cast<std::uint16_t>(port);
        } else if (name == "--token") {
            if (haveToken) throw UsageError(tr("配对码只能给出一次", "give the pairing code once"));
            o.token = value();
            if (!isValidToken(o.token)) throw badValue(name, o.token);
            haveToken = true;
        } else if (name == "--token-file") {
            if (haveToken) throw UsageError(tr("配对码只能给出一次", "give the pairing code once"));
            tokenFile = value();
            if (tokenFile->empty()) throw badValue(name, *tokenFile);
            haveToken = true;
        } else if (name == "--wav") {
            o.wavPath = value();
            if (o.wavPath.empty()) throw badValue(name, o.wavPath);
            o.input = SendOptions::Input::wav;
            ++inputs;
        } else if (name == "--tone") {
            std::string v = value();
            // A tone at or above half the sample rate cannot be represented and would fold back to
            // a lower pitch, so 8000 is refused while 7999.5 passes.
            if (!parseNumber(v, o.toneHz) || o.toneHz < 1 || o.toneHz >= kUploadSampleRate / 2) {
                throw badValue(name, v);
            }
            o.input = SendOptions::Input::tone;
            ++inputs;
        } else if (name == "--stdin") {
            flag();
            o.input = SendOptions::Input::standardInput;
            ++inputs;
        } else if (name == "--seconds") {
            std::string v = value();
            double s = 0;
            // Up to a year of audio; also keeps the sample count far from overflow.
            if (!parseNumber(v, s) || s <= 0 || s > 366.0 * 86400) throw badValue(name, v);
            o.seconds = s;
        } else if (name == "--packet-ms") {
            std::string v = value();
            if (!parseInteger(v, o.packetMs) || o.packetMs < 1 || o.packetMs > 500) throw badValue(name, v);
        } else if (name == "--burst") {
            flag();
            o.burst = true;
        } else if (name == "--connections") {
            std::string v = value();
            if (!parseInteger(v, o.connections) || o.connections < 1 || o.connections > 64) {
                throw badValue(name, v);
            }
        } else if (name == "--jitter-ms") {
            std::string v = value();
            if (!parseNumber(v, o.jitterMs) || o.jitterMs < 0 || o.jitterMs > 1000) throw badValue(name, v);
        } else if (name == "--stall-prob") {
            std::string v = value();
            if (!parseNumber(v, o.stallProbability) || o.stallProbability < 0 || o.stallProbability > 1)
                throw badValue(name, v);
        } else if (name == "--clock-ppm") {
            std::string v = value();
            if (!parseNumber(v, o.clockPpm) || o.clockPpm < -10000 || o.clockPpm > 10000) throw badValue(name, v);
        } else if (name == "--seed") {
            std::string v = value();
            if (!parseInteger(v, o.seed)) throw badValue(name, v);
        } else {
            throw UsageError(tr("未知参数：", "unknown argument: ") + args[i]);
        }
    }
    // Help skips the checks across options, so it works without a token or an input; a malformed
    // option elsewhere on the line has still thrown by now.
    if (help) return o;
    // Burst mode has no schedule to delay or stretch. The values are compared, not the presence of
    // the options, so an explicit "--jitter-ms 0" may go with --burst.
    if (o.burst && (o.jitterMs > 0 || o.stallProbability > 0 || o.clockPpm != 0)) {
        throw UsageError(tr("--jitter-ms、--stall-prob 和 --clock-ppm 需要实时节奏，不能与 --burst 同用",
                            "--jitter-ms, --stall-prob and --clock-ppm need real-time pace, not --burst"));
    }
    if (!haveToken) {
        // The environment is looked at only when neither token option was given, and an empty
        // variable counts as unset.
        const char* fromEnvironment = std::getenv(kTokenEnvironmentVariable);
        if (!fromEnvironment || !*fromEnvironment)
            throw UsageError(tr("缺少 --token、--token-file 或 VELMORA_TOKEN",
                                "--token, --token-file or VELMORA_TOKEN is required"));
        if (!isValidToken(fromEnvironment)) throw badValue(kTokenEnvironmentVariable, fromEnvironment);
        o.token = fromEnvironment;
    }
    // Counts occurrences, not kinds, so two --tone options are refused just like --tone with
    // --wav.
    if (inputs != 1) {
        throw UsageError(tr("请只指定 --wav、--tone 或 --stdin 其中之一",
                            "give exactly one of --wav, --tone or --stdin"));
    }
    // Standard input is a single stream: several connections would each take part of the bytes
    // instead of all the audio.
    if (o.input == SendOptions::Input::standardInput && o.connections != 1) {
        throw UsageError(tr("--stdin 只能使用一个连接", "--stdin works with one connection only"));
    }
    // The file is read last, after the cheaper checks have passed. The length limit has to wait
    // for the whole line too, because host and port take up room in the same request head.
    if (tokenFile) o.token = readTokenFile(*tokenFile);
    if (const std::size_t limit = maxTokenLength(o.host, o.port); o.token.size() > limit)
        throw UsageError(tokenTooLongMessage(limit));
    return o;
}

// True when the run had no failure and no answer other than 200. Lost connections and reconnects
// do not count against it: 50 answers of 200 with two reconnects is still clean, while a single
// 503 is not.
bool SendSummary::clean() const {
    if (failure != Failure::none) return false;
    for (const auto& [status, count] : answers) {
        if (status != 200 && count > 0) return false;
    }
    return true;
}

std::string SendSummary::describe() const {
    std::ostringstream out;
    out << tr("已发送数据包：", "packets sent: ") << packetsSent << "\n";
    out << tr("应答：", "answers: ");
    if (answers.empty()) out << tr("无", "none");
    bool first = true;
    for (const auto& [status, count] : answers) {
        out << (first ? "" : ", ") << status << " × " << count;
        first = false;
    }
    out << "\n";
    // Accepted samples as seconds of audio: 40000 samples are 2.5 s, and if that took 2 s to send,
    // the last figure of the throughput line is 1.25 times real time.
    double audio = static_cast<double>(samplesAccepted) / kUploadSampleRate;
    out << tr("被接受的音频：", "audio accepted: ") << fixed(audio, 3) << " s (" << samplesAccepted
        << tr(" 个采样)", " samples)") << "\n";
    // Avoids dividing by zero in the rates when no time was measured; the elapsed time itself is
    // printed unchanged.
    double t = elapsedSeconds > 0 ? elapsedSeconds : 1e-9;
    out << tr("用时：", "elapsed: ") << fixed(elapsedSeconds, 3) << " s; " << tr("吞吐量：", "throughput: ")
        << fixed(static_cast<double>(packetsSent) / t, 1) << tr(" 包/秒，", " packets/s, ")
        << fixed(static_cast<double>(bytesSent) / t / 1e6, 2) << " MB/s, " << fixed(audio / t, 2)
        << tr(" 倍实时", "× real time") << "\n";
    out << tr("连接中断：", "connections lost: ") << dropped << tr("；重新连接：", "; reconnects: ") << reconnects
        << "\n";
    return out.str();
}

// Each worker calls the factory once on its own thread, so with several connections it must cope
// with concurrent calls.
Sender::Sender(SendOptions options, SourceFactory makeSource)
    : options_(std::move(options)), makeSource_(std::move(makeSource)) {}

// The flag is set under the mutex so that a worker that has just tested it but not yet begun to
// wait cannot miss the wake-up. run does not reset it.
void Sender::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
}

// Returns true when the deadline came and false when stop was called, which callers take as the
// order to quit. A deadline already past returns at once, and that is how a late worker catches
// up.
template <class TimePoint>
bool Sender::sleepUntil(TimePoint deadline) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_until(lock, deadline, [&] { return stopping_.load(); });
}

// Lets one worker at a time into the callback. It has its own mutex, so a slow callback does not
// hold up stop or the sleeping workers.
void Sender::message(const std::string& text) {
    std::lock_guard lock(messageMutex_);
    if (onMessage) onMessage(text);
}

// Notes the failure in the worker's own summary and then stops every connection. It does not end
// the calling worker, which must return after it.
void Sender::fail(SendSummary& mine, SendSummary::Failure failure, const std::string& text) {
    mine.failure = failure;
    mine.failureMessage = text;
    stop();
}

SendSummary Sender::run() {
    auto start = Clock::now();
    // Sized before the first thread starts so the references handed out stay valid. Each worker
    // writes to its own element only, so the counters need no lock; they are read after the joins.
    std::vector<SendSummary> parts(options_.connections);
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < options_.connections; ++i) {
        threads.emplace_back([this, i, &parts] { worker(i, parts[i]); });
    }
    // The first connection runs on the caller's thread, so N connections need N - 1 extra threads
    // and run returns once all are finished. At least one connection is required, since parts[0]
    // is used without a check.
    worker(0, parts[0]);
    for (auto& t : threads) t.join();

    SendSummary total;
    for (const auto& p : parts) {
        total.packetsSent += p.packetsSent;
        total.samplesAccepted += p.samplesAccepted;
        total.bytesSent += p.bytesSent;
        total.dropped += p.dropped;
        total.reconnects += p.reconnects;
        for (const auto& [status, count] : p.answers) total.answers[status] += count;
        // A refused token explains everything else that went wrong, so it is
        // the one reported; otherwise the lowest connection's failure.
        using F = SendSummary::Failure;
        // If connection 1 gave up and connection 3 was refused with 401, the 401 is reported;
        // between two failures of other kinds the earlier connection's stays.
        if (p.failure != F::none &&
            (total.failure == F::none || (p.failure == F::unauthorized && total.failure != F::unauthorized))) {
            total.failure = p.failure;
            total.failureMessage = p.failureMessage;
        }
    }
    total.elapsedSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    return total;
}

// The outer loop takes one packet at a time from the source; the inner loop stays on that packet
// until it is answered or the worker ends. Failing to make the first connection is final, whereas
// a connection lost later is retried with growing waits.
void Sender::worker(unsigned index, SendSummary& mine) {
    const std::string who = tr("连接 ", "connection ") + std::to_string(index + 1) + ": ";
    std::unique_ptr<SampleSource> source;
    try {
        source = makeSource_();
    } catch (const std::exception& e) {
        fail(mine, SendSummary::Failure::source, e.what());
        return;
    }
    UploadConnection conn(options_.host, options_.port, options_.token);
    try {
        conn.connect();
    } catch (const UploadError& e) {
        fail(mine, SendSummary::Failure::unreachable, e.what());
        return;
    }

    // The limit in samples: 1.5 seconds are 24000. A tiny value that rounds to 0 is raised to 1,
    // and without --seconds the source alone decides when to end.
    const std::uint64_t limit = options_.seconds
                                    ? std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(
                                                                     *options_.seconds * kUploadSampleRate)))
                                    : UINT64_MAX;
    std::vector<std::int16_t> samples(options_.packetSamples());
    std::uint64_t produced = 0;
    std::uint64_t packetNumber = 0;
    unsigned failures = 0;
    // Taken after connecting, so time spent on the connection does not make the first packets
    // late.
    const auto start = Clock::now();
    // The simulated network: each connection its own reproducible stream.
    std::mt19937_64 random(options_.seed + index);
    // The option is in milliseconds and the distribution works in seconds. The generator is seeded
    // with seed plus index, so connections differ from each other but repeat from run to run.
    std::normal_distribution<double> jitter(0.0, options_.jitterMs / 1000.0);
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    std::uniform_real_distribution<double> stallLength(0.2, 0.5);
    Clock::time_point stalledUntil = start;

    while (!stopping_ && produced < limit) {
        // Cuts the last packet to the limit: with 1600-sample packets and a limit of 4000 the
        // reads ask for 1600, 1600 and 800.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(samples.size(), limit - produced));
        std::size_t got;
        try {
            got = source->read(std::span(samples.data(), want));
        } catch (const std::exception& e) {
            fail(mine, SendSummary::Failure::source, e.what());
            return;
        }
        if (got == 0) break;
        auto packet = encodePacket(std::span(samples.data(), got));
        ++packetNumber;

        // A phone sends each packet once it has recorded it; keep to that
        // schedule (measured from the start, so it does not drift) but never
        // skip audio when behind. The phone's clock may run fast or slow.
        if (!options_.burst) {
            // produced does not count this packet yet, so the first is due at start and, with
            // 1600-sample packets, the second 0.1 s later. A clock 10000 ppm fast divides by 1.01,
            // making sample 16000 due after about 0.990 s.
            const double recorded = static_cast<double>(produced) / kUploadSampleRate / (1.0 + options_.clockPpm * 1e-6);
            auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(recorded));
            if (options_.jitterMs > 0) {
                double delay = 0;
                // Negative draws are thrown away and drawn again; clamping them would give about
                // half of the packets a delay of exactly 0. The delay moves this packet's due time
                // alone, as the next one is computed afresh.
                do delay = jitter(random);
                while (delay < 0);
                due += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(delay));
            }
            if (options_.stallProbability > 0 && chance(random) < options_.stallProbability) {
                // The link goes quiet from when this packet would have gone;
                // it and whatever follows wait for it to come back.
                stalledUntil = std::max(due, Clock::now()) + std::chrono::duration_cast<Clock::duration>(
                                                                 std::chrono::duration<double>(stallLength(random)));
            }
            // Also holds back later packets whose time falls inside the stall: with the link quiet
            // until 1.3 s, packets due at 1.0, 1.1 and 1.2 s all become due at 1.3 s and leave one
            // after another.
            due = std::max(due, stalledUntil);
            if (!sleepUntil(due)) break;
        }
        // Counted before the packet is posted, so a rejected packet uses up the limit too and the
        // schedule moves on past it.
        produced += got;

        // An answer leaves this loop, whether 200 or a rejection that is not fatal; an UploadError
        // goes round again with the same packet.
        for (;;) {
            try {
                // The connection may have been closed by a rejection, an error or an answer that
                // did not keep it alive. The reconnect is counted after connect returns, so failed
                // attempts are not included.
                if (!conn.connected()) {
                    conn.connect();
                    ++mine.reconnects;
                }
                Answer a = conn.post(packet);
                // Reached once an answer has arrived, so packets and bytes count rejected requests
                // but not attempts that ended in an error.
                ++mine.packetsSent;
                mine.bytesSent += conn.lastRequestBytes();
                ++mine.answers[a.status];
                if (a.status == 200) {
                    mine.samplesAccepted += got;
                    failures = 0;
                    break;
                }
                message(who + tr("数据包 ", "packet ") + std::to_string(packetNumber) + tr(" 的应答：", " answered ") +
                        std::to_string(a.status) + " " + a.reason);
                conn.close();
                if (a.status == 401) {
                    fail(mine, SendSummary::Failure::unauthorized,
                         tr("接收端拒绝了配对码（401）：请检查 --token", "the receiver refused the token (401): check --token"));
                    return;
                }
                // The rejected packet would only be rejected again: go on
                // with the next one on a new connection.
                if (++failures >= kMaxConsecutiveFailures) {
                    fail(mine, SendSummary::Failure::gaveUp,
                         who + tr("连续多次被拒绝，放弃", "rejected too many times in a row, giving up"));
                    return;
                }
                break;
            } catch (const UploadError& e) {
                conn.close();
                // An unreachable error comes from connect itself, when there was no open
                // connection to lose.
                if (e.kind() != UploadError::Kind::unreachable) ++mine.dropped;
                if (++failures >= kMaxConsecutiveFailures) {
                    fail(mine, SendSummary::Failure::gaveUp,
                         who + e.what() + tr("；多次重试失败，放弃", "; giving up after repeated failures"));
                    return;
                }
                message(who + e.what() + tr("；正在重新连接", "; reconnecting"));
                // failures is between 1 and 7 here, so the shift is at most 6 and the largest
                // product, 6400 ms, is cut to the cap.
                auto backoff = std::min<Clock::duration>(kMaxBackoff, kFirstBackoff * (1u << (failures - 1)));
                if (!sleepUntil(Clock::now() + backoff)) return;
                // The lost packet is sent again on the new connection.
            }
        }
    }
}

// Builds the factory that the workers call. The lambdas capture copies or shared ownership, not
// the options, so the factory may outlive them.
Sender::SourceFactory makeSourceFactory(const SendOptions& options) {
    switch (options.input) {
    case SendOptions::Input::tone: {
        double hz = options.toneHz;
        return [hz] { return std::make_unique<ToneSource>(hz); };
    }
    case SendOptions::Input::wav: {
        std::size_t max = options.seconds ? static_cast<std::size_t>(std::llround(*options.seconds * kUploadSampleRate))
                                          : SIZE_MAX;
        // The file is decoded once, here, so a bad file throws before any connection is made. The
        // sources share the samples, and each keeps its own read position.
        auto samples = std::make_shared<const std::vector<std::int16_t>>(loadSoundFile(options.wavPath, max));
        return [samples] { return std::make_unique<BufferSource>(samples); };
    }
    case SendOptions::Input::standardInput:
        return [] { return std::make_unique<FdSource>(STDIN_FILENO); };
    }
    return {};
}

}  // namespace velmora::tools
