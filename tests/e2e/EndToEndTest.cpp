// The core path with real processes in a private audio session:
//
//   velmora-send --tone → velmora-receive --sink virtual → velmora-halhost
//     → pw-record from the "Velmora" source
//   velmora-send --tone → velmora-receive --sink monitor=<null sink>
//     → pw-record from the sink's monitor
//
// The plug-in reaches velmora-halhost the way a developer's machine gets it:
// the installer helper installs the built package into a plug-in directory of
// the test's own. Everything started here is stopped by its PID.
#include "AudioSession.h"
#include "HostedSession.h"
#include "ToolProcess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "0123456789ab";
constexpr const char* kVirtualSourceName = "com.velmora.driver.device";
constexpr double kToneHz = 1000.0;
constexpr int kRecordRate = 48000;
// velmora-send's tone is a sine of amplitude 0.5: RMS 0.5/sqrt(2).
constexpr double kToneRMS = 0.35355;

bool waitUntil(const std::function<bool()>& predicate, double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return predicate();
}

// --- Analysis -------------------------------------------------------------------

struct ToneMeasurement {
    std::size_t signalWindows = 0;  // 100 ms windows that carry the tone
    double frequency = 0;           // median over those windows
    double rms = 0;                 // median over those windows
};

// Splits the recording into 100 ms windows and keeps those with signal, so
// the silence before and after the tone (and the odd window broken by a
// scheduling hiccup) does not move the medians.
ToneMeasurement measureTone(const std::vector<float>& samples, int rate) {
    const std::size_t window = std::size_t(rate / 10);
    std::vector<double> frequencies;
    std::vector<double> levels;
    for (std::size_t start = 0; start + window <= samples.size(); start += window) {
        double sum = 0;
        int risingCrossings = 0;
        for (std::size_t i = start; i < start + window; ++i) {
            sum += double(samples[i]) * samples[i];
            if (i > start && samples[i - 1] < 0 && samples[i] >= 0) ++risingCrossings;
        }
        const double rms = std::sqrt(sum / double(window));
        if (rms < 0.05) continue;
        frequencies.push_back(risingCrossings * 10.0);
        levels.push_back(rms);
    }
    ToneMeasurement m;
    m.signalWindows = levels.size();
    if (levels.empty()) return m;
    auto median = [](std::vector<double>& v) {
        std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    m.frequency = median(frequencies);
    m.rms = median(levels);
    return m;
}

TEST(ToneMeasurement, FindsFrequencyAndLevelAndIgnoresSilence) {
    std::vector<float> samples(std::size_t(kRecordRate) / 2, 0.0f);  // leading silence
    for (int i = 0; i < kRecordRate * 2; ++i)
        samples.push_back(float(0.5 * std::sin(2 * std::numbers::pi * kToneHz * i / kRecordRate)));
    samples.resize(samples.size() + std::size_t(kRecordRate) / 2, 0.0f);  // trailing silence
    ToneMeasurement m = measureTone(samples, kRecordRate);
    EXPECT_EQ(m.signalWindows, 20u);
    EXPECT_NEAR(m.frequency, kToneHz, 10.0);
    EXPECT_NEAR(m.rms, kToneRMS, 0.01);
    EXPECT_EQ(measureTone(std::vector<float>(kRecordRate, 0.0f), kRecordRate).signalWindows, 0u);
}

// --- Processes ------------------------------------------------------------------

// pw-record in the background (mono float32 at 48000 Hz), stopped by its PID
// with SIGINT so that the WAV file is complete.
class Recorder {
public:
    Recorder(const std::string& target, bool fromSinkMonitor, const std::string& nodeName, const fs::path& file)
        : nodeName_(nodeName),
          file_(file) {
        const std::string properties = "{ node.name = \"" + nodeName + "\" node.dont-reconnect = true" +
                                       (fromSinkMonitor ? " stream.capture.sink = true }" : " }");
        std::vector<std::string> argv = {"pw-record",  "--target",   target,     "--rate", std::to_string(kRecordRate),
                                         "--channels", "1",          "--format", "f32",    "-P",
                                         properties,   file.string()};
        ToolProcess::Options options;
        options.searchPath = true;
        options.englishTexts = false;
        options.captureOutput = false;
        try {
            process_ = std::make_unique<ToolProcess>(argv, options);
        } catch (const std::exception&) {
            process_.reset();
        }
    }
    ~Recorder() { (void)stop(); }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    bool started() const { return process_ != nullptr; }

    // True once the session manager has linked the recorder to its target.
    bool waitUntilLinked(double seconds) const {
        return waitUntil(
            [this] {
                CommandResult links = runProgram({"timeout", "10", "pw-link", "--links"});
                return links.exitStatus == 0 && links.output.find("-> " + nodeName_ + ":") != std::string::npos;
            },
            seconds);
    }

    // Stops the recorder and returns what it recorded (empty when nothing
    // readable was written).
    std::vector<float> stop() {
        if (!process_) return {};
        process_->stop(SIGINT, std::chrono::seconds(10));
        process_.reset();
        SF_INFO info{};
        SNDFILE* sf = sf_open(file_.c_str(), SFM_READ, &info);
        if (!sf) return {};
        std::vector<float> samples(std::size_t(info.frames) * std::size_t(info.channels));
        sf_count_t got = sf_readf_float(sf, samples.data(), info.frames);
        sf_close(sf);
        if (info.channels != 1 || info.samplerate != kRecordRate) return {};
        samples.resize(std::size_t(std::max<sf_count_t>(got, 0)));
        return samples;
    }

private:
    std::string nodeName_;
    fs::path file_;
    std::unique_ptr<ToolProcess> process_;
};

// A velmora-receive run with a sink, on a free port.
struct ReceiverRun {
    std::unique_ptr<ToolProcess> process;
    std::string port;
    std::string sinkLine;  // what it says it delivers to
};

class EndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        try {
            hosted_ = std::make_unique<HostedSession>(hostedSessionDefaults());
        } catch (const std::exception& e) {
            setupError_ = e.what();
        }
    }

    static void TearDownTestSuite() { hosted_.reset(); }

    void SetUp() override { ASSERT_TRUE(setupError_.empty()) << setupError_; }

    // Starts velmora-receive with `--sink sink` and waits for its port and
    // for the line that names the sink ("Delivering to …" or "Playing on …").
    static ReceiverRun startReceiver(const std::string& sink, const std::string& sinkPrefix) {
        ReceiverRun run;
        run.process = std::make_unique<ToolProcess>(
            VELMORA_TEST_RECEIVE, std::vector<std::string>{"--port", "0", "--token", kToken, "--sink", sink});
        auto port = run.process->waitForLine("Listening on port ", std::chrono::seconds(60));
        if (!port) return run;
        run.port = *port;
        auto line = run.process->waitForLine(sinkPrefix, std::chrono::seconds(10));
        if (line) run.sinkLine = sinkPrefix + *line;
        return run;
    }

    // Sends a 3-second tone while recording `target`; records again (at most
    // three times) when a loaded machine linked the recorder too late to
    // hear the tone.
    static ToneMeasurement sendToneAndRecord(const ReceiverRun& receiver, const std::string& target,
                                             bool fromSinkMonitor) {
        ToneMeasurement best;
        for (int attempt = 0; attempt < 3; ++attempt) {
            const std::string name = "velmora-e2e-recorder-" + std::to_string(attempt);
            Recorder recorder(target, fromSinkMonitor, name,
                              fs::path(hosted_->session().directory()) / (name + ".wav"));
            EXPECT_TRUE(recorder.started()) << "cannot run pw-record";
            if (!recorder.started()) return best;
            // Not linked in time is no failure by itself: the recording
            // then shows whether the tone arrived.
            (void)recorder.waitUntilLinked(20);
            ToolResult sent = runTool(VELMORA_TEST_SEND,
                                      {"--port", receiver.port, "--token", kToken, "--tone", "1000", "--seconds", "3"});
            EXPECT_EQ(sent.status, 0) << sent.err;
            // Let the end of the tone through the ring and the graph.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            ToneMeasurement m = measureTone(recorder.stop(), kRecordRate);
            if (m.signalWindows > best.signalWindows) best = m;
            if (best.signalWindows >= 10) break;
        }
        return best;
    }

    static std::unique_ptr<HostedSession> hosted_;
    static std::string setupError_;
};

std::unique_ptr<HostedSession> EndToEnd::hosted_;
std::string EndToEnd::setupError_;

TEST_F(EndToEnd, ToneReachesARecorderOfTheVelmoraSource) {
    ReceiverRun receiver = startReceiver("virtual", "Delivering to ");
    ASSERT_FALSE(receiver.port.empty()) << receiver.process->err();
    EXPECT_EQ(receiver.sinkLine.rfind("Delivering to the Velmora virtual microphone (device ", 0), 0u)
        << receiver.process->out();

    ToneMeasurement m = sendToneAndRecord(receiver, kVirtualSourceName, false);
    // At least one of the three seconds, at the tone's pitch and level: the
    // plug-in converts 16000 Hz to the node's rate and applies unity volume.
    EXPECT_GE(m.signalWindows, 10u);
    EXPECT_NEAR(m.frequency, kToneHz, 20.0);
    EXPECT_NEAR(m.rms, kToneRMS, kToneRMS * 0.15);

    receiver.process->signal(SIGTERM);
    EXPECT_EQ(receiver.process->wait(), 0) << receiver.process->err();
    EXPECT_EQ(receiver.process->err().find("Couldn't send audio"), std::string::npos) << receiver.process->err();
    // The summary explains any hole: the plug-in's own counters, read before
    // the sink let go of the device.
    EXPECT_NE(receiver.process->out().find("Sink: zero-filled frames (empty) "), std::string::npos)
        << receiver.process->out();
    EXPECT_NE(receiver.process->out().find("During the stream: zero-filled frames (empty) "), std::string::npos)
        << receiver.process->out();
}

TEST_F(EndToEnd, ToneReachesTheMonitorOfTheChosenSink) {
    ReceiverRun receiver = startReceiver(std::string("monitor=") + AudioSession::kSinkName, "Playing on ");
    ASSERT_FALSE(receiver.port.empty()) << receiver.process->err();
    EXPECT_EQ(receiver.sinkLine.rfind("Playing on Velmora Test Sink (device ", 0), 0u) << receiver.process->out();

    ToneMeasurement m = sendToneAndRecord(receiver, AudioSession::kSinkName, true);
    // The graph mixes mono to the sink's two channels and back, so only the
    // pitch is exact; the level just has to be the tone's, not noise.
    EXPECT_GE(m.signalWindows, 10u);
    EXPECT_NEAR(m.frequency, kToneHz, 20.0);
    EXPECT_GT(m.rms, 0.15);

    receiver.process->signal(SIGTERM);
    EXPECT_EQ(receiver.process->wait(), 0) << receiver.process->err();
}

// The monitor device is found by node name, description or ID; without one,
// the first output that is not the virtual microphone is used.
TEST_F(EndToEnd, MonitorDeviceIsFoundByNameDescriptionOrID) {
    auto deviceID = [](const std::string& out) -> std::string {
        const std::string marker = "(device ";
        auto at = out.find(marker);
        if (at == std::string::npos) return {};
        auto end = out.find(')', at);
        return out.substr(at + marker.size(), end - at - marker.size());
    };
    auto playedOn = [&](const std::string& sink) {
        ReceiverRun run = startReceiver(sink, "Playing on ");
        EXPECT_FALSE(run.port.empty()) << sink << ": " << run.process->err();
        run.process->signal(SIGTERM);
        EXPECT_EQ(run.process->wait(), 0) << sink << ": " << run.process->err();
        return run.sinkLine;
    };

    const std::string byName = playedOn("monitor=velmora-test-sink");
    ASSERT_EQ(byName.rfind("Playing on Velmora Test Sink (device ", 0), 0u) << byName;
    const std::string sinkID = deviceID(byName);
    EXPECT_EQ(playedOn("monitor=Velmora Test Sink"), byName);
    EXPECT_EQ(playedOn("monitor=" + sinkID), byName);

    const std::string byDefault = playedOn("monitor");
    EXPECT_TRUE(byDefault == byName || byDefault.rfind("Playing on Velmora Test Duplex (device ", 0) == 0) << byDefault;
}

TEST_F(EndToEnd, MonitorDeviceThatCannotPlayIsRefused) {
    struct Case {
        std::string sink;
        std::string message;
    };
    const Case cases[] = {
        {"monitor=no-such-device", "no output device matches \"no-such-device\""},
        {"monitor=4000000000", "no output device matches \"4000000000\""},
        {std::string("monitor=") + kVirtualSourceName, "is an input, not a monitor output"},
    };
    for (const Case& c : cases) {
        ToolResult r = runTool(VELMORA_TEST_RECEIVE, {"--port", "0", "--token", kToken, "--sink", c.sink});
        EXPECT_EQ(r.status, 1) << c.sink;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.sink << ": " << r.err;
        EXPECT_EQ(r.out.find("Listening on port"), std::string::npos) << c.sink;
    }
}

// --- Without the platform ---------------------------------------------------------

TEST(ReceiverSinkOption, BadValuesAreUsageErrors) {
    for (std::vector<std::string> args : {std::vector<std::string>{"--sink", "bogus"},
                                          {"--sink", "monitor="},
                                          {"--sink", "virtual=1"},
                                          {"--sink", "Virtual"},
                                          {"--sink=monitors"},
                                          {"--sink"}}) {
        ToolResult r = runTool(VELMORA_TEST_RECEIVE, args);
        EXPECT_EQ(r.status, 2) << args.back();
        EXPECT_NE(r.err.find("usage: velmora-receive"), std::string::npos) << args.back() << ": " << r.err;
    }
}

// Sets environment variables for one test and restores them.
class ScopedEnvironment {
public:
    void set(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        apply(name, value);
    }
    ~ScopedEnvironment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
    }

private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ReceiverSinkOption, VirtualSinkWithoutAnAudioServerFailsClearly) {
    // An empty runtime directory: no PipeWire and no velmora-halhost, and
    // certainly not the user's own session.
    char pattern[] = "/tmp/velmora-e2e-empty-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    {
        ScopedEnvironment env;
        env.set("XDG_RUNTIME_DIR", pattern);
        env.set("PIPEWIRE_RUNTIME_DIR", pattern);
        env.set("PIPEWIRE_REMOTE", std::nullopt);
        ToolResult r = runTool(VELMORA_TEST_RECEIVE, {"--port", "0", "--token", kToken, "--sink", "virtual"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("the Velmora virtual microphone"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Listening on port"), std::string::npos) << r.out;
    }
    std::error_code ec;
    fs::remove_all(pattern, ec);
}

}  // namespace
}  // namespace velmora::test
