// velmora-halhost against a real audio session: the plug-in's device shows up
// as a PipeWire source, pushes through the socket reach recorders, the plug-in
// directory is followed while running, bad bundles and bad clients are
// contained, and PipeWire or the host going away is survived.
#include "velmora/hal/CoreFoundation.h"
#include "velmora/hal/HostClient.h"
#include "velmora/hal/HostProtocol.h"
#include "AudioSession.h"
#include "ListeningSocket.h"
#include "ToolProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace proto = velmora::hal::proto;
using velmora::hal::HostClient;
using velmora::test::AudioSession;
using velmora::test::runCommand;
using velmora::test::runProgram;

namespace {

constexpr AudioObjectPropertyAddress kPush{kVelmoraPushPropertySelector, kAudioObjectPropertyScopeGlobal, 0};
constexpr AudioObjectPropertyAddress kRate{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
constexpr AudioObjectPropertyAddress kName{kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 0};

// Waits (bounded, generously) until `pred` holds.
bool waitUntil(const std::function<bool()>& pred, double seconds = 30) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One velmora-halhost process, stopped by its PID, its output appended to
// `log`.
class HostProcess {
public:
    HostProcess(const std::string& pluginDir, const std::string& log) : log_(log) {
        velmora::test::ToolProcess::Options options;
        options.searchPath = true;
        options.englishTexts = false;
        options.captureOutput = false;
        options.outputPath = log;
        process_ = std::make_unique<velmora::test::ToolProcess>(
            std::vector<std::string>{"env", "VELMORA_HAL_PLUGIN_DIR=" + pluginDir, VELMORA_TEST_HALHOST}, options);
    }
    ~HostProcess() { kill(SIGKILL); }
    bool alive() { return process_->running(); }
    // Sends `sig` and waits for the exit; returns the wait status.
    int kill(int sig) {
        process_->stop(sig, std::chrono::seconds(20));
        return process_->waitStatus();
    }
    std::string log() const { return readFile(log_); }

private:
    std::unique_ptr<velmora::test::ToolProcess> process_;
    std::string log_;
};

// Records mono float32 at 48000 Hz from a source node; empty when the
// recording failed or came back in another format.
std::vector<float> recordSource(const std::string& target, double seconds) {
    velmora::test::Recording r =
        velmora::test::recordFromNode(target, seconds, 48000, 1, velmora::test::RecordFrom::source);
    if (!r.ok || r.channels != 1 || r.sampleRate != 48000) return {};
    return std::move(r.samples);
}

AudioObjectID deviceID(HostClient& client) {
    AudioObjectID id = 0;
    if (client.translateUID(kVelmoraDeviceUID, &id) != kAudioHardwareNoError) return 0;
    return id;
}

bool sourceListed() {
    auto r = runCommand("timeout 10 pactl list sources");
    return r.exitStatus == 0 && r.output.find("Description: Velmora\n") != std::string::npos;
}

// The PipeWire IDs of the nodes named `name`.
std::vector<std::uint32_t> nodesNamed(const std::string& name) {
    auto r = runCommand("timeout 10 pw-cli ls Node");
    std::istringstream lines(r.output);
    std::vector<std::uint32_t> ids;
    std::uint32_t current = 0;
    for (std::string line; std::getline(lines, line);) {
        if (auto at = line.find("id ");
            at != std::string::npos && line.find("type PipeWire:Interface:Node") != std::string::npos)
            current = std::uint32_t(std::strtoul(line.c_str() + at + 3, nullptr, 10));
        else if (line.find("node.name = \"" + name + "\"") != std::string::npos)
            ids.push_back(current);
    }
    return ids;
}

// The PipeWire ID of the node named `name`, 0 when there is none.
std::uint32_t nodeNamed(const std::string& name) {
    auto ids = nodesNamed(name);
    return ids.empty() ? 0 : ids.front();
}

bool nodeExists(std::uint32_t id) {
    auto r = runCommand("timeout 10 pw-cli ls Node");
    return r.output.find("id " + std::to_string(id) + ", type PipeWire:Interface:Node") != std::string::npos;
}

// A property's value in pw-cli's listing of an object, empty when absent.
std::string property(const std::string& info, const std::string& key) {
    auto at = info.find(key + " = \"");
    if (at == std::string::npos) return {};
    at += key.size() + 4;
    return info.substr(at, info.find('"', at) - at);
}

// Makes a lingering virtual source marked as a host's device, as a host (or
// any client) may; returns its ID, 0 when it did not appear.
std::uint32_t makeSource(const std::string& name, const std::string& owner, const std::string& format) {
    auto before = nodesNamed(name);
    auto r = runCommand(
        "timeout 10 pw-cli create-node adapter '{ factory.name = support.null-audio-sink "
        "node.name = \"" +
        name + "\" media.class = Audio/Source/Virtual object.linger = true " + format +
        " velmora.halhost.device = true velmora.halhost.owner = \"" + owner + "\" }'");
    EXPECT_EQ(r.exitStatus, 0) << r.output;
    std::uint32_t made = 0;
    waitUntil([&] {
        for (std::uint32_t id : nodesNamed(name))
            if (std::find(before.begin(), before.end(), id) == before.end()) made = id;
        return made != 0;
    });
    return made;
}

// The nodes whose ports feed the input ports of the node named `node`, as
// pw-link lists them ("<node>:<port>" lines, each followed by "  |<- <peer
// node>:<port>" lines).
std::set<std::string> feeders(const std::string& node) {
    std::set<std::string> out;
    auto r = runCommand("timeout 10 pw-link -l");
    std::istringstream lines(r.output);
    bool ours = false;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != ' ') {
            ours = line.rfind(node + ":", 0) == 0;
        } else if (auto at = line.find("|<- "); ours && at != std::string::npos) {
            std::string port = line.substr(at + 4);
            out.insert(port.substr(0, port.rfind(':')));
        }
    }
    return out;
}

// Whether the float WAV file pw-record is still writing holds a sample of
// clear sound after the first `offset` bytes of the file.
bool soundAfter(const std::string& path, std::uintmax_t offset) {
    std::ifstream in(path, std::ios::binary);
    std::string header(4096, '\0');
    in.read(header.data(), std::streamsize(header.size()));
    header.resize(std::size_t(in.gcount()));
    // The chunks after "RIFF....WAVE": the samples start after "data".
    std::size_t at = 12, dataStart = 0;
    while (at + 8 <= header.size()) {
        std::uint32_t size = 0;
        std::memcpy(&size, header.data() + at + 4, 4);
        if (header.compare(at, 4, "data") == 0) {
            dataStart = at + 8;
            break;
        }
        at += 8 + size + (size & 1);
    }
    if (dataStart == 0) return false;
    std::uintmax_t from = std::max<std::uintmax_t>(offset, dataStart);
    from = dataStart + (from - dataStart) / sizeof(float) * sizeof(float);
    in.clear();
    in.seekg(std::streamoff(from));
    float buf[4096];
    while (in.read(reinterpret_cast<char*>(buf), sizeof(buf)) || in.gcount() > 0) {
        std::size_t n = std::size_t(in.gcount()) / sizeof(float);
        for (std::size_t i = 0; i < n; ++i)
            if (std::fabs(buf[i]) > 0.1f) return true;
        if (!in) break;
    }
    return false;
}

OSStatus push(HostClient& client, AudioObjectID id, const std::vector<float>& samples) {
    CFDataRef data = CFDataCreate(samples.data(), CFIndex(samples.size() * sizeof(float)));
    OSStatus st = client.setPropertyData(id, kPush, 0, nullptr, sizeof(data), &data);
    CFRelease(data);
    return st;
}

// A sinusoid pushed at 16000 Hz on its own connection into the emptied ring
// (nothing pushed before plays first), paced in real time after a lead of
// half a second so that the ring does not run dry while a recorder reads,
// even when a busy machine holds this thread back for a while, until
// destroyed.
class TonePusher {
public:
    TonePusher(AudioObjectID id, double frequency, double amplitude)
        : thread_([this, id, frequency, amplitude] {
              HostClient client;
              std::size_t t = 0;
              auto next = [&](std::size_t n) {
                  std::vector<float> v(n);
                  for (auto& s : v) s = float(amplitude * std::sin(2 * M_PI * frequency * double(t++) / 16000.0));
                  return v;
              };
              if (push(client, id, {}) != kAudioHardwareNoError) ++failures_;
              if (push(client, id, next(8000)) != kAudioHardwareNoError) ++failures_;
              auto due = std::chrono::steady_clock::now();
              while (!stop_) {
                  due += std::chrono::milliseconds(100);
                  std::this_thread::sleep_until(due);
                  if (push(client, id, next(1600)) != kAudioHardwareNoError) ++failures_;
              }
          }) {}
    ~TonePusher() {
        stop_ = true;
        thread_.join();
    }
    int failures() const { return failures_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> failures_{0};
    std::thread thread_;
};

// The start of the first stretch of `count` samples after `from` in which the
// sound never drops out (three samples in a row near zero, which no tone
// below 8 kHz at 0.5 gives at 48000 Hz); npos when there is none.
std::size_t steadyStretch(const std::vector<float>& x, std::size_t from, std::size_t count) {
    for (std::size_t start = from; start + count <= x.size(); start += count / 4) {
        int quiet = 0;
        bool dropout = false;
        for (std::size_t i = start; i < start + count && !dropout; ++i) {
            quiet = std::fabs(x[i]) < 1e-3f ? quiet + 1 : 0;
            dropout = quiet >= 3;
        }
        if (!dropout) return start;
    }
    return std::string::npos;
}

// A least-squares fit of a sinusoid of `frequency` to x[start, start + n)
// at 48000 Hz: its amplitude, and the share of the energy it explains.
struct ToneFit {
    double amplitude = 0;
    double explained = 0;
};
ToneFit fitTone(const std::vector<float>& x, std::size_t start, std::size_t n, double frequency) {
    double ss = 0, sc = 0, energy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = 2 * M_PI * frequency * double(i) / 48000.0;
        ss += x[start + i] * std::sin(w);
        sc += x[start + i] * std::cos(w);
        energy += double(x[start + i]) * x[start + i];
    }
    const double a = 2 * ss / double(n), b = 2 * sc / double(n);
    double residual = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = 2 * M_PI * frequency * double(i) / 48000.0;
        const double e = x[start + i] - (a * std::sin(w) + b * std::cos(w));
        residual += e * e;
    }
    return {std::sqrt(a * a + b * b), energy > 0 ? 1 - residual / energy : 0};
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// A tone's level as the median over `windows` windows of `length` from
// `from`, where x holds them (0 when none fits).
double medianToneLevel(const std::vector<float>& x, std::size_t from, std::size_t windows, std::size_t length,
                       double frequency) {
    std::vector<double> levels;
    for (std::size_t k = 0; k < windows && from + (k + 1) * length <= x.size(); ++k)
        levels.push_back(velmora::test::toneAmplitude(x, from + k * length, length, frequency, 48000));
    return median(levels);
}

// Connects a raw socket to the host, as a misbehaving client would.
int rawConnect(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
}

// What the host did with a connection after the bad input: closed it, or
// answered (and with what status).
struct Outcome {
    bool closed = false;
    bool answered = false;
    OSStatus status = 0;
};

Outcome readOutcome(int fd, proto::Op op) {
    Outcome o;
    proto::FrameReader reader;
    std::uint8_t buf[4096];
    std::vector<std::uint8_t> payload;
    for (;;) {
        if (reader.next(&payload) == proto::FrameReader::Result::frame) {
            proto::Reply reply;
            o.answered = proto::decodeReply(op, payload.data(), payload.size(), &reply);
            o.status = reply.status;
            return o;
        }
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            o.closed = true;
            return o;
        }
        reader.append(buf, std::size_t(n));
    }
}

class HalHostSession : public ::testing::Test {
protected:
    static void SetUpTestSuite() { session_ = std::make_unique<AudioSession>(); }
    static void TearDownTestSuite() { session_.reset(); }

    void SetUp() override {
        ASSERT_TRUE(session_->running() || (session_->restart(), session_->running()));
        dir_ = fs::path(session_->directory()) /
               ("hal-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "plugins");
        installDriver();
        startHost();
    }
    void TearDown() override {
        EXPECT_NE(runCommand("timeout 10 pw-cli ls Client").output.find("\"WirePlumber\""), std::string::npos)
            << "the session manager is gone";
        host_.reset();
        if (::testing::Test::HasFailure()) std::fprintf(stderr, "--- host log\n%s\n", hostLog().c_str());
    }

    void installDriver() {
        fs::path tmp = dir_ / "VelmoraDriver.driver.tmp";
        fs::remove_all(tmp);
        fs::copy(VELMORA_TEST_DRIVER_BUNDLE, tmp, fs::copy_options::recursive);
        fs::rename(tmp, dir_ / "plugins" / "VelmoraDriver.driver");
    }
    void startHost() {
        host_ = std::make_unique<HostProcess>((dir_ / "plugins").string(), (dir_ / "host.log").string());
    }
    std::string hostLog() const { return readFile((dir_ / "host.log").string()); }
    std::string socketPath() const { return HostClient::defaultSocketPath(); }

    AudioObjectID waitForDevice(HostClient& client, AudioObjectID notThis = 0) {
        AudioObjectID id = 0;
        waitUntil([&] {
            id = deviceID(client);
            return id != 0 && id != notThis;
        });
        return id;
    }

    static std::unique_ptr<AudioSession> session_;
    fs::path dir_;
    std::unique_ptr<HostProcess> host_;
};

std::unique_ptr<AudioSession> HalHostSession::session_;

}  // namespace

TEST_F(HalHostSession, PublishesTheDeviceAndPushedSamplesReachARecorder) {
    HostClient client;
    AudioObjectID id = waitForDevice(client);
    ASSERT_NE(id, 0u);
    std::vector<AudioObjectID> devices;
    ASSERT_EQ(client.deviceList(&devices), kAudioHardwareNoError);
    EXPECT_EQ(devices, std::vector<AudioObjectID>{id});
    ASSERT_TRUE(waitUntil(sourceListed));
    auto status = runCommand("timeout 10 wpctl status");
    EXPECT_NE(status.output.find("Velmora"), std::string::npos) << status.output;
    auto node = runCommand("timeout 10 pw-cli info " + std::to_string(id));
    EXPECT_NE(node.output.find("velmora.halhost.device = \"true\""), std::string::npos) << node.output;
    EXPECT_NE(node.output.find("node.name = \"com.velmora.driver.device\""), std::string::npos);

    constexpr double kAmp = 0.5, kFreq = 440;
    std::vector<float> x;
    {
        TonePusher tone(id, kFreq, kAmp);
        x = recordSource(kVelmoraDeviceUID, 3.0);
        EXPECT_EQ(tone.failures(), 0);
    }

    // Least-squares fits of a 440 Hz sinusoid over ten windows of 50 ms well
    // inside the tone: the level must match what was pushed and the fit must
    // explain nearly all of the energy, in the median window. (A recorder
    // that misses a cycle on a loaded machine jumps in phase, which spoils
    // one short window, where it would take down a single long fit.)
    std::size_t first = 0;
    while (first < x.size() && std::fabs(x[first]) < 1e-3f) ++first;
    ASSERT_LT(first + 48000 + 9600, x.size()) << "the tone arrived too late or not at all";
    std::vector<double> amplitudes, explained;
    for (std::size_t start = first + 24000; start < first + 48000; start += 2400) {
        const ToneFit fit = fitTone(x, start, 2400, kFreq);
        amplitudes.push_back(fit.amplitude);
        explained.push_back(fit.explained);
    }
    EXPECT_NEAR(median(amplitudes), kAmp, 0.05);
    EXPECT_GT(median(explained), 0.98) << "correlation with the pushed tone";

    // The plug-in's status saw the host's reads, and the host logs its
    // counters once the device's IO stops with the recorder gone.
    const AudioObjectPropertyAddress statusAddress{kVelmoraStatusPropertySelector, kAudioObjectPropertyScopeGlobal,
                                                   kAudioObjectPropertyElementMain};
    CFDataRef data = nullptr;
    UInt32 size = sizeof data;
    ASSERT_EQ(client.getPropertyData(id, statusAddress, 0, nullptr, &size, &data), kAudioHardwareNoError);
    ASSERT_TRUE(CFIsObjectOfType(data, kCFDataTypeID));
    VelmoraSinkStatus st{};
    ASSERT_EQ(CFDataGetLength(data), CFIndex(sizeof st));
    std::memcpy(&st, CFDataGetBytePtr(data), sizeof st);
    CFRelease(data);
    EXPECT_GT(st.mLastReadFrames, 0u);
    // The host runs the device at the samples' own rate.
    EXPECT_EQ(st.mNominalSampleRate, 16000.0);
    EXPECT_TRUE(waitUntil([&] { return hostLog().find("read counters") != std::string::npos; })) << hostLog();
}

// The pushed samples are 16 kHz, and so are the device and its source: the
// plug-in hands over one frame per sample and PipeWire's resampler makes the
// 48 kHz a recorder asks for. The plug-in's own linear interpolation, used at
// any other device rate, left images of each tone around 16 kHz (a 6 kHz tone
// only 8 dB above its image at 10 kHz) and took 3.7 dB off a 6 kHz tone.
TEST_F(HalHostSession, TonesRecordedAt48kHzCarryNoImagesAndKeepTheirLevel) {
    HostClient client;
    AudioObjectID id = waitForDevice(client);
    ASSERT_NE(id, 0u);
    Float64 rate = 0;
    UInt32 size = sizeof(rate);
    ASSERT_EQ(client.getPropertyData(id, kRate, 0, nullptr, &size, &rate), kAudioHardwareNoError);
    EXPECT_EQ(rate, 16000);
    auto node = runCommand("timeout 10 pw-cli info " + std::to_string(id));
    EXPECT_NE(node.output.find("audio.rate = \"16000\""), std::string::npos) << node.output;

    constexpr std::size_t kWindow = 16384;  // a third of a second at 48000 Hz
    std::map<double, double> level;
    for (double f : {1000.0, 3000.0, 6000.0}) {
        SCOPED_TRACE(std::to_string(int(f)) + " Hz");
        std::vector<float> x;
        {
            TonePusher tone(id, f, 0.5);
            x = recordSource(kVelmoraDeviceUID, 3.0);
            EXPECT_EQ(tone.failures(), 0);
        }
        std::size_t first = 0;
        while (first < x.size() && std::fabs(x[first]) < 1e-3f) ++first;
        // Past the tone's onset, which spreads over every frequency.
        std::size_t start = steadyStretch(x, first + 4800, kWindow);
        ASSERT_NE(start, std::string::npos) << "no steady third of a second of the tone in " << x.size() << " samples";
        level[f] = velmora::test::toneAmplitude(x, start, kWindow, f, 48000);
        ASSERT_GT(level[f], 0.1);
        for (double image : {16000 - f, 16000 + f}) {
            double db = 20 * std::log10(velmora::test::toneAmplitude(x, start, kWindow, image, 48000) / level[f]);
            std::printf("%.0f Hz tone at %.3f: image at %.0f Hz %.1f dB\n", f, level[f], image, db);
            EXPECT_LE(db, -80) << "image at " << image << " Hz";
        }
    }
    EXPECT_NEAR(20 * std::log10(level[6000] / level[1000]), 0, 1) << "6 kHz against 1 kHz, in dB";
}

TEST_F(HalHostSession, PropertyCallsReachThePlugInAndUnknownIDsAnswerBadObject) {
    // What a call answers is judged here, not how soon: the first listener
    // waits for the notification thread to connect, which once took longer
    // than the default bound under a sanitizer on a loaded machine.
    HostClient client({}, std::chrono::seconds(2));
    AudioObjectID id = waitForDevice(client);
    ASSERT_NE(id, 0u);

    CFStringRef name = nullptr;
    UInt32 size = sizeof(name);
    ASSERT_EQ(client.getPropertyData(id, kName, 0, nullptr, &size, &name), kAudioHardwareNoError);
    ASSERT_TRUE(CFIsObjectOfType(name, kCFStringTypeID));
    EXPECT_STREQ(CFStringGetCStringPtr(name), "Velmora");
    CFRelease(name);

    // The push property reads back as a CFData holding the queued count.
    ASSERT_EQ(push(client, id, std::vector<float>(1000, 0.1f)), kAudioHardwareNoError);
    CFDataRef queued = nullptr;
    size = sizeof(queued);
    ASSERT_EQ(client.getPropertyData(id, kPush, 0, nullptr, &size, &queued), kAudioHardwareNoError);
    ASSERT_TRUE(CFIsObjectOfType(queued, kCFDataTypeID));
    ASSERT_EQ(CFDataGetLength(queued), 4);
    UInt32 count = 0;
    std::memcpy(&count, CFDataGetBytePtr(queued), 4);
    EXPECT_EQ(count, 1000u);  // nobody records, so nothing was read
    CFRelease(queued);
    EXPECT_EQ(push(client, id, {}), kAudioHardwareNoError);  // reset

    // Status codes pass through unchanged, and an ID the host does not
    // publish is a bad object whatever the call.
    bool settable = false;
    EXPECT_EQ(client.isPropertySettable(id, kRate, &settable), kAudioHardwareNoError);
    EXPECT_TRUE(settable);
    EXPECT_TRUE(client.hasProperty(id, kPush));
    EXPECT_FALSE(client.hasProperty(id, {FourCC("zzzz"), kAudioObjectPropertyScopeGlobal, 0}));
    Float64 badRate = 22050;
    EXPECT_EQ(client.setPropertyData(id, kRate, 0, nullptr, sizeof(badRate), &badRate),
              kAudioDeviceUnsupportedFormatError);
    std::vector<float> three(3);
    CFDataRef odd = CFDataCreate(three.data(), 6);
    EXPECT_EQ(client.setPropertyData(id, kPush, 0, nullptr, sizeof(odd), &odd), kAudioHardwareBadPropertySizeError);
    CFRelease(odd);

    AudioObjectID stale = id + 1000;
    Float64 rate = 0;
    size = sizeof(rate);
    EXPECT_FALSE(client.hasProperty(stale, kRate));
    EXPECT_EQ(client.getPropertyData(stale, kRate, 0, nullptr, &size, &rate), kAudioHardwareBadObjectError);
    EXPECT_EQ(client.getPropertyDataSize(stale, kRate, 0, nullptr, &size), kAudioHardwareBadObjectError);
    EXPECT_EQ(client.isPropertySettable(stale, kRate, &settable), kAudioHardwareBadObjectError);
    EXPECT_EQ(push(client, stale, std::vector<float>(4, 0.f)), kAudioHardwareBadObjectError);
    EXPECT_EQ(
        client.addPropertyListener(
            stale, kRate, velmora::hal::inlineExecutor(), [](UInt32, const AudioObjectPropertyAddress*) {}, nullptr),
        kAudioHardwareBadObjectError);
}

TEST_F(HalHostSession, RateChangeIsPerformedNotifiedAndFollowedByTheNode) {
    HostClient client;
    AudioObjectID id = waitForDevice(client);
    ASSERT_NE(id, 0u);
    std::atomic<int> rateNotes{0};
    velmora::hal::ListenerID lid = 0;
    ASSERT_EQ(client.addPropertyListener(
                  id, kRate, velmora::hal::inlineExecutor(),
                  [&](UInt32 n, const AudioObjectPropertyAddress* a) {
                      for (UInt32 i = 0; i < n; ++i)
                          if (a[i].mSelector == kRate.mSelector) ++rateNotes;
                  },
                  &lid),
              kAudioHardwareNoError);
    Float64 want = 48000;
    ASSERT_EQ(client.setPropertyData(id, kRate, 0, nullptr, sizeof(want), &want), kAudioHardwareNoError);
    ASSERT_TRUE(waitUntil([&] { return rateNotes.load() > 0; })) << "no change notification";
    Float64 rate = 0;
    UInt32 size = sizeof(rate);
    ASSERT_EQ(client.getPropertyData(id, kRate, 0, nullptr, &size, &rate), kAudioHardwareNoError);
    EXPECT_EQ(rate, 48000);
    // The host's feed now offers the new rate; the source recorders link to
    // stays as it was (same node, same format), so they are not disturbed.
    std::uint32_t feed = nodeNamed(std::string(kVelmoraDeviceUID) + ".feed");
    ASSERT_NE(feed, 0u) << runCommand("timeout 10 pw-cli ls Node").output;
    EXPECT_TRUE(waitUntil([&] {
        return runCommand("timeout 10 pw-cli enum-params " + std::to_string(feed) + " EnumFormat")
                   .output.find("Int 48000") != std::string::npos;
    })) << runCommand("timeout 10 pw-cli enum-params " + std::to_string(feed) + " EnumFormat").output;
    EXPECT_EQ(nodeNamed(kVelmoraDeviceUID), id);
    EXPECT_EQ(deviceID(client), id);
    EXPECT_EQ(client.removePropertyListener(id, kRate, lid), kAudioHardwareNoError);
}

TEST_F(HalHostSession, FollowsBundlesThatDisappearReturnOrAreReplaced) {
    HostClient client;
    AudioObjectID first = waitForDevice(client);
    ASSERT_NE(first, 0u);
    ASSERT_TRUE(waitUntil(sourceListed)) << runCommand("timeout 10 pactl list sources").output;

    fs::rename(dir_ / "plugins" / "VelmoraDriver.driver", dir_ / "away.driver");
    ASSERT_TRUE(waitUntil([&] { return deviceID(client) == 0; })) << "the device outlived its bundle";
    EXPECT_TRUE(waitUntil([] { return !sourceListed(); }));
    EXPECT_EQ(push(client, first, std::vector<float>(4, 0.f)), kAudioHardwareBadObjectError);

    fs::rename(dir_ / "away.driver", dir_ / "plugins" / "VelmoraDriver.driver");
    AudioObjectID second = waitForDevice(client);
    ASSERT_NE(second, 0u) << "the bundle was not loaded again";
    EXPECT_TRUE(waitUntil(sourceListed));

    // Replacing the shared object (an upgrade of the driver) reloads the
    // plug-in, and the device that comes back with it is the same one: it
    // keeps its source, so recorders stay on it, and its ID.
    auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    fs::path so = dir_ / "plugins" / "VelmoraDriver.driver" / "Contents" / "Linux" / "VelmoraDriver.so";
    fs::copy_file(so, dir_ / "new.so");
    fs::rename(dir_ / "new.so", so);
    ASSERT_TRUE(waitUntil([&] {
        std::string log = hostLog();
        return count(log, "velmora-halhost: unloaded") == 2 && count(log, "velmora-halhost: loaded") == 3;
    })) << hostLog();
    AudioObjectID third = waitForDevice(client);
    EXPECT_EQ(third, second);
    EXPECT_EQ(nodeNamed(kVelmoraDeviceUID), second);
    EXPECT_EQ(push(client, second, std::vector<float>(4, 0.f)), kAudioHardwareNoError);
}

TEST_F(HalHostSession, BadBundlesAreReportedAndSkippedWhileOthersLoad) {
    host_.reset();
    auto plugins = dir_ / "plugins";
    auto makeBundle = [&](const std::string& name, const std::string& json, const fs::path& so) {
        fs::create_directories(plugins / name / "Contents" / "Linux");
        std::ofstream(plugins / name / "Contents" / "Info.json") << json;
        if (!so.empty()) fs::copy_file(so, plugins / name / "Contents" / "Linux" / "Refusing.so");
    };
    auto dictionary = [](const std::string& symbol) {
        return std::string(
                   R"({"CFBundleIdentifier":"test.refusing","CFBundleVersion":"1","CFBundleExecutable":"Refusing",)"
                   R"("CFPlugInFactories":{"11111111-2222-3333-4444-555555555555":")") +
               symbol +
               R"("},"CFPlugInTypes":{"443ABAB8-E7B3-491A-B985-BEB9187030DB":["11111111-2222-3333-4444-555555555555"]}})";
    };
    struct Case {
        std::string name;
        std::string json;
        fs::path so;
    } cases[] = {
        {"BadDictionary.driver", "{ not json", {}},
        {"MissingSymbol.driver", dictionary("NoSuchFactory"), VELMORA_REFUSING_PLUGIN},
        {"Refusing.driver", dictionary("RefusingFactory"), VELMORA_REFUSING_PLUGIN},
    };
    for (const auto& c : cases) makeBundle(c.name, c.json, c.so);
    // A bundle whose code lies outside the directory, reached by a link.
    fs::create_directories(dir_ / "elsewhere");
    fs::copy(VELMORA_TEST_DRIVER_BUNDLE, dir_ / "elsewhere" / "Linked.driver", fs::copy_options::recursive);
    fs::create_directory_symlink(dir_ / "elsewhere" / "Linked.driver", plugins / "Linked.driver");

    startHost();
    HostClient client;
    ASSERT_NE(waitForDevice(client), 0u);
    std::vector<AudioObjectID> devices;
    ASSERT_EQ(client.deviceList(&devices), kAudioHardwareNoError);
    EXPECT_EQ(devices.size(), 1u) << "only the good bundle publishes a device";
    std::string log = hostLog();
    for (const auto& c : cases)
        EXPECT_NE(log.find("skipping " + (plugins / c.name).string()), std::string::npos) << c.name << "\n" << log;
    EXPECT_NE(log.find("skipping " + (plugins / "Linked.driver").string()), std::string::npos) << log;

    // One that appears while running is reported the same way.
    makeBundle("Late.driver", dictionary("RefusingFactory"), VELMORA_REFUSING_PLUGIN);
    EXPECT_TRUE(waitUntil(
        [&] { return hostLog().find("skipping " + (plugins / "Late.driver").string()) != std::string::npos; }));
    EXPECT_TRUE(host_->alive());
}

TEST_F(HalHostSession, BadClientsNeitherCrashTheHostNorDisturbOthers) {
    HostClient good;
    AudioObjectID id = waitForDevice(good);
    ASSERT_NE(id, 0u);

    auto frame = [](std::vector<std::uint8_t> payload) {
        std::uint32_t n = std::uint32_t(payload.size());
        std::vector<std::uint8_t> f = {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16),
                                       std::uint8_t(n >> 24)};
        f.insert(f.end(), payload.begin(), payload.end());
        return f;
    };
    auto request = [&](proto::Request r) { return proto::encodeRequest(r); };
    proto::Request getHuge;
    getHuge.op = proto::Op::getData;
    getHuge.object = id;
    getHuge.address = {FourCC("cust"), kAudioObjectPropertyScopeGlobal, 0};
    getHuge.capacity = 0xFFFFFFFFu;
    proto::Request forged;  // raw bytes where the plug-in expects a CFData reference
    forged.op = proto::Op::setData;
    forged.object = id;
    forged.address = kPush;
    forged.data = proto::Value::raw("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    proto::Request unknown;
    unknown.op = proto::Op::getSize;
    unknown.object = 0xFFFFFFF0u;
    unknown.address = kRate;
    proto::Request wrongQualifier;  // a reference qualifier where plain bytes belong
    wrongQualifier.op = proto::Op::getData;
    wrongQualifier.object = id;
    wrongQualifier.address = kRate;
    wrongQualifier.capacity = 8;
    wrongQualifier.qualifier = proto::Value::data("abc", 3);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        proto::Op op;
        bool expectClosed;
        OSStatus expectStatus;
    } cases[] = {
        {"garbage", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'}, proto::Op::hasProperty, true, 0},
        {"oversized frame", {0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3}, proto::Op::hasProperty, true, 0},
        {"undecodable payload", frame({1, 0, 0, 0, 0x55}), proto::Op::hasProperty, true, 0},
        {"huge buffer size", request(getHuge), proto::Op::getData, false, kAudioHardwareNoError},
        {"forged reference", request(forged), proto::Op::setData, false, kAudioHardwareIllegalOperationError},
        {"unknown object", request(unknown), proto::Op::getSize, false, kAudioHardwareBadObjectError},
        {"reference qualifier", request(wrongQualifier), proto::Op::getData, false,
         kAudioHardwareIllegalOperationError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = rawConnect(socketPath());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), ssize_t(c.bytes.size()));
        Outcome o = readOutcome(fd, c.op);
        ::close(fd);
        EXPECT_EQ(o.closed, c.expectClosed);
        if (!c.expectClosed) {
            EXPECT_TRUE(o.answered);
            EXPECT_EQ(o.status, c.expectStatus);
        }
        EXPECT_EQ(push(good, id, std::vector<float>(160, 0.f)), kAudioHardwareNoError);
    }

    // Half a message and a hang-up; a client that floods without reading;
    // many connections at once. The good client is served throughout.
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0}, pushes{0};
    // Which of the bad clients was at work when the good one first failed.
    std::atomic<const char*> stage{"half a message"};
    std::atomic<const char*> firstFailureStage{nullptr};
    std::atomic<OSStatus> firstFailure{kAudioHardwareNoError};
    // How long that call took: about the client's timeout when the host kept
    // it waiting, short when its connection was closed.
    std::atomic<long> firstFailureMs{0};
    std::thread pusher([&] {
        // Whether the host serves this client, not how fast: under TSan on a
        // loaded machine one round of the host's loop beside a flood can take
        // longer than the default half second (the host's turn-taking is the
        // same either way), and after one timeout every call fails until the
        // client's probe gets through. A client shut out would still run into
        // this timeout or lose its connection.
        HostClient c({}, std::chrono::seconds(2));
        while (!stop) {
            const auto began = std::chrono::steady_clock::now();
            if (OSStatus st = push(c, id, std::vector<float>(8000, 0.f)); st != kAudioHardwareNoError) {
                if (failures++ == 0) {
                    firstFailure = st;
                    firstFailureStage = stage.load();
                    firstFailureMs = long(
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                            .count());
                }
            }
            ++pushes;
        }
    });
    {
        int fd = rawConnect(socketPath());
        auto f = request(forged);
        ::send(fd, f.data(), f.size() / 2, MSG_NOSIGNAL);
        ::close(fd);
    }
    {
        stage = "a flood without reading";
        // Requests keep coming while no reply is read: the host stops reading
        // from this client once its unread replies pile up (so its sends
        // block) instead of buffering without end.
        int fd = rawConnect(socketPath());
        proto::Request r;
        r.op = proto::Op::hasProperty;
        r.object = id;
        r.address = kRate;
        std::vector<std::uint8_t> batch;
        for (int i = 0; i < 1000; ++i) {
            auto f = request(r);
            batch.insert(batch.end(), f.begin(), f.end());
        }
        timeval tv{0, 500000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        bool blocked = false;
        for (int i = 0; i < 5000 && !blocked; ++i) {
            ssize_t n = ::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL);
            if (n < ssize_t(batch.size())) blocked = true;
        }
        EXPECT_TRUE(blocked);
        ::close(fd);
    }
    stage = "many connections";
    std::vector<int> many;
    for (int i = 0; i < 100; ++i) many.push_back(rawConnect(socketPath()));
    for (int fd : many)
        if (fd >= 0) ::close(fd);
    stage = "after the bad clients";
    int before = pushes.load();
    EXPECT_TRUE(waitUntil([&] { return pushes.load() > before + 10; }));
    stop = true;
    pusher.join();
    EXPECT_EQ(failures.load(), 0) << "of " << pushes.load() << " pushes; the first failed with " << firstFailure.load()
                                  << " after " << firstFailureMs.load() << " ms during "
                                  << (firstFailureStage.load() ? firstFailureStage.load() : "-");
    EXPECT_TRUE(host_->alive());
}

TEST_F(HalHostSession, BundleFilesThatAreNotRegularFilesAreSkippedWithoutBlocking) {
    host_.reset();
    auto plugins = dir_ / "plugins";
    auto copyDriver = [&](const std::string& name) {
        fs::copy(VELMORA_TEST_DRIVER_BUNDLE, plugins / name, fs::copy_options::recursive);
        return plugins / name / "Contents";
    };
    // Opening any of these for reading would wait for a writer or never end.
    fs::path fifoInfo = copyDriver("FifoInfo.driver");
    fs::remove(fifoInfo / "Info.json");
    ASSERT_EQ(::mkfifo((fifoInfo / "Info.json").c_str(), 0600), 0);
    fs::path deviceInfo = copyDriver("DeviceInfo.driver");
    fs::remove(deviceInfo / "Info.json");
    fs::create_symlink("/dev/zero", deviceInfo / "Info.json");
    fs::path fifoCode = copyDriver("FifoCode.driver");
    fs::path so = fifoCode / "Linux" / "VelmoraDriver.so";
    fs::remove(so);
    ASSERT_EQ(::mkfifo(so.c_str(), 0600), 0);

    startHost();
    HostClient client;
    ASSERT_NE(waitForDevice(client), 0u) << "the host hung on a special file";
    std::string log;
    for (const char* name : {"FifoInfo.driver", "DeviceInfo.driver", "FifoCode.driver"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(waitUntil([&] {
            log = hostLog();
            return log.find("skipping " + (plugins / name).string()) != std::string::npos;
        })) << log;
    }
    EXPECT_NE(log.find("not a regular file"), std::string::npos) << log;
    EXPECT_TRUE(host_->alive());
}

TEST_F(HalHostSession, SilentConnectionsAreClosedSoTheyCannotLockOthersOut) {
    HostClient good;
    AudioObjectID id = waitForDevice(good);
    ASSERT_NE(id, 0u);

    // A connection that listens is left alone however quiet it is.
    int listener = rawConnect(socketPath());
    ASSERT_GE(listener, 0);
    proto::Request sub;
    sub.op = proto::Op::subscribe;
    sub.object = id;
    sub.address = kRate;
    auto subFrame = proto::encodeRequest(sub);
    ASSERT_EQ(::send(listener, subFrame.data(), subFrame.size(), MSG_NOSIGNAL), ssize_t(subFrame.size()));
    Outcome subscribed = readOutcome(listener, proto::Op::subscribe);
    ASSERT_TRUE(subscribed.answered);

    // More connections than the host has slots, none of which ever says
    // anything.
    std::vector<int> silent;
    for (int i = 0; i < 80; ++i) silent.push_back(rawConnect(socketPath()));

    // A new client gets in, and the silent ones are closed once idle.
    EXPECT_TRUE(waitUntil(
        [&] {
            HostClient fresh(socketPath());
            AudioObjectID now = 0;
            return fresh.translateUID(kVelmoraDeviceUID, &now) == kAudioHardwareNoError && now == id;
        },
        60));
    for (int fd : silent) {
        if (fd < 0) continue;
        timeval tv{30, 0};  // well past the host's idle limit
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        char c;
        EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "a silent connection was kept";
        ::close(fd);
    }
    char c;
    EXPECT_EQ(::recv(listener, &c, 1, MSG_DONTWAIT), -1) << "the listening connection was closed";
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    ::close(listener);
    EXPECT_TRUE(host_->alive());
}

// Same-user connections that never go idle by the host's measure (each keeps
// a subscription, or asks something every 5 s and connects again when
// closed), more of them than the host has slots: a new client still gets in
// at once, and one connected before the burst keeps working.
TEST_F(HalHostSession, ABurstOfBusyConnectionsCannotShutOutANewClient) {
    HostClient before;
    AudioObjectID id = waitForDevice(before);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(push(before, id, std::vector<float>(160, 0.f)), kAudioHardwareNoError);

    auto exchange = [&](int fd, proto::Op op) {
        proto::Request r;
        r.op = op;
        r.object = id;
        r.address = kRate;
        auto f = proto::encodeRequest(r);
        if (::send(fd, f.data(), f.size(), MSG_NOSIGNAL) != ssize_t(f.size())) return Outcome{true, false, 0};
        return readOutcome(fd, op);
    };
    constexpr int kEach = 150;
    std::vector<int> listeners;
    for (int i = 0; i < kEach; ++i) {
        int fd = rawConnect(socketPath());
        if (fd >= 0) exchange(fd, proto::Op::subscribe);
        listeners.push_back(fd);
    }
    std::vector<int> askers(kEach, -1);
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread asking([&] {
        while (!stop) {
            for (int& fd : askers) {
                if (fd < 0 || exchange(fd, proto::Op::hasProperty).closed) {
                    if (fd >= 0) ::close(fd);
                    fd = rawConnect(socketPath());
                    if (fd >= 0) exchange(fd, proto::Op::hasProperty);
                }
            }
            ++rounds;
            for (int i = 0; i < 50 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    ASSERT_TRUE(waitUntil([&] { return rounds.load() >= 1; }));
    // Long enough that none of the burst's connections has just connected.
    std::this_thread::sleep_for(std::chrono::seconds(3));

    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE("new client " + std::to_string(i));
        HostClient fresh;
        AudioObjectID now = 0;
        EXPECT_EQ(fresh.translateUID(kVelmoraDeviceUID, &now), kAudioHardwareNoError);
        EXPECT_EQ(now, id);
        EXPECT_EQ(push(fresh, id, std::vector<float>(160, 0.f)), kAudioHardwareNoError);
    }
    EXPECT_EQ(push(before, id, std::vector<float>(160, 0.f)), kAudioHardwareNoError);
    stop = true;
    asking.join();
    for (int fd : listeners)
        if (fd >= 0) ::close(fd);
    for (int fd : askers)
        if (fd >= 0) ::close(fd);
    EXPECT_TRUE(host_->alive());
}

TEST_F(HalHostSession, SubscriptionsPerConnectionAreCapped) {
    HostClient good;
    AudioObjectID id = waitForDevice(good);
    ASSERT_NE(id, 0u);
    int fd = rawConnect(socketPath());
    ASSERT_GE(fd, 0);
    auto subscribe = [&](UInt32 element) {
        proto::Request r;
        r.op = proto::Op::subscribe;
        r.object = id;
        r.address = {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, element};
        auto f = proto::encodeRequest(r);
        if (::send(fd, f.data(), f.size(), MSG_NOSIGNAL) != ssize_t(f.size())) return Outcome{true, false, 0};
        return readOutcome(fd, proto::Op::subscribe);
    };
    UInt32 element = 0;
    Outcome o;
    for (; element < 100000; ++element) {
        o = subscribe(element);
        if (!o.answered || o.status != kAudioHardwareNoError) break;
    }
    ASSERT_TRUE(o.answered) << "the connection was closed after " << element << " subscriptions";
    EXPECT_EQ(o.status, kAudioHardwareIllegalOperationError);
    EXPECT_GE(element, 16u) << "an ordinary client needs a handful";
    EXPECT_LT(element, 100000u);
    // One already held is still accepted, and others are served.
    Outcome again = subscribe(0);
    EXPECT_TRUE(again.answered);
    EXPECT_EQ(again.status, kAudioHardwareNoError);
    ::close(fd);
    EXPECT_EQ(push(good, id, std::vector<float>(160, 0.f)), kAudioHardwareNoError);
}

// The device's source outlives the host: while the host is down it is still
// there (recorders stay on it), and the restarted host adopts it, so the
// device keeps its ID and a client holding it reaches the device again.
TEST_F(HalHostSession, RestartedHostKeepsTheDeviceAndItsID) {
    HostClient client;
    AudioObjectID id = waitForDevice(client);
    ASSERT_NE(id, 0u);
    for (int sig : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(sig == SIGKILL ? "after SIGKILL" : "after SIGTERM");
        host_->kill(sig);
        EXPECT_EQ(push(client, id, std::vector<float>(4, 0.f)), kAudioHardwareNotRunningError);
        EXPECT_EQ(nodeNamed(kVelmoraDeviceUID), id) << "the source went with the host";
        EXPECT_TRUE(sourceListed());
        startHost();  // over the dead host's socket file
        ASSERT_TRUE(waitUntil([&] { return deviceID(client) == id; })) << deviceID(client);
        EXPECT_EQ(push(client, id, std::vector<float>(4, 0.f)), kAudioHardwareNoError);
        EXPECT_EQ(nodeNamed(kVelmoraDeviceUID), id);
    }
}

// A host cleans up after itself and after hosts that are gone: at start it
// removes its sources of devices it no longer has, and a source of its kind
// left by another host whose socket nobody serves (which an application
// might take for the device). It leaves alone the source of another host that
// runs, even one named like its device, and a node that only claims to be one
// of its own (in another format).
TEST_F(HalHostSession, OrphanAndStraySourcesAreRemovedOthersLeftAlone) {
    HostClient client;
    AudioObjectID id = waitForDevice(client);
    ASSERT_NE(id, 0u);
    host_->kill(SIGKILL);
    // Another host that runs: something serves its socket.
    const std::string running = (dir_ / "running.sock").string();
    velmora::test::ListeningSocket otherHost(running);
    ASSERT_TRUE(otherHost.listening()) << running;
    struct Case {
        const char* what;
        std::string name;
        std::string owner;
        std::string format;
        bool kept;
    } cases[] = {
        {"our orphan", "com.velmora.driver.gone", socketPath(), "audio.channels = 1", false},
        {"a gone host's source", kVelmoraDeviceUID, (dir_ / "gone.sock").string(), "audio.channels = 1", false},
        {"a running host's source", kVelmoraDeviceUID, running, "audio.channels = 1", true},
        {"a stereo node claiming to be ours", "com.velmora.driver.gone", socketPath(), "audio.channels = 2", true},
    };
    std::vector<std::uint32_t> made;
    for (const auto& c : cases) made.push_back(makeSource(c.name, c.owner, c.format));

    startHost();
    ASSERT_TRUE(waitUntil([&] { return deviceID(client) == id; }))
        << "not our own source adopted: " << deviceID(client);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        ASSERT_NE(made[i], 0u);
        if (cases[i].kept)
            EXPECT_TRUE(nodeExists(made[i])) << "removed";
        else
            EXPECT_TRUE(waitUntil([&] { return !nodeExists(made[i]); })) << "kept";
    }
    // The kept ones, taken away again for the tests after this.
    for (std::uint32_t other : made)
        if (other != id) runCommand("timeout 10 pw-cli destroy " + std::to_string(other));
    EXPECT_TRUE(waitUntil([&] { return nodesNamed(kVelmoraDeviceUID) == std::vector<std::uint32_t>{id}; }));
}

// A node another client made under this host's marker and owner, named like
// its device but in another format (two channels at 8 kHz), is not taken for
// the device's source: the host makes its own, and the device's sound keeps
// its level (through the other node it came out 3 dB down).
TEST_F(HalHostSession, ANodeInAnotherFormatIsNotAdoptedAsTheSource) {
    HostClient client;
    AudioObjectID old = waitForDevice(client);
    ASSERT_NE(old, 0u);
    host_->kill(SIGKILL);
    runCommand("timeout 10 pw-cli destroy " + std::to_string(old));
    ASSERT_TRUE(waitUntil([] { return nodeNamed(kVelmoraDeviceUID) == 0; }));
    std::uint32_t impostor =
        makeSource(kVelmoraDeviceUID, socketPath(), "audio.channels = 2 audio.rate = 8000 audio.position = [ FL FR ]");
    ASSERT_NE(impostor, 0u);

    startHost();
    AudioObjectID id = waitForDevice(client);
    ASSERT_NE(id, 0u);
    EXPECT_NE(id, impostor);
    EXPECT_TRUE(nodeExists(impostor)) << "another client's node was removed";
    auto info = runCommand("timeout 10 pw-cli info " + std::to_string(id)).output;
    EXPECT_NE(info.find("audio.channels = \"1\""), std::string::npos) << info;
    const std::string serial = property(info, "object.serial");
    ASSERT_FALSE(serial.empty()) << info;
    velmora::test::Recording r;
    {
        TonePusher tone(id, 1000, 0.5);
        r = velmora::test::recordFromNode(serial, 3.0, 48000, 1, velmora::test::RecordFrom::source);
    }
    ASSERT_TRUE(r.ok) << r.error;
    std::size_t first = 0;
    while (first < r.samples.size() && std::fabs(r.samples[first]) < 1e-3f) ++first;
    ASSERT_LT(first + 4800 + 8 * 4096, r.samples.size()) << "the tone arrived too late or not at all";
    // Median of short windows: see PublishesTheDeviceAndPushedSamplesReachARecorder.
    EXPECT_NEAR(medianToneLevel(r.samples, first + 4800, 8, 4096, 1000), 0.5, 0.03);
    runCommand("timeout 10 pw-cli destroy " + std::to_string(impostor));
}

// Stopped for good (its unit disabled, the package removed), the host takes
// its source away with --remove-sources. That does nothing while a host
// serves the socket, and never touches another host's source.
TEST_F(HalHostSession, RemoveSourcesTakesAwayOnlyAStoppedHostsOwnSource) {
    HostClient client;
    AudioObjectID id = waitForDevice(client);
    ASSERT_NE(id, 0u);
    // Another host that runs: something serves its socket.
    const std::string running = (dir_ / "running.sock").string();
    velmora::test::ListeningSocket otherHost(running);
    ASSERT_TRUE(otherHost.listening()) << running;
    std::uint32_t other = makeSource("com.velmora.driver.other", running, "audio.channels = 1");
    ASSERT_NE(other, 0u);
    auto removeSources = [&] {
        auto r = runProgram(
            {"env", "VELMORA_HAL_PLUGIN_DIR=" + (dir_ / "plugins").string(), VELMORA_TEST_HALHOST, "--remove-sources"});
        EXPECT_EQ(r.exitStatus, 0) << r.output;
    };

    removeSources();
    EXPECT_EQ(nodeNamed(kVelmoraDeviceUID), id) << "removed while its host runs";
    EXPECT_EQ(deviceID(client), id);
    host_->kill(SIGTERM);
    EXPECT_EQ(nodeNamed(kVelmoraDeviceUID), id) << "the source went with the host";
    removeSources();
    EXPECT_TRUE(waitUntil([] { return nodeNamed(kVelmoraDeviceUID) == 0; })) << "the source stayed";
    EXPECT_TRUE(waitUntil([] { return !sourceListed(); }));
    EXPECT_TRUE(nodeExists(other)) << "another host's source was removed";
    runCommand("timeout 10 pw-cli destroy " + std::to_string(other));
}

// A removed driver takes its source along, also when the host is stopped
// right after (before it noticed the removal while running).
TEST_F(HalHostSession, AHostStoppedAfterItsDriverWasRemovedRemovesTheSource) {
    HostClient client;
    ASSERT_NE(waitForDevice(client), 0u);
    fs::rename(dir_ / "plugins" / "VelmoraDriver.driver", dir_ / "away.driver");
    int status = host_->kill(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(waitUntil([] { return nodeNamed(kVelmoraDeviceUID) == 0; })) << "the source outlived its driver";
    EXPECT_TRUE(waitUntil([] { return !sourceListed(); }));
}

// PipeWire hands the most recently freed ID to the next object. A device
// published again, after its source was removed (the bundle went away and
// came back), must still get an ID no device of this session had, also when
// a restarted host removed the source and the next one publishes the device
// (the used IDs are remembered across hosts), whether the hosts were stopped
// or killed, and while a recorder reads the source (its links come and go
// with the node, which shuffles the free IDs).
TEST_F(HalHostSession, DeviceIDsStayFreshWhenADeviceIsPublishedAgain) {
    HostClient client;
    AudioObjectID first = waitForDevice(client);
    ASSERT_NE(first, 0u);
    std::vector<AudioObjectID> seen{first};
    std::unique_ptr<velmora::test::BackgroundProcess> recorder;
    const int stops[] = {SIGTERM, SIGKILL, SIGTERM, SIGKILL, SIGKILL, SIGTERM};
    const fs::path bundle = dir_ / "plugins" / "VelmoraDriver.driver";
    for (std::size_t i = 0; i < std::size(stops); ++i) {
        SCOPED_TRACE("round " + std::to_string(i + 1) + (stops[i] == SIGTERM ? " with SIGTERM" : " with SIGKILL"));
        // A recorder on the source for every other round.
        if (i % 2 == 1)
            recorder = std::make_unique<velmora::test::BackgroundProcess>(
                std::vector<std::string>{"pw-record", "--target", kVelmoraDeviceUID, "/dev/null"});
        if (i % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Removed while no host runs: the next host removes the source.
        host_->kill(stops[i]);
        fs::rename(bundle, dir_ / "away.driver");
        startHost();
        ASSERT_TRUE(waitUntil([] { return nodeNamed(kVelmoraDeviceUID) == 0; })) << "the orphan source was kept";
        EXPECT_EQ(deviceID(client), 0u);
        host_->kill(stops[(i + 1) % std::size(stops)]);
        recorder.reset();
        // Back: published again, under a fresh ID.
        fs::rename(dir_ / "away.driver", bundle);
        startHost();
        AudioObjectID id = waitForDevice(client);
        ASSERT_NE(id, 0u) << "not published again";
        EXPECT_TRUE(std::find(seen.begin(), seen.end(), id) == seen.end()) << "ID " << id << " came back";
        seen.push_back(id);
        // The ID is the source PipeWire shows for the device.
        EXPECT_EQ(nodeNamed(kVelmoraDeviceUID), id);
        EXPECT_EQ(push(client, id, std::vector<float>(4, 0.f)), kAudioHardwareNoError);
    }
    recorder.reset();
    // The old IDs stay stale for a client that kept one.
    for (std::size_t i = 0; i + 1 < seen.size(); ++i)
        EXPECT_EQ(push(client, seen[i], std::vector<float>(4, 0.f)), kAudioHardwareBadObjectError) << seen[i];
}

// Recorders stay on the Velmora source while the host is down, and get
// the pushed audio again once it is back: one that named the source and one
// on the default input while Velmora is the default, across several
// restarts of each kind (kill -9, SIGTERM) with the host away ~3 s. Their
// links are read from PipeWire throughout the downtime and after: they never
// lead to another source. How long the audio took to come back after each
// start is printed.
TEST_F(HalHostSession, RecordersStayOnTheSourceWhileTheHostIsDown) {
    HostClient client;
    AudioObjectID id = waitForDevice(client);
    ASSERT_NE(id, 0u);
    auto configured =
        runProgram({"timeout", "10", "pw-metadata", "-n", "default", "0", "default.configured.audio.source",
                    std::string("{ \"name\": \"") + kVelmoraDeviceUID + "\" }", "Spa:String:JSON"});
    ASSERT_EQ(configured.exitStatus, 0) << configured.output;
    auto defaultSource = [] {
        return runProgram({"timeout", "10", "pw-metadata", "-n", "default", "0", "default.audio.source"}).output;
    };
    ASSERT_TRUE(waitUntil([&] { return defaultSource().find(kVelmoraDeviceUID) != std::string::npos; }))
        << defaultSource() << runCommand("timeout 10 wpctl status").output
        << runCommand("timeout 10 pw-cli info " + std::to_string(id)).output
        << runCommand("timeout 10 pw-metadata -n default").output;

    struct Recorder {
        std::string name;
        std::string file;
        std::unique_ptr<velmora::test::BackgroundProcess> process;
    };
    std::vector<Recorder> recorders;
    for (bool named : {true, false}) {
        Recorder r;
        r.name = named ? "velmora-test-named" : "velmora-test-default";
        r.file = (dir_ / (r.name + ".wav")).string();
        std::vector<std::string> argv{"pw-record", "--format", "f32", "--rate", "48000", "--channels", "1"};
        if (named) argv.insert(argv.end(), {"--target", kVelmoraDeviceUID});
        argv.insert(argv.end(), {"-P", "{ node.name = \"" + r.name + "\" }", r.file});
        r.process = std::make_unique<velmora::test::BackgroundProcess>(argv);
        recorders.push_back(std::move(r));
    }

    // A tone pushed all along; the pushes fail while the host is down and go
    // through again once it is back.
    std::atomic<bool> stop{false};
    std::thread pusher([&] {
        HostClient c;
        std::size_t t = 0;
        auto due = std::chrono::steady_clock::now();
        while (!stop) {
            std::vector<float> v(1600);
            for (auto& x : v) x = float(0.5 * std::sin(2 * M_PI * 440 * double(t++) / 16000.0));
            push(c, id, v);
            due += std::chrono::milliseconds(100);
            std::this_thread::sleep_until(due);
        }
    });
    auto onlyOnVelmora = [&](const Recorder& r) { return feeders(r.name) == std::set<std::string>{kVelmoraDeviceUID}; };
    for (const auto& r : recorders) {
        ASSERT_TRUE(waitUntil([&] { return onlyOnVelmora(r); })) << r.name << ": " << runCommand("pw-link -l").output;
        ASSERT_TRUE(waitUntil([&] { return soundAfter(r.file, 0); })) << r.name << " never got the tone";
    }

    const int stops[] = {SIGKILL, SIGKILL, SIGKILL, SIGTERM, SIGTERM, SIGTERM};
    for (std::size_t i = 0; i < std::size(stops); ++i) {
        SCOPED_TRACE("restart " + std::to_string(i + 1) + (stops[i] == SIGTERM ? " after SIGTERM" : " after SIGKILL"));
        host_->kill(stops[i]);
        // About 3 s down, the links read all along.
        auto back = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < back) {
            for (const auto& r : recorders) {
                auto now = feeders(r.name);
                EXPECT_TRUE(now.empty() || now == std::set<std::string>{kVelmoraDeviceUID})
                    << r.name << " moved while the host was down: " << runCommand("pw-link -l").output;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        std::vector<std::uintmax_t> recorded;
        for (const auto& r : recorders) {
            EXPECT_TRUE(onlyOnVelmora(r)) << r.name << " lost the source while the host was down";
            // Only silence from here until the host is back.
            recorded.push_back(fs::file_size(r.file));
        }
        startHost();
        auto started = std::chrono::steady_clock::now();
        for (std::size_t k = 0; k < recorders.size(); ++k) {
            const auto& r = recorders[k];
            bool sound = waitUntil([&] { return soundAfter(r.file, recorded[k]); }, 20);
            auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            std::printf("%s: %s %s %lld ms after the host started\n", stops[i] == SIGTERM ? "SIGTERM" : "kill -9",
                        r.name.c_str(), sound ? "had the tone again" : "still silent",
                        static_cast<long long>(took.count()));
            EXPECT_TRUE(sound) << r.name << " got no audio after the host's return";
            EXPECT_TRUE(onlyOnVelmora(r)) << runCommand("pw-link -l").output;
        }
        EXPECT_EQ(deviceID(client), id);
    }
    stop = true;
    pusher.join();
    // The session manager remembers the configured default; the next tests
    // (and a restarted session) start from the duplex again.
    runProgram({"timeout", "10", "pw-metadata", "-n", "default", "0", "default.configured.audio.source",
                std::string("{ \"name\": \"") + AudioSession::kDuplexName + "\" }", "Spa:String:JSON"});
    EXPECT_TRUE(waitUntil([&] { return defaultSource().find(AudioSession::kDuplexName) != std::string::npos; }));
    // Also in the file it keeps it in (written a moment later), which a
    // restarted session reads.
    EXPECT_TRUE(waitUntil([&] {
        return readFile(session_->directory() + "/state/wireplumber/default-nodes")
                   .find(std::string("default.configured.audio.source=") + AudioSession::kDuplexName) !=
               std::string::npos;
    }));
}

TEST_F(HalHostSession, SurvivesAPipeWireRestartAndStopsCleanly) {
    HostClient client;
    ASSERT_NE(waitForDevice(client), 0u);
    session_->stop();
    ASSERT_TRUE(waitUntil([&] { return deviceID(client) == 0; })) << "still publishing without PipeWire";
    EXPECT_TRUE(host_->alive());
    session_->restart();
    ASSERT_NE(waitForDevice(client), 0u) << "not published again after PipeWire returned";
    EXPECT_TRUE(waitUntil(sourceListed));

    int status = host_->kill(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(fs::exists(socketPath()));
    AudioObjectID id = 0;
    EXPECT_EQ(client.translateUID(kVelmoraDeviceUID, &id), kAudioHardwareNotRunningError);
}
