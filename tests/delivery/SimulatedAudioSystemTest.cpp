// The simulator's own contract, which other components' tests rely on.
#include "velmora/hal/SimulatedAudioSystem.h"

#include "velmora/hal/CoreFoundation.h"

#include <gtest/gtest.h>

namespace velmora::hal {
namespace {

// Calls the simulator's property functions directly and checks the statuses, sizes, call counts
// and notifications that come back. Each test builds its own local simulator instead of installing
// one, so devices, failure rules and recorded calls never carry over between tests. Questions
// about one device go to that device's ID, while the device list and the default input are asked
// of object 1. Listener callbacks wait in a manual executor, so their counters mean something only
// after runAll().
constexpr AudioObjectPropertyAddress kName{kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 0};
constexpr AudioObjectPropertyAddress kOutStreams{kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput, 0};
constexpr AudioObjectPropertyAddress kInStreams{kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput, 0};
constexpr AudioObjectPropertyAddress kDevices{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0};
constexpr AudioObjectPropertyAddress kDefaultIn{kAudioHardwarePropertyDefaultInputDevice,
                                                kAudioObjectPropertyScopeGlobal, 0};

// Passes no qualifier and hands back the raw status, so an injected failure can be compared
// directly.
OSStatus streamsSize(SimulatedAudioSystem& sim, AudioObjectID id, const AudioObjectPropertyAddress& a, UInt32* size) {
    return sim.getPropertyDataSize(id, a, 0, nullptr, size);
}

TEST(SimulatedAudioSystem, FailureRulesMatchOpSelectorScopeAndObjectAndRunOut) {
    SimulatedAudioSystem sim;
    sim.addDevice({.id = 10, .uid = "a", .name = "A", .outputStreams = 1, .inputStreams = 1});
    sim.addDevice({.id = 11, .uid = "b", .name = "B", .outputStreams = 1, .inputStreams = 1});
    // Only a call that matches every field uses up the count. The first two calls below miss, one
    // by object and one by scope, so the third and fourth still fail and the fifth succeeds.
    sim.addFailure({.op = SimOp::getPropertyDataSize,
                    .status = -7,
                    .selector = kAudioDevicePropertyStreams,
                    .scope = kAudioObjectPropertyScopeInput,
                    .object = 11,
                    .count = 2});
    UInt32 size = 0;
    EXPECT_EQ(streamsSize(sim, 10, kInStreams, &size), 0);
    EXPECT_EQ(streamsSize(sim, 11, kOutStreams, &size), 0);
    EXPECT_EQ(streamsSize(sim, 11, kInStreams, &size), -7);
    EXPECT_EQ(streamsSize(sim, 11, kInStreams, &size), -7);
    EXPECT_EQ(streamsSize(sim, 11, kInStreams, &size), 0) << "the rule ran out";
    // One input stream is one AudioObjectID, which is 4 bytes.
    EXPECT_EQ(size, 4u);

    sim.failNext(SimOp::getPropertyData, kAudioObjectPropertyName, -8, -1);  // every call
    for (int i = 0; i < 3; ++i) {
        CFStringRef name = nullptr;
        UInt32 io = sizeof name;
        EXPECT_EQ(sim.getPropertyData(10, kName, 0, nullptr, &io, &name), -8);
    }
    // A count of -1 does not run out by itself, so the rule has to be cleared before the read
    // below can succeed.
    sim.clearFailures();
    CFStringRef name = nullptr;
    UInt32 io = sizeof name;
    ASSERT_EQ(sim.getPropertyData(10, kName, 0, nullptr, &io, &name), 0);
    EXPECT_STREQ(CFStringGetCStringPtr(name), "A");
    // The caller owns the string that a name read returns and must release it.
    CFRelease(name);
    // Three failed reads and one good one: injected failures are counted as calls too.
    EXPECT_EQ(sim.callCount(SimOp::getPropertyData, kAudioObjectPropertyName), 4u);
}

TEST(SimulatedAudioSystem, AnswersLikeThePlatformForBadArguments) {
    SimulatedAudioSystem sim;
    sim.addDevice({.id = 10, .uid = "a", .name = "A", .outputStreams = 1});
    UInt32 size = 0;
    EXPECT_EQ(sim.getPropertyDataSize(99, kName, 0, nullptr, &size), kAudioHardwareBadObjectError);
    // The object exists this time, so the error is about the selector and not the object.
    EXPECT_EQ(sim.getPropertyDataSize(10, {FourCC("zzzz"), kAudioObjectPropertyScopeGlobal, 0}, 0, nullptr, &size),
              kAudioHardwareUnknownPropertyError);
    AudioObjectID id = 0;
    UInt32 small = 2;
    // Two bytes cannot hold a 4-byte ID. A single value is refused outright, unlike the list
    // below.
    EXPECT_EQ(sim.getPropertyData(1, kDefaultIn, 0, nullptr, &small, &id), kAudioHardwareBadPropertySizeError);
    // A short buffer for a list gets what fits.
    sim.addDevice({.id = 11, .uid = "b", .name = "B"});
    // Two devices need 8 bytes. With room for 4, the call succeeds and returns just the first ID,
    // 10.
    UInt32 four = 4;
    EXPECT_EQ(sim.getPropertyData(1, kDevices, 0, nullptr, &four, &id), 0);
    EXPECT_EQ(id, 10u);
    // Only the plug-in's device takes pushes, and only as a CFData.
    float f = 1;
    EXPECT_EQ(sim.setPropertyData(10, {kVelmoraPushPropertySelector, kAudioObjectPropertyScopeGlobal, 0}, 0, nullptr,
                                  sizeof f, &f),
              kAudioHardwareUnknownPropertyError);
    EXPECT_EQ(sim.writes().size(), 1u) << "failed attempts are recorded too";
}

TEST(SimulatedAudioSystem, ListenersFollowChangesAndMovedDevices) {
    SimulatedAudioSystem sim;
    sim.addDevice({.id = 10, .uid = "mic", .name = "Mic", .inputStreams = 1});
    auto executor = std::make_shared<ManualExecutor>();
    int defaultChanges = 0, anyChanges = 0;
    ListenerID a = 0, b = 0;
    ASSERT_EQ(sim.addPropertyListener(
                  1, kDefaultIn, executor, [&](UInt32, const auto*) { ++defaultChanges; }, &a),
              0);
    // This listener matches any property of object 1, so it also hears the device list change that
    // the first one misses.
    ASSERT_EQ(sim.addPropertyListener(
                  1,
                  {kAudioObjectPropertySelectorWildcard, kAudioObjectPropertyScopeWildcard,
                   kAudioObjectPropertyElementWildcard},
                  executor, [&](UInt32, const auto*) { ++anyChanges; }, &b),
              0);
    AudioObjectID mic = 10;
    EXPECT_EQ(sim.setPropertyData(1, kDefaultIn, 0, nullptr, sizeof mic, &mic), 0);
    EXPECT_EQ(sim.reassignDeviceID(10, 20), 20u);
    EXPECT_EQ(sim.defaultInput(), 20u) << "the default input moves with its device";
    // The write reaches both listeners (2), the list change only the wildcard one (1) and the
    // moved default both again (2).
    EXPECT_EQ(executor->runAll(), 5u);  // dIn, then dev# and dIn for the move, to two listeners where they match
    EXPECT_EQ(defaultChanges, 2);
    EXPECT_EQ(anyChanges, 3);
    // Listener b is registered, but under the wildcard address, so naming the default input
    // address does not remove it. It is the one still counted at the end.
    EXPECT_EQ(sim.removePropertyListener(1, kDefaultIn, b), kAudioHardwareIllegalOperationError)
        << "removal matches the address too";
    EXPECT_EQ(sim.removePropertyListener(1, kDefaultIn, a), 0);
    EXPECT_EQ(sim.listenerCount(), 1u);
}

}  // namespace
}  // namespace velmora::hal
