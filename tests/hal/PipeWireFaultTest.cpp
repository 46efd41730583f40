// PipeWire going away and coming back: every call fails with a status while it
// is gone, nothing crashes, and the system recovers without being recreated.
#include "ListeningSocket.h"
#include "PipeWireTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

namespace velmora::test {
namespace {

// A 500 Hz square wave at 16000 Hz; `context` points at its frame counter.
void square(void* context, float* out, UInt32 frames) {
    auto* t = static_cast<UInt32*>(context);
    for (UInt32 i = 0; i < frames; ++i, ++*t) out[i] = (*t / 16) % 2 ? 0.25f : -0.25f;
}

OSStatus ignoreInput(void*, UInt32) { return 0; }

// The longest any one of a thread's calls took.
class LongestCall {
public:
    template <typename Call>
    OSStatus time(Call call) {
        const auto start = std::chrono::steady_clock::now();
        const OSStatus st = call();
        const auto took =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        if (took.count() > longest_.load()) longest_.store(took.count());
        ++calls_;
        if (st == kAudioHardwareNotRunningError) ++notRunning_;
        return st;
    }
    std::chrono::microseconds longest() const { return std::chrono::microseconds(longest_.load()); }
    int calls() const { return calls_.load(); }
    int notRunning() const { return notRunning_.load(); }

private:
    std::atomic<std::int64_t> longest_{0};
    std::atomic<int> calls_{0};
    std::atomic<int> notRunning_{0};
};

// Calls `call` every `period` on a thread of its own until destroyed, timing
// each call.
class CallerThread {
public:
    CallerThread(std::function<OSStatus()> call, std::chrono::milliseconds period)
        : thread_([this, call = std::move(call), period] {
              while (!done_.load()) {
                  meter_.time(call);
                  std::this_thread::sleep_for(period);
              }
          }) {}
    ~CallerThread() { stop(); }
    void stop() {
        done_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    const LongestCall& meter() const { return meter_; }

private:
    LongestCall meter_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

TEST(PipeWireFaultTest, CallsFailWhileTheDaemonIsGoneAndRecoverWhenItReturns) {
    AudioSession session;
    auto system = makeSystem(session);
    const AudioObjectID sink = translateUID(*system, AudioSession::kSinkName);
    const AudioObjectID duplex = translateUID(*system, AudioSession::kDuplexName);
    ASSERT_NE(sink, 0u);

    ListenerLog devicesChanged;
    ListenerID lid = 0;
    ASSERT_EQ(system->addPropertyListener(
                  kAudioObjectSystemObject, address(kAudioHardwarePropertyDevices), inlineExecutor(),
                  [&](UInt32, const AudioObjectPropertyAddress*) { devicesChanged.record(); }, &lid),
              0);
    // Units that are running when the daemon dies.
    auto player = system->makePlaybackUnit();
    ASSERT_EQ(player->setCurrentDevice(sink), 0);
    UInt32 clock = 0;
    player->setRenderCallback(&square, &clock);
    ASSERT_EQ(player->start(), 0);
    auto recorder = system->makeCaptureUnit();
    ASSERT_EQ(recorder->setCurrentDevice(duplex), 0);
    ASSERT_EQ(recorder->setInputCallback(&ignoreInput, nullptr), 0);
    ASSERT_EQ(recorder->initialize(), 0);
    ASSERT_EQ(recorder->start(), 0);

    session.stop();
    OSStatus st = 0;
    ASSERT_TRUE(eventually([&] {
        deviceList(*system, &st);
        return st == kAudioHardwareNotRunningError;
    }));
    // Losing every device is a change of the list.
    EXPECT_TRUE(devicesChanged.waitFor(1));

    struct Case {
        const char* what;
        std::function<OSStatus()> call;
    };
    const Case cases[] = {
        {"device list size",
         [&] {
             UInt32 size = 0;
             return system->getPropertyDataSize(kAudioObjectSystemObject, address(kAudioHardwarePropertyDevices), 0,
                                                nullptr, &size);
         }},
        {"default input",
         [&] {
             OSStatus s = 0;
             defaultInput(*system, &s);
             return s;
         }},
        {"set default input",
         [&] {
             return system->setPropertyData(kAudioObjectSystemObject, address(kAudioHardwarePropertyDefaultInputDevice),
                                            0, nullptr, sizeof duplex, &duplex);
         }},
        {"device name",
         [&] {
             CFStringRef name = nullptr;
             UInt32 size = sizeof name;
             return system->getPropertyData(sink, address(kAudioObjectPropertyName), 0, nullptr, &size, &name);
         }},
        {"uid translation",
         [&] {
             OSStatus s = 0;
             translateUID(*system, AudioSession::kSinkName, &s);
             return s;
         }},
        {"push to a device",
         [&] {
             CFDataRef data = CFDataCreate(nullptr, 0);
             OSStatus s =
                 system->setPropertyData(sink, address(kVelmoraPushPropertySelector), 0, nullptr, sizeof data, &data);
             CFRelease(data);
             return s;
         }},
        {"add listener",
         [&] {
             ListenerID id = 0;
             return system->addPropertyListener(
                 kAudioObjectSystemObject, address(kAudioHardwarePropertyDefaultInputDevice), inlineExecutor(),
                 [](UInt32, const AudioObjectPropertyAddress*) {}, &id);
         }},
        {"playback device", [&] { return system->makePlaybackUnit()->setCurrentDevice(sink); }},
        {"capture device", [&] { return system->makeCaptureUnit()->setCurrentDevice(duplex); }},
        {"playback start", [&] { return system->makePlaybackUnit()->start(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), kAudioHardwareNotRunningError);
    }
    EXPECT_FALSE(system->hasProperty(kAudioObjectSystemObject, address(kAudioHardwarePropertyDevices)));
    // The units from before the outage stop cleanly.
    player->stop();
    EXPECT_EQ(recorder->stop(), 0);

    const int before = devicesChanged.count();
    session.restart();
    // The listener hears the devices come back without any other call.
    ASSERT_TRUE(devicesChanged.waitFor(before + 1));
    AudioObjectID newSink = 0;
    ASSERT_TRUE(eventually([&] { return (newSink = translateUID(*system, AudioSession::kSinkName)) != 0; }));
    EXPECT_EQ(stringProperty(*system, newSink, kAudioObjectPropertyName), "Velmora Test Sink");
    // The system may reconnect while the session is still starting, and see
    // the nodes before the session manager has set the default again: the
    // default input returns once it has. A failure says what the session
    // holds and what the system sees.
    EXPECT_TRUE(eventually([&] { return defaultInput(*system) != 0u; }))
        << "the session's default: " << runCommand("pw-metadata -n default 0 default.audio.source").output
        << runCommand("pw-cli ls Metadata").output << "devices seen: " << deviceList(*system).size() << ", duplex "
        << translateUID(*system, AudioSession::kDuplexName);

    ASSERT_EQ(player->setCurrentDevice(newSink), 0);
    ASSERT_EQ(player->start(), 0);
    // The unit from before the outage plays again.
    Recording rec = recordUntil(AudioSession::kSinkName, 0.5, [](const Recording& r) { return r.peak() > 0.1f; });
    EXPECT_TRUE(rec.ok) << rec.error;
    EXPECT_GT(rec.peak(), 0.1f);
    player->stop();
    EXPECT_EQ(system->removePropertyListener(kAudioObjectSystemObject, address(kAudioHardwarePropertyDevices), lid), 0);
}

// While one caller (re)connects, which takes up to the connect timeout when
// the daemon accepts the connection but does not answer yet, everyone else
// answers at once: the receiver's pushes and the main thread's device list
// never wait on another caller's round trips. The bound is far above any
// call's own work and far below the 5 s a round trip may take, so only a
// wait for the connection exceeds it.
TEST(PipeWireFaultTest, NoCallWaitsForAnotherCallersReconnect) {
    AudioSession session;
    auto system = makeSystem(session);
    const AudioObjectID sink = translateUID(*system, AudioSession::kSinkName);
    ASSERT_NE(sink, 0u);
    // The application listens to the device list, so the system also tries
    // to come back by itself.
    ListenerID lid = 0;
    ASSERT_EQ(system->addPropertyListener(
                  kAudioObjectSystemObject, address(kAudioHardwarePropertyDevices), inlineExecutor(),
                  [](UInt32, const AudioObjectPropertyAddress*) {}, &lid),
              0);

    CFDataRef packet = CFDataCreate(nullptr, 0);
    // A packet every 2 ms, as a busy receiver; the device list 50 times a second.
    CallerThread pushes(
        [&] {
            return system->setPropertyData(sink, address(kVelmoraPushPropertySelector), 0, nullptr, sizeof packet,
                                           &packet);
        },
        std::chrono::milliseconds(2));
    CallerThread lists(
        [&] {
            OSStatus st = 0;
            deviceList(*system, &st);
            return st;
        },
        std::chrono::milliseconds(20));

    auto gone = [&] {
        OSStatus st = 0;
        deviceList(*system, &st);
        return st == kAudioHardwareNotRunningError;
    };
    auto back = [&] { return translateUID(*system, AudioSession::kSinkName) != 0; };

    // A plain restart, then one whose daemon takes connections for three
    // seconds before it answers.
    session.stop();
    ASSERT_TRUE(eventually(gone));
    session.restart();
    ASSERT_TRUE(eventually(back));
    session.stop();
    ASSERT_TRUE(eventually(gone));
    {
        // A socket in the daemon's place that accepts connections into its
        // backlog and never answers: what a client meets while PipeWire is
        // still starting or hangs. Closing it resets the waiting connections.
        ListeningSocket silent(session.runtimeDirectory() + "/pipewire-0");
        ASSERT_TRUE(silent.listening());
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    session.restart();
    ASSERT_TRUE(eventually(back));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pushes.stop();
    lists.stop();
    CFRelease(packet);

    const auto ms = [](std::chrono::microseconds us) { return double(us.count()) / 1000.0; };
    std::printf("longest push: %.1f ms of %d calls (%d not running); longest device list: %.1f ms of %d calls\n",
                ms(pushes.meter().longest()), pushes.meter().calls(), pushes.meter().notRunning(),
                ms(lists.meter().longest()), lists.meter().calls());
    ::testing::Test::RecordProperty("longest_push_wait_us", std::to_string(pushes.meter().longest().count()));
    ::testing::Test::RecordProperty("longest_device_list_wait_us", std::to_string(lists.meter().longest().count()));
    // The pushes saw the outage and the return.
    EXPECT_GT(pushes.meter().notRunning(), 0);
    EXPECT_LT(pushes.meter().notRunning(), pushes.meter().calls());
    EXPECT_LT(pushes.meter().longest(), std::chrono::seconds(1));
    EXPECT_LT(lists.meter().longest(), std::chrono::seconds(1));
    EXPECT_EQ(system->removePropertyListener(kAudioObjectSystemObject, address(kAudioHardwarePropertyDevices), lid), 0);
}

TEST(PipeWireFaultTest, NoDaemonAtAllAnswersNotRunning) {
    // A session directory with nothing running in it.
    AudioSession session;
    session.stop();
    auto system = makeSystem(session);
    OSStatus st = 0;
    EXPECT_TRUE(deviceList(*system, &st).empty());
    EXPECT_EQ(st, kAudioHardwareNotRunningError);
    EXPECT_EQ(system->makeCaptureUnit()->setCurrentDevice(2), kAudioHardwareNotRunningError);
    session.restart();
    ASSERT_TRUE(eventually([&] { return translateUID(*system, AudioSession::kDuplexName) != 0; }));
}

}  // namespace
}  // namespace velmora::test
