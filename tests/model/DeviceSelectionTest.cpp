// The device list and the choice of the device a session sends its audio to.
#include "CaseName.h"
#include "ModelFixture.h"

namespace velmora::testing {
namespace {

constexpr AudioObjectID kBlackHoleNoInputID = 44;
constexpr AudioObjectID kSpacedBlackHoleID = 45;
constexpr AudioObjectID kLowerBlackHoleID = 46;

// The name matches but there is no input stream, so this device must not be preferred as a
// loopback.
hal::SimDevice blackHoleWithoutInput() {
    return {.id = kBlackHoleNoInputID, .uid = "bh-out", .name = "BlackHole Out", .outputStreams = 1};
}
// It has both input and output, so only the space in its name can keep it from counting as
// BlackHole.
hal::SimDevice spacedBlackHole() {
    return {.id = kSpacedBlackHoleID, .uid = "bh-sp", .name = "Black Hole", .outputStreams = 1, .inputStreams = 1};
}
// Lower case with text on both sides: the match must ignore case and accept the word anywhere in
// the name.
hal::SimDevice lowerBlackHole() {
    return {
        .id = kLowerBlackHoleID, .uid = "bh-lc", .name = "my blackhole 16ch", .outputStreams = 1, .inputStreams = 1};
}

struct SelectionCase {
    const char* name;
    std::vector<hal::SimDevice> devices;
    std::optional<AudioObjectID> userChoice;  // picked after construction
    bool running;                             // a monitor session on the user's choice
    // May be null, which leaves the devices as they were at construction.
    std::function<void(hal::SimulatedAudioSystem&)> change;
    // Zero means that nothing is selected.
    AudioObjectID expected;
};

class DeviceSelection : public ModelFixture, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(DeviceSelection, RefreshKeepsOrMovesTheSelection) {
    const auto& c = GetParam();
    // The model picks its first selection from the devices it finds at construction, so they must
    // be added before make().
    for (const auto& d : c.devices) sim->addDevice(d);
    auto& m = make();
    // The choice has to come before the session, which runs on whatever is selected when it
    // starts.
    if (c.userChoice) m.setSelectedDevice(*c.userChoice);
    if (c.running) startSession();
    // The model is not told to catch up here, so the selection is checked only after the explicit
    // refresh.
    if (c.change) c.change(*sim);
    m.refreshDevices();
    EXPECT_EQ(m.selectedDevice(), c.expected);
    // The session keeps running on the sink it started with.
    EXPECT_EQ(m.running(), c.running);
}

const hal::SimDevice kVirtualMic = hal::SimDevice::velmoraDevice(kVirtualMicID);

// The fallback order is the virtual microphone, a BlackHole with input, the first listed device,
// then zero. While idle, the virtual microphone wins even over the user's choice. During a session
// a choice that is still listed stays. With speakers, headset and BlackHole, losing the selected
// headset therefore gives BlackHole, not the speakers.
INSTANTIATE_TEST_SUITE_P(
    Model, DeviceSelection,
    ::testing::Values(
        SelectionCase{"constructionPrefersTheVirtualMicrophone",
                      {speakers(), blackHole(), kVirtualMic},
                      std::nullopt,
                      false,
                      nullptr,
                      kVirtualMicID},
        SelectionCase{
            "constructionFallsBackToBlackHole", {speakers(), blackHole()}, std::nullopt, false, nullptr, kBlackHoleID},
        SelectionCase{
            "constructionTakesTheFirstDevice", {speakers(), headset()}, std::nullopt, false, nullptr, kSpeakersID},
        SelectionCase{"constructionWithNoDevicesSelectsNothing", {microphone()}, std::nullopt, false, nullptr, 0},
        SelectionCase{"idleVirtualMicWinsOverTheUsersChoice",
                      {kVirtualMic, speakers()},
                      kSpeakersID,
                      false,
                      nullptr,
                      kVirtualMicID},
        SelectionCase{
            "idleVirtualMicThatAppearsIsSelected",
            {speakers()},
            kSpeakersID,
            false,
            [](hal::SimulatedAudioSystem& sim) { sim.addDevice(hal::SimDevice::velmoraDevice(kVirtualMicID)); },
            kVirtualMicID},
        SelectionCase{
            "runningKeepsAListedMonitorDevice",
            {speakers(), headset()},
            kSpeakersID,
            true,
            [](hal::SimulatedAudioSystem& sim) { sim.addDevice(hal::SimDevice::velmoraDevice(kVirtualMicID)); },
            kSpeakersID},
        SelectionCase{"runningSelectionGoneMovesToTheVirtualMic",
                      {speakers(), headset()},
                      kSpeakersID,
                      true,
                      [](hal::SimulatedAudioSystem& sim) {
                          // The chosen device goes and the virtual microphone arrives before a
                          // single refresh. The session protects only a device that is still
                          // listed, so the fallback order applies and passes over the headset.
                          sim.removeDevice(kSpeakersID);
                          sim.addDevice(hal::SimDevice::velmoraDevice(kVirtualMicID));
                      },
                      kVirtualMicID},
        SelectionCase{"selectionGoneMovesToBlackHole",
                      {speakers(), headset(), blackHole()},
                      kHeadsetID,
                      false,
                      [](hal::SimulatedAudioSystem& sim) { sim.removeDevice(kHeadsetID); },
                      kBlackHoleID},
        SelectionCase{"blackHoleInAnyLetterCase",
                      {speakers(), headset(), lowerBlackHole()},
                      kHeadsetID,
                      false,
                      [](hal::SimulatedAudioSystem& sim) { sim.removeDevice(kHeadsetID); },
                      kLowerBlackHoleID},
        SelectionCase{"blackHoleWithoutInputIsNotALoopback",
                      {speakers(), blackHoleWithoutInput(), headset()},
                      kHeadsetID,
                      false,
                      [](hal::SimulatedAudioSystem& sim) { sim.removeDevice(kHeadsetID); },
                      kSpeakersID},
        SelectionCase{
            "aSpaceInTheNameDoesNotMatch", {speakers(), spacedBlackHole()}, std::nullopt, false, nullptr, kSpeakersID},
        SelectionCase{"selectionGoneMovesToTheFirstDevice",
                      {speakers(), headset()},
                      kHeadsetID,
                      false,
                      [](hal::SimulatedAudioSystem& sim) { sim.removeDevice(kHeadsetID); },
                      kSpeakersID},
        SelectionCase{"nothingLeftSelectsZero",
                      {speakers()},
                      kSpeakersID,
                      false,
                      [](hal::SimulatedAudioSystem& sim) { sim.removeDevice(kSpeakersID); },
                      0},
        SelectionCase{"runningOnAGoneDeviceWithNothingLeft",
                      {speakers()},
                      kSpeakersID,
                      true,
                      [](hal::SimulatedAudioSystem& sim) { sim.removeDevice(kSpeakersID); },
                      0}),
    velmora::testing::CaseName());

TEST_F(ModelFixture, RefreshRereadsTheListTheDefaultInputAndTheInstallState) {
    sim->addDevice(speakers());
    auto& m = make();
    EXPECT_EQ(m.driverState(), install::InstallState::notInstalled);
    // Collecting starts after construction, so only notices caused by the later changes and the
    // refresh are counted.
    std::vector<model::ModelProperty> seen;
    auto token = m.observe([&](model::ModelProperty p) { seen.push_back(p); });
    sim->addDevice(hal::SimDevice::velmoraDevice(kVirtualMicID));
    sim->addDevice(microphone());
    // The main-thread queue is not run in this test, so the new default below has to come from
    // refreshDevices itself.
    sim->setDefaultInput(kMicrophoneID);
    m.refreshDevices();
    // The test writes no bundle to disk, so a visible device is enough for this state.
    EXPECT_EQ(m.driverState(), install::InstallState::installed);
    // Three devices exist but only two are listed: the built-in microphone has no output to send
    // audio to. The assertion also protects the index below.
    ASSERT_EQ(m.devices().size(), 2u);
    // The virtual microphone comes first although the speakers were added before it.
    EXPECT_TRUE(m.devices()[0].isVelmoraDriver);
    ASSERT_TRUE(m.defaultInputMismatch());
    EXPECT_EQ(m.defaultInputMismatch()->actual, "Built-in Microphone");
    for (auto p : {model::ModelProperty::defaultInput, model::ModelProperty::devices, model::ModelProperty::driverState,
                   model::ModelProperty::selectedDevice}) {
        // Only presence is checked. The order of the notices and repeats among them are left open.
        EXPECT_NE(std::find(seen.begin(), seen.end(), p), seen.end()) << int(p);
    }
}

// With nothing selected, start() must give up before the starting phase. The status stays "Ready",
// so this is not reported as an error.
TEST_F(ModelFixture, WithNoDevicesStartDoesNothing) {
    auto& m = make();
    EXPECT_EQ(m.selectedDevice(), 0u);
    EXPECT_FALSE(m.loopbackSelected());
    m.start();
    EXPECT_FALSE(m.starting());
    EXPECT_EQ(m.status(), "Ready");
}

// Any listed device with an input stream counts here, the headset included. This is wider than the
// fallback rule, which would not prefer a headset.
TEST_F(ModelFixture, LoopbackSelectedFollowsTheSelectedEntrysInputStreams) {
    sim->addDevice(hal::SimDevice::velmoraDevice(kVirtualMicID));
    sim->addDevice(speakers());
    sim->addDevice(headset());
    sim->addDevice(microphone());
    auto& m = make();
    const struct {
        AudioObjectID selection;
        bool expected;
    } cases[] = {
        {0, false},
        {kMicrophoneID, false} /* not listed */,
        {kVirtualMicID, true},
        {kHeadsetID, true},
        {kSpeakersID, false},
        {999, false},
    };
    for (const auto& c : cases) {
        // The setter accepts zero and ids that match no listed device. loopbackSelected() has to
        // answer false for them and not assume an entry.
        m.setSelectedDevice(c.selection);
        EXPECT_EQ(m.loopbackSelected(), c.expected) << c.selection;
    }
}

}  // namespace
}  // namespace velmora::testing
