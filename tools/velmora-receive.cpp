// velmora-receive: a diagnostic receiver for checking that a phone reaches
// this machine. Runs the application's Receiver on a port with a pairing code,
// prints one line per packet and can record what arrives to a WAV file.
#include "velmora/AppLocale.h"
#include "velmora/LANAddress.h"
#include "velmora/PairingLink.h"
#include "velmora/Receiver.h"
#include "velmora/tools/AudioSource.h"
#include "velmora/tools/UploadClient.h"

#include <signal.h>
#include <sndfile.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using velmora::AppLocale;

std::string tr(const char* chinese, const char* english) { return AppLocale::text(chinese, english); }

struct Options {
    std::uint16_t port = velmora::Receiver::defaultPort;
    std::optional<std::string> token;
    std::optional<std::string> wavPath;
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string usage() {
    return tr(
        "用法：velmora-receive [--port 端口] [--token 配对码] [--wav 文件]\n"
        "接收上传的音频，每个数据包打印一行（采样数、RMS、峰值）。\n"
        "  --port 端口     监听端口（默认 8439；0 表示任选空闲端口）\n"
        "  --token 配对码  接受的配对码（默认为本次运行生成一个）\n"
        "  --wav 文件      把收到的音频写入 WAV 文件（16 kHz 单声道 16 位）\n"
        "按 Ctrl+C 结束。\n",
        "usage: velmora-receive [--port P] [--token T] [--wav FILE]\n"
        "Receives uploaded audio and prints one line per packet (samples, RMS, peak).\n"
        "  --port P      port to listen on (default 8439; 0 picks a free port)\n"
        "  --token T     the pairing code to accept (default: one made for this run)\n"
        "  --wav FILE    write the received audio to a WAV file (16 kHz mono 16-bit)\n"
        "Stop with Ctrl+C.\n");
}

Options parseArguments(const std::vector<std::string>& args, bool& help) {
    Options o;
    help = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inlineValue;
        if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name.resize(eq);
        }
        auto value = [&]() -> std::string {
            if (inlineValue) return *inlineValue;
            if (i + 1 >= args.size()) throw UsageError(tr("选项缺少值：", "option needs a value: ") + name);
            return args[++i];
        };
        auto bad = [&](const std::string& v) {
            return UsageError(tr("选项 ", "invalid value for ") + name + tr(" 的值无效：", ": ") + "\"" + v + "\"");
        };
        if ((name == "--help" || name == "-h") && !inlineValue) {
            help = true;
        } else if (name == "--port") {
            std::string v = value();
            unsigned port = 0;
            auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
            if (v.empty() || ec != std::errc() || p != v.data() + v.size() || port > 65535) throw bad(v);
            o.port = static_cast<std::uint16_t>(port);
        } else if (name == "--token") {
            std::string v = value();
            if (!velmora::tools::isValidToken(v)) throw bad(v);
            o.token = v;
        } else if (name == "--wav") {
            std::string v = value();
            if (v.empty()) throw bad(v);
            o.wavPath = v;
        } else {
            throw UsageError(tr("未知参数：", "unknown argument: ") + args[i]);
        }
    }
    return o;
}

// Everything done with one received packet. It runs on the receiver's thread
// before the packet is answered, so it only prints and writes the file.
class PacketHandler {
public:
    explicit PacketHandler(SNDFILE* wav) : wav_(wav) {}

    void handle(const std::vector<float>& samples) {
        double sumSquares = 0;
        float peak = 0;
        for (float s : samples) {
            sumSquares += static_cast<double>(s) * s;
            peak = std::max(peak, std::fabs(s));
        }
        double rms = samples.empty() ? 0.0 : std::sqrt(sumSquares / static_cast<double>(samples.size()));
        ++packets_;
        samples_ += samples.size();
        std::printf("%s%llu: %zu%s, RMS %.4f (%s), %s %.4f (%s)\n", tr("数据包 ", "packet ").c_str(),
                    static_cast<unsigned long long>(packets_), samples.size(), tr(" 个采样", " samples").c_str(), rms,
                    dbfs(rms).c_str(), tr("峰值", "peak").c_str(), static_cast<double>(peak),
                    dbfs(peak).c_str());
        std::fflush(stdout);

        if (wav_) {
            pcm_.resize(samples.size());
            for (std::size_t i = 0; i < samples.size(); ++i) pcm_[i] = velmora::tools::toPcm16(samples[i]);
            if (sf_write_short(wav_, pcm_.data(), static_cast<sf_count_t>(pcm_.size())) !=
                    static_cast<sf_count_t>(pcm_.size()) &&
                !writeFailed_) {
                writeFailed_ = true;
                std::fprintf(stderr, "velmora-receive: %s%s\n", tr("写入 WAV 文件失败：", "cannot write the WAV file: ").c_str(),
                             sf_strerror(wav_));
            }
        }
    }

    std::uint64_t packets() const { return packets_; }
    std::uint64_t samples() const { return samples_; }

private:
    static std::string dbfs(double level) {
        if (level <= 0) return "-inf dBFS";
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f dBFS", 20.0 * std::log10(level));
        return buf;
    }

    SNDFILE* wav_;
    std::vector<std::int16_t> pcm_;
    std::uint64_t packets_ = 0;
    std::uint64_t samples_ = 0;
    bool writeFailed_ = false;
};

struct SndFileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};

// The receiver's first word: ready, or failed with a description.
struct ListenerState {
    std::mutex mutex;
    std::condition_variable changed;
    bool ready = false;
    std::optional<std::string> failure;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    Options options;
    try {
        bool help = false;
        options = parseArguments(args, help);
        if (help) {
            std::cout << usage();
            return 0;
        }
    } catch (const UsageError& e) {
        std::cerr << "velmora-receive: " << e.what() << "\n" << usage();
        return 2;
    }

    std::string token = options.token ? *options.token : velmora::PairingLink::generateCode();

    std::unique_ptr<SNDFILE, SndFileCloser> wav;
    if (options.wavPath) {
        SF_INFO info{};
        info.samplerate = static_cast<int>(velmora::tools::kUploadSampleRate);
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        wav.reset(sf_open(options.wavPath->c_str(), SFM_WRITE, &info));
        if (!wav) {
            std::cerr << "velmora-receive: " << tr("无法创建 WAV 文件 ", "cannot create WAV file ") << *options.wavPath
                      << ": " << sf_strerror(nullptr) << "\n";
            return 1;
        }
        // Keep the header current, so the file is readable even if this
        // process is killed before it can close it.
        sf_command(wav.get(), SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    }

    // SIGINT and SIGTERM are taken synchronously by the main thread (below),
    // never by a handler, so stopping is ordinary code.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    PacketHandler handler(wav.get());
    auto state = std::make_shared<ListenerState>();
    velmora::Receiver receiver;
    receiver.onSamples = [&handler](std::vector<float> samples) { handler.handle(samples); };
    receiver.onReady = [state] {
        std::lock_guard lock(state->mutex);
        state->ready = true;
        state->changed.notify_all();
    };
    receiver.onFailure = [state](std::string description) {
        std::lock_guard lock(state->mutex);
        if (!state->failure) state->failure = std::move(description);
        state->changed.notify_all();
    };
    try {
        receiver.start(options.port, token);
    } catch (const std::exception& e) {
        std::cerr << "velmora-receive: " << tr("无法监听：", "cannot listen: ") << e.what() << "\n";
        return 1;
    }

    auto failed = [&](const std::string& description) {
        receiver.stop();
        std::cerr << "velmora-receive: " << tr("端口 ", "cannot listen on port ") << options.port
                  << tr(" 无法监听：", ": ") << description << "\n";
        return 1;
    };
    {
        std::unique_lock lock(state->mutex);
        state->changed.wait(lock, [&] { return state->ready || state->failure; });
        if (state->failure) {
            std::string d = *state->failure;
            lock.unlock();
            return failed(d);
        }
    }

    std::uint16_t port = receiver.port();
    std::optional<std::string> address = velmora::LANAddress::ipv4();
    std::string host = address ? *address : velmora::LANAddress::hostName();
    auto link = velmora::PairingLink::create(host, token);

    std::printf("%s%u\n", tr("正在监听端口 ", "Listening on port ").c_str(), static_cast<unsigned>(port));
    std::printf("%s%s\n", tr("配对码：", "Pairing code: ").c_str(), token.c_str());
    if (link) {
        std::printf("%s%s\n", tr("配对链接：", "Pairing link: ").c_str(), link->payload().c_str());
    } else {
        std::printf("%s\n", tr("配对链接：无（需要局域网地址或 .local 主机名，以及 12 位十六进制配对码）",
                               "Pairing link: none (it needs a LAN address or .local host name and a 12-digit hex code)")
                                .c_str());
    }
    // Sent from this machine, the tone needs no address (velmora-send's
    // default host is loopback).
    std::printf("%svelmora-send --port %u --token %s --tone 440\n", tr("发送测试音：", "Send a test tone: ").c_str(),
                static_cast<unsigned>(port), token.c_str());
    std::fflush(stdout);

    int status = 0;
    timespec tick{0, 200'000'000};
    for (;;) {
        if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) break;
        std::lock_guard lock(state->mutex);
        if (state->failure) {
            std::cerr << "velmora-receive: " << tr("监听失败：", "the listener failed: ") << *state->failure << "\n";
            status = 1;
            break;
        }
    }
    receiver.stop();  // no packet reaches the handler after this
    wav.reset();
    std::printf("%s%llu%s%llu%s (%.3f s)\n", tr("共收到 ", "Received ").c_str(),
                static_cast<unsigned long long>(handler.packets()), tr(" 个数据包，", " packets, ").c_str(),
                static_cast<unsigned long long>(handler.samples()), tr(" 个采样", " samples").c_str(),
                static_cast<double>(handler.samples()) / velmora::tools::kUploadSampleRate);
    std::fflush(stdout);
    return status;
}
