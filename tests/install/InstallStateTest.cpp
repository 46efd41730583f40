// installState()'s decision and installBundledDriver()'s waits, against the
// simulated platform (which answers the device UID look-up) and a scripted
// installer program, with a fake clock.
#include "velmora/core/AppLocale.h"
#include "velmora/core/Error.h"
#include "velmora/delivery/DriverBridge.h"
#include "velmora/hal/SimulatedAudioSystem.h"
#include "velmora/install/DriverInstaller.h"
#include "velmora/installer/DriverPackage.h"
#include "BundleFixture.h"
#include "ToolProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <tuple>

namespace velmora::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// The one ID setLoaded() uses both to add and to remove the simulated device, so a later removal
// finds what an earlier case added.
constexpr AudioObjectID kDeviceID = 70;
// The name contains spaces, so a package path that got split into words on its way to the
// installer would show up as an argument count other than 1.
const std::string kPackageName = "Velmora Virtual Microphone.pkg";

// Waits for a condition that a child process brings about. The limit only
// keeps a broken test from hanging; nothing is measured.
bool eventually(const std::function<bool()>& condition) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    // The condition is tested before the clock, so it runs at least once, and one that already
    // holds returns true without a sleep.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Counts sleeps instead of sleeping; a hook runs after each one (1-based).
class FakeSleeper final : public Sleeper {
public:
    // Runs inside sleep(), on the thread of the code under test. A test can therefore end the
    // installer, load the device or cancel at an exact step of the wait loop without a second
    // thread.
    std::function<void(int)> onSleep;
    std::vector<std::chrono::milliseconds> sleeps;
    // Really pause this long per sleep, so a loop waiting for a real child
    // process does not spin.
    std::chrono::milliseconds realPause{0};

    // A token that is already cancelled returns false and leaves no entry in `sleeps`. The token
    // is read again after the hook, so a cancel made by the hook counts for the same sleep:
    // cancelling when n is 2 leaves two entries and makes that second call return false.
    bool sleep(std::chrono::milliseconds duration, const CancellationToken& token) override {
        if (token.isCancelled()) return false;
        sleeps.push_back(duration);
        if (realPause.count() > 0) std::this_thread::sleep_for(realPause);
        if (onSleep) onSleep(static_cast<int>(sleeps.size()));
        return !token.isCancelled();
    }
};

// Gives each test its own resource and plug-in directories, handed to the code under test through
// environment variables, and a simulated audio system in place of the current one. All of these
// are process-wide, so TearDown() has to undo them before the next test in the same process.
class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        resources = dir / "share/velmora";
        plugIns = dir / "hal";
        // Only the resource directory is created. The plug-in directory stays absent, so an
        // installation has to make it, and a refused package can be checked for not having made
        // it.
        fs::create_directories(resources);
        ::setenv("VELMORA_RESOURCE_DIR", resources.c_str(), 1);
        ::setenv("VELMORA_HAL_PLUGIN_DIR", plugIns.c_str(), 1);
        ::unsetenv("VELMORA_INSTALLER");
        previous = hal::setAudioSystem(sim);
    }
    void TearDown() override {
        hal::setAudioSystem(previous);
        // Done here and not in the test that sets the languages, so the override also ends when
        // that test stops early.
        core::AppLocale::overridePreferredLanguages(std::nullopt);
        for (const char* name : {"VELMORA_RESOURCE_DIR", "VELMORA_HAL_PLUGIN_DIR", "VELMORA_INSTALLER"}) {
            ::unsetenv(name);
        }
    }

    // The simulated device is what counts as a loaded driver. The state table calls this several
    // times in a row with the same value, so adding a device that is present and removing one that
    // is absent must both be harmless.
    void setLoaded(bool loaded) {
        if (loaded) {
            sim->addDevice(hal::SimDevice::velmoraDevice(kDeviceID));
        } else {
            sim->removeDevice(kDeviceID);
        }
    }

    // A bundle whose Info.json is `infoText`; no text: no bundle at all.
    static void placeBundle(const fs::path& bundle, const std::optional<std::string>& infoText) {
        // Clearing first keeps files of an earlier case from surviving, and is no error when the
        // path does not exist. An empty string is not the same as no value: it would still create
        // a bundle, with an empty Info.json.
        fs::remove_all(bundle);
        if (infoText) testing::writeFile(bundle / "Contents/Info.json", *infoText);
    }
    fs::path installedBundle() const { return plugIns / "VelmoraDriver.driver"; }
    fs::path shippedBundle() const { return resources / "VelmoraDriver.driver"; }

    TempDir dir;
    fs::path resources;
    fs::path plugIns;
    // Kept under its concrete type because the tests add and remove devices on it, while the code
    // under test reaches the same object through the hal interface.
    std::shared_ptr<hal::SimulatedAudioSystem> sim = std::make_shared<hal::SimulatedAudioSystem>();
    std::shared_ptr<hal::AudioSystem> previous;
};

std::string versionInfo(const std::string& version) { return nlohmann::json{{"CFBundleVersion", version}}.dump(); }

// ---------------------------------------------------------------------------

TEST_F(InstallTest, StateFollowsTheDecisionTable) {
    const std::optional<std::string> none;  // nothing at that path
    const std::optional<std::string> unversioned = R"({"CFBundleIdentifier": "com.velmora.driver"})";
    // A JSON number, not a string. With "4" shipped the table expects `installed`, so such a
    // version must not be read as 0, which would be older than 4 and call for an update.
    const std::optional<std::string> numeric = R"({"CFBundleVersion": 9})";
    auto v = [](const std::string& version) { return std::optional<std::string>(versionInfo(version)); };

    struct Case {
        const char* name;
        bool loaded;
        std::optional<std::string> installed;
        std::optional<std::string> shipped;
        InstallState expected;
    };
    using S = InstallState;
    // The rows follow one order of decisions. If both versions are present and the installed one
    // is lower, the answer is needsUpdate, loaded or not. Otherwise a loaded device means
    // installed, a bundle on disk means needsReload, and neither means notInstalled. Text that is
    // no 64-bit integer counts as 0: "1.2" against "4" compares 0 < 4 and needs an update, while
    // "beta" against "1.0" compares 0 with 0 and does not.
    const std::vector<Case> cases = {
        // loaded
        {"loaded, older", true, v("3"), v("4"), S::needsUpdate},
        {"loaded, same", true, v("4"), v("4"), S::installed},
        {"loaded, newer", true, v("5"), v("4"), S::installed},
        {"loaded, no bundle at the path", true, none, v("4"), S::installed},
        {"loaded, installed version missing", true, unversioned, v("4"), S::installed},
        {"loaded, installed version not text", true, numeric, v("4"), S::installed},
        {"loaded, no bundle in the resources", true, v("3"), none, S::installed},
        {"loaded, shipped version missing", true, v("3"), unversioned, S::installed},
        // not loaded
        {"nothing anywhere", false, none, none, S::notInstalled},
        {"not loaded, no bundle", false, none, v("4"), S::notInstalled},
        {"not loaded, same", false, v("4"), v("4"), S::needsReload},
        {"not loaded, newer", false, v("5"), v("4"), S::needsReload},
        {"not loaded, older", false, v("3"), v("4"), S::needsUpdate},
        {"not loaded, installed version missing", false, unversioned, v("4"), S::needsReload},
        {"not loaded, no bundle in the resources", false, v("3"), none, S::needsReload},
        {"not loaded, shipped version missing", false, v("3"), unversioned, S::needsReload},
        // the integer reading of versions (shipped "4")
        {"1.2 reads as 0", true, v("1.2"), v("4"), S::needsUpdate},
        {"explicit plus sign", true, v("+4"), v("4"), S::installed},
        {"leading zeros", true, v("0004"), v("4"), S::installed},
        {"negative", true, v("-5"), v("4"), S::needsUpdate},
        {"leading space reads as 0", true, v(" 4"), v("4"), S::needsUpdate},
        {"trailing space reads as 0", true, v("4 "), v("4"), S::needsUpdate},
        {"empty reads as 0", true, v(""), v("4"), S::needsUpdate},
        {"sign alone reads as 0", true, v("+"), v("4"), S::needsUpdate},
        {"non-ASCII digit reads as 0", true, v("\u0664"), v("4"), S::needsUpdate},
        {"beyond 64 bits reads as 0", true, v("9223372036854775808"), v("4"), S::needsUpdate},
        {"largest 64-bit value", true, v("9223372036854775807"), v("4"), S::installed},
        {"both unreadable are equal", false, v("beta"), v("1.0"), S::needsReload},
        {"negative shipped", false, v("-3"), v("-2"), S::needsUpdate},
    };
    // The cases share one fixture, so each sets the device and both bundles afresh; no row depends
    // on the one before it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setLoaded(c.loaded);
        placeBundle(installedBundle(), c.installed);
        placeBundle(shippedBundle(), c.shipped);
        EXPECT_EQ(DriverInstaller::installState(), c.expected);
    }
}

TEST_F(InstallTest, BundledDriverURLIsTheCopyInTheResources) {
    // With nothing in the resources there is no URL at all, so the look-up has to check that the
    // bundle exists and not merely build its path.
    EXPECT_EQ(DriverInstaller::bundledDriverURL(), std::nullopt);
    placeBundle(shippedBundle(), versionInfo("4"));
    EXPECT_EQ(DriverInstaller::bundledDriverURL(), shippedBundle());
}

// ---------------------------------------------------------------------------
// installBundledDriver() with an installer that ends when the test says so.

class ScriptedInstaller {
public:
    // `action` is shell code run when the installer is released.
    ScriptedInstaller(const fs::path& dir, const std::string& action) : dir_(dir) {
        const fs::path script = dir / "installer.sh";
        // The directory is pasted into the script between single quotes, so it may contain spaces
        // but no single quote.
        const std::string d = dir.string();
        // The script reports and then waits: it writes its argument count and first argument, then
        // its process ID, and polls for a file named `go` before running the action. The arguments
        // come first, so they are complete once `pid` exists. The ID is written to a temporary
        // name and renamed, so a reader never finds `pid` empty or half written.
        testing::writeFile(script,
                           "#!/bin/sh\n"
                           "printf '%s\\n' \"$#\" \"$1\" > '" +
                               d +
                               "/arguments'\n"
                               "echo $$ > '" +
                               d + "/pid.tmp' && mv '" + d + "/pid.tmp' '" + d +
                               "/pid'\n"
                               "while [ ! -e '" +
                               d + "/go' ]; do sleep 0.01; done\n" + action + "\n");
        fs::permissions(script, fs::perms(0755));
        ::setenv("VELMORA_INSTALLER", script.c_str(), 1);
    }

    pid_t pid() {
        // Zero means not read yet, as no child process has that ID. The script may still be
        // starting when a test asks, hence the wait; later calls return the stored number.
        if (pid_ == 0) {
            EXPECT_TRUE(eventually([&] { return fs::exists(dir_ / "pid"); })) << "the installer never started";
            pid_ = std::stoi(testing::readFile(dir_ / "pid"));
        }
        return pid_;
    }

    // Lets the installer run its action and returns once it has exited,
    // without reaping it: the code under test must see it as ended.
    void finish() {
        pid_t p = pid();
        // Only the existence of the file matters to the script, so creating it empty is enough.
        std::ofstream(dir_ / "go").close();
        siginfo_t info{};
        // WNOWAIT leaves the exit status in place. Without it this call would collect the child,
        // and the code under test would then find no child to wait for. It works because the
        // installer is started as a child of the test process itself.
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(p), &info, WEXITED | WNOWAIT), 0);
    }

    // Lets it end without waiting for it.
    void release() { std::ofstream(dir_ / "go").close(); }

    // Looks once and does not wait, unlike pid().
    bool started() const { return fs::exists(dir_ / "pid"); }
    std::string arguments() const { return testing::readFile(dir_ / "arguments"); }

private:
    fs::path dir_;
    pid_t pid_ = 0;
};

// Shell code that installs a bundle of the given version.
std::string installsVersion(const fs::path& plugIns, const std::string& version) {
    // Writes only Info.json, which is all the state decision needs from an installed bundle here.
    // The JSON sits between single quotes in the shell code, so a version must not contain one;
    // `printf '%s'` passes it on without interpreting it.
    return "mkdir -p '" + plugIns.string() + "/VelmoraDriver.driver/Contents' && printf '%s' '" + versionInfo(version) +
           "' > '" + plugIns.string() + "/VelmoraDriver.driver/Contents/Info.json'";
}

TEST_F(InstallTest, WaitsForTheInstallerThenAtMostTenPollsForLoading) {
    struct Case {
        const char* name;
        std::string action;
        int releaseAt;  // the sleep after which the installer ends
        int loadAt;     // the sleep after which the device appears (0: never)
        int expectedSleeps;
        InstallState finalState;
    };
    const std::string installs = installsVersion(plugIns, "4");
    // Sleeps while the installer runs and polls after it share one counter. Released at 2 and
    // never loaded gives 2 + 10 = 12 sleeps; released at 2 and loaded at 6 stops after the fourth
    // poll, at 6. An installer ending with 126 or 1 is no exception and causes no polls: the count
    // stays at the sleep where it ended.
    const std::vector<Case> cases = {
        {"loaded when the installer ends: no extra polls", installs, 3, 3, 3, InstallState::installed},
        {"never loads: ten polls after the installer", installs, 2, 0, 12, InstallState::needsReload},
        {"loads on the fourth poll", installs, 2, 6, 6, InstallState::installed},
        {"installer cancelled by the user", "exit 126", 1, 0, 1, InstallState::notInstalled},
        {"installer could not write the bundle", "exit 1", 4, 0, 4, InstallState::notInstalled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setLoaded(false);
        // An earlier case may have installed a bundle here; left in place, it would turn the
        // notInstalled results of the later cases into another state.
        fs::remove_all(plugIns);
        // The same version as the scripted installer writes, so the final state depends on loading
        // alone and never becomes needsUpdate.
        placeBundle(shippedBundle(), versionInfo("4"));
        testing::writeFile(resources / kPackageName, "package");
        // A new directory per case: a `go` file left from the last one would let the next
        // installer run through at once.
        TempDir work;
        ScriptedInstaller installer(work.path(), c.action);

        FakeSleeper sleeper;
        sleeper.onSleep = [&](int n) {
            // finish() returns only after the installer has exited, so the check following this
            // sleep must see it as ended. With release() the exit could come a few sleeps later
            // and the exact counts would not hold.
            if (n == c.releaseAt) installer.finish();
            // Sleeps are numbered from 1, so a loadAt of 0 never matches.
            if (n == c.loadAt) setLoaded(true);
        };
        CancellationToken token;
        EXPECT_NO_THROW(DriverInstaller::installBundledDriver(token, sleeper));
        EXPECT_EQ(sleeper.sleeps.size(), static_cast<std::size_t>(c.expectedSleeps));
        // Ten polls of 500 ms make the five seconds allowed for loading.
        for (auto s : sleeper.sleeps) EXPECT_EQ(s, 500ms);
        EXPECT_EQ(DriverInstaller::installState(), c.finalState);
        EXPECT_EQ(installer.arguments(), "1\n" + (resources / kPackageName).string() + "\n")
            << "the installer gets the package's path and nothing else";
    }
}

TEST_F(InstallTest, CancellingWhileTheInstallerRunsLeavesItToBeReaped) {
    testing::writeFile(resources / kPackageName, "package");
    TempDir work;
    ScriptedInstaller installer(work.path(), installsVersion(plugIns, "4"));
    FakeSleeper sleeper;
    CancellationToken token;
    // The installer is still waiting for `go` at this point, so the cancel falls in the first
    // phase of the wait, before polling for the device begins.
    sleeper.onSleep = [&](int n) {
        if (n == 2) token.cancel();
    };
    EXPECT_THROW(DriverInstaller::installBundledDriver(token, sleeper), CancellationError);
    EXPECT_EQ(sleeper.sleeps.size(), 2u);

    // The installer was not killed: it still finishes its work, and once it
    // ends nothing is left behind as a zombie.
    const pid_t pid = installer.pid();
    // Not finish(): whatever reaps the cancelled installer could collect it first, and the
    // waitid() there would then fail.
    installer.release();
    EXPECT_TRUE(eventually([&] { return fs::exists(installedBundle()); }));
    // An ended process keeps its entry in /proc until its parent collects it, so the entry
    // disappearing shows that it was reaped.
    EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }))
        << "the cancelled installer was never reaped";
}

TEST_F(InstallTest, CancellingWhileWaitingForLoadingThrows) {
    placeBundle(shippedBundle(), versionInfo("4"));
    testing::writeFile(resources / kPackageName, "package");
    TempDir work;
    ScriptedInstaller installer(work.path(), installsVersion(plugIns, "4"));
    FakeSleeper sleeper;
    CancellationToken token;
    // The installer ends during sleep 1, so sleeps 2 to 4 are polls for the device and the cancel
    // comes in the third of them. The bundle is already installed by then, yet the call still has
    // to throw.
    sleeper.onSleep = [&](int n) {
        if (n == 1) installer.finish();
        if (n == 4) token.cancel();
    };
    EXPECT_THROW(DriverInstaller::installBundledDriver(token, sleeper), CancellationError);
    EXPECT_EQ(sleeper.sleeps.size(), 4u);
}

TEST_F(InstallTest, ARefusalIsAnErrorWithTheHelpersReason) {
    const std::string generic = "The installer refused the Velmora virtual microphone package.";
    // Exit status 2 is what makes a refusal; 126 and 1 in the test of the waits end without an
    // error. The reason is the last line on stderr that is not empty, without the program's name
    // in front, so the warning from pkexec and the trailing blank line both drop out.
    struct Case {
        const char* name;
        std::string action;
        std::string expected;  // empty: only bounded
    } cases[] = {
        {"one line",
         "echo \"velmora-driver-installer: refused /p.pkg: the bundle is not Velmora's driver\" >&2; exit 2",
         "refused /p.pkg: the bundle is not Velmora's driver"},
        {"the last line counts",
         "echo 'pkexec: a warning' >&2; printf 'velmora-driver-installer: refused x: y\\n\\n' >&2; exit 2",
         "refused x: y"},
        {"nothing said", "exit 2", generic},
        // More than a pipe holds: read while it runs, and kept short.
        {"a flood", "head -c 1000000 /dev/zero | tr '\\0' x >&2; exit 2", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::writeFile(resources / kPackageName, "package");
        TempDir work;
        ScriptedInstaller installer(work.path(), c.action);
        FakeSleeper sleeper;
        sleeper.realPause = 2ms;
        sleeper.onSleep = [&](int n) {
            // finish() would hang on the flood: it blocks in this hook until the script exits,
            // while the script is blocked writing to a full pipe that the code under test cannot
            // read before the hook returns.
            if (n == 1) installer.release();
        };
        CancellationToken token;
        try {
            DriverInstaller::installBundledDriver(token, sleeper);
            ADD_FAILURE() << "no error";
        } catch (const core::Error& error) {
            EXPECT_EQ(error.domain(), core::kVelmoraErrorDomain);
            EXPECT_EQ(error.code(), core::kInstallerRefusedCode);
            if (!c.expected.empty()) {
                EXPECT_EQ(error.localizedDescription(), c.expected);
            } else {
                EXPECT_FALSE(error.localizedDescription().empty());
                EXPECT_LE(error.localizedDescription().size(), 4096u);
            }
        }
        EXPECT_EQ(DriverInstaller::installState(), InstallState::notInstalled);
    }
}

TEST_F(InstallTest, AMissingPackageIsAnErrorAndStartsNothing) {
    TempDir work;
    // This installer would succeed if it were started, so the error can only come from the missing
    // package.
    ScriptedInstaller installer(work.path(), "exit 0");
    FakeSleeper sleeper;
    CancellationToken token;
    for (auto [languages, text] :
         {std::pair{std::vector<std::string>{"en-US"}, "The Velmora virtual microphone installer is missing."},
          std::pair{std::vector<std::string>{"zh-Hans-CN"}, "找不到 Velmora 虚拟麦克风安装包。"}}) {
        // Set before each call, because the text must follow the languages preferred at the time
        // of the error.
        core::AppLocale::overridePreferredLanguages(languages);
        try {
            DriverInstaller::installBundledDriver(token, sleeper);
            ADD_FAILURE() << "no error";
        } catch (const core::Error& error) {
            // Domain and code are spelled out here, so the test fails if the values themselves
            // change.
            EXPECT_EQ(error.domain(), "Velmora");
            EXPECT_EQ(error.code(), 3);
            EXPECT_EQ(error.localizedDescription(), text);
        }
    }
    EXPECT_FALSE(installer.started());
    EXPECT_TRUE(sleeper.sleeps.empty());
}

TEST_F(InstallTest, AnInstallerThatCannotStartIsASystemError) {
    testing::writeFile(resources / kPackageName, "package");
    testing::writeFile(dir / "not-executable", "#!/bin/sh\nexit 0\n");
    fs::permissions(dir / "not-executable", fs::perms(0644));
    // The failure to start must reach the caller as the errno of the attempt, not as an exit
    // status of some child: ENOENT for a path that does not exist, EACCES for a file that may not
    // be executed.
    struct Case {
        fs::path program;
        int errorNumber;
    };
    // Even root cannot run a file without an execute bit.
    for (const auto& c : {Case{dir / "no-such-installer", ENOENT}, Case{dir / "not-executable", EACCES}}) {
        SCOPED_TRACE(c.program.string());
        ::setenv("VELMORA_INSTALLER", c.program.c_str(), 1);
        FakeSleeper sleeper;
        CancellationToken token;
        try {
            DriverInstaller::installBundledDriver(token, sleeper);
            ADD_FAILURE() << "no error";
        } catch (const core::Error& error) {
            EXPECT_EQ(error.domain(), core::kPOSIXErrorDomain);
            EXPECT_EQ(error.code(), c.errorNumber);
            EXPECT_EQ(error.localizedDescription(), std::generic_category().message(c.errorNumber));
        }
        // The failure is known before the first wait, so no sleep may be recorded.
        EXPECT_TRUE(sleeper.sleeps.empty());
    }
}

TEST_F(InstallTest, WithoutAnOverrideTheHelperBesideTheProgramRunsThroughPkexec) {
    // A stand-in pkexec found first on PATH records what it was asked to run.
    TempDir bin;
    // Writes one argument per line, so a package path with spaces stays on a single line and can
    // be told from two arguments.
    testing::writeFile(bin / "pkexec", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (bin / "arguments").string() + "'\n");
    fs::permissions(bin / "pkexec", fs::perms(0755));
    // Copied into a string before PATH is changed, as setenv() may invalidate the pointer that
    // getenv() returned.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (bin.path().string() + ":" + path).c_str(), 1);
    testing::writeFile(resources / kPackageName, "package");

    FakeSleeper sleeper;
    sleeper.realPause = 2ms;
    CancellationToken token;
    DriverInstaller::installBundledDriver(token, sleeper);
    ::setenv("PATH", path.c_str(), 1);

    // /proc/self/exe links to the running test program, so the expected helper is the one in that
    // program's own directory, whatever PATH or the working directory say.
    const fs::path helper = fs::read_symlink("/proc/self/exe").parent_path() / "velmora-driver-installer";
    EXPECT_EQ(testing::readFile(bin / "arguments"),
              helper.string() + "\n" + (resources / kPackageName).string() + "\n");
    EXPECT_TRUE(fs::exists(helper)) << "the build puts the helper beside the programs";
}

TEST(RealSleeper, SleepsUntilDoneOrCancelled) {
    CancellationToken token;
    EXPECT_TRUE(realSleeper().sleep(1ms, token));

    // The sleep below asks for an hour, so only the cancel from this thread can make it return
    // soon and with false.
    std::thread canceller([&] {
        std::this_thread::sleep_for(20ms);
        token.cancel();
    });
    EXPECT_FALSE(realSleeper().sleep(std::chrono::hours(1), token)) << "a cancelled sleep ends early";
    // The thread refers to `token` on this stack frame, and destroying a joinable std::thread
    // would end the program.
    canceller.join();
    EXPECT_FALSE(realSleeper().sleep(1ms, token)) << "a sleep on a cancelled token does not start";
}

// ---------------------------------------------------------------------------
// The real installer helper, run directly (no pkexec) into the test's
// plug-in directory.

class HelperTest : public InstallTest {
protected:
    void SetUp() override {
        // The base class must go first: its SetUp() unsets VELMORA_INSTALLER and would erase the
        // value set below. Its TearDown() also removes that value again.
        InstallTest::SetUp();
        ::setenv("VELMORA_INSTALLER", VELMORA_TEST_INSTALLER_HELPER, 1);
    }
    // The resources as the build makes them: the package and the bundle copy.
    void shipVersion(const std::string& version) {
        testing::makeBundle(dir / "built/VelmoraDriver.driver", version);
        testing::writeFile(resources / kPackageName, installer::makePackage(dir / "built/VelmoraDriver.driver"));
        // The copy in the resources is unpacked from the package itself, so both have the same
        // content and an installed bundle can be compared with it file by file.
        installer::installPackage(installer::readPackageFile(resources / kPackageName), resources);
    }
};

TEST_F(HelperTest, UpdatesAnOlderInstalledBundle) {
    shipVersion("5");
    // Puts version 3 in place directly, without the helper, so the helper's only run in this test
    // is the update.
    installer::installPackage(
        installer::readPackage(testing::packageOf(testing::goodBundleMembers(testing::bundleInfo("3").dump()))),
        plugIns);
    // The simulated device does not depend on the files on disk and stays loaded throughout, so
    // the state changes from needsUpdate to installed as soon as the bundle's version does.
    setLoaded(true);
    ASSERT_EQ(DriverInstaller::installState(), InstallState::needsUpdate);

    FakeSleeper sleeper;
    sleeper.realPause = 2ms;
    CancellationToken token;
    DriverInstaller::installBundledDriver(token, sleeper);
    EXPECT_EQ(DriverInstaller::installState(), InstallState::installed);
    EXPECT_EQ(installer::readBundleVersion(installedBundle()), "5");
}

TEST_F(HelperTest, InstallsIntoAnEmptySystemAndWaitsForLoading) {
    shipVersion("2");
    ASSERT_EQ(DriverInstaller::installState(), InstallState::notInstalled);
    FakeSleeper sleeper;
    sleeper.realPause = 2ms;
    CancellationToken token;
    DriverInstaller::installBundledDriver(token, sleeper);
    // Nothing loads bundles here, so it ends after the ten polls.
    EXPECT_EQ(DriverInstaller::installState(), InstallState::needsReload);
    EXPECT_EQ(testing::treeOf(installedBundle()), testing::treeOf(shippedBundle()));
}

TEST_F(HelperTest, ACorruptOrForeignPackageInstallsNothingAndSaysWhy) {
    std::string good = testing::packageOf(testing::goodBundleMembers());
    // A well-formed package whose bundle carries another identifier, so it has to be turned down
    // for its content and not for damage.
    std::string foreign =
        testing::packageOf(testing::goodBundleMembers(testing::bundleInfo("9", "org.example.x").dump()));
    std::string truncated = good.substr(0, good.size() - 10);
    // `reason` is a piece of the text the helper is to give; finding it in the error shows that
    // the text came through from the helper to the caller.
    for (const auto& [name, bytes, reason] :
         {std::tuple{"foreign", foreign, "not Velmora's driver"}, std::tuple{"truncated", truncated, "damaged"}}) {
        SCOPED_TRACE(name);
        testing::writeFile(resources / kPackageName, bytes);
        FakeSleeper sleeper;
        sleeper.realPause = 2ms;
        CancellationToken token;
        try {
            DriverInstaller::installBundledDriver(token, sleeper);
            ADD_FAILURE() << "no error";
        } catch (const core::Error& error) {
            EXPECT_EQ(error.code(), core::kInstallerRefusedCode);
            EXPECT_NE(error.localizedDescription().find("refused"), std::string::npos) << error.localizedDescription();
            EXPECT_NE(error.localizedDescription().find(reason), std::string::npos) << error.localizedDescription();
        }
        EXPECT_EQ(DriverInstaller::installState(), InstallState::notInstalled);
        EXPECT_FALSE(fs::exists(plugIns)) << "a refused package must not even create the plug-in directory";
    }
}

// Runs `helper` on `package` as `uid` (when root) with extra environment;
// returns its exit status and what it wrote to stderr.
std::pair<int, std::string> runHelper(const fs::path& helper, const fs::path& package,
                                      const std::vector<std::pair<std::string, std::string>>& environment,
                                      const fs::path& errorFile, uid_t uid) {
    std::vector<std::string> argv;
    // Only root can switch to another user. In any other case `uid` has no effect and the helper
    // runs as the current user; passing 0 asks for that.
    if (::geteuid() == 0 && uid != 0) {
        // The same switch of user pkexec's caller would be in, done by
        // setpriv rather than between fork and exec of our own.
        const std::string id = std::to_string(uid);
        // Clearing the groups drops the supplementary groups of root, which changing the user and
        // group IDs alone would keep. The `--` ends setpriv's own options, and the helper's
        // command line follows it.
        argv = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
    }
    argv.insert(argv.end(), {helper.string(), package.string()});
    velmora::test::ToolProcess::Options options;
    // "setpriv" is given without a directory, so it has to be looked up on PATH.
    options.searchPath = true;
    options.englishTexts = false;
    options.captureOutput = false;
    options.errorPath = errorFile.string();
    for (const auto& [name, value] : environment) options.environment.emplace_back(name, value);
    velmora::test::ToolProcess process(argv, options);
    const int status = process.wait(std::chrono::seconds(120));
    return {status, testing::readFile(errorFile)};
}

TEST(InstallerHelper, UnderPkexecOnlyTheShippedPackageIsInstalled) {
    // The helper runs unprivileged here, so the fixed directory is not
    // writable and nothing on this machine is touched.
    TempDir dir;
    // When the tests run as root, the helper runs as another user and must still be able to create
    // `chosen` and its files in here.
    fs::permissions(dir.path(), fs::perms(0777));
    const fs::path target = dir / "chosen";
    testing::writeFile(dir / "p.pkg", testing::packageOf(testing::goodBundleMembers()));
    fs::permissions(dir / "p.pkg", fs::perms(0644));
    // A link with the shipped package's name still leads to the caller's file.
    fs::create_directories(dir / "share/velmora");
    fs::create_symlink(dir / "p.pkg", dir / "share/velmora" / kPackageName);
    const uid_t nobody = 65534;
    const std::pair<std::string, std::string> chosen{"VELMORA_HAL_PLUGIN_DIR", target.string()};
    // The build tree may lie where the unprivileged user cannot reach (a
    // clone under /root), so it runs a copy of the helper from here.
    const fs::path helper = dir / "velmora-driver-installer";
    fs::copy_file(VELMORA_TEST_INSTALLER_HELPER, helper);
    fs::permissions(helper, fs::perms(0755));

    // Control: without pkexec the caller's package and directory are used.
    auto [plainStatus, plainError] = runHelper(helper, dir / "p.pkg", {chosen}, dir / "err1", nobody);
    ASSERT_NE(plainStatus, 127) << "the unprivileged user cannot run the helper's copy";
    ASSERT_EQ(plainStatus, 0) << plainError;
    ASSERT_TRUE(fs::exists(target / "VelmoraDriver.driver"));
    // Removes what the control run installed; otherwise the checks below that nothing was written
    // there could not hold.
    fs::remove_all(target);

    for (const fs::path& package : {dir / "p.pkg", dir / "share/velmora" / kPackageName}) {
        SCOPED_TRACE(package.string());
        // pkexec sets PKEXEC_UID to the ID of the user who called it, so its presence tells the
        // helper that it runs under pkexec. The rest of the environment is the same as in the
        // control run, so the different outcome comes from this variable.
        auto [status, error] = runHelper(helper, package, {chosen, {"PKEXEC_UID", "1000"}}, dir / "err2", nobody);
        EXPECT_EQ(status, 2) << error;
        EXPECT_NE(error.find("refused"), std::string::npos) << error;
        // The refusal has to name the fixed resource directory. The second package path ends in
        // the right name, share/velmora included, so comparing only the end of a path would not be
        // enough.
        EXPECT_NE(error.find(VELMORA_TEST_INSTALLED_RESOURCE_DIR), std::string::npos) << error;
        EXPECT_FALSE(fs::exists(target)) << "the helper wrote where the caller pointed it";
    }
}

// A gzip stream that inflates to `bytes` zeros, made without holding them.
std::string zeroBomb(std::size_t bytes) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own.
    // The zeroed z_stream selects zlib's default allocator.
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<unsigned char> zeros(1 << 20, 0);
    std::vector<unsigned char> out(1 << 16);
    std::string result;
    // Feeds the same 1 MiB of zeros over and over. For 300 MiB that is 300 rounds, the last of
    // which brings `left` to 0 and so selects Z_FINISH. A size of 0 finishes in the first round
    // with an empty stream.
    for (std::size_t left = bytes;;) {
        std::size_t chunk = std::min(left, zeros.size());
        left -= chunk;
        z.next_in = zeros.data();
        z.avail_in = static_cast<uInt>(chunk);
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int status;
        // A full output buffer means deflate() may hold more, so it is called again until it
        // leaves room. Only then is the input used up and `next_in` free to be reset for the next
        // round.
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            status = deflate(&z, flush);
            result.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
        } while (z.avail_out == 0);
        if (flush == Z_FINISH && status == Z_STREAM_END) break;
    }
    deflateEnd(&z);
    return result;
}

TEST(InstallerHelper, RefusesAnInflatingPackageInBoundedMemory) {
    TempDir dir;
    testing::writeFile(dir / "bomb.pkg", zeroBomb(300u << 20));
    // The file itself must be within the size limit, so that the refusal comes from what it
    // inflates to and not from its size on disk.
    ASSERT_LT(fs::file_size(dir / "bomb.pkg"), installer::kMaxPackageBytes);
    velmora::test::ToolProcess::Options options;
    options.englishTexts = false;
    options.captureOutput = false;
    options.errorPath = (dir / "err").string();
    options.environment = {{"VELMORA_HAL_PLUGIN_DIR", (dir / "hal").string()}};
    velmora::test::ToolProcess helper({VELMORA_TEST_INSTALLER_HELPER, (dir / "bomb.pkg").string()}, options);
    EXPECT_EQ(helper.wait(std::chrono::seconds(120)), 2);
    EXPECT_NE(testing::readFile(dir / "err").find("too large"), std::string::npos) << testing::readFile(dir / "err");
    // The compressed package and some buffers: far below what it inflates to.
    EXPECT_LT(helper.maxResidentKilobytes(), 64 * 1024) << "kilobytes of resident memory";
    EXPECT_FALSE(fs::exists(dir / "hal"));
}

TEST(InstallerHelper, RejectsUsageErrorsAndSpecialFiles) {
    TempDir dir;
    // Nobody writes to this FIFO. A plain open for reading would block until a writer came, so the
    // helper has to turn it down without waiting for one.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    for (const fs::path& package : {dir / "fifo", dir.path(), dir / "missing"}) {
        SCOPED_TRACE(package.string());
        // A uid of 0 means no switch of user, so the refusals do not depend on missing permissions
        // of another account.
        auto [status, error] = runHelper(VELMORA_TEST_INSTALLER_HELPER, package,
                                         {{"VELMORA_HAL_PLUGIN_DIR", (dir / "hal").string()}}, dir / "err", 0);
        EXPECT_EQ(status, 2);
        EXPECT_NE(error.find("refused"), std::string::npos) << error;
        EXPECT_FALSE(fs::exists(dir / "hal"));
    }
}

}  // namespace
}  // namespace velmora::install
