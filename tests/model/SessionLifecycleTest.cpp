// Sessions: construction, settings and the pairing code, start and stop, the
// failure paths, and the late results that the attempt guard must drop.
#include "velmora/core/Error.h"
#include "velmora/delivery/DriverBridge.h"
#include "velmora/install/DriverInstaller.h"
#include "velmora/test/SinkStartGate.h"
#include "CaseName.h"
#include "ModelFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace velmora::testing {
namespace {

using velmora::test::InMemoryCredentialStore;
using velmora::test::SinkStartGate;

// A listening TCP socket on loopback that keeps a port busy.
class BusyPort {
public:
    // Binds to port 0 so that the kernel picks a free port, which avoids clashes with other tests,
    // then starts listening. A failed socket, bind or listen throws, so a test cannot go on
    // without the port being held.
    BusyPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 1) != 0) {
            throw std::runtime_error("cannot hold a port");
        }
        // The bound address is read back because the request named port 0; only now does the
        // structure hold the number the kernel chose.
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        // The address stores the port in network byte order, while callers pass it on as a plain
        // number.
        port_ = ntohs(address.sin_port);
    }
    // Closing the socket gives the port back, so the object must outlive every attempt that is
    // meant to find the port taken.
    ~BusyPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// --- Construction -------------------------------------------------------------

TEST_F(ModelFixture, ConstructionGivesTheIdleStateAndSelectsTheVirtualMicrophone) {
    addVirtualMicAndSpeakers();
    sim->setDefaultInput(kVirtualMicID);
    auto& m = make();
    EXPECT_EQ(m.status(), "Ready");
    EXPECT_FALSE(m.running());
    EXPECT_FALSE(m.starting());
    EXPECT_FALSE(m.receiving());
    EXPECT_EQ(m.level(), 0.0f);
    EXPECT_EQ(m.packets(), 0);
    EXPECT_FALSE(m.sessionDurationText());
    EXPECT_FALSE(m.lastAudio());
    EXPECT_FALSE(m.sessionStart());
    EXPECT_FALSE(m.testing());
    EXPECT_EQ(m.testStatus(), "");
    EXPECT_FALSE(m.testURL());
    EXPECT_FALSE(m.installingDriver());
    EXPECT_EQ(m.driverMessage(), "");
    EXPECT_FALSE(m.defaultInputError());
    EXPECT_EQ(m.driverState(), install::InstallState::installed);
    // The order counts as well as the number: the virtual microphone comes first in the list,
    // ahead of the speakers.
    ASSERT_EQ(m.devices().size(), 2u);
    EXPECT_TRUE(m.devices()[0].isVelmoraDriver);
    EXPECT_EQ(m.selectedDevice(), kVirtualMicID);
    EXPECT_EQ(m.iconState(), core::MenuBarWatchState::stopped);
    EXPECT_EQ(m.port(), 0);  // the configured port while nothing listens
    EXPECT_EQ(doubles.clock->activeTimers(), 0u);
}

TEST_F(ModelFixture, ConstructionTextIsChineseForAChineseUser) {
    // The language is switched before make(), because the first status text is already set when
    // construction ends.
    useChinese();
    EXPECT_EQ(make().status(), "准备就绪");
}

// One null service is enough for create() to throw; a complete set is taken from the doubles and
// just the clock is removed.
TEST_F(ModelFixture, MissingServicesAreRefused) {
    auto services = doubles.services();
    services.clock = nullptr;
    EXPECT_THROW(model::ReceiverModel::create(services), std::invalid_argument);
}

struct AutoStartCase {
    const char* name;
    std::optional<model::SettingValue> stored;
    // The value autoStart() must report once the model has been built on the stored setting.
    bool expected;
};

class AutoStartSetting : public ModelFixture, public ::testing::WithParamInterface<AutoStartCase> {};

// The setting is put in place before make(), since construction is what reads it. A missing entry
// is left unset rather than stored as some neutral value.
TEST_P(AutoStartSetting, ReadsOnlyABooleanAndDefaultsToOn) {
    if (GetParam().stored) doubles.settings->set(model::kAutoStartReceiverKey, *GetParam().stored);
    EXPECT_EQ(make().autoStart(), GetParam().expected);
    EXPECT_EQ(doubles.settings->setBoolCount(), 0u);  // reading writes nothing
}

// Only a stored boolean false turns the option off. The integer 0, the string "false" and the
// double 0.0 look like "off" but have the wrong type, so they give the default, true.
INSTANTIATE_TEST_SUITE_P(
    Model, AutoStartSetting,
    ::testing::Values(AutoStartCase{"missing", std::nullopt, true},
                      AutoStartCase{"storedTrue", model::SettingValue{true}, true},
                      AutoStartCase{"storedFalse", model::SettingValue{false}, false},
                      AutoStartCase{"integerZero", model::SettingValue{std::int64_t{0}}, true},
                      AutoStartCase{"stringFalse", model::SettingValue{std::string("false")}, true},
                      AutoStartCase{"doubleZero", model::SettingValue{0.0}, true},
                      AutoStartCase{"array", model::SettingValue{model::OtherSettingValue{}}, true}),
    velmora::testing::CaseName());

// Three assignments give three notifications and three writes, although the second repeats the
// value true. A setter that skipped equal values would end at two of each.
TEST_F(ModelFixture, EveryAssignmentToAutoStartWritesTheSettingAndNotifies) {
    auto& m = make();
    int notified = 0;
    // The comparison yields 1 for the autoStart property and 0 for others, so the sum counts just
    // the notifications under test.
    auto token = m.observe([&](model::ModelProperty p) { notified += p == model::ModelProperty::autoStart; });
    m.setAutoStart(true);
    m.setAutoStart(true);
    m.setAutoStart(false);
    EXPECT_EQ(notified, 3);
    EXPECT_EQ(doubles.settings->setBoolCount(), 3u);
    EXPECT_EQ(doubles.settings->value(model::kAutoStartReceiverKey), model::SettingValue{false});
}

struct PairingCase {
    const char* name;
    // The code already in the credential store, or none.
    std::optional<std::string> credential;
    // The entry under the older key in the settings, which may hold a value of any setting type.
    std::optional<model::SettingValue> legacy;
    bool refusesWrites;
    std::optional<std::string> expectedToken;  // none: a newly generated code
    // Whether the settings still contain the older key after construction; it is also false for
    // the cases that never had one.
    bool legacyKept;
};

class PairingCode : public ModelFixture, public ::testing::WithParamInterface<PairingCase> {};

// Both stores are filled before make(), because the code is settled during construction. The test
// then checks three results: the token itself, whether the older entry survived, and whether the
// credential store ended up holding the token.
TEST_P(PairingCode, ComesFromTheCredentialStoreTheLegacyEntryOrANewCode) {
    const auto& c = GetParam();
    doubles.credentials->setCode(c.credential);
    doubles.credentials->setRefusesWrites(c.refusesWrites);
    if (c.legacy) doubles.settings->set(model::kLegacyPairingCodeKey, *c.legacy);

    const std::string token = make().token();
    if (c.expectedToken) {
        EXPECT_EQ(token, *c.expectedToken);
    } else {
        // A generated code is random, so its form is checked instead of its value: 12 characters,
        // each a digit or a lowercase letter from a to f.
        ASSERT_EQ(token.size(), 12u);
        EXPECT_TRUE(std::all_of(token.begin(), token.end(), [](char ch) {
            return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
        })) << token;
        if (c.credential) {
            EXPECT_NE(token, *c.credential);
        }
    }
    EXPECT_EQ(doubles.settings->contains(model::kLegacyPairingCodeKey), c.legacyKept);
    // Wherever the code came from, an accepting store must hold it afterwards; otherwise the next
    // launch would show a different code.
    if (!c.refusesWrites) {
        EXPECT_EQ(doubles.credentials->code(), token);
    }
}

// A code counts when it has 12 characters, whatever they are: the Chinese one has 12 characters in
// 36 bytes of UTF-8 and is accepted, while "0123456789a" has 11 and gives way to the older entry.
// That entry is removed once the credential store has taken a code. If the write is refused it
// stays, so a valid code is not lost. A usable stored code leaves the older entry untouched.
INSTANTIATE_TEST_SUITE_P(
    Model, PairingCode,
    ::testing::Values(PairingCase{"storedCodeUsedUnchanged", "0123456789ab",
                                  model::SettingValue{std::string("ffffffffffff")}, false, "0123456789ab", true},
                      PairingCase{"storedCodeNotValidated", "ZZZZ-ZZZZ-ZZ", std::nullopt, false, "ZZZZ-ZZZZ-ZZ", false},
                      PairingCase{"storedCodeCountsCharactersNotBytes", "配对码配对码配对码配对码", std::nullopt, false,
                                  "配对码配对码配对码配对码", false},
                      PairingCase{"legacyEntryMoved", std::nullopt, model::SettingValue{std::string("a1b2c3d4e5f6")},
                                  false, "a1b2c3d4e5f6", false},
                      PairingCase{"shortStoredCodeFallsBackToLegacy", "0123456789a",
                                  model::SettingValue{std::string("a1b2c3d4e5f6")}, false, "a1b2c3d4e5f6", false},
                      PairingCase{"legacyOf11Replaced", std::nullopt, model::SettingValue{std::string("a1b2c3d4e5f")},
                                  false, std::nullopt, false},
                      PairingCase{"legacyOf13Replaced", std::nullopt, model::SettingValue{std::string("a1b2c3d4e5f67")},
                                  false, std::nullopt, false},
                      PairingCase{"legacyOfAnotherTypeReplaced", std::nullopt, model::SettingValue{true}, false,
                                  std::nullopt, false},
                      PairingCase{"nothingStoredGenerates", std::nullopt, std::nullopt, false, std::nullopt, false},
                      PairingCase{"refusedWriteKeepsLegacyEntry", std::nullopt,
                                  model::SettingValue{std::string("a1b2c3d4e5f6")}, true, "a1b2c3d4e5f6", true},
                      PairingCase{"refusedWriteKeepsBadLegacyEntryToo", std::nullopt,
                                  model::SettingValue{std::string("short")}, true, std::nullopt, true}),
    velmora::testing::CaseName());

// Destroying the model while keeping the doubles plays a relaunch with the same stores. One write
// in total shows that the second construction read the code back and did not store it again.
TEST_F(ModelFixture, AGeneratedCodeIsKeptForTheNextLaunch) {
    const std::string first = make().token();
    model.reset();
    EXPECT_EQ(make().token(), first);
    EXPECT_EQ(doubles.credentials->writeCount(), 1u);
}

// --- Start and stop ---------------------------------------------------------------

TEST_F(ModelFixture, StartWithoutADeviceChangesNothing) {
    auto& m = make();
    // Device 0 stands for no selection, which is what an empty device list gives.
    ASSERT_EQ(m.selectedDevice(), 0u);
    int notified = 0;
    auto token = m.observe([&](model::ModelProperty) { ++notified; });
    m.start();
    EXPECT_EQ(notified, 0);
    // An empty queue shows that start() returned before posting its begin job, not merely that the
    // visible state looks unchanged.
    EXPECT_EQ(doubles.mainThread->pending(), 0u);
    EXPECT_EQ(m.status(), "Ready");
}

TEST_F(ModelFixture, ASessionGoesFromStartingToWaitingAndStopsCleanly) {
    addVirtualMicAndSpeakers();
    auto& m = make();
    // The generation identifies an attempt. Both start() and stop() replace it, and a late result
    // is recognised by carrying an older one.
    const std::string idleGeneration = m.generationText();
    m.start();
    EXPECT_TRUE(m.starting());
    EXPECT_FALSE(m.running());
    EXPECT_EQ(m.status(), "Starting…");
    EXPECT_EQ(m.iconState(), core::MenuBarWatchState::stopped);
    EXPECT_NE(m.generationText(), idleGeneration);

    // A second start while starting is ignored: still one attempt.
    const std::string attempt = m.generationText();
    m.start();
    EXPECT_EQ(m.generationText(), attempt);
    // start() itself only posts the begin job to the main thread; the second call must not add
    // another.
    EXPECT_EQ(doubles.mainThread->pending(), 1u);

    // A start passes through several stages. The begin job runs on the main thread and hands the
    // sink start to the audio-control worker, the worker's result comes back as a continuation,
    // and the receiver's ready report finally sets running. Hence the order: run the queue, wait
    // for the worker, then pump.
    doubles.mainThread->runAll();
    m.waitForAudioControlIdle();
    ASSERT_TRUE(pumpUntil([&] { return m.running(); }));
    EXPECT_FALSE(m.starting());
    EXPECT_EQ(m.status(), "Waiting for Watch");
    EXPECT_EQ(m.iconState(), core::MenuBarWatchState::waiting);
    EXPECT_NE(m.port(), 0);
    // A running session keeps exactly one timer, at 500 ms; stop() has to cancel it.
    EXPECT_EQ(doubles.clock->activeIntervals(), std::vector<std::chrono::nanoseconds>{500ms});
    // The virtual microphone got its ring emptied; the monitor plays nothing.
    EXPECT_EQ(sim->pushWrites().size(), 1u);
    EXPECT_EQ(sim->runningPlaybackUnits(), 0u);

    m.start();  // ignored while running
    EXPECT_EQ(m.generationText(), attempt);

    m.stop();
    EXPECT_EQ(m.status(), "Stopped");
    EXPECT_FALSE(m.running());
    EXPECT_EQ(m.iconState(), core::MenuBarWatchState::stopped);
    EXPECT_EQ(doubles.clock->activeTimers(), 0u);
    // stop() replaces the generation too, so results still on their way from this attempt no
    // longer match.
    EXPECT_NE(m.generationText(), attempt);
    EXPECT_EQ(m.port(), 0);
    m.waitForAudioControlIdle();
    EXPECT_EQ(sim->pushWrites().size(), 2u);  // the shutdown empties the ring again
}

TEST_F(ModelFixture, AMonitorSessionPlaysOnTheSelectedDeviceAndStopEndsIt) {
    sim->addDevice(speakers());
    // The samples as they came, with no silence ahead of them.
    doubles.settings->set(model::kLatencyControlKey, model::SettingValue{false});
    auto& m = make();
    ASSERT_EQ(m.selectedDevice(), kSpeakersID);
    // A device that is not the loopback one is played to through a playback unit instead of having
    // samples pushed into it.
    EXPECT_FALSE(m.loopbackSelected());
    startSession();
    EXPECT_EQ(sim->runningPlaybackUnits(), 1u);
    // 320 samples are delivered and the simulated clock then renders 320 frames, so the first
    // played sample must already be the delivered 0.25.
    deliver(constant(0.25f, 320));
    sim->advance(320);
    auto played = sim->playedSamples(kSpeakersID);
    ASSERT_GE(played.size(), 320u);
    EXPECT_FLOAT_EQ(played[0], 0.25f);
    m.stop();
    // stop() returns before the sink is down, because the shutdown runs on the audio-control
    // worker; the unit count is valid only after this wait.
    m.waitForAudioControlIdle();
    EXPECT_EQ(sim->runningPlaybackUnits(), 0u);
}

TEST_F(ModelFixture, AnUnlistedSelectionIsTreatedAsAMonitorDevice) {
    sim->addDevice(speakers());
    sim->addDevice(microphone());
    auto& m = make();
    // The selection is accepted as given, without being checked against the device list.
    m.setSelectedDevice(kMicrophoneID);
    m.start();
    doubles.mainThread->runAll();
    m.waitForAudioControlIdle();
    // The result is ignored on purpose: whether the session starts is not the point. What counts
    // is that a playback unit was aimed at this device and nothing was pushed.
    pumpUntil([&] { return !m.starting(); });
    const auto calls = sim->calls();
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const hal::SimCall& c) {
        return c.op == hal::SimOp::playbackSetCurrentDevice && c.object == kMicrophoneID;
    }));
    EXPECT_TRUE(sim->pushWrites().empty());
}

// stop() does its full set of assignments even with no session, so the text moves from "Ready" to
// "Stopped" and the generation changes.
TEST_F(ModelFixture, StopWhileIdleStillSaysStoppedAndReplacesTheGeneration) {
    auto& m = make();
    const std::string before = m.generationText();
    m.stop();
    EXPECT_EQ(m.status(), "Stopped");
    EXPECT_NE(m.generationText(), before);
    EXPECT_EQ(m.testStatus(), "");
}

// The count follows the path 2, 2, 2, 0: after two packets, after stop(), after the next start(),
// and once that session is ready. The duration and level, by contrast, are cleared by stop() at
// once.
TEST_F(ModelFixture, PacketsKeepTheLastSessionsCountUntilTheNextSessionIsReady) {
    addVirtualMicAndSpeakers();
    auto& m = make();
    startSession();
    deliver(constant(0.1f));
    deliver(constant(0.1f));
    m.stop();
    EXPECT_EQ(m.packets(), 2);
    EXPECT_FALSE(m.sessionDurationText());
    EXPECT_EQ(m.level(), 0.0f);
    m.start();
    EXPECT_EQ(m.packets(), 2);
    doubles.mainThread->runAll();
    m.waitForAudioControlIdle();
    ASSERT_TRUE(pumpUntil([&] { return m.running(); }));
    EXPECT_EQ(m.packets(), 0);
    EXPECT_FALSE(m.lastAudio());
}

// The second stop() changes no value, yet status and running must each be reported twice.
// Observers may therefore not take a notification as proof of a change.
TEST_F(ModelFixture, NotificationsFollowEveryAssignmentEvenOfTheSameValue) {
    addVirtualMicAndSpeakers();
    auto& m = make();
    std::vector<model::ModelProperty> seen;
    auto token = m.observe([&](model::ModelProperty p) { seen.push_back(p); });
    m.stop();
    m.stop();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), model::ModelProperty::status), 2);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), model::ModelProperty::running), 2);
    // Cancelling the token ends the subscription, so the third stop() must leave the cleared list
    // empty.
    token.cancel();
    seen.clear();
    m.stop();
    EXPECT_TRUE(seen.empty());
}

// --- Failures -------------------------------------------------------------------

struct SinkFailureCase {
    const char* name;
    bool virtualMic;
    // Applied after the model is built and before start(), so that the device is listed and
    // selected while it still works.
    std::function<void(hal::SimulatedAudioSystem&)> breakIt;
    // A function rather than a string, so the text is worked out inside the running test, after
    // the fault is in place.
    std::function<std::string()> expectedStatus;
};

class SinkFailure : public ModelFixture, public ::testing::WithParamInterface<SinkFailureCase> {};

TEST_P(SinkFailure, EndsIdleWithTheErrorsDescription) {
    const auto& c = GetParam();
    if (c.virtualMic) sim->addDevice(hal::SimDevice::velmoraDevice(kVirtualMicID));
    sim->addDevice(speakers());
    auto& m = make();
    // With both devices present the virtual microphone is preferred to the speakers; each case
    // depends on having the right sink selected.
    ASSERT_EQ(m.selectedDevice(), c.virtualMic ? kVirtualMicID : kSpeakersID);
    c.breakIt(*sim);
    m.start();
    doubles.mainThread->runAll();
    m.waitForAudioControlIdle();
    ASSERT_TRUE(pumpUntil([&] { return !m.starting(); }));
    EXPECT_FALSE(m.running());
    EXPECT_EQ(m.status(), c.expectedStatus());
    EXPECT_EQ(m.port(), 0);  // no receiver was made
    // Waits once more, so that any cleanup queued after the failure is done before the units are
    // counted.
    m.waitForAudioControlIdle();
    EXPECT_EQ(sim->runningPlaybackUnits(), 0u);
}

// The two microphone cases differ in the error code: a refused property write gives the
// unspecified error, a removed device the bad-object error. In each case the status is the error's
// own description, with no prefix.
INSTANTIATE_TEST_SUITE_P(
    Model, SinkFailure,
    ::testing::Values(
        SinkFailureCase{"virtualMicRefusesTheReset", true,
                        [](hal::SimulatedAudioSystem& sim) {
                            // Only the next write of this property fails, which is the one that
                            // empties the ring when the session starts.
                            sim.failNext(hal::SimOp::setPropertyData, kVelmoraPushPropertySelector,
                                         kAudioHardwareUnspecifiedError);
                        },
                        [] { return delivery::DriverBridge::writeFailure(kAudioHardwareUnspecifiedError); }},
        SinkFailureCase{"virtualMicUnloadedAfterTheListWasRead", true,
                        [](hal::SimulatedAudioSystem& sim) { sim.removeDevice(kVirtualMicID); },
                        [] { return delivery::DriverBridge::writeFailure(kAudioHardwareBadObjectError); }},
        SinkFailureCase{"monitorHasNoOutputUnit", false,
                        [](hal::SimulatedAudioSystem& sim) { sim.setPlaybackAvailable(false); },
                        [] {
                            // The expected text is obtained by starting a real output on the same
                            // broken system and taking its error description. Should that start
                            // succeed, the fallback text makes the comparison fail visibly.
                            try {
                                delivery::AudioOutput probe;
                                probe.start(kSpeakersID);
                            } catch (const core::Error& e) {
                                return e.localizedDescription();
                            }
                            return std::string("(no error)");
                        }}),
    velmora::testing::CaseName());

TEST_F(ModelFixture, APortInUseEndsInListenerFailedInBothLanguages) {
    addVirtualMicAndSpeakers();
    BusyPort busy;
    for (bool chinese : {false, true}) {
        SCOPED_TRACE(chinese ? "Chinese" : "English");
        chinese ? useChinese() : useEnglish();
        // Each round builds a new model, configured with the port that is already taken, after the
        // language has been switched.
        model = model::ReceiverModel::create(doubles.services(busy.port()));
        model->start();
        doubles.mainThread->runAll();
        model->waitForAudioControlIdle();
        // The sink starts normally here; the failure comes later, from the receiver, so the test
        // pumps until starting is cleared.
        ASSERT_TRUE(pumpUntil([&] { return !model->starting(); }));
        EXPECT_FALSE(model->running());
        const std::string prefix = chinese ? "监听失败：" : "Listener failed: ";
        // A search limited to position 0 is a starts-with test. The reason that follows comes from
        // elsewhere, so it is only required not to be empty.
        ASSERT_EQ(model->status().rfind(prefix, 0), 0u) << model->status();
        EXPECT_GT(model->status().size(), prefix.size());
        EXPECT_EQ(doubles.clock->activeTimers(), 0u);
        // The model goes first and the queue is drained next, so no job from the English round can
        // run during the Chinese one.
        model.reset();
        doubles.mainThread->runAll();
    }
}

// --- Late results of superseded attempts -----------------------------------------------

TEST_F(ModelFixture, StartThenStopBeforeTheSinkStartsLeavesNothingRunning) {
    sim->addDevice(speakers());
    auto& m = make();
    m.start();
    m.stop();
    doubles.mainThread->runAll();  // the begin job finds another generation
    m.waitForAudioControlIdle();
    doubles.mainThread->runAll();
    EXPECT_EQ(m.status(), "Stopped");
    EXPECT_FALSE(m.starting());
    EXPECT_FALSE(m.running());
    // No playback start at all means that the begin job gave up before handing anything to the
    // worker, not that a started sink was undone.
    EXPECT_EQ(sim->callCount(hal::SimOp::playbackStart), 0u);
}

TEST_F(ModelFixture, AStopWhileBeginWaitsUndoesTheSinkAndDropsTheContinuation) {
    sim->addDevice(speakers());
    auto& m = make();
    // Holds the worker inside the playback start until release(), which makes the overlap with
    // stop() certain instead of a matter of timing. It has to be in place before start().
    SinkStartGate gate(*sim, hal::SimOp::playbackStart);
    m.start();
    doubles.mainThread->runAll();  // begin submits the sink start, which now blocks
    // Without this wait, stop() could come before the worker had reached the playback start, and a
    // different path would be tested.
    ASSERT_TRUE(gate.waitEntered());
    m.stop();  // its shutdown queues behind the start
    // The release must come before the idle wait: a blocked worker would never become idle.
    gate.release();
    m.waitForAudioControlIdle();
    doubles.mainThread->runAll();  // the continuation finds another generation
    EXPECT_EQ(m.status(), "Stopped");
    EXPECT_FALSE(m.running());
    EXPECT_FALSE(m.starting());
    EXPECT_EQ(m.port(), 0);  // no receiver was created
    EXPECT_EQ(sim->runningPlaybackUnits(), 0u);
    EXPECT_EQ(doubles.clock->activeTimers(), 0u);
}

// The worker receives the first start, its shutdown and then the second start, in that order. One
// running unit at the end shows that the first sink was undone, and one timer that only the second
// attempt became a session.
TEST_F(ModelFixture, ARestartWhileTheFirstBeginWaitsKeepsOnlyTheSecondAttempt) {
    sim->addDevice(speakers());
    auto& m = make();
    SinkStartGate gate(*sim, hal::SimOp::playbackStart);
    m.start();
    doubles.mainThread->runAll();
    ASSERT_TRUE(gate.waitEntered());
    m.stop();
    m.start();
    // Taken after the second start(), so that the later comparison shows which attempt survived.
    const std::string second = m.generationText();
    gate.release();
    doubles.mainThread->runAll();
    m.waitForAudioControlIdle();
    ASSERT_TRUE(pumpUntil([&] { return m.running(); }));
    EXPECT_EQ(m.generationText(), second);
    EXPECT_EQ(m.status(), "Waiting for Watch");
    EXPECT_EQ(sim->runningPlaybackUnits(), 1u);
    EXPECT_EQ(doubles.clock->activeTimers(), 1u);
}

TEST_F(ModelFixture, ALateReadyFromASupersededAttemptIsDropped) {
    addVirtualMicAndSpeakers();
    auto& m = make();
    m.start();
    // Brings the attempt up to the point where the receiver exists but its ready report has not
    // been applied.
    runBeginAndContinuation();
    ASSERT_TRUE(waitForPosted());  // the ready report  // its ready report is queued
    m.stop();
    m.start();                     // a new attempt is Starting when the old ready arrives
    // Runs just the oldest job. The old report was queued before the new attempt's begin job, so
    // the new attempt is still starting when it is checked.
    doubles.mainThread->runOne();  // the stale ready
    EXPECT_TRUE(m.starting());
    EXPECT_FALSE(m.running());
    EXPECT_EQ(m.status(), "Starting…");
    // An accepted stale report would have started the session timer.
    EXPECT_EQ(doubles.clock->activeTimers(), 0u);
}

TEST_F(ModelFixture, ALateListenerFailureFromASupersededAttemptIsDropped) {
    addVirtualMicAndSpeakers();
    BusyPort busy;
    model = model::ReceiverModel::create(doubles.services(busy.port()));
    model->start();
    runBeginAndContinuation();
    ASSERT_TRUE(waitForPosted());  // the failure report
    model->stop();
    // If the queued failure were applied, it would replace "Stopped" with the listener error.
    doubles.mainThread->runAll();
    EXPECT_EQ(model->status(), "Stopped");
}

TEST_F(ModelFixture, ALateTickFromASupersededAttemptIsDropped) {
    addVirtualMicAndSpeakers();
    auto& m = make();
    startSession();
    deliver(constant(0.1f));
    ASSERT_TRUE(m.receiving());
    // Ticks fire and queue their jobs; the session ends before they run.
    doubles.clock->advance(1500ms);
    // With a timer of 500 ms, advancing 1500 ms queues three jobs; the number is saved before
    // start() adds a begin job of its own.
    const std::size_t staleTicks = doubles.mainThread->pending();
    ASSERT_EQ(staleTicks, 3u);
    m.stop();
    m.start();
    // Runs exactly the three stale ticks and leaves the new begin job waiting, so a duration or
    // level could only come from a stale tick.
    for (std::size_t i = 0; i < staleTicks; ++i) ASSERT_TRUE(doubles.mainThread->runOne());
    EXPECT_EQ(m.status(), "Starting…");
    EXPECT_FALSE(m.sessionDurationText());
    EXPECT_EQ(m.level(), 0.0f);
}

TEST_F(ModelFixture, ALatePacketUpdateFromASupersededAttemptIsDropped) {
    addVirtualMicAndSpeakers();
    auto& m = make();
    startSession();
    // The samples reach the sink immediately, while the change to count and level waits in the
    // main-thread queue, where stop() can overtake it.
    ASSERT_TRUE(m.deliverSamplesForTesting(constant(0.5f)));  // update queued
    m.stop();
    doubles.mainThread->runAll();
    EXPECT_EQ(m.packets(), 0);
    EXPECT_EQ(m.level(), 0.0f);
    EXPECT_EQ(m.status(), "Stopped");
    // The first counted packet would set the session start, so an empty value shows that the
    // update was dropped whole.
    EXPECT_FALSE(m.sessionStart());
}

TEST_F(ModelFixture, PacketsBeforeReadyAreDeliveredButNotCounted) {
    addVirtualMicAndSpeakers();
    auto& m = make();
    m.start();
    runBeginAndContinuation();
    ASSERT_TRUE(waitForPosted());  // the ready report, not applied yet
    ASSERT_TRUE(m.deliverSamplesForTesting(constant(0.5f)));
    EXPECT_EQ(audiblePushes().size(), 1u);         // the packet (after the reset and any priming silence)
    // The newest job is run first because the ready report, queued earlier, must stay unapplied
    // for this check.
    ASSERT_TRUE(doubles.mainThread->runNewest());  // the packet's update, while still Starting
    EXPECT_EQ(m.packets(), 0);
    EXPECT_EQ(m.level(), 0.0f);
    EXPECT_FALSE(m.sessionStart());
    EXPECT_EQ(m.status(), "Starting…");
    doubles.mainThread->runAll();
    EXPECT_TRUE(m.running());
    // Becoming ready does not count the early packet afterwards: the new session begins at 0.
    EXPECT_EQ(m.packets(), 0);
}

// There is nothing to compare here; the test passes if the leftover jobs run without touching the
// destroyed model.
TEST_F(ModelFixture, DestroyingTheModelWithResultsOnTheirWayIsHarmless) {
    addVirtualMicAndSpeakers();
    auto& m = make();
    m.start();
    runBeginAndContinuation();
    ASSERT_TRUE(waitForPosted());  // the ready report
    model.reset();                 // joins the receiver and the audio-control worker
    doubles.mainThread->runAll();
    // Five seconds cover ten intervals of the session timer, so a timer that outlived the model
    // would fire here.
    doubles.clock->advance(5s);
    doubles.mainThread->runAll();
}

TEST_F(ModelFixture, AnObserverMayDestroyTheModelDuringAnOperation) {
    addVirtualMicAndSpeakers();
    make();
    startSession();
    bool destroyed = false;
    // stop() also assigns the testing property, and the callback uses that notification to release
    // the model in the middle of the call.
    auto token = model->observe([&](model::ModelProperty p) {
        if (p == model::ModelProperty::testing && !destroyed) {
            // Set before the reset, so a further notification during teardown would not enter this
            // branch again.
            destroyed = true;
            model.reset();  // e.g. a window that closes the application
        }
    });
    std::shared_ptr<model::ReceiverModel> keep = model;
    keep.reset();
    model->stop();  // the first notification destroys the model; stop() completes safely
    EXPECT_TRUE(destroyed);
    // The fixture's own pointer is empty, which confirms that the callback gave up the model while
    // stop() was still on the stack.
    EXPECT_FALSE(model);
    doubles.mainThread->runAll();
}

}  // namespace
}  // namespace velmora::testing
