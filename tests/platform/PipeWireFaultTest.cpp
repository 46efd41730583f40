// PipeWire going away and coming back: every call fails with a status while it
// is gone, nothing crashes, and the system recovers without being recreated.
#include <gtest/gtest.h>

#include <cmath>

#include "PipeWireTestSupport.h"

namespace velmora::test {
namespace {

// A 500 Hz square wave at 16000 Hz; `context` points at its frame counter.
void square(void* context, float* out, UInt32 frames) {
    // The counter belongs to the caller and is advanced once per frame, so the phase carries over
    // from one callback to the next. Frames 0 to 15 give -0.25 and 16 to 31 give 0.25, a period of
    // 32 frames, and 16000 / 32 is 500. Wrapping at 2^32 causes no jump, since that is a multiple
    // of 32.
    auto* t = static_cast<UInt32*>(context);
    for (UInt32 i = 0; i < frames; ++i, ++*t) out[i] = (*t / 16) % 2 ? 0.25f : -0.25f;
}

// Drops the input and reports success: the capture unit only has to be running when the daemon
// stops.
OSStatus ignoreInput(void*, UInt32) { return 0; }

TEST(PipeWireFaultTest, CallsFailWhileTheDaemonIsGoneAndRecoverWhenItReturns) {
    AudioSession session;
    auto system = makeSystem(session);
    // Both ids are looked up while the daemon runs. The calls made during the outage reuse them,
    // so those calls fail because of the outage and not because of an id that was zero from the
    // start.
    const AudioObjectID sink = translateUID(*system, AudioSession::kSinkName);
    const AudioObjectID duplex = translateUID(*system, AudioSession::kDuplexName);
    ASSERT_NE(sink, 0u);

    ListenerLog devicesChanged;
    // Kept until the end of the test, where the same registration is removed after the outage.
    ListenerID lid = 0;
    ASSERT_EQ(system->addPropertyListener(kAudioObjectSystemObject, address(kAudioHardwarePropertyDevices),
                                          inlineExecutor(),
                                          [&](UInt32, const AudioObjectPropertyAddress*) { devicesChanged.record(); },
                                          &lid),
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
    // The system may notice the loss some time after stop() returns, so the status is polled. Each
    // attempt overwrites st, and the cases below run only once the outage has become visible.
    ASSERT_TRUE(eventually([&] {
        deviceList(*system, &st);
        return st == kAudioHardwareNotRunningError;
    }));
    // Losing every device is a change of the list.
    EXPECT_TRUE(devicesChanged.waitFor(1));

    // The calls are stored as lambdas so that building the table runs none of them; each one runs
    // in the loop below, under a trace that names it.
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
        {"default input", [&] {
             OSStatus s = 0;
             defaultInput(*system, &s);
             return s;
         }},
        {"set default input",
         [&] {
             return system->setPropertyData(kAudioObjectSystemObject,
                                            address(kAudioHardwarePropertyDefaultInputDevice), 0, nullptr,
                                            sizeof duplex, &duplex);
         }},
        {"device name",
         [&] {
             CFStringRef name = nullptr;
             UInt32 size = sizeof name;
             return system->getPropertyData(sink, address(kAudioObjectPropertyName), 0, nullptr, &size, &name);
         }},
        {"uid translation", [&] {
             OSStatus s = 0;
             translateUID(*system, AudioSession::kSinkName, &s);
             return s;
         }},
        {"push to a device",
         [&] {
             CFDataRef data = CFDataCreate(nullptr, 0);
             // The value handed over is the reference itself, so the size is that of the pointer
             // and not of the empty data behind it.
             OSStatus s = system->setPropertyData(sink, address(kVelmoraPushPropertySelector), 0, nullptr,
                                                  sizeof data, &data);
             // CFDataCreate gives the caller ownership, so the data is released whatever status
             // the call returned.
             CFRelease(data);
             return s;
         }},
        {"add listener",
         [&] {
             ListenerID id = 0;
             return system->addPropertyListener(kAudioObjectSystemObject,
                                                address(kAudioHardwarePropertyDefaultInputDevice), inlineExecutor(),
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
    // hasProperty has no status to return, so the outage shows up as a plain false, even for the
    // device list.
    EXPECT_FALSE(system->hasProperty(kAudioObjectSystemObject, address(kAudioHardwarePropertyDevices)));
    // The units from before the outage stop cleanly.
    player->stop();
    EXPECT_EQ(recorder->stop(), 0);

    // Read before the restart, so that only a later notification can satisfy the wait. If the
    // count is 1 here, the wait asks for 2; a count read after restart() might already include the
    // notification and leave the wait expecting one more.
    const int before = devicesChanged.count();
    session.restart();
    // The listener hears the devices come back without any other call.
    ASSERT_TRUE(devicesChanged.waitFor(before + 1));
    AudioObjectID newSink = 0;
    // The sink is looked up by its UID again instead of reusing the id from before the outage.
    // Zero means it is not there yet, and the assignment inside the condition keeps the id from
    // the attempt that succeeded.
    ASSERT_TRUE(eventually([&] { return (newSink = translateUID(*system, AudioSession::kSinkName)) != 0; }));
    EXPECT_EQ(stringProperty(*system, newSink, kAudioObjectPropertyName), "Velmora Test Sink");
    EXPECT_NE(defaultInput(*system), 0u);

    // Only the device is set again. The render callback and its counter are still those given
    // before the outage, so hearing the tone also shows that the unit kept them.
    ASSERT_EQ(player->setCurrentDevice(newSink), 0);
    ASSERT_EQ(player->start(), 0);
    // The unit from before the outage plays again.
    Recording rec = recordUntil(AudioSession::kSinkName, 0.5, [](const Recording& r) { return r.peak() > 0.1f; });
    EXPECT_TRUE(rec.ok) << rec.error;
    // The wave has an amplitude of 0.25, so 0.1 tells it from silence while leaving room for some
    // loss of level.
    EXPECT_GT(rec.peak(), 0.1f);
    player->stop();
    EXPECT_EQ(system->removePropertyListener(kAudioObjectSystemObject, address(kAudioHardwarePropertyDevices), lid),
              0);
}

TEST(PipeWireFaultTest, NoDaemonAtAllAnswersNotRunning) {
    // A session directory with nothing running in it.
    AudioSession session;
    // Stopped before makeSystem, so the system is created with no daemon to connect to, unlike the
    // test above, where it loses a running one.
    session.stop();
    auto system = makeSystem(session);
    OSStatus st = 0;
    EXPECT_TRUE(deviceList(*system, &st).empty());
    EXPECT_EQ(st, kAudioHardwareNotRunningError);
    // The id 2 comes from no lookup; the expected answer is still the outage status and not a
    // complaint about the device.
    EXPECT_EQ(system->makeCaptureUnit()->setCurrentDevice(2), kAudioHardwareNotRunningError);
    session.restart();
    // The system created without a daemon is the one asked here, so it has to find the devices
    // without being made anew.
    ASSERT_TRUE(eventually([&] { return translateUID(*system, AudioSession::kDuplexName) != 0; }));
}

}  // namespace
}  // namespace velmora::test
