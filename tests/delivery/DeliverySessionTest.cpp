// The delivery components on the real platform: a private PipeWire session
// with null devices, velmora-halhost hosting the built plug-in, and the
// PipeWire-backed AudioSystem. Checks that monitor playback reaches a sink,
// that pushes reach the Velmora source, and that the loopback capture records
// it into a readable file.
#include "velmora/delivery/AudioOutput.h"
#include "velmora/delivery/DriverBridge.h"
#include "velmora/delivery/LatencyController.h"
#include "velmora/delivery/LoopbackCapture.h"
#include "velmora/delivery/SampleDelivery.h"
#include "velmora/hal/CoreFoundation.h"
#include "velmora/hal/PipeWireAudioSystem.h"
#include "AudioSession.h"
#include "HostedSession.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <numbers>
#include <optional>
#include <thread>

namespace velmora::delivery {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kToneHz = 440.0;

bool waitUntil(const std::function<bool()>& pred, double seconds = 30) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

// Feeds a 440 Hz tone at 16000 Hz in 20 ms packets, paced like the phone's
// uploads after a lead of 200 ms, until destroyed. Without the lead the sink
// holds less than one device cycle, so every time a busy machine wakes this
// thread a little late the device plays silence, and the recording carries
// gaps that say nothing about the path under test.
class ToneFeeder {
public:
    explicit ToneFeeder(std::function<void(const std::vector<float>&)> sink)
        : thread_([this, sink = std::move(sink)] {
              constexpr int kLeadPackets = 10;
              std::vector<float> packet(320);
              double phase = 0;
              auto next = Clock::now();
              for (int sent = 0; !stop_; ++sent) {
                  for (float& s : packet) {
                      s = float(0.5 * std::sin(phase));
                      phase += 2 * std::numbers::pi * kToneHz / 16000.0;
                  }
                  sink(packet);
                  if (sent < kLeadPackets) continue;
                  next += std::chrono::milliseconds(20);
                  std::this_thread::sleep_until(next);
              }
          }) {}
    ~ToneFeeder() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

using velmora::test::toneFrequency;

// Records with `record` until the tone shows up, at most three times: on a
// loaded machine a recorder can take a while to be linked to its node.
std::vector<float> recordUntilTone(const std::function<std::vector<float>()>& record, double rate) {
    std::vector<float> samples;
    for (int attempt = 0; attempt < 3; ++attempt) {
        samples = record();
        if (toneFrequency(samples, rate)) break;
    }
    return samples;
}

// What the session's graph looks like, for a failure message.
std::string graph() { return test::runCommand("pw-link -l; wpctl status").output; }

// Runs of at least 1 ms of exact zeros inside a recording: silence the graph
// played where the tone should have been.
std::string dropouts(const std::vector<float>& samples, double rate) {
    const std::size_t least = std::size_t(rate / 1000);
    std::size_t runs = 0, longest = 0, run = 0;
    for (float x : samples) {
        run = x == 0.0f ? run + 1 : 0;
        if (run == least) ++runs;
        longest = std::max(longest, run);
    }
    return std::to_string(runs) + " runs of zeros of 1 ms or more in " + std::to_string(samples.size()) +
           " samples, the longest " + std::to_string(longest);
}

void expectTone(const std::vector<float>& samples, double rate) {
    auto frequency = toneFrequency(samples, rate);
    ASSERT_TRUE(frequency) << "no stretch of signal in " << samples.size() << " samples\n" << graph();
    EXPECT_NEAR(*frequency, kToneHz, 25.0) << dropouts(samples, rate);
}

// Records mono float32 at 48000 Hz from a source node; empty when the
// recording failed or came back in another format.
std::vector<float> recordSource(const std::string& target, double seconds) {
    test::Recording r = test::recordFromNode(target, seconds, 48000, 1, test::RecordFrom::source);
    if (!r.ok || r.channels != 1 || r.sampleRate != 48000) return {};
    return std::move(r.samples);
}

AudioObjectID translateUID(const char* uid) {
    cf::Owned<CFStringRef> str(CFStringCreateWithCString(uid));
    CFStringRef qualifier = str.get();
    AudioObjectID id = 0;
    UInt32 size = sizeof id;
    const AudioObjectPropertyAddress address{kAudioHardwarePropertyTranslateUIDToDevice,
                                             kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    if (hal::audioSystem().getPropertyData(kAudioObjectSystemObject, address, sizeof qualifier, &qualifier, &size,
                                           &id) != 0)
        return 0;
    return id;
}

class DeliverySession : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        try {
            test::HostedSession::Options options = test::hostedSessionDefaults();
            options.install = test::HostedSession::Install::copyBundle;
            options.pluginDirName = "delivery-plugins";
            hosted_ = std::make_unique<test::HostedSession>(options);
        } catch (const std::exception& e) {
            setupError_ = e.what();
            return;
        }
        previous_ = hal::setAudioSystem(std::make_shared<hal::PipeWireAudioSystem>());
    }
    static void TearDownTestSuite() {
        if (previous_) hal::setAudioSystem(previous_);
        previous_.reset();
        hosted_.reset();
    }
    void SetUp() override {
        ASSERT_TRUE(setupError_.empty()) << "no audio session: " << setupError_;
        ASSERT_TRUE(waitUntil([] { return DriverBridge::installedDeviceID().has_value(); }))
            << "the plug-in's device never appeared";
        virtualMic_ = *DriverBridge::installedDeviceID();
    }

    static std::unique_ptr<test::HostedSession> hosted_;
    static std::shared_ptr<hal::AudioSystem> previous_;
    static std::string setupError_;
    AudioObjectID virtualMic_ = 0;
};

std::unique_ptr<test::HostedSession> DeliverySession::hosted_;
std::shared_ptr<hal::AudioSystem> DeliverySession::previous_;
std::string DeliverySession::setupError_;

TEST_F(DeliverySession, CatalogueListsTheVirtualMicrophoneFirstAndTheNullSink) {
    auto devices = AudioOutput::devices();
    ASSERT_FALSE(devices.empty());
    EXPECT_EQ(devices.front(), (OutputDevice{virtualMic_, "Velmora", true, true}));
    const AudioObjectID sink = translateUID(test::AudioSession::kSinkName);
    EXPECT_TRUE(std::any_of(devices.begin(), devices.end(),
                            [&](const OutputDevice& d) { return d.id == sink && !d.hasInput; }));
}

TEST_F(DeliverySession, MonitorOutputPlaysTheFIFOOnTheNullSink) {
    const AudioObjectID sink = translateUID(test::AudioSession::kSinkName);
    ASSERT_NE(sink, 0u);
    AudioOutput output;
    output.start(sink);
    std::string error;
    std::vector<float> recorded;
    {
        ToneFeeder feeder([&](const std::vector<float>& packet) { output.fifo().append(packet); });
        recorded = recordUntilTone(
            [&] {
                test::Recording r = test::recordFromNode(test::AudioSession::kSinkName, 3.0, 48000, 1);
                error = r.error;
                return r.ok && r.sampleRate == 48000 ? r.samples : std::vector<float>{};
            },
            48000);
    }
    // Frames the monitor played as silence because the FIFO was empty (before
    // the first packet and after the last too): a starved feeder, as opposed
    // to gaps the graph made after our render.
    const SinkCounters counters = output.fifo().level().counters;
    output.stop();
    {
        SCOPED_TRACE("the FIFO ran dry for " + std::to_string(counters.zeroFramesEmpty) + " frames, busy for " +
                     std::to_string(counters.zeroFramesBusy));
        expectTone(recorded, 48000);
    }
    EXPECT_TRUE(error.empty()) << error;
}

TEST_F(DeliverySession, PushesReachTheVelmoraSource) {
    DriverBridge bridge;
    bridge.start(virtualMic_);
    std::atomic<int> failures{0};
    std::vector<float> recorded;
    {
        ToneFeeder feeder([&](const std::vector<float>& packet) {
            if (bridge.push(packet) != 0) ++failures;
        });
        recorded = recordUntilTone([&] { return recordSource(kVelmoraDeviceUID, 3.0); }, 48000);
    }
    bridge.stop();
    EXPECT_EQ(failures, 0);
    expectTone(recorded, 48000);
}

// Pushes `count` packets on a thread of its own and waits (generously) for
// all of them to return; the number that failed, or nullopt when they did not
// all return in time (a push that waits out a timeout each time would not).
std::optional<int> failedPushes(DriverBridge& bridge, int count, double seconds = 15) {
    const std::vector<float> packet(320, 0.25f);
    auto failed = std::make_shared<std::atomic<int>>(0);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread pusher([&bridge, &packet, count, failed, finished] {
        for (int i = 0; i < count; ++i)
            if (bridge.push(packet) != 0) ++*failed;
        *finished = true;
    });
    const bool returned = waitUntil([&] { return finished->load(); }, seconds);
    pusher.join();
    if (!returned) return std::nullopt;
    return failed->load();
}

bool isStopped(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
}

TEST_F(DeliverySession, PushesFailWhileTheHostIsGoneAndResumeWhenItReturns) {
    // A host that ends on request, and one that is killed (its socket file
    // stays behind). Its source outlives it (recorders stay on it), so the
    // device stays listed under its ID while pushes fail, and the returning
    // host takes the same device over again.
    for (int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(strsignal(signal));
        const AudioObjectID before = *DriverBridge::installedDeviceID();
        DriverBridge bridge;
        bridge.start(before);
        const std::vector<float> packet(320, 0.25f);
        ASSERT_EQ(bridge.push(packet), 0);

        ASSERT_EQ(::kill(hosted_->host()->pid(), signal), 0);
        hosted_->stopHost();
        EXPECT_EQ(failedPushes(bridge, 100), std::optional<int>(100));
        EXPECT_EQ(DriverBridge::installedDeviceID(), std::optional<AudioObjectID>(before))
            << "the source went with its host";

        hosted_->startHost();
        EXPECT_TRUE(waitUntil([&] { return bridge.push(packet) == 0; }));
        EXPECT_EQ(bridge.deviceID(), before);
        EXPECT_EQ(DriverBridge::installedDeviceID(), std::optional<AudioObjectID>(before));
        bridge.stop();
    }
}

TEST_F(DeliverySession, PushesFailAtOnceWhileTheHostIsStoppedAndResumeWhenItContinues) {
    DriverBridge bridge;
    bridge.start(virtualMic_);
    const std::vector<float> packet(320, 0.25f);
    ASSERT_EQ(bridge.push(packet), 0);

    const int pid = hosted_->host()->pid();
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    struct Continue {
        int pid;
        ~Continue() { ::kill(pid, SIGCONT); }
    } resume{pid};
    ASSERT_TRUE(waitUntil([&] { return isStopped(pid); }));

    // The device stays in the graph while its host is stopped, so every push
    // goes to the host; only the first may wait, and not for long.
    EXPECT_EQ(failedPushes(bridge, 100), std::optional<int>(100));
    const OSStatus status = bridge.push(packet);
    EXPECT_EQ(status, kAudioHardwareNotRunningError);
    EXPECT_EQ(bridge.deviceID(), virtualMic_);

    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    EXPECT_TRUE(waitUntil([&] { return bridge.push(packet) == 0; }));
    EXPECT_EQ(bridge.deviceID(), virtualMic_);
    bridge.stop();
}

TEST_F(DeliverySession, LoopbackCaptureRecordsTheVelmoraSourceIntoACAFFile) {
    DriverBridge bridge;
    bridge.start(virtualMic_);
    LoopbackCapture capture;
    std::size_t limit = 0;
    {
        ToneFeeder feeder([&](const std::vector<float>& packet) { (void)bridge.push(packet); });
        capture.start(virtualMic_, 1.0);
        limit = std::size_t(capture.sampleRate());
        // Bounded wait for the capture to fill, not a check of how fast it does.
        waitUntil([&] { return capture.samples().size() >= limit; }, 20);
        capture.stop();
    }
    bridge.stop();
    const std::vector<float> samples = capture.samples();
    ASSERT_EQ(samples.size(), limit) << graph();

    const AudioObjectPropertyAddress rateAddress{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                                 kAudioObjectPropertyElementMain};
    Float64 deviceRate = 0;
    UInt32 size = sizeof deviceRate;
    ASSERT_EQ(hal::audioSystem().getPropertyData(virtualMic_, rateAddress, 0, nullptr, &size, &deviceRate), 0);
    EXPECT_EQ(capture.sampleRate(), deviceRate);
    expectTone(samples, capture.sampleRate());

    const fs::path file = capture.save();
    SF_INFO info{};
    SNDFILE* sf = sf_open(file.c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.samplerate, int(deviceRate));
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_CAF);
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
    std::vector<float> read(std::size_t(info.frames));
    EXPECT_EQ(sf_readf_float(sf, read.data(), info.frames), info.frames);
    sf_close(sf);
    fs::remove(file);
    EXPECT_EQ(read, samples);
}

// A phone whose clock runs 1000 ppm fast sends 100 ms packets, and the link
// stalls once for 600 ms, after which the queued packets arrive back to back,
// while a recorder drains the Velmora source. Returns the ring counts read
// just before each push. The controller, when given, delivers; otherwise each
// packet is pushed as it is.
struct RingTrace {
    std::vector<std::int64_t> counts;
    std::size_t stallEnd = 0;  // index of the first packet after the stall
    int failures = 0;
};

std::optional<std::int64_t> ringCount(AudioObjectID device) {
    const AudioObjectPropertyAddress push{kVelmoraPushPropertySelector, kAudioObjectPropertyScopeGlobal,
                                          kAudioObjectPropertyElementMain};
    CFDataRef data = nullptr;
    UInt32 size = sizeof data;
    if (hal::audioSystem().getPropertyData(device, push, 0, nullptr, &size, &data) != 0) return std::nullopt;
    cf::Owned<CFDataRef> owned(data);
    if (!owned || CFDataGetLength(owned.get()) != 4) return std::nullopt;
    UInt32 count = 0;
    std::memcpy(&count, CFDataGetBytePtr(owned.get()), sizeof count);
    return count;
}

// Waits until a recorder reads the ring (pushed samples then drain).
bool waitUntilRead(DriverBridge& bridge, AudioObjectID device) {
    return waitUntil([&] {
        (void)bridge.push(std::vector<float>(160, 0.0f));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return ringCount(device).value_or(1) == 0;
    });
}

RingTrace streamWithAStall(DriverBridge& bridge, AudioObjectID device, LatencyController* controller, double seconds) {
    RingTrace trace;
    std::vector<float> packet(1600);
    double phase = 0;
    const auto start = Clock::now();
    const int packets = int(seconds * 10);
    const int stallAt = 20;  // packet index: 2 s in
    for (int k = 0; k < packets; ++k) {
        for (float& x : packet) {
            x = float(0.5 * std::sin(phase));
            phase += 2 * std::numbers::pi * kToneHz / 16000.0;
        }
        // Packet k leaves the phone at k * 100 ms of its clock, 1000 ppm fast;
        // the stall holds packets 20..25 until packet 26 is due.
        const int sendAs = (k >= stallAt && k < stallAt + 6) ? stallAt + 6 : k;
        std::this_thread::sleep_until(
            start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(sendAs * 0.1 / 1.001)));
        if (k == stallAt + 6) trace.stallEnd = trace.counts.size();
        trace.counts.push_back(ringCount(device).value_or(-1));
        const OSStatus status = controller ? controller->deliver(packet) : bridge.push(packet);
        if (status != 0) ++trace.failures;
    }
    return trace;
}

// The ring count once a second, for a failure message: where a drain stopped
// or the count jumped tells a slow controller from a reader that missed
// cycles (the count then climbs by whole device cycles).
std::string perSecond(const RingTrace& trace) {
    std::string text;
    for (std::size_t i = 0; i < trace.counts.size(); i += 10) text += std::to_string(trace.counts[i]) + " ";
    return text;
}

std::int64_t lowestFrom(const std::vector<std::int64_t>& counts, std::size_t first) {
    std::int64_t low = INT64_MAX;
    for (std::size_t i = first; i < counts.size(); ++i) low = std::min(low, counts[i]);
    return low;
}

TEST_F(DeliverySession, LatencyControlDrainsWhatAStallLeftInTheRing) {
    // A recorder keeps the source running, so its ring drains at the device clock.
    const fs::path sink = fs::path(hosted_->session().directory()) / "latency-recording.wav";
    test::BackgroundProcess recorder({"pw-record", "--target", kVelmoraDeviceUID, "--rate", "48000", "--channels", "1",
                                      "-P", "{ node.dont-reconnect = true }", sink.string()});
    DriverBridge bridge;
    bridge.start(virtualMic_);
    ASSERT_TRUE(waitUntilRead(bridge, virtualMic_)) << "the Velmora source is not being read\n" << graph();

    // Off: the stall's 600 ms stay in the ring for good.
    RingTrace off = streamWithAStall(bridge, virtualMic_, nullptr, 8);
    bridge.stop();
    bridge.start(virtualMic_);
    // On: they drain back to the target.
    LatencyController controller(bridge);
    RingTrace on = streamWithAStall(bridge, virtualMic_, &controller, 26);
    bridge.stop();
    recorder.stop();

    EXPECT_EQ(off.failures, 0);
    EXPECT_EQ(on.failures, 0);
    ASSERT_GT(on.counts.size(), 60u);
    // Where the controller steers to now: the target it measured.
    const auto target = std::int64_t(controller.stats().targetSamples);
    const std::int64_t stallSamples = 9600;
    // Right after the stall both rings hold its backlog.
    EXPECT_GT(lowestFrom(std::vector<std::int64_t>(off.counts.begin(), off.counts.begin() + off.stallEnd + 10),
                         off.stallEnd + 2),
              stallSamples / 2);
    // Off, the low point stays high to the end; on, the last five seconds
    // come back below the target plus a generous 100 ms.
    const std::int64_t offLate = lowestFrom(off.counts, off.counts.size() - 20);
    const std::int64_t onLate = lowestFrom(on.counts, on.counts.size() - 50);
    EXPECT_GT(offLate, stallSamples / 2) << "off: the backlog drained by itself? ring each second: " << perSecond(off);
    EXPECT_GE(onLate, 0) << "the ring count could not be read";
    EXPECT_LT(onLate, target + 1600) << "on: the stall's backlog stayed; ring each second: " << perSecond(on);
    EXPECT_EQ(controller.stats().unreadableBacklogs, 0u);
    EXPECT_LE(controller.stats().largestDeviation, 0.03 + 1e-12);
}

// Feeds 100 ms packets of a 440 Hz tone through `delivery` at the phone's
// pace for `seconds`; the link stalls once, `stallAt` seconds in, for
// `stallSeconds`, after which the held packets arrive back to back.
// Returns the number of packets whose push failed.
int streamToneWithAStall(SampleDelivery& delivery, double seconds, double stallAt, double stallSeconds) {
    std::vector<float> packet(1600);
    double phase = 0;
    int failures = 0;
    const auto start = Clock::now();
    const int packets = int(seconds * 10);
    for (int k = 0; k < packets; ++k) {
        for (float& x : packet) {
            x = float(0.5 * std::sin(phase));
            phase += 2 * std::numbers::pi * kToneHz / 16000.0;
        }
        double due = k * 0.1;
        if (due >= stallAt && due < stallAt + stallSeconds) due = stallAt + stallSeconds;
        std::this_thread::sleep_until(start +
                                      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(due)));
        const std::optional<OSStatus> status = delivery.deliver(packet);
        if (!status || *status != 0) ++failures;
    }
    return failures;
}

// The longest run of exact zeros between the first and the last sample of
// the tone (above 0.1) in a recording, from `skip` samples into the tone on
// (the start of a stream is a warm-up of its own): a hole the listener heard.
struct Hole {
    std::size_t length = 0;
    std::size_t afterToneStart = 0;  // samples from the tone's first sample to the hole
};

Hole longestHoleInTheTone(const std::vector<float>& samples, std::size_t skip = 0) {
    const auto loud = [](float x) { return std::fabs(x) > 0.1f; };
    const auto first = std::find_if(samples.begin(), samples.end(), loud);
    const auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
    Hole longest;
    std::size_t run = 0;
    for (auto it = first + std::min<std::ptrdiff_t>(std::ptrdiff_t(skip), last - first); it < last; ++it) {
        run = *it == 0.0f ? run + 1 : 0;
        if (run > longest.length) longest = {run, std::size_t(it - first) + 1 - run};
    }
    return longest;
}

std::vector<float> readMono(const fs::path& file) {
    SF_INFO info{};
    SNDFILE* sf = sf_open(file.c_str(), SFM_READ, &info);
    if (!sf) return {};
    std::vector<float> samples(std::size_t(info.frames) * std::size_t(info.channels));
    samples.resize(std::size_t(sf_readf_float(sf, samples.data(), info.frames)) * std::size_t(info.channels));
    sf_close(sf);
    if (info.channels != 1) return {};
    return samples;
}

// With the controller on, a stall longer than the delay it keeps is covered
// from the receiver's side: the Velmora source plays concealment, not a run of
// zeros, and the late packets follow. Off, the same stall leaves a hole, which
// shows the recording and its analysis can see one.
TEST_F(DeliverySession, AStallIsConcealedInTheVelmoraSourceWithLatencyControlOn) {
#if defined(__SANITIZE_THREAD__)
    // Under TSan the receiver-side ticker runs several times slower than the
    // plug-in's device cycle, so whether a fill-in lands before the next cycle
    // is taken says nothing about the code (a run here once missed one cycle
    // of 1024 samples). The plain and ASan builds judge it; the races of the
    // ticker are TSan's in the delivery and model suites.
    GTEST_SKIP() << "fill-in timing cannot be judged under ThreadSanitizer's slowdown";
#endif
    const auto record = [&](bool latencyControl) {
        const fs::path file =
            fs::path(hosted_->session().directory()) / (latencyControl ? "stall-controlled.wav" : "stall-plain.wav");
        test::BackgroundProcess recorder({"pw-record", "--target", kVelmoraDeviceUID, "--rate", "48000", "--channels",
                                          "1", "--format", "f32", "-P", "{ node.dont-reconnect = true }",
                                          file.string()});
        auto bridge = std::make_shared<DriverBridge>();
        bridge->start(virtualMic_);
        std::vector<float> samples;
        if (!waitUntilRead(*bridge, virtualMic_)) return samples;
        {
            SampleDelivery delivery(bridge, latencyControl ? std::optional(LatencyControlConfig{}) : std::nullopt);
            EXPECT_EQ(streamToneWithAStall(delivery, 4.0, 1.5, 0.4), 0);
            if (latencyControl) {
                EXPECT_GT(delivery.controller()->stats().concealedSamples, 0u) << "the stall was not concealed";
                EXPECT_EQ(delivery.controller()->stats().samplesIn, 40u * 1600u) << "a late packet was lost";
            }
            // The end of the stream plays out before the recorder stops.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        recorder.stop();
        bridge->stop();
        return readMono(file);
    };

    const std::vector<float> plain = record(false);
    const std::vector<float> controlled = record(true);
    ASSERT_FALSE(plain.empty()) << "no recording\n" << graph();
    ASSERT_FALSE(controlled.empty()) << "no recording\n" << graph();
    // 2 ms of zeros at 48 kHz: far longer than a tone or comfort noise ever
    // holds exactly zero.
    constexpr std::size_t kHole = 96;
    // The stall comes 1.5 s into the tone; the first half second is the
    // stream's own start, which this test is not about.
    constexpr std::size_t kWarmUp = 24000;
    EXPECT_GT(longestHoleInTheTone(plain, kWarmUp).length, kHole) << "off, the stall should have left a hole";
    const Hole hole = longestHoleInTheTone(controlled, kWarmUp);
    EXPECT_LE(hole.length, kHole) << "on, a hole of " << hole.length << " samples "
                                  << hole.afterToneStart * 1000 / 48000 << " ms into the tone";
    expectTone(controlled, 48000);
}

TEST_F(DeliverySession, QueuedSamplesReadsTheRingCount) {
    DriverBridge bridge;
    EXPECT_FALSE(bridge.queuedSamples()) << "detached";
    bridge.start(virtualMic_);
    // Nobody records, so nothing drains.
    ASSERT_EQ(bridge.push(std::vector<float>(1234, 0.1f)), 0);
    EXPECT_EQ(bridge.queuedSamples(), 1234u);
    bridge.stop();
    EXPECT_FALSE(bridge.queuedSamples());
}

// The tail and the status are custom properties like the push: the host
// carries them across its socket both ways.
TEST_F(DeliverySession, TheTailAndTheStatusCrossTheHost) {
    auto bridge = std::make_shared<DriverBridge>();
    EXPECT_FALSE(bridge->status()) << "detached";
    bridge->start(virtualMic_);
    ASSERT_EQ(bridge->push(std::vector<float>(1234, 0.1f)), 0);
    const std::vector<float> tail(500, 0.05f);
    ASSERT_EQ(bridge->pushProvisional(tail.data(), tail.size()), 0);
    const auto status = bridge->status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->mVersion, kVelmoraSinkStatusVersion);
    EXPECT_EQ(status->mQueuedSamples, 1234u);
    EXPECT_EQ(status->mProvisionalSamples, 500u);
    EXPECT_GT(status->mNominalSampleRate, 0.0);

    EXPECT_TRUE(bridge->fillsInAtRead());
    const auto level = bridge->level();
    ASSERT_TRUE(level);
    EXPECT_EQ(level->queued, 1234);
    EXPECT_EQ(level->provisional, 500);
    bridge->stop();
}

}  // namespace
}  // namespace velmora::delivery
