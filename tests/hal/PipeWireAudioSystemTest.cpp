// The PipeWire-backed AudioSystem against a real private session: the device
// list, names and streams, the default input and its listener, plug-in
// devices, and the errors callers rely on.
#include "PipeWireTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace velmora::test {
namespace {

// Drives the audio system through its property calls and checks the answers against a live session
// whose nodes the tests create, remove or make the default. A test first turns a UID into an
// object ID, because IDs belong to the session and only UIDs are known beforehand; ID 0 means no
// such device. Changes reach the system asynchronously through the session, so most effects are
// awaited with eventually or a ListenerLog instead of being read once. pactl serves as the
// independent second view of the default source, and as the way to change it from outside.
class PipeWireSystemTest : public PipeWireSessionFixture {};

TEST_F(PipeWireSystemTest, ListsNullDevicesWithNamesUIDsAndStreamsPerScope) {
    struct Case {
        const char* uid;
        const char* name;
        UInt32 outputStreams;
        UInt32 inputStreams;
    };
    // The UID is the node name, while the name is the readable description. The sink plays only,
    // so it has one output stream and no input stream; the duplex device has one of each.
    const Case cases[] = {
        {AudioSession::kSinkName, "Velmora Test Sink", 1, 0},
        {AudioSession::kDuplexName, "Velmora Test Duplex", 1, 1},
    };
    const auto devices = deviceList(*system_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        // An unknown UID translates to 0, so the assertion stops the case before the queries below
        // are sent to an object that does not exist.
        AudioObjectID id = translateUID(*system_, c.uid);
        ASSERT_NE(id, 0u);
        EXPECT_NE(std::find(devices.begin(), devices.end(), id), devices.end());
        EXPECT_EQ(stringProperty(*system_, id, kAudioObjectPropertyName), c.name);
        EXPECT_EQ(stringProperty(*system_, id, kAudioDevicePropertyDeviceUID), c.uid);
        for (auto [scope, expected] : {std::pair{kAudioObjectPropertyScopeOutput, c.outputStreams},
                                       std::pair{kAudioObjectPropertyScopeInput, c.inputStreams}}) {
            // Starts at a value that no case expects. The sink's input scope must answer 0, and a
            // variable that began at 0 would pass even if the call wrote nothing.
            UInt32 size = 99;
            EXPECT_EQ(system_->getPropertyDataSize(id, address(kAudioDevicePropertyStreams, scope), 0, nullptr, &size),
                      0);
            // The size is in bytes, not streams: one stream gives one AudioObjectID, 4 bytes, and
            // none gives 0 with a successful status.
            EXPECT_EQ(size, expected * sizeof(AudioObjectID)) << "scope " << scope;
        }
        EXPECT_TRUE(system_->hasProperty(id, address(kAudioObjectPropertyName)));
    }
    // PipeWire's own drivers are not audio devices.
    for (AudioObjectID id : devices) {
        auto uid = stringProperty(*system_, id, kAudioDevicePropertyDeviceUID);
        // The UID is optional and is dereferenced on the next line, so a listed device without one
        // has to end the test here.
        ASSERT_TRUE(uid.has_value());
        EXPECT_NE(*uid, "Dummy-Driver");
    }
}

TEST_F(PipeWireSystemTest, NameIsDescriptionElseNickElseNodeName) {
    struct Case {
        const char* node;
        const char* props;
        const char* name;
    };
    // Each row takes away the source of the name that won before it. The first has both
    // description and nick, so the description must win; the second has only a nick; the third has
    // neither and falls back to the node name.
    const Case cases[] = {
        {"velmora-test-described", "node.description = \"Described\" node.nick = \"Nick\"", "Described"},
        {"velmora-test-nicked", "node.nick = \"Nick Only\"", "Nick Only"},
        {"velmora-test-plain", "", "velmora-test-plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.node);
        // The space after Audio/Sink separates the media class from the row's own properties; the
        // plain row simply adds nothing after it.
        TestNode node(*system_, c.node, std::string("media.class = Audio/Sink ") + c.props);
        ASSERT_NE(node.id(), 0u);
        EXPECT_EQ(stringProperty(*system_, node.id(), kAudioObjectPropertyName), c.name);
    }
}

TEST_F(PipeWireSystemTest, AnswersCallerErrorsWithTheirStatus) {
    const AudioObjectID sink = translateUID(*system_, AudioSession::kSinkName);
    ASSERT_NE(sink, 0u);
    // Stands for an object that does not exist. The checks that use it hold only as long as the
    // session hands out no such ID.
    const AudioObjectID missing = 0x00FFFFF0;
    struct Case {
        const char* what;
        AudioObjectID object;
        AudioObjectPropertySelector selector;
        UInt32 bufferSize;
        OSStatus expected;
    };
    // Each row breaks one thing, the object, the selector or the size, so the expected status can
    // only come from that. Where size is not the point it is 8, enough for a device ID or a string
    // reference. The short rows offer 2 bytes for a 4-byte device ID, and 4 bytes for the name,
    // which is returned as a pointer-sized reference.
    const Case cases[] = {
        {"unknown object", missing, kAudioObjectPropertyName, 8, kAudioHardwareBadObjectError},
        {"object 0", 0, kAudioObjectPropertyName, 8, kAudioHardwareBadObjectError},
        {"unknown system selector", kAudioObjectSystemObject, FourCC("zzzz"), 8, kAudioHardwareUnknownPropertyError},
        {"unknown device selector", sink, FourCC("zzzz"), 8, kAudioHardwareUnknownPropertyError},
        {"custom selector on a system device", sink, kVelmoraPushPropertySelector, 8,
         kAudioHardwareUnknownPropertyError},
        {"short default-input buffer", kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, 2,
         kAudioHardwareBadPropertySizeError},
        {"short name buffer", sink, kAudioObjectPropertyName, 4, kAudioHardwareBadPropertySizeError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // As large as the biggest size a row announces, so an answer that respects the announced
        // size stays inside the buffer.
        unsigned char buffer[8] = {};
        UInt32 size = c.bufferSize;
        EXPECT_EQ(system_->getPropertyData(c.object, address(c.selector), 0, nullptr, &size, buffer), c.expected);
    }

    // The size query and hasProperty must recognise a missing object too: one reports the bad
    // object, the other has no status to return and says false.
    UInt32 streamsSize = 0;
    EXPECT_EQ(system_->getPropertyDataSize(missing, address(kAudioDevicePropertyStreams), 0, nullptr, &streamsSize),
              kAudioHardwareBadObjectError);
    EXPECT_FALSE(system_->hasProperty(missing, address(kAudioObjectPropertyName)));

    // UID translation: an unknown UID is ID 0 with success; a qualifier that
    // is not one CFString reference is refused before it is read.
    OSStatus st = -1;
    // The status began at -1, so the 0 checked next must have been written by the call. This
    // matters because the returned ID 0 alone could also mean that the call failed.
    EXPECT_EQ(translateUID(*system_, "no-such-device", &st), 0u);
    EXPECT_EQ(st, 0);
    AudioObjectID id = 7;
    UInt32 size = sizeof id;
    int notAString = 42;
    const void* bogus = &notAString;
    // This qualifier has the right size, that of one reference, but the reference points at an int
    // instead of a CFString. The refusal is therefore about what it refers to, not its length.
    EXPECT_EQ(system_->getPropertyData(kAudioObjectSystemObject, address(kAudioHardwarePropertyTranslateUIDToDevice),
                                       sizeof bogus, &bogus, &size, &id),
              kAudioHardwareIllegalOperationError);
    // Here the length is wrong: 4 bytes cannot hold a reference on a 64-bit platform, so the
    // status is the size error and not the illegal operation above.
    EXPECT_EQ(system_->getPropertyData(kAudioObjectSystemObject, address(kAudioHardwarePropertyTranslateUIDToDevice), 4,
                                       &notAString, &size, &id),
              kAudioHardwareBadPropertySizeError);

    // Setting the default input to something that cannot record.
    for (AudioObjectID target : {sink, missing}) {
        // The sink exists but has no input stream, and the other ID does not exist at all. Both
        // get the same bad device status, unlike property reads, which answer a missing ID with
        // the bad object status.
        EXPECT_EQ(system_->setPropertyData(kAudioObjectSystemObject, address(kAudioHardwarePropertyDefaultInputDevice),
                                           0, nullptr, sizeof target, &target),
                  kAudioHardwareBadDeviceError);
    }
}

TEST_F(PipeWireSystemTest, ARemovedDeviceAnswersBadObjectAndLeavesTheList) {
    TestNode node(*system_, "velmora-test-gone", "media.class = Audio/Sink");
    const AudioObjectID id = node.id();
    ASSERT_NE(id, 0u);
    ListenerLog devicesChanged;
    ListenerID lid = 0;
    // Registered before the node is removed, so the change notification cannot slip by between the
    // removal and the registration.
    ASSERT_EQ(system_->addPropertyListener(
                  kAudioObjectSystemObject, address(kAudioHardwarePropertyDevices), inlineExecutor(),
                  [&](UInt32, const AudioObjectPropertyAddress*) { devicesChanged.record(); }, &lid),
              0);
    node.remove();
    ASSERT_TRUE(eventually([&] {
        auto list = deviceList(*system_);
        return std::find(list.begin(), list.end(), id) == list.end();
    }));
    EXPECT_TRUE(devicesChanged.waitFor(1));
    // The helper turns a failure into an empty optional and hides the status, so the direct call
    // below is needed to check which error a removed device gives.
    EXPECT_EQ(stringProperty(*system_, id, kAudioObjectPropertyName), std::nullopt);
    CFStringRef name = nullptr;
    UInt32 size = sizeof name;
    EXPECT_EQ(system_->getPropertyData(id, address(kAudioObjectPropertyName), 0, nullptr, &size, &name),
              kAudioHardwareBadObjectError);
    EXPECT_EQ(translateUID(*system_, "velmora-test-gone"), 0u);
    EXPECT_EQ(system_->removePropertyListener(kAudioObjectSystemObject, address(kAudioHardwarePropertyDevices), lid),
              0);
    // Removing twice is refused rather than matching another registration.
    EXPECT_NE(system_->removePropertyListener(kAudioObjectSystemObject, address(kAudioHardwarePropertyDevices), lid),
              0);
}

TEST_F(PipeWireSystemTest, DefaultInputReadsSetsAndAgreesWithPulse) {
    const AudioObjectID duplex = translateUID(*system_, AudioSession::kDuplexName);
    ASSERT_NE(duplex, 0u);
    // The rest of the test needs a known starting point: the duplex device is the default before
    // any write, so a later change to the new source is a real change.
    ASSERT_EQ(trimmed(runCommand("pactl get-default-source").output), AudioSession::kDuplexName);
    EXPECT_EQ(defaultInput(*system_), duplex);

    TestSource source(*system_, *session_, "velmora-test-mic");
    ASSERT_NE(source.id(), 0u);
    const AudioObjectID target = source.id();
    ASSERT_EQ(system_->setPropertyData(kAudioObjectSystemObject, address(kAudioHardwarePropertyDefaultInputDevice), 0,
                                       nullptr, sizeof target, &target),
              0);
    // The write waits a bounded time for the session manager to make the
    // configured default the effective one; on a loaded machine it can take
    // longer than that, so the read is awaited: the new default shows once
    // the session manager has acted, here and in PulseAudio's view alike.
    EXPECT_TRUE(eventually([&] { return defaultInput(*system_) == target; })) << defaultInput(*system_);
    const auto pulseDefault = [] { return trimmed(runCommand("pactl get-default-source").output); };
    EXPECT_TRUE(eventually([&] { return pulseDefault() == "velmora-test-mic"; })) << pulseDefault();

    // A short write is refused and changes nothing.
    EXPECT_EQ(system_->setPropertyData(kAudioObjectSystemObject, address(kAudioHardwarePropertyDefaultInputDevice), 0,
                                       nullptr, 2, &duplex),
              kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(defaultInput(*system_), target);

    // When the default source disappears, no device is the default input
    // until the session manager picks another one.
    source.remove();
    // Passes as soon as the removed source is no longer reported, whether the answer is 0 or
    // already another device, so it does not depend on how fast the session manager picks a
    // successor.
    ASSERT_TRUE(eventually([&] { return defaultInput(*system_) != target; }));
}

TEST_F(PipeWireSystemTest, DefaultInputListenerFiresOnExternalChangeAndMayCallBack) {
    const AudioObjectID duplex = translateUID(*system_, AudioSession::kDuplexName);
    TestSource source(*system_, *session_, "velmora-test-mic2");
    ASSERT_NE(source.id(), 0u);

    ListenerLog log;
    // Atomic because the callback stores these on another thread while the test thread polls them.
    std::atomic<AudioObjectID> seen{0};
    std::atomic<std::thread::id> thread{};
    ListenerID lid = 0;
    // The listener reads the property again from inside the callback, as the
    // application's handler does; this must not deadlock.
    ASSERT_EQ(system_->addPropertyListener(
                  kAudioObjectSystemObject, address(kAudioHardwarePropertyDefaultInputDevice), inlineExecutor(),
                  [&](UInt32 count, const AudioObjectPropertyAddress* addresses) {
                      EXPECT_EQ(count, 1u);
                      EXPECT_EQ(addresses[0].mSelector, kAudioHardwarePropertyDefaultInputDevice);
                      log.record([&] {
                          seen = defaultInput(*system_);
                          thread = std::this_thread::get_id();
                      });
                  },
                  &lid),
              0);

    // The session manager may already have made the new source the default;
    // switch away from whichever is current, then back.
    const bool sourceFirst = defaultInput(*system_) != source.id();
    const std::pair<std::string, AudioObjectID> both[] = {{source.name(), source.id()},
                                                          {AudioSession::kDuplexName, duplex}};
    for (int i = 0; i < 2; ++i) {
        // Picks the order in which both switches are real changes. With the duplex device current,
        // sourceFirst is true and the order is 0, 1: source, then duplex. With the source current
        // it is 1 - 0 = 1, then 1 - 1 = 0: duplex, then source. Selecting the device that is
        // already the default would give the listener nothing to report.
        const auto& [name, id] = both[sourceFirst ? i : 1 - i];
        SCOPED_TRACE(name);
        // Taken before the command runs, so a notification that arrives while pactl is still
        // finishing counts as well.
        const int before = log.count();
        ASSERT_EQ(runCommand("pactl set-default-source " + name).exitStatus, 0);
        ASSERT_TRUE(log.waitFor(before + 1));
        // Polled, because the first notification after the command may have read the property
        // before the new default was in place.
        ASSERT_TRUE(eventually([&] { return seen.load() == id; }));
        // The inline executor runs the listener on the thread that delivers the change, and that
        // must not be the thread of the test.
        EXPECT_NE(thread.load(), std::this_thread::get_id());
    }

    // After removal nothing more arrives for this registration.
    ASSERT_EQ(system_->removePropertyListener(kAudioObjectSystemObject,
                                              address(kAudioHardwarePropertyDefaultInputDevice), lid),
              0);
    // Read only after the removal has returned, so a notification delivered before that is part of
    // the baseline and not mistaken for a late one.
    const int before = log.count();
    // The loop ended on the second device of its order, so this names the first one. With
    // sourceFirst true the duplex device is current now and the source is chosen, which makes it a
    // change the listener would have seen.
    const auto& [name, id] = both[sourceFirst ? 0 : 1];
    ASSERT_EQ(runCommand("pactl set-default-source " + name).exitStatus, 0);
    ASSERT_TRUE(eventually([&] { return defaultInput(*system_) == id; }));
    EXPECT_EQ(log.count(), before);
}

// The host publishes its device as a virtual source (a node that outlives
// the host); a plain source is found the same way.
TEST_F(PipeWireSystemTest, PlugInDevicesAnswerFromTheRegistryAndForwardTheRest) {
    for (const char* mediaClass : {"Audio/Source/Virtual", "Audio/Source"}) {
        SCOPED_TRACE(mediaClass);
        TestNode device(*system_, kVelmoraDeviceUID,
                        std::string("media.class = ") + mediaClass +
                            " node.description = Velmora velmora.halhost.device = true priority.session = -1000 "
                            "audio.channels = 1 audio.position = [ MONO ]");
        ASSERT_NE(device.id(), 0u);
        const AudioObjectID id = device.id();
        const auto devices = deviceList(*system_);
        EXPECT_NE(std::find(devices.begin(), devices.end(), id), devices.end());
        EXPECT_EQ(stringProperty(*system_, id, kAudioDevicePropertyDeviceUID), kVelmoraDeviceUID);
        EXPECT_EQ(stringProperty(*system_, id, kAudioObjectPropertyName), "Velmora");
        UInt32 size = 0;
        EXPECT_EQ(system_->getPropertyDataSize(id, address(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput),
                                               0, nullptr, &size),
                  0);
        EXPECT_EQ(size, sizeof(AudioObjectID));
        // The size still holds 4 from the input query, so the 0 expected below shows that the call
        // wrote its answer.
        EXPECT_EQ(system_->getPropertyDataSize(
                      id, address(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput), 0, nullptr, &size),
                  0);
        EXPECT_EQ(size, 0u) << "a source is no output device";

        // Everything else goes to the host, which is not running here: its
        // status comes back unchanged instead of "unknown property".
        CFDataRef samples = CFDataCreate("\0\0\0\0", 4);
        // The value passed is the reference itself, hence the address and size of the variable and
        // not the bytes of the data. The test created the object and releases it after the call.
        EXPECT_EQ(
            system_->setPropertyData(id, address(kVelmoraPushPropertySelector), 0, nullptr, sizeof samples, &samples),
            kAudioHardwareNotRunningError);
        CFRelease(samples);
        Float64 rate = 0;
        size = sizeof rate;
        EXPECT_EQ(
            system_->getPropertyData(id, address(kAudioDevicePropertyNominalSampleRate), 0, nullptr, &size, &rate),
            kAudioHardwareNotRunningError);
        ListenerID lid = 0;
        // Registration is refused with the same status as reads and writes, so there is no
        // registration to remove before the node goes away.
        EXPECT_EQ(system_->addPropertyListener(
                      id, address(kAudioDevicePropertyNominalSampleRate), inlineExecutor(),
                      [](UInt32, const AudioObjectPropertyAddress*) {}, &lid),
                  kAudioHardwareNotRunningError);
        device.remove();
        // The next node uses the same UID. Without this wait, a lookup by that UID could still
        // find the node of the previous pass.
        ASSERT_TRUE(eventually([&] { return translateUID(*system_, kVelmoraDeviceUID) == 0; }));
    }

    // "Make Velmora the default" and the check whether it is: the virtual
    // source can be the default input, and Pulse clients see it as such.
    TestNode device(*system_, kVelmoraDeviceUID,
                    "media.class = Audio/Source/Virtual node.description = Velmora velmora.halhost.device = true "
                    "priority.session = -1000 audio.channels = 1 audio.position = [ MONO ]");
    const AudioObjectID id = device.id();
    ASSERT_NE(id, 0u);
    // Appearing in the session must not be enough to take over the default input; the low session
    // priority in the node's properties keeps the session manager from preferring it.
    EXPECT_NE(defaultInput(*system_), id) << "made the default without being asked";
    ASSERT_EQ(system_->setPropertyData(kAudioObjectSystemObject, address(kAudioHardwarePropertyDefaultInputDevice), 0,
                                       nullptr, sizeof id, &id),
              0);
    EXPECT_EQ(defaultInput(*system_), id);
    EXPECT_EQ(trimmed(runCommand("pactl get-default-source").output), kVelmoraDeviceUID);
    ASSERT_EQ(runCommand(std::string("pactl set-default-source ") + AudioSession::kDuplexName).exitStatus, 0);
    EXPECT_TRUE(eventually([&] { return defaultInput(*system_) != id; }));
}

TEST_F(PipeWireSystemTest, ConcurrentCallersAndListenersDoNotInterfere) {
    const AudioObjectID duplex = translateUID(*system_, AudioSession::kDuplexName);
    TestSource source(*system_, *session_, "velmora-test-mic3");
    ASSERT_NE(source.id(), 0u);
    ListenerLog log;
    ListenerID lid = 0;
    ASSERT_EQ(system_->addPropertyListener(
                  kAudioObjectSystemObject, address(kAudioHardwarePropertyDefaultInputDevice), inlineExecutor(),
                  [&](UInt32, const AudioObjectPropertyAddress*) { log.record([&] { deviceList(*system_); }); }, &lid),
              0);
    std::atomic<bool> stop{false};
    // The readers count their failures here instead of asserting on their own threads; the test
    // thread judges the total once they have been joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                for (AudioObjectID id : deviceList(*system_)) {
                    // No device comes or goes while the readers run, so an ID that was just listed
                    // must still have a name; an empty answer is counted as interference.
                    if (!stringProperty(*system_, id, kAudioObjectPropertyName)) ++failures;
                }
                OSStatus st = 0;
                defaultInput(*system_, &st);
                if (st != 0) ++failures;
            }
        });
    }
    // Chosen so that each of the four writes changes the default. If the source is current, the
    // targets run duplex, source, duplex, source; otherwise they run source, duplex, source,
    // duplex.
    const AudioObjectID first = defaultInput(*system_) == source.id() ? duplex : source.id();
    const AudioObjectID second = first == duplex ? source.id() : duplex;
    for (int i = 0; i < 4; ++i) {
        const AudioObjectID target = (i % 2 == 0) ? first : second;
        const int before = log.count();
        ASSERT_EQ(system_->setPropertyData(kAudioObjectSystemObject, address(kAudioHardwarePropertyDefaultInputDevice),
                                           0, nullptr, sizeof target, &target),
                  0);
        // Waiting for the notification before the next write keeps the switches apart, and each
        // one makes the callback list the devices while the readers are doing the same.
        EXPECT_TRUE(log.waitFor(before + 1));
    }
    // The readers loop until they see this flag, so it has to be set before the joins, which would
    // otherwise never return.
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(failures.load(), 0);
    // The callback refers to the log on this test's stack, so the registration is ended before the
    // log goes out of scope.
    system_->removePropertyListener(kAudioObjectSystemObject, address(kAudioHardwarePropertyDefaultInputDevice), lid);
}

}  // namespace
}  // namespace velmora::test
