// velmora-receive: a diagnostic receiver for checking that a phone reaches
// this machine. Runs the application's Receiver on a port with a pairing code,
// prints one line per packet and can record what arrives to a WAV file. With
// --sink it also delivers every packet the way a session of the application
// does: into the virtual microphone through DriverBridge, or to an output
// device through AudioOutput's FIFO, optionally through the latency
// controller (--latency-control).
#include "velmora/core/AppLocale.h"
#include "velmora/delivery/AudioOutput.h"
#include "velmora/delivery/DriverBridge.h"
#include "velmora/core/Error.h"
#include "velmora/ingest/LANAddress.h"
#include "velmora/delivery/LatencyController.h"
#include "velmora/delivery/SampleDelivery.h"
#include "velmora/core/PairingLink.h"
#include "velmora/ingest/Receiver.h"
#include "velmora/hal/AudioSystem.h"
#include "velmora/hal/CoreFoundation.h"
#include "velmora/hal/PipeWireAudioSystem.h"
#include "velmora/tools/AudioSource.h"
#include "velmora/tools/UploadClient.h"

#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using velmora::AppLocale;

std::string tr(const std::string& chinese, const std::string& english) { return AppLocale::text(chinese, english); }

enum class SinkKind { none, virtualMicrophone, monitor };

struct Options {
    std::uint16_t port = velmora::Receiver::defaultPort;
    std::optional<std::string> token;
    std::optional<std::string> wavPath;
    SinkKind sink = SinkKind::none;
    // --sink monitor=DEVICE: a device ID or a node name or description.
    std::optional<std::string> monitorDevice;
    bool latencyControl = false;
    velmora::LatencyControlConfig latency;
    std::optional<std::string> rawPath;
    bool version = false;  // --version: print the program's version and exit 0
};

// How long --sink virtual waits for velmora-halhost to publish the device.
constexpr std::chrono::seconds kVirtualDeviceWait{10};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string usage() {
    return tr(
        "用法：velmora-receive [--port 端口] [--token 配对码 | --token-file 文件] [--wav 文件] [--raw 文件]\n"
        "                      [--sink virtual|monitor[=设备]] [--latency-control [--latency-target 毫秒]]\n"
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
        "  --latency-control\n"
        "                  配合 --sink：把接收端的积压保持在按到达抖动测得的目标附近（±3% 内的重采样，\n"
        "                  停顿之后不改音高地加快播放），数据包迟到时用隐藏音频代替静音；\n"
        "                  每行另外打印比率和积压\n"
        "  --latency-target 毫秒\n"
        "                  用固定的积压低水位目标（1 到 500）代替测得的目标，用于测量\n"
        "按 Ctrl+C 结束。\n",
        "usage: velmora-receive [--port P] [--token T | --token-file FILE] [--wav FILE] [--raw FILE]\n"
        "                       [--sink virtual|monitor[=DEVICE]] [--latency-control [--latency-target MS]]\n"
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
        "  --latency-control\n"
        "                with --sink: keep the sink's backlog near a target measured from the\n"
        "                arrival jitter (resampling within +-3 %, and after a stall playing faster\n"
        "                at the same pitch), and fill in for late packets instead of playing\n"
        "                silence; each line also shows the ratio and the backlog\n"
        "  --latency-target MS\n"
        "                a fixed low-water target for the backlog, 1 to 500, instead of the\n"
        "                measured one, for measurements\n"
        "Stop with Ctrl+C.\n");
}

// Throws UsageError for bad arguments, std::runtime_error when the token file
// cannot be read.
Options parseArguments(const std::vector<std::string>& args, bool& help) {
    Options o;
    std::optional<std::string> tokenFile;
    help = false;
    bool targetGiven = false;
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
        } else if (name == "--version" && !inlineValue) {
            o.version = true;
        } else if (name == "--port") {
            std::string v = value();
            unsigned port = 0;
            auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
            if (v.empty() || ec != std::errc() || p != v.data() + v.size() || port > 65535) throw bad(v);
            o.port = static_cast<std::uint16_t>(port);
        } else if (name == "--token") {
            if (o.token || tokenFile) throw UsageError(tr("配对码只能给出一次", "give the pairing code once"));
            std::string v = value();
            if (!velmora::tools::isValidToken(v)) throw bad(v);
            o.token = v;
        } else if (name == "--token-file") {
            if (o.token || tokenFile) throw UsageError(tr("配对码只能给出一次", "give the pairing code once"));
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
            o.latencyControl = true;
        } else if (name == "--latency-target") {
            std::string v = value();
            unsigned ms = 0;
            auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
            if (v.empty() || ec != std::errc() || p != v.data() + v.size() || ms < 1 || ms > 500) throw bad(v);
            o.latency.targetSamples = std::int64_t(ms) * 16;
            o.latency.adaptiveTarget = false;
            targetGiven = true;
        } else if (name == "--sink") {
            std::string v = value();
            if (v == "virtual") {
                o.sink = SinkKind::virtualMicrophone;
                o.monitorDevice.reset();
            } else if (v == "monitor") {
                o.sink = SinkKind::monitor;
                o.monitorDevice.reset();
            } else if (v.rfind("monitor=", 0) == 0 && v.size() > 8) {
                o.sink = SinkKind::monitor;
                o.monitorDevice = v.substr(8);
            } else {
                throw bad(v);
            }
        } else {
            throw UsageError(tr("未知参数：", "unknown argument: ") + args[i]);
        }
    }
    // Asking for the usage or the version needs no token and no sink.
    if (help || o.version) return o;
    if (tokenFile) {
        o.token = velmora::tools::readTokenFile(*tokenFile);
    } else if (!o.token) {
        const char* fromEnvironment = std::getenv(velmora::tools::kTokenEnvironmentVariable);
        if (fromEnvironment && *fromEnvironment) {
            if (!velmora::tools::isValidToken(fromEnvironment))
                throw UsageError(tr("VELMORA_TOKEN 的值无效", "VELMORA_TOKEN holds no valid pairing code"));
            o.token = fromEnvironment;
        }
    }
    if (o.latencyControl && o.sink == SinkKind::none)
        throw UsageError(tr("--latency-control 需要 --sink", "--latency-control needs --sink"));
    if (targetGiven && !o.latencyControl)
        throw UsageError(tr("--latency-target 需要 --latency-control", "--latency-target needs --latency-control"));
    return o;
}

// Where each packet goes besides the printout. Started before the receiver
// listens and stopped after it has stopped, so deliver() never overlaps them.
class Sink {
public:
    virtual ~Sink() = default;
    // On the receiver's thread, before the packet is answered: one push or
    // one FIFO append, nothing slower.
    virtual void deliver(const std::vector<float>& samples) = 0;
    virtual void stop() = 0;
    // The controller when --latency-control is on, else null.
    virtual velmora::LatencyController* controller() = 0;
};

// The virtual microphone, as a session of the application feeds it: the ring
// is emptied at start and stop, and every packet goes through the
// application's delivery path.
class VirtualMicrophoneSink final : public Sink {
public:
    // Throws velmora::Error when the ring cannot be reset.
    VirtualMicrophoneSink(AudioObjectID device, std::optional<velmora::LatencyControlConfig> latency)
        : delivery_(velmora::SinkChoice::virtualMicrophone, bridge_, {}, latency) {
        bridge_->start(device);
    }
    ~VirtualMicrophoneSink() override { stop(); }

    void deliver(const std::vector<float>& samples) override {
        const std::optional<OSStatus> status = delivery_.deliver(samples);
        // A failed push loses this packet only; the next one tries again
        // (the bridge follows the device if its ID changed).
        if (status && *status != kAudioHardwareNoError) {
            std::fprintf(stderr, "velmora-receive: %s\n", velmora::DriverBridge::writeFailure(*status).c_str());
        }
    }
    void stop() override { bridge_->stop(); }
    velmora::LatencyController* controller() override { return delivery_.controller(); }

private:
    std::shared_ptr<velmora::DriverBridge> bridge_ = std::make_shared<velmora::DriverBridge>();
    velmora::SampleDelivery delivery_;
};

// Monitor playback: packets go into the output's FIFO, which the playback
// stream drains.
class MonitorSink final : public Sink {
public:
    // Throws velmora::Error when playback cannot start on `device`.
    MonitorSink(AudioObjectID device, std::optional<velmora::LatencyControlConfig> latency)
        : delivery_(velmora::SinkChoice::monitorOutput, {}, output_, latency) {
        output_->start(device);
    }
    ~MonitorSink() override { stop(); }

    void deliver(const std::vector<float>& samples) override { (void)delivery_.deliver(samples); }
    void stop() override { output_->stop(); }
    velmora::LatencyController* controller() override { return delivery_.controller(); }

private:
    std::shared_ptr<velmora::AudioOutput> output_ = std::make_shared<velmora::AudioOutput>();
    velmora::SampleDelivery delivery_;
};

// Everything done with one received packet. It runs on the receiver's thread
// before the packet is answered, so it only delivers, prints and writes the
// file.
class PacketHandler {
public:
    PacketHandler(SNDFILE* wav, int raw, Sink* sink) : wav_(wav), raw_(raw), sink_(sink) {}

    void handle(const std::vector<float>& samples) {
        if (raw_ >= 0) writeRaw(samples);
        if (sink_) sink_->deliver(samples);
        double sumSquares = 0;
        float peak = 0;
        for (float s : samples) {
            sumSquares += static_cast<double>(s) * s;
            peak = std::max(peak, std::fabs(s));
        }
        double rms = samples.empty() ? 0.0 : std::sqrt(sumSquares / static_cast<double>(samples.size()));
        ++packets_;
        samples_ += samples.size();
        std::printf("%s%llu: %zu%s, RMS %.4f (%s), %s %.4f (%s)", tr("数据包 ", "packet ").c_str(),
                    static_cast<unsigned long long>(packets_), samples.size(), tr(" 个采样", " samples").c_str(), rms,
                    dbfs(rms).c_str(), tr("峰值", "peak").c_str(), static_cast<double>(peak),
                    dbfs(peak).c_str());
        if (velmora::LatencyController* c = sink_ ? sink_->controller() : nullptr) {
            const velmora::LatencyStats st = c->stats();
            std::printf(", %s %.5f, %s %lld", tr("比率", "ratio").c_str(), c->ratio(), tr("积压", "backlog").c_str(),
                        static_cast<long long>(st.lastBacklog));
        }
        std::printf("\n");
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
    Sink* sink() const { return sink_; }
    std::uint64_t samples() const { return samples_; }

private:
    static std::string dbfs(double level) {
        if (level <= 0) return "-inf dBFS";
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f dBFS", 20.0 * std::log10(level));
        return buf;
    }

    // Raw PCM as it arrives; a reader too slow for the stream loses
    // samples rather than hold up the receiver.
    void writeRaw(const std::vector<float>& samples) {
        pcmRaw_.resize(samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i) pcmRaw_[i] = velmora::tools::toPcm16(samples[i]);
        const char* bytes = reinterpret_cast<const char*>(pcmRaw_.data());
        std::size_t left = pcmRaw_.size() * sizeof(std::int16_t);
        while (left > 0) {
            ssize_t n = ::write(raw_, bytes, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            bytes += n;
            left -= std::size_t(n);
        }
    }

    SNDFILE* wav_;
    int raw_;
    Sink* sink_;
    std::vector<std::int16_t> pcmRaw_;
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


std::optional<std::string> deviceUID(AudioObjectID id) {
    const AudioObjectPropertyAddress address{kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    CFStringRef uid = nullptr;
    UInt32 size = sizeof uid;
    OSStatus status = velmora::hal::audioSystem().getPropertyData(id, address, 0, nullptr, &size, &uid);
    velmora::cf::Owned<CFStringRef> owned(uid);
    if (status != kAudioHardwareNoError || !owned || !CFIsObjectOfType(owned.get(), CFStringGetTypeID()))
        return std::nullopt;
    return std::string(CFStringGetCStringPtr(owned.get()), std::size_t(CFStringGetLength(owned.get())));
}

bool isDeviceNumber(const std::string& text, AudioObjectID& id) {
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    return !text.empty() && ec == std::errc() && p == text.data() + text.size();
}

// The output device for --sink monitor[=DEVICE]: the one whose ID, node name
// or description is `wanted`, else the first that is not the virtual
// microphone. Throws std::runtime_error with a message for the user.
velmora::OutputDevice findMonitorDevice(const std::optional<std::string>& wanted) {
    std::vector<velmora::OutputDevice> candidates = velmora::AudioOutput::devices();
    for (const auto& d : candidates) {
        AudioObjectID id = kAudioObjectUnknown;
        if (wanted && d.isVelmoraDriver &&
            ((isDeviceNumber(*wanted, id) && id == d.id) || *wanted == kVelmoraDeviceUID || *wanted == d.name)) {
            throw std::runtime_error(tr("Velmora 虚拟麦克风是输入设备，不能用于监听；请使用 --sink virtual",
                                        "the Velmora virtual microphone is an input, not a monitor output; use --sink virtual"));
        }
    }
    std::erase_if(candidates, [](const velmora::OutputDevice& d) { return d.isVelmoraDriver; });
    if (!wanted) {
        if (candidates.empty())
            throw std::runtime_error(tr("没有可用于播放的输出设备", "there is no output device to play on"));
        return candidates.front();
    }
    AudioObjectID id = kAudioObjectUnknown;
    if (isDeviceNumber(*wanted, id)) {
        for (const auto& d : candidates)
            if (d.id == id) return d;
    }
    for (const auto& d : candidates)
        if (deviceUID(d.id) == *wanted) return d;
    for (const auto& d : candidates)
        if (d.name == *wanted) return d;
    throw std::runtime_error(tr("没有与“", "no output device matches \"") + *wanted +
                             tr("”匹配的输出设备", "\""));
}

// Waits up to kVirtualDeviceWait for velmora-halhost to publish the virtual
// microphone; a stop signal ends the wait early (`interrupted`).
std::optional<AudioObjectID> waitForVirtualDevice(const sigset_t& stopSignals, bool& interrupted) {
    interrupted = false;
    const auto deadline = std::chrono::steady_clock::now() + kVirtualDeviceWait;
    for (;;) {
        if (auto id = velmora::DriverBridge::installedDeviceID()) return id;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        timespec tick{0, 200'000'000};
        if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) {
            interrupted = true;
            return std::nullopt;
        }
    }
}

// Why the virtual microphone is missing, for the user.
std::string missingVirtualDevice() {
    const AudioObjectPropertyAddress devices{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    if (velmora::hal::audioSystem().getPropertyDataSize(kAudioObjectSystemObject, devices, 0, nullptr, &size) ==
        kAudioHardwareNotRunningError) {
        return tr("没有 PipeWire 音频服务器应答，找不到 Velmora 虚拟麦克风",
                  "no PipeWire audio server answers, so the Velmora virtual microphone cannot be found");
    }
    const std::string seconds = std::to_string(kVirtualDeviceWait.count());
    return tr("Velmora 虚拟麦克风在 " + seconds +
                  " 秒内没有出现：velmora-halhost 是否在运行，且其插件目录中有 VelmoraDriver.driver？",
              "the Velmora virtual microphone did not appear within " + seconds +
                  " s: is velmora-halhost running with VelmoraDriver.driver in its plug-in directory?");
}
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
        if (options.version) {
            std::cout << "velmora-receive " VELMORA_VERSION "\n";
            return 0;
        }
    } catch (const UsageError& e) {
        std::cerr << "velmora-receive: " << e.what() << "\n" << usage();
        return 2;
    } catch (const std::runtime_error& e) {
        std::cerr << "velmora-receive: " << e.what() << "\n";
        return 1;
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

    // The audio server is only needed for a sink: without one the receiver
    // runs on machines with no audio at all.
    std::unique_ptr<Sink> sink;
    std::string sinkDescription;
    const std::optional<velmora::LatencyControlConfig> latency =
        options.latencyControl ? std::optional(options.latency) : std::nullopt;
    if (options.sink != SinkKind::none) {
        velmora::hal::setAudioSystem(std::make_shared<velmora::hal::PipeWireAudioSystem>());
        try {
            if (options.sink == SinkKind::virtualMicrophone) {
                bool interrupted = false;
                std::optional<AudioObjectID> device = waitForVirtualDevice(stopSignals, interrupted);
                if (interrupted) return 1;
                if (!device) {
                    std::cerr << "velmora-receive: " << missingVirtualDevice() << "\n";
                    return 1;
                }
                sink = std::make_unique<VirtualMicrophoneSink>(*device, latency);
                sinkDescription =
                    tr("正在送入 Velmora 虚拟麦克风（设备 ", "Delivering to the Velmora virtual microphone (device ") +
                    std::to_string(*device) + tr("）", ")");
            } else {
                velmora::OutputDevice device = findMonitorDevice(options.monitorDevice);
                sink = std::make_unique<MonitorSink>(device.id, latency);
                sinkDescription = tr("正在 ", "Playing on ") + device.name + tr(" 上播放（设备 ", " (device ") +
                                  std::to_string(device.id) + tr("）", ")");
            }
        } catch (const velmora::Error& e) {
            std::cerr << "velmora-receive: " << e.localizedDescription() << "\n";
            return 1;
        } catch (const std::exception& e) {
            std::cerr << "velmora-receive: " << e.what() << "\n";
            return 1;
        }
    }

    // --raw: opened before the receiver listens. A named pipe's reader must
    // be there first; writes never block afterwards.
    int raw = -1;
    if (options.rawPath) {
        raw = ::open(options.rawPath->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (raw < 0) {
            std::cerr << "velmora-receive: " << tr("无法打开 ", "cannot open ") << *options.rawPath << ": "
                      << std::strerror(errno) << "\n";
            return 1;
        }
        ::fcntl(raw, F_SETFL, ::fcntl(raw, F_GETFL) | O_NONBLOCK);
    }

    PacketHandler handler(wav.get(), raw, sink.get());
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
    if (sink) std::printf("%s\n", sinkDescription.c_str());
    if (options.sink == SinkKind::virtualMicrophone) {
        std::printf("%spw-record --target %s velmora.wav\n", tr("录制：", "Record it: ").c_str(), kVelmoraDeviceUID);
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
    if (sink) sink->stop();
    wav.reset();
    if (raw >= 0) ::close(raw);
    std::printf("%s%llu%s%llu%s (%.3f s)\n", tr("共收到 ", "Received ").c_str(),
                static_cast<unsigned long long>(handler.packets()), tr(" 个数据包，", " packets, ").c_str(),
                static_cast<unsigned long long>(handler.samples()), tr(" 个采样", " samples").c_str(),
                static_cast<double>(handler.samples()) / velmora::tools::kUploadSampleRate);
    if (velmora::LatencyController* c = sink ? sink->controller() : nullptr) {
        const velmora::LatencyStats st = c->stats();
        std::printf("%s%.3f %%\n", tr("最大比率偏差：", "Largest ratio deviation: ").c_str(),
                    st.largestDeviation * 100.0);
        std::printf("%s%.0f ms (%llu)%s%.1f s\n", tr("隐藏：", "Concealed: ").c_str(),
                    double(st.concealedSamples) / 16.0, static_cast<unsigned long long>(st.concealments),
                    tr("，加快播放：", ", played faster: ").c_str(), double(st.catchUpSamples) / 16000.0);
    }
    std::fflush(stdout);
    return status;
}
