/*
 * Checks DriverBridge against a simulated audio system, so device loss, ID changes and write
 * errors happen on demand. A test attaches the bridge, sets up a fault or moves the device in the
 * simulator, then compares the returned status, the logged writes and the device ID the bridge
 * holds. Attaching and detaching themselves write an empty packet to the device, so a test clears
 * the log before it counts pushes. Faults are armed after attaching, because the attach write
 * would otherwise use them up.
 */
#include "velmora/delivery/DriverBridge.h"

#include "velmora/core/Error.h"
#include "CaseName.h"
#include "SimFixture.h"

#include <gtest/gtest.h>

namespace velmora::delivery {
namespace {

using hal::SimDevice;
using hal::SimOp;

constexpr AudioObjectID kPlugIn = 70;
constexpr OSStatus kBadDevice = kAudioHardwareBadDeviceError;

class DriverBridgeTest : public testing::SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        // A second device with another UID, so the lookup has to match the plug-in's UID and
        // cannot just take whatever device exists.
        sim->addDevice({.id = 40, .uid = "speakers", .name = "Speakers", .outputStreams = 1});
        sim->addDevice(SimDevice::velmoraDevice(kPlugIn));
    }

    // Attaches the bridge and forgets the reset write it made.
    void attach() {
        bridge.start(kPlugIn);
        sim->clearWrites();
    }

    // Starts out detached; tests that need a device call attach() or start() themselves.
    DriverBridge bridge;
    // One third has no exact float value, so the exact comparisons below would expose a conversion
    // to a coarser sample format, which 0.5 and -0.25 could survive.
    const std::vector<float> packet{0.5f, -0.25f, 1.0f / 3.0f};
};

TEST_F(DriverBridgeTest, InstalledDeviceIDFollowsThePlugInsUID) {
    EXPECT_EQ(DriverBridge::installedDeviceID(), kPlugIn);
    sim->reassignDeviceID(kPlugIn, 91);
    EXPECT_EQ(DriverBridge::installedDeviceID(), 91u);
    // The device is still there under ID 91, but a failed lookup gives nullopt just as a missing
    // device does. Callers cannot tell the two apart.
    sim->failNext(SimOp::getPropertyData, kAudioHardwarePropertyTranslateUIDToDevice, kAudioHardwareNotRunningError);
    EXPECT_EQ(DriverBridge::installedDeviceID(), std::nullopt);
    sim->removeDevice(91);
    EXPECT_EQ(DriverBridge::installedDeviceID(), std::nullopt);
}

// The status appears as a signed decimal number: kAudioHardwareBadDeviceError is the
// four-character code '!dev', which prints as 560227702. The text follows the current language at
// the time of the call.
TEST_F(DriverBridgeTest, WriteFailureTexts) {
    EXPECT_EQ(DriverBridge::writeFailure(kBadDevice),
              "Couldn't send audio to the Velmora virtual microphone (560227702)");
    EXPECT_EQ(DriverBridge::writeFailure(-50), "Couldn't send audio to the Velmora virtual microphone (-50)");
    useChinese();
    EXPECT_EQ(DriverBridge::writeFailure(-50), "无法将音频写入 Velmora 虚拟麦克风（-50）");
}

TEST_F(DriverBridgeTest, StartEmptiesTheRingAndAttaches) {
    bridge.start(kPlugIn);
    EXPECT_EQ(bridge.deviceID(), kPlugIn);
    auto writes = sim->pushWrites();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].object, kPlugIn);
    EXPECT_EQ(writes[0].address.mScope, kAudioObjectPropertyScopeGlobal);
    EXPECT_EQ(writes[0].address.mElement, kAudioObjectPropertyElementMain);
    EXPECT_TRUE(writes[0].isCFData);
    EXPECT_TRUE(writes[0].bytes.empty());
}

// The new device ID is taken over only once the reset write has succeeded, so a bridge that was
// attached stays attached to its old device when start throws.
TEST_F(DriverBridgeTest, FailedStartThrowsTheStatusAndKeepsThePreviousDevice) {
    bridge.start(kPlugIn);
    sim->failNext(SimOp::setPropertyData, kVelmoraPushPropertySelector, kAudioHardwareIllegalOperationError);
    try {
        bridge.start(kPlugIn);
        FAIL() << "start did not throw";
    } catch (const core::Error& e) {
        EXPECT_EQ(e.domain(), core::kOSStatusErrorDomain);
        EXPECT_EQ(e.code(), kAudioHardwareIllegalOperationError);
        EXPECT_EQ(e.localizedDescription(), DriverBridge::writeFailure(kAudioHardwareIllegalOperationError));
    }
    EXPECT_EQ(bridge.deviceID(), kPlugIn);

    // A device that does not exist: the write itself fails.
    EXPECT_THROW(bridge.start(12345), core::Error);
    EXPECT_EQ(bridge.deviceID(), kPlugIn);
}

TEST_F(DriverBridgeTest, PushWritesOnePacketAsOneCFData) {
    attach();
    EXPECT_EQ(bridge.push(packet), kAudioHardwareNoError);
    auto writes = sim->pushWrites();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].object, kPlugIn);
    EXPECT_TRUE(writes[0].isCFData);
    EXPECT_EQ(writes[0].samples(), packet);

    // A rising ramp makes a lost, repeated or reordered sample visible. The log still holds the
    // first push, so the 8000 samples must add exactly one entry, at index 1.
    std::vector<float> maximal(8000);
    for (std::size_t i = 0; i < maximal.size(); ++i) maximal[i] = float(i) / 8000.0f;
    EXPECT_EQ(bridge.push(maximal), kAudioHardwareNoError);
    writes = sim->pushWrites();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1].samples(), maximal);
}

TEST_F(DriverBridgeTest, EmptyPushWritesNothing) {
    attach();
    EXPECT_EQ(bridge.push(std::vector<float>{}), kAudioHardwareNoError);
    // With nothing to send, even a detached bridge reports success; the bad-device answer is kept
    // for packets that hold samples.
    DriverBridge detached;
    EXPECT_EQ(detached.push(std::vector<float>{}), kAudioHardwareNoError);
    EXPECT_TRUE(sim->writes().empty());
}

TEST_F(DriverBridgeTest, DetachedBridgeAnswersBadDevice) {
    EXPECT_EQ(bridge.push(packet), kBadDevice);
    attach();
    bridge.stop();
    // Drops the empty write that stop() made, so the check below sees only what the detached push
    // does.
    sim->clearWrites();
    EXPECT_EQ(bridge.push(packet), kBadDevice);
    EXPECT_TRUE(sim->writes().empty());
}

// What a failing push does depends on where the device is found afterwards.
struct RetryCase {
    const char* name;
    enum Change { noChange, removed, movedTo92 } change;
    int failingWrites;  // writes that fail with kFailure before the system answers normally
    OSStatus expectedResult;
    // Device IDs in the order they were written to, failed attempts included.
    std::vector<AudioObjectID> expectedTargets;
    // A device that is gone leaves the old ID in place, while a moved one is adopted even if the
    // second write fails too.
    AudioObjectID expectedDevice;
};
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }
constexpr OSStatus kFailure = kAudioHardwareUnspecifiedError;

class PushRetry : public DriverBridgeTest, public ::testing::WithParamInterface<RetryCase> {};

// A failed write makes the bridge look the device up again, and it retries once only if the ID has
// changed. With the move to 92 and no injected failure, the write to 70 fails because that ID no
// longer exists, the lookup gives 92 and the second write succeeds. With two injected failures
// both writes fail, and the second status is returned without a third attempt.
TEST_P(PushRetry, FollowsAChangedDeviceOnce) {
    const RetryCase& c = GetParam();
    attach();
    if (c.change == RetryCase::removed) sim->removeDevice(kPlugIn);
    if (c.change == RetryCase::movedTo92) sim->reassignDeviceID(kPlugIn, 92);
    if (c.failingWrites) sim->failNext(SimOp::setPropertyData, kVelmoraPushPropertySelector, kFailure, c.failingWrites);

    EXPECT_EQ(bridge.push(packet), c.expectedResult);
    std::vector<AudioObjectID> targets;
    for (const auto& w : sim->pushWrites()) {
        targets.push_back(w.object);
        EXPECT_EQ(w.samples(), packet);  // the retry sends the same packet
    }
    EXPECT_EQ(targets, c.expectedTargets);
    EXPECT_EQ(bridge.deviceID(), c.expectedDevice);
}

INSTANTIATE_TEST_SUITE_P(
    DriverBridge, PushRetry,
    ::testing::Values(
        RetryCase{"DeviceGone", RetryCase::removed, 0, kAudioHardwareBadObjectError, {kPlugIn}, kPlugIn},
        RetryCase{"SameDeviceStillThere", RetryCase::noChange, 1, kFailure, {kPlugIn}, kPlugIn},
        RetryCase{"NewIDSecondWriteSucceeds", RetryCase::movedTo92, 0, kAudioHardwareNoError, {kPlugIn, 92}, 92},
        RetryCase{"NewIDSecondWriteFails", RetryCase::movedTo92, 2, kFailure, {kPlugIn, 92}, 92}),
    velmora::testing::CaseName());

// While the device is gone the bridge keeps its stale ID, and that is what lets a later push fail,
// look again and find 93. No new start() is needed.
TEST_F(DriverBridgeTest, PushesResumeWhenTheHostComesBackUnderANewID) {
    attach();
    sim->removeDevice(kPlugIn);
    EXPECT_EQ(bridge.push(packet), kAudioHardwareBadObjectError);
    EXPECT_EQ(bridge.push(packet), kAudioHardwareBadObjectError);

    sim->addDevice(SimDevice::velmoraDevice(93));
    sim->clearWrites();
    EXPECT_EQ(bridge.push(packet), kAudioHardwareNoError);
    EXPECT_EQ(bridge.deviceID(), 93u);
    EXPECT_EQ(sim->pushWrites().size(), 2u);  // the stale ID once, then the new one

    // The new ID was kept, so the next push goes straight to 93 with a single write.
    sim->clearWrites();
    EXPECT_EQ(bridge.push(packet), kAudioHardwareNoError);
    EXPECT_EQ(sim->pushWrites().size(), 1u);
}

TEST_F(DriverBridgeTest, DeviceMovingInTheMiddleOfAWrite) {
    // The device is reloaded under a new ID while the first write is in flight.
    attach();
    bool moved = false;
    // Set after attach(), whose reset write would otherwise trigger the move. The flag limits the
    // failure to the first write, so the retry to 94 goes through.
    sim->setCallHook([&](const hal::SimCall& call) -> OSStatus {
        if (call.op == SimOp::setPropertyData && !moved) {
            moved = true;
            sim->reassignDeviceID(kPlugIn, 94);
            return kAudioHardwareBadObjectError;
        }
        return 0;
    });
    EXPECT_EQ(bridge.push(packet), kAudioHardwareNoError);
    EXPECT_EQ(bridge.deviceID(), 94u);
    // The hook refers to the local flag, so it must not outlive this test body.
    sim->setCallHook(nullptr);
}

TEST_F(DriverBridgeTest, StopEmptiesTheRingAndAlwaysDetaches) {
    bridge.stop();
    EXPECT_TRUE(sim->writes().empty()) << "a detached bridge writes nothing";

    attach();
    bridge.stop();
    auto writes = sim->pushWrites();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].object, kPlugIn);
    EXPECT_TRUE(writes[0].bytes.empty());
    EXPECT_EQ(bridge.deviceID(), 0u);

    // The bridge was detached above, so it attaches again before the failure is armed; the failure
    // then hits the write made by stop(). The error is swallowed and the ID is still reset to 0.
    attach();
    sim->failNext(SimOp::setPropertyData, kVelmoraPushPropertySelector, kFailure);
    EXPECT_NO_THROW(bridge.stop());
    EXPECT_EQ(bridge.deviceID(), 0u);
}

}  // namespace
}  // namespace velmora::delivery
