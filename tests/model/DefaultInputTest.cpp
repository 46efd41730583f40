// The default-input check, making the selected device the default input, and
// keeping the model's view current when the system changes it.
#include "ModelFixture.h"

#include <algorithm>

namespace velmora::testing {
namespace {

constexpr AudioObjectID kBlackHoleNoInputID = 44;

// The name would qualify as BlackHole, but no input stream is set, so there is nothing to record
// from. This separates the name test from the stream test.
hal::SimDevice blackHoleWithoutInput() {
    return {.id = kBlackHoleNoInputID, .uid = "bh-out", .name = "BlackHole Out", .outputStreams = 1};
}

// The simulation records writes to other properties too, so they are filtered by selector. A
// failed attempt may be in the record, which is why some tests clear it first.
std::size_t defaultInputWrites(const hal::SimulatedAudioSystem& sim) {
    auto writes = sim.writes();
    return std::count_if(writes.begin(), writes.end(), [](const hal::SimWrite& w) {
        return w.address.mSelector == kAudioHardwarePropertyDefaultInputDevice;
    });
}

class DefaultInput : public ModelFixture {
protected:
    // The base set-up comes first because it provides sim. Devices and default must be in place
    // before make(), since the model reads them at construction and selects the virtual
    // microphone. Each test thus starts with a mismatch: that selection against the built-in
    // microphone as default.
    void SetUp() override {
        ModelFixture::SetUp();
        sim->addDevice(hal::SimDevice::velmoraDevice(kVirtualMicID));
        sim->addDevice(speakers());
        sim->addDevice(blackHole());
        sim->addDevice(blackHoleWithoutInput());
        sim->addDevice(microphone());
        sim->setDefaultInput(kMicrophoneID);
        make();
        doubles.mainThread->runAll();
    }
};

// A mismatch needs a selected device that is listed and is the virtual microphone or a BlackHole
// with input, plus a default that is set and differs. The microphone has no output and so is never
// listed, which makes it the "not listed" choice.
TEST_F(DefaultInput, MismatchOnlyForRecordingTargetsThatAreNotTheDefault) {
    const struct {
        const char* name;
        AudioObjectID selection;
        AudioObjectID systemDefault;
        std::optional<AudioObjectID> expected;
    } cases[] = {
        {"virtualMicNotDefault", kVirtualMicID, kMicrophoneID, kVirtualMicID},
        {"virtualMicIsDefault", kVirtualMicID, kVirtualMicID, std::nullopt},
        {"noDefaultInput", kVirtualMicID, 0, std::nullopt},
        {"blackHoleNotDefault", kBlackHoleID, kMicrophoneID, kBlackHoleID},
        {"blackHoleWithoutInput", kBlackHoleNoInputID, kMicrophoneID, std::nullopt},
        {"ordinaryMonitorDevice", kSpeakersID, kMicrophoneID, std::nullopt},
        {"selectionNotListed", kMicrophoneID, kVirtualMicID, std::nullopt},
        {"nothingSelected", 0, kMicrophoneID, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The model is shared by all cases, but each one overwrites both the selection and the
        // default, so no state carries over.
        model->setSelectedDevice(c.selection);
        sim->setDefaultInput(c.systemDefault);
        doubles.mainThread->runAll();  // the default-input handler
        const auto mismatch = model->defaultInputMismatch();
        // Presence is asserted first, so *c.expected below is read only when it holds a value.
        ASSERT_EQ(mismatch.has_value(), c.expected.has_value());
        if (mismatch) {
            EXPECT_EQ(mismatch->expected.id, *c.expected);
            // The name can be fixed because the built-in microphone is the default in both cases
            // that expect a mismatch.
            EXPECT_EQ(mismatch->actual, "Built-in Microphone");
        }
    }
}

TEST_F(DefaultInput, MakingTheVirtualMicDefaultWritesItsDeviceAndClearsTheError) {
    // The failure is armed for one write only, so the first call below fails and the second goes
    // through.
    sim->failNext(hal::SimOp::setPropertyData, kAudioHardwarePropertyDefaultInputDevice,
                  kAudioHardwareIllegalOperationError);
    model->makeVirtualMicDefault();
    EXPECT_EQ(model->defaultInputError(), "Select Velmora in System Settings → Sound → Input.");
    EXPECT_EQ(sim->defaultInput(), kMicrophoneID);

    model->makeVirtualMicDefault();
    EXPECT_EQ(sim->defaultInput(), kVirtualMicID);
    EXPECT_FALSE(model->defaultInputError());
    // No main-thread job has run since the write, so the model must have updated its own view
    // inside makeVirtualMicDefault.
    EXPECT_FALSE(model->defaultInputMismatch());
}

// Despite its name, makeVirtualMicDefault targets the selected device, whichever recording target
// that is.
TEST_F(DefaultInput, ABlackHoleSelectionIsWrittenAsItself) {
    model->setSelectedDevice(kBlackHoleID);
    model->makeVirtualMicDefault();
    EXPECT_EQ(sim->defaultInput(), kBlackHoleID);
    EXPECT_FALSE(model->defaultInputError());
}

TEST_F(DefaultInput, TheCheckUsesTheSystemsCurrentDefaultNotAStaleOne) {
    // The system changed its default but the notification has not run yet.
    sim->setDefaultInput(kVirtualMicID);
    model->makeVirtualMicDefault();
    // The model still remembered the built-in microphone, so acting on its own view would have
    // written. Zero also shows that the simulation's setDefaultInput does not count as a write.
    EXPECT_EQ(defaultInputWrites(*sim), 0u);
    EXPECT_FALSE(model->defaultInputMismatch());
}

TEST_F(DefaultInput, WithNoMismatchNothingChangesNotEvenTheError) {
    sim->failNext(hal::SimOp::setPropertyData, kAudioHardwarePropertyDefaultInputDevice,
                  kAudioHardwareIllegalOperationError);
    // This failed call only plants an error for the rest of the test to keep.
    model->makeVirtualMicDefault();
    ASSERT_TRUE(model->defaultInputError());
    sim->setDefaultInput(kVirtualMicID);
    sim->clearWrites();
    model->makeVirtualMicDefault();
    EXPECT_EQ(defaultInputWrites(*sim), 0u);
    // Without a mismatch the call returns before it touches the error, so the old message stays.
    EXPECT_TRUE(model->defaultInputError());
}

TEST_F(DefaultInput, AnUnloadedPlugInGivesTheErrorWithoutAWrite) {
    sim->removeDevice(kVirtualMicID);  // the list still shows it
    // Setting the default again makes sure a mismatch remains, whatever the removal did to it. The
    // call then gets as far as looking for the device.
    sim->setDefaultInput(kMicrophoneID);
    sim->clearWrites();
    useChinese();
    model->makeVirtualMicDefault();
    EXPECT_EQ(defaultInputWrites(*sim), 0u);
    EXPECT_EQ(model->defaultInputError(), "请在「系统设置 → 声音 → 输入」中选择 Velmora。");
}

TEST_F(DefaultInput, ChangingTheSelectionClearsTheErrorButTheSameValueDoesNot) {
    sim->failNext(hal::SimOp::setPropertyData, kAudioHardwarePropertyDefaultInputDevice,
                  kAudioHardwareIllegalOperationError);
    model->makeVirtualMicDefault();
    ASSERT_TRUE(model->defaultInputError());
    int selectionNotices = 0;
    auto token =
        model->observe([&](model::ModelProperty p) { selectionNotices += p == model::ModelProperty::selectedDevice; });
    // Setting the same value still sends a notice, but the error belongs to the selection and
    // survives until that really changes.
    model->setSelectedDevice(kVirtualMicID);
    EXPECT_TRUE(model->defaultInputError());
    EXPECT_EQ(selectionNotices, 1);
    model->setSelectedDevice(kSpeakersID);
    EXPECT_FALSE(model->defaultInputError());
}

TEST_F(DefaultInput, TheHandlerRereadsOnlyTheDefaultInput) {
    int notices = 0;
    auto token = model->observe([&](model::ModelProperty p) { notices += p == model::ModelProperty::defaultInput; });
    const auto devicesBefore = model->devices();
    // The headset is bait: the handler for the default input must not pick up this change to the
    // list.
    sim->addDevice(headset());
    sim->setDefaultInput(kVirtualMicID);
    EXPECT_TRUE(model->defaultInputMismatch());  // not applied until the main thread runs it
    doubles.mainThread->runAll();
    EXPECT_EQ(notices, 1);
    EXPECT_FALSE(model->defaultInputMismatch());
    EXPECT_EQ(model->devices(), devicesBefore);
}

TEST_F(DefaultInput, TheObservationEndsWithTheModel) {
    const auto listeners = sim->listenerCount();
    model.reset();
    // The count only has to drop, because other listeners may remain. One left behind by the model
    // would be called on a destroyed object by the next change.
    EXPECT_LT(sim->listenerCount(), listeners);
    sim->setDefaultInput(kVirtualMicID);
    doubles.mainThread->runAll();  // a notification after the model is gone does nothing
}

}  // namespace
}  // namespace velmora::testing
