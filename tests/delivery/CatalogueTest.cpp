/*
 * Checks which devices AudioOutput lists, how it names and flags them, and how it finds and
 * watches the default input, all against a simulated audio system. A test starts from the devices
 * added in SetUp, changes the simulation through sim (more devices, missing names, injected
 * failures) and then compares what the static AudioOutput calls return. Listings are compared as
 * whole vectors, so order and duplicates count as much as content. The observation tests also
 * depend on call order: register, change the default input, run the executor, then cancel.
 */
#include "velmora/delivery/AudioOutput.h"
#include "velmora/delivery/OutputDevice.h"
#include "CaseName.h"
#include "SimFixture.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace velmora::delivery {
namespace {

using hal::SimDevice;
using hal::SimOp;

// The plug-in's ID is higher than the others, so the tests that expect it first would fail if the
// listing were sorted by ID.
constexpr AudioObjectID kSpeakers = 40, kMicrophone = 41, kHeadset = 42, kPlugIn = 70, kHDMI = 43;

class CatalogueTest : public testing::SimFixture {
protected:
    // This override replaces the base SetUp, which therefore has to be called explicitly before
    // sim is used. The order of adding matters: the listing tests expect speakers before headset.
    // The microphone has no output streams and must stay out of the list.
    void SetUp() override {
        SimFixture::SetUp();
        sim->addDevice({.id = kSpeakers, .uid = "speakers", .name = "Speakers", .outputStreams = 2});
        sim->addDevice({.id = kMicrophone, .uid = "usb-mic", .name = "USB Mic", .inputStreams = 1});
        // Streams in both directions make this the ordinary device whose third field, hasInput, is
        // expected to be true.
        sim->addDevice({.id = kHeadset, .uid = "headset", .name = "Headset", .outputStreams = 1, .inputStreams = 1});
    }
    void loadPlugIn() { sim->addDevice(SimDevice::velmoraDevice(kPlugIn)); }
};

TEST_F(CatalogueTest, WithoutThePlugInOnlyOutputDevicesInSystemOrder) {
    EXPECT_EQ(AudioOutput::devices(), (std::vector<OutputDevice>{
                                          {kSpeakers, "Speakers", false, false},
                                          {kHeadset, "Headset", true, false},
                                      }));
}

TEST_F(CatalogueTest, ThePlugInComesFirstAndOnlyOnce) {
    sim->addDevice({.id = kHDMI, .uid = "hdmi", .name = "HDMI", .outputStreams = 1});
    loadPlugIn();  // listed last by the system, and it has no output streams
    EXPECT_EQ(AudioOutput::devices(), (std::vector<OutputDevice>{
                                          {kPlugIn, "Velmora", true, true},
                                          {kSpeakers, "Speakers", false, false},
                                          {kHeadset, "Headset", true, false},
                                          {kHDMI, "HDMI", false, false},
                                      }));
}

TEST_F(CatalogueTest, APlugInDeviceWithOutputStreamsIsStillListedOnce) {
    auto device = SimDevice::velmoraDevice(kPlugIn);
    // With an output stream the device qualifies twice, once as the plug-in and once as an
    // ordinary output, so the listing has to drop one of the two.
    device.outputStreams = 1;
    sim->addDevice(device);
    EXPECT_EQ(AudioOutput::devices(), (std::vector<OutputDevice>{
                                          {kPlugIn, "Velmora", true, true},
                                          {kSpeakers, "Speakers", false, false},
                                          {kHeadset, "Headset", true, false},
                                      }));
}

TEST_F(CatalogueTest, PlugInWithAnUnreadableNameIsCalledVelmora) {
    loadPlugIn();
    sim->setDeviceName(kPlugIn, std::nullopt);
    EXPECT_EQ(AudioOutput::devices().front(), (OutputDevice{kPlugIn, "Velmora", true, true}));

    // A real name is put back first, so the fallback below can come only from the failed read. If
    // the failure did not take effect, the entry would say "Renamed".
    sim->setDeviceName(kPlugIn, "Renamed");
    sim->addFailure({.op = SimOp::getPropertyData,
                     .status = kAudioHardwareUnknownPropertyError,
                     .selector = kAudioObjectPropertyName,
                     .object = kPlugIn});
    EXPECT_EQ(AudioOutput::devices().front(), (OutputDevice{kPlugIn, "Velmora", true, true}));
}

// Each platform failure while reading one device's details.
struct SkipCase {
    const char* name;
    hal::SimFailureRule rule;
    // The complete list in order; an empty one means that devices() gives nothing at all, although
    // the plug-in is loaded.
    std::vector<OutputDevice> expected;
};
// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// SkipCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const SkipCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds just the parameter; TestWithParam would bring in a second testing::Test
// base beside the fixture's.
class DeviceReadFailure : public CatalogueTest, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(DeviceReadFailure, DegradesToASkippedDeviceOrAFlag) {
    // Undisturbed, the list would be plug-in, speakers, headset, so an expected list shows what
    // its one failure takes away.
    loadPlugIn();
    sim->addFailure(GetParam().rule);
    EXPECT_EQ(AudioOutput::devices(), GetParam().expected);
}

const OutputDevice kPlugInEntry{kPlugIn, "Velmora", true, true};
const OutputDevice kSpeakersEntry{kSpeakers, "Speakers", false, false};
const OutputDevice kHeadsetEntry{kHeadset, "Headset", true, false};

// How much is lost depends on what could not be read. Without the device list nothing is returned.
// A failed plug-in lookup loses the plug-in, which has no output streams to qualify it otherwise.
// Unreadable output streams or an unreadable name drop that one device, while unreadable input
// streams merely turn hasInput to false: the headset stays as {42, "Headset", false, false}.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, DeviceReadFailure,
    ::testing::Values(
        SkipCase{"DeviceListSizeUnreadable",
                 {.op = SimOp::getPropertyDataSize, .status = -1, .selector = kAudioHardwarePropertyDevices},
                 {}},
        SkipCase{"DeviceListUnreadable",
                 {.op = SimOp::getPropertyData, .status = -1, .selector = kAudioHardwarePropertyDevices},
                 {}},
        SkipCase{"PlugInLookupFails",
                 {.op = SimOp::getPropertyData, .status = -1, .selector = kAudioHardwarePropertyTranslateUIDToDevice},
                 {kSpeakersEntry, kHeadsetEntry}},
        SkipCase{"OutputStreamsUnreadable",
                 {.op = SimOp::getPropertyDataSize,
                  .status = -1,
                  .selector = kAudioDevicePropertyStreams,
                  .scope = kAudioObjectPropertyScopeOutput,
                  .object = kSpeakers},
                 {kPlugInEntry, kHeadsetEntry}},
        SkipCase{"NameUnreadable",
                 {.op = SimOp::getPropertyData, .status = -1, .selector = kAudioObjectPropertyName, .object = kHeadset},
                 {kPlugInEntry, kSpeakersEntry}},
        SkipCase{"InputStreamsUnreadable",
                 {.op = SimOp::getPropertyDataSize,
                  .status = -1,
                  .selector = kAudioDevicePropertyStreams,
                  .scope = kAudioObjectPropertyScopeInput,
                  .object = kHeadset},
                 {kPlugInEntry, kSpeakersEntry, {kHeadset, "Headset", false, false}}}),
    velmora::testing::CaseName());

TEST_F(CatalogueTest, DeviceWithANullNameIsSkipped) {
    // Unlike the plug-in, an ordinary device has no fallback name, so it is left out.
    sim->setDeviceName(kSpeakers, std::nullopt);
    EXPECT_EQ(AudioOutput::devices(), (std::vector<OutputDevice>{kHeadsetEntry}));
}

TEST_F(CatalogueTest, EmptySystem) {
    // Here the device list can be read and is simply empty, unlike the failure cases above.
    for (AudioObjectID id : sim->deviceIDs()) sim->removeDevice(id);
    EXPECT_TRUE(AudioOutput::devices().empty());
}

TEST_F(CatalogueTest, Labels) {
    struct Case {
        OutputDevice device;
        const char* english;
        const char* chinese;
    };
    const Case cases[] = {
        {{1, "Velmora", true, true}, "Velmora · Built-in Virtual Mic", "Velmora · 内置虚拟麦"},
        {{2, "Headset", true, false}, "Headset · Input & Output", "Headset · 含输入通道"},
        {{3, "Speakers", false, false}, "Speakers · Monitor Only", "Speakers · 仅监听"},
        // The virtual-microphone flag wins over hasInput.
        {{4, "X", false, true}, "X · Built-in Virtual Mic", "X · 内置虚拟麦"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.device.label(), c.english);
    // The same device values are asked again, so label() has to follow the language in force at
    // the call, not the one when the device was made.
    useChinese();
    for (const Case& c : cases) EXPECT_EQ(c.device.label(), c.chinese);
}

TEST_F(CatalogueTest, EqualityAndHashingUseAllFields) {
    const OutputDevice base{5, "A", false, false};
    // Each variant differs from base in exactly one field, so an equality that ignored a field
    // would fail on that variant.
    const OutputDevice variants[] = {
        {6, "A", false, false}, {5, "B", false, false}, {5, "A", true, false}, {5, "A", false, true}};
    std::unordered_set<OutputDevice> set{base};
    EXPECT_EQ(base, (OutputDevice{5, "A", false, false}));
    // Finding a separately built copy requires equal devices to have equal hashes.
    EXPECT_TRUE(set.contains(OutputDevice{5, "A", false, false}));
    for (const auto& v : variants) {
        EXPECT_NE(base, v);
        EXPECT_FALSE(set.contains(v));
    }
}

TEST_F(CatalogueTest, DefaultInputDevice) {
    EXPECT_EQ(AudioOutput::defaultInputDevice(), std::nullopt) << "no default input (ID 0)";

    sim->setDefaultInput(kMicrophone);
    auto found = AudioOutput::defaultInputDevice();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, kMicrophone);
    EXPECT_EQ(found->name, "USB Mic");

    // The microphone is still the default, so the empty result comes from the failed read and not
    // from a missing device.
    sim->failNext(SimOp::getPropertyData, kAudioHardwarePropertyDefaultInputDevice, kAudioHardwareNotRunningError);
    EXPECT_EQ(AudioOutput::defaultInputDevice(), std::nullopt);

    sim->setDeviceName(kMicrophone, std::nullopt);
    EXPECT_EQ(AudioOutput::defaultInputDevice(), std::nullopt);
}

TEST_F(CatalogueTest, ObservationDeliversOnTheExecutorUntilCancelled) {
    auto executor = std::make_shared<hal::ManualExecutor>();
    int calls = 0;
    auto token = AudioOutput::observeDefaultInput([&] { ++calls; }, executor);
    ASSERT_TRUE(token);

    sim->setDefaultInput(kMicrophone);
    EXPECT_EQ(calls, 0) << "delivered on the executor, not inline";
    executor->runAll();
    EXPECT_EQ(calls, 1);

    // The change happens while the token is live, but its callback has not run yet. Cancelling
    // must therefore also suppress work already queued, not just remove the listener; otherwise
    // calls would reach 2.
    sim->setDefaultInput(kHeadset);  // queued before cancellation
    token->cancel();
    executor->runAll();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(sim->listenerCount(), 0u);

    sim->setDefaultInput(kMicrophone);
    executor->runAll();
    EXPECT_EQ(calls, 1);
    token->cancel();  // a second cancel does nothing
    EXPECT_EQ(sim->callCount(SimOp::removePropertyListener), 1u);
}

TEST_F(CatalogueTest, EachTokenRemovesOnlyItsOwnRegistration) {
    // Callbacks run inside setDefaultInput here, so the counters can be checked straight after it.
    auto executor = hal::inlineExecutor();
    int first = 0, second = 0;
    auto a = AudioOutput::observeDefaultInput([&] { ++first; }, executor);
    // Held in an optional so that reset() can destroy the token mid-test. The other token must
    // stay in scope, or its listener would go too and first would remain 0.
    std::optional<Cancellable> b = AudioOutput::observeDefaultInput([&] { ++second; }, executor);
    ASSERT_TRUE(a && b);
    b.reset();  // destroying the token cancels it
    EXPECT_EQ(sim->listenerCount(), 1u);
    sim->setDefaultInput(kHeadset);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
}

TEST_F(CatalogueTest, FailedRegistrationGivesNoToken) {
    // A refused registration must give an empty result, not a token whose cancel() would remove a
    // listener that was never added.
    sim->failNext(SimOp::addPropertyListener, kAudioHardwarePropertyDefaultInputDevice, kAudioHardwareNotRunningError);
    EXPECT_FALSE(AudioOutput::observeDefaultInput([] {}, hal::inlineExecutor()));
    EXPECT_EQ(sim->listenerCount(), 0u);
}

}  // namespace
}  // namespace velmora::delivery
