// One instance per user session: a second launch finds the first through its
// socket, a windowed one gets the first to show its window. The check cannot
// be fooled by what lies in the socket's place or by a directory others can
// write, and cannot be stalled by other clients of the socket.
#include "velmora/gui/SingleInstance.h"

#include "CaseName.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace velmora::gui {

// Results by name in failure messages.
void PrintTo(SingleInstance::Result result, std::ostream* os) {
    // Each case returns, so only a value outside the four names reaches the numeric print below
    // the switch.
    switch (result) {
        case SingleInstance::Result::primary: *os << "primary"; return;
        case SingleInstance::Result::shownExisting: *os << "shownExisting"; return;
        case SingleInstance::Result::alreadyRunning: *os << "alreadyRunning"; return;
        case SingleInstance::Result::refused: *os << "refused"; return;
    }
    *os << "Result(" << static_cast<int>(result) << ")";
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Mode = SingleInstance::Mode;
using Result = SingleInstance::Result;

// Guards the test against a claim that never returns; not a speed claim.
constexpr auto kHangGuard = 30s;

// Each test gets a fresh tree: dir/runtime serves as the runtime directory, dir/tmp as the parent
// of the fallback, both 0700. Tests then spoil one or both to steer where a launch may put its
// socket.
class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "velmora-instance-XXXXXX").string();
        // mkdtemp() writes the real name over the six X's in the buffer, so the pattern must be a
        // writable string; afterwards it holds the path of a new directory with mode 0700.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        runtime = dir / "runtime";
        fallbackParent = dir / "tmp";
        // The mode is given outright because a umask can only take bits away: neither directory
        // starts out open to the group or to others, and a test that wants that must chmod it
        // itself.
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(fallbackParent.c_str(), 0700), 0);
    }
    void TearDown() override {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove_all(dir, ignored);
    }

    // Passes the test's own fallback parent every time, so a launch that rejects `where` ends up
    // in dir/tmp and not in a directory shared with the real session. The caller still has to call
    // claim() for a verdict.
    std::unique_ptr<SingleInstance> launch(Mode mode, const fs::path& where) {
        return std::make_unique<SingleInstance>(mode, where, fallbackParent);
    }
    // The private directory a launch uses when the runtime directory is unsafe.
    fs::path fallback() const { return fallbackParent / ("velmora-" + std::to_string(::getuid())); }

    // claim() on another thread, so a stalled claim fails the test instead
    // of hanging it.
    static std::optional<Result> claimGuarded(SingleInstance& instance) {
        // std::launch::async is required: a deferred task would make wait_for() return `deferred`,
        // which is not `ready`, and report a missing verdict at once. The lambda holds a
        // reference, which is sound because both paths below wait for the task before returning.
        auto verdict = std::async(std::launch::async, [&instance] { return instance.claim(); });
        if (verdict.wait_for(kHangGuard) != std::future_status::ready) {
            ADD_FAILURE() << "no verdict";
            verdict.wait();  // the future's destructor would wait anyway
            return std::nullopt;
        }
        return verdict.get();
    }

    fs::path dir;
    fs::path runtime;
    fs::path fallbackParent;
};

// A socket file nobody listens on, as a crashed instance leaves it.
void makeStaleSocket(const fs::path& path) {
    // bind() creates the file and close() does not remove it. As listen() was never called, a
    // later connect() finds a socket file but is refused.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying one byte less than the array holds into a zeroed struct keeps the path terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // A failing ASSERT returns from this helper only, so the calling test carries on after it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

// A connected client of `path`; -1 when the listener takes no more within a
// few seconds (a server that serves one client at a time stops taking them
// once its queue is full: the test must not hang on that).
int connectTo(const fs::path& path) {
    // Non-blocking, so that a full accept queue shows as EAGAIN at once; a blocking connect()
    // would wait inside the kernel, where the time limit below could not reach it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const auto giveUp = std::chrono::steady_clock::now() + 5s;
    while (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Only EAGAIN, the full queue, is worth another try. Any other error, such as a missing
        // socket file, ends the attempt at once without using up the five seconds.
        if (errno != EAGAIN || std::chrono::steady_clock::now() > giveUp) {
            ::close(fd);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    return fd;
}

struct LaunchCase {
    const char* name;
    Mode first;
    bool firstShowsWindows;  // the first instance has a window to show
    Mode second;
    Result expected;
    // Whether the first instance's show handler must have run, exactly once, by the time the
    // second has its verdict.
    bool shown;
};

class SecondLaunchTest : public SingleInstanceTest, public ::testing::WithParamInterface<LaunchCase> {};

// Both instances live in this process and share dir as their runtime directory. The first stays in
// scope until the end, so the second always meets a live one.
TEST_P(SecondLaunchTest, FindsTheFirst) {
    const LaunchCase& c = GetParam();
    SingleInstance first(c.first, dir);
    ASSERT_EQ(first.claim(), Result::primary);
    // Atomic because the handler cannot run on this thread: it is blocked in second.claim() while
    // the first instance answers.
    std::atomic<int> shows{0};
    if (c.firstShowsWindows) first.setShowHandler([&] { ++shows; });

    SingleInstance second(c.second, dir);
    EXPECT_EQ(second.claim(), c.expected) << c.name;
    // Read straight after claim() with no waiting, so the handler must have finished before the
    // second launch is told shownExisting.
    EXPECT_EQ(shows.load(), c.shown ? 1 : 0) << c.name;
}

// All four pairs of modes. Only windowed after windowed may run the handler; the second row has a
// window to show as well, but a headless launch must leave it alone.
const LaunchCase kLaunches[] = {
    {"windowed after windowed: shows the window", Mode::windowed, true, Mode::windowed, Result::shownExisting, true},
    {"headless after windowed: already runs", Mode::windowed, true, Mode::headless, Result::alreadyRunning, false},
    {"windowed after headless: already runs", Mode::headless, false, Mode::windowed, Result::alreadyRunning, false},
    {"headless after headless: already runs", Mode::headless, false, Mode::headless, Result::alreadyRunning, false},
};

// These case names are sentences with spaces and colons, which GoogleTest does not accept in test
// names, so they go through a name generator. The other suites use plain words and pass them on as
// they are.
INSTANTIATE_TEST_SUITE_P(Cases, SecondLaunchTest, ::testing::ValuesIn(kLaunches), velmora::testing::CaseName());

TEST_F(SingleInstanceTest, TheSlotIsFreeAgainAfterTheFirstEnds) {
    {
        SingleInstance first(Mode::windowed, dir);
        ASSERT_EQ(first.claim(), Result::primary);
        // Shows that the first instance really had its socket in place, so the claim after the
        // scope tests the clean-up and not an empty directory.
        EXPECT_TRUE(fs::exists(first.socketPath()));
    }
    SingleInstance next(Mode::windowed, dir);
    EXPECT_EQ(next.claim(), Result::primary);
}

// The second launch proves that the replacement works: it can only learn alreadyRunning if the
// first instance now answers where the dead socket file lay.
TEST_F(SingleInstanceTest, ASocketLeftBehindByACrashIsReplaced) {
    makeStaleSocket(dir / "velmora-instance.sock");
    SingleInstance first(Mode::headless, dir);
    EXPECT_EQ(first.claim(), Result::primary);
    SingleInstance second(Mode::headless, dir);
    EXPECT_EQ(second.claim(), Result::alreadyRunning);
}

// --- What lies in the socket's place ------------------------------------------------

struct PlaceCase {
    const char* name;
    // Puts the obstacle at `socket`. `elsewhere` is a directory with a live instance in it, for
    // the cases that make a link. A plain function pointer, so the case lambdas cannot capture
    // anything.
    void (*makeObstacle)(const fs::path& socket, const fs::path& elsewhere);
};

class SocketPlaceTest : public SingleInstanceTest, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(SocketPlaceTest, AnythingButASocketIsLeftAloneAndTheLaunchRefusesSayingWhat) {
    const fs::path socket = runtime / "velmora-instance.sock";
    const fs::path elsewhere = dir / "elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    // A live instance elsewhere, which a link could lead to.
    SingleInstance other(Mode::headless, elsewhere);
    ASSERT_EQ(other.claim(), Result::primary);
    GetParam().makeObstacle(socket, elsewhere);
    struct stat before {};
    // lstat() looks at the entry itself. stat() would follow a link, fail on the dangling one and
    // report the target for the other.
    ASSERT_EQ(::lstat(socket.c_str(), &before), 0);

    // Both modes must refuse, and the second round also shows that the first refusal did not clear
    // the way.
    for (Mode mode : {Mode::windowed, Mode::headless}) {
        auto instance = launch(mode, runtime);
        EXPECT_EQ(claimGuarded(*instance), Result::refused);
        // The user has to act on the message, so it must name the exact path and say what to do
        // with it.
        EXPECT_NE(instance->problem().find(socket.string()), std::string::npos) << instance->problem();
        EXPECT_NE(instance->problem().find("Remove it"), std::string::npos) << instance->problem();
    }
    // Untouched: the same entry, of the same kind.
    struct stat after {};
    ASSERT_EQ(::lstat(socket.c_str(), &after), 0);
    // The inode tells the same entry from one removed and made again; st_mode holds the file type
    // as well as the permissions.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
}

// Two cases are traps. Through the link to a live socket, a claim that follows links would reach
// the other instance and answer alreadyRunning instead of refused. The FIFO can block whoever
// opens it, which is why the test claims under a guard.
INSTANTIATE_TEST_SUITE_P(
    Obstacles, SocketPlaceTest,
    ::testing::Values(
        PlaceCase{"Directory", [](const fs::path& s, const fs::path&) { fs::create_directory(s); }},
        PlaceCase{"RegularFile", [](const fs::path& s, const fs::path&) { std::ofstream(s) << "data"; }},
        PlaceCase{"SymlinkToALiveSocket",
                  [](const fs::path& s, const fs::path& e) { fs::create_symlink(e / "velmora-instance.sock", s); }},
        PlaceCase{"DanglingSymlink", [](const fs::path& s, const fs::path& e) { fs::create_symlink(e / "none", s); }},
        PlaceCase{"Fifo", [](const fs::path& s, const fs::path&) { ::mkfifo(s.c_str(), 0600); }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- A runtime directory that is not private ----------------------------------------

struct RuntimeCase {
    const char* name;
    bool (*spoil)(const fs::path& runtime);  // false: cannot be set up here (skipped)
};

class UnsafeRuntimeTest : public SingleInstanceTest, public ::testing::WithParamInterface<RuntimeCase> {};

TEST_P(UnsafeRuntimeTest, APrivateDirectoryOfOurOwnIsUsedByEveryLaunch) {
    // Changing the owner needs root, so that case is skipped for ordinary users.
    if (!GetParam().spoil(runtime)) GTEST_SKIP() << "needs root";

    auto first = launch(Mode::windowed, runtime);
    ASSERT_EQ(first->claim(), Result::primary) << first->problem();
    std::atomic<int> shows{0};
    first->setShowHandler([&] { ++shows; });
    // For user ID 1000 this is dir/tmp/velmora-1000/velmora-instance.sock.
    EXPECT_EQ(first->socketPath(), fallback() / "velmora-instance.sock");
    struct stat info {};
    ASSERT_EQ(::lstat(fallback().c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so 040700 gives
    // 0700 while a stray sticky bit would fail the check.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, ::getuid());
    EXPECT_FALSE(fs::exists(runtime / "velmora-instance.sock")) << "nothing is put where others can reach it";

    // Launches find each other there: never two instances.
    auto second = launch(Mode::windowed, runtime);
    // The second launch gets the same spoilt runtime directory and has to arrive at the same
    // fallback by itself. Otherwise it would become a second primary.
    EXPECT_EQ(second->claim(), Result::shownExisting);
    EXPECT_EQ(shows.load(), 1);
    auto third = launch(Mode::headless, runtime);
    EXPECT_EQ(third->claim(), Result::alreadyRunning);
}

// The sticky case matters because that bit only stops others from removing or renaming entries;
// they can still create one first. The last two cases leave no directory at all at the given path.
INSTANTIATE_TEST_SUITE_P(
    Runtimes, UnsafeRuntimeTest,
    ::testing::Values(
        RuntimeCase{"WritableByEveryone", [](const fs::path& r) { return ::chmod(r.c_str(), 0777) == 0; }},
        RuntimeCase{"WritableByTheGroup", [](const fs::path& r) { return ::chmod(r.c_str(), 0770) == 0; }},
        RuntimeCase{"StickyAndWritableByEveryone", [](const fs::path& r) { return ::chmod(r.c_str(), 01777) == 0; }},
        RuntimeCase{"OwnedByAnotherUser",
                    [](const fs::path& r) { return ::getuid() == 0 && ::chown(r.c_str(), 65534, 65534) == 0; }},
        RuntimeCase{"NotADirectory",
                    [](const fs::path& r) {
                        // Works on a directory only because it is still empty at this point.
                        fs::remove(r);
                        std::ofstream(r) << "x";
                        return true;
                    }},
        RuntimeCase{"Missing", [](const fs::path& r) { return fs::remove(r); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SingleInstanceTest, AnUnsafeXdgRuntimeDirIsNotUsedEither) {
    ASSERT_EQ(::chmod(runtime.c_str(), 0777), 0);
    const char* previous = std::getenv("XDG_RUNTIME_DIR");
    // Copied before setenv(), which may invalidate the pointer from getenv(). nullopt keeps "not
    // set" apart from "set but empty", so the variable can be restored exactly.
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    SingleInstance instance(Mode::headless, {}, fallbackParent);
    // The verdict is stored and checked only after the variable is back, so later tests in this
    // process see the original environment.
    const Result result = instance.claim();
    if (saved)
        ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(result, Result::primary);
    EXPECT_EQ(instance.socketPath(), fallback() / "velmora-instance.sock");
}

struct FallbackCase {
    const char* name;
    // `parent` is the directory the fallback is made in, `own` the fallback directory itself,
    // which does not exist yet when this is called.
    void (*spoil)(const fs::path& parent, const fs::path& own);
};

class UnusableFallbackTest : public SingleInstanceTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(UnusableFallbackTest, WithNoPrivateDirectoryAtAllTheLaunchRefuses) {
    // Rules out the runtime directory, so the launch has to try the spoilt fallback.
    ASSERT_EQ(::chmod(runtime.c_str(), 0777), 0);
    GetParam().spoil(fallbackParent, fallback());
    // Two launches, because the first might leave behind a directory that the second would then
    // accept.
    for (int launchNumber = 0; launchNumber < 2; ++launchNumber) {
        auto instance = launch(Mode::headless, runtime);
        EXPECT_EQ(instance->claim(), Result::refused) << "launch " << launchNumber;
        // The message must name both directories that were turned down, the runtime one and the
        // fallback.
        EXPECT_NE(instance->problem().find(runtime.string()), std::string::npos) << instance->problem();
        EXPECT_NE(instance->problem().find(fallback().string()), std::string::npos) << instance->problem();
    }
    EXPECT_FALSE(fs::exists(runtime / "velmora-instance.sock"));
}

// The link is refused although its target is a real directory: the entry itself must be one. In
// the last case the fallback is never made, as a parent open to everyone without the sticky bit
// lets others rename it away, whatever its own mode.
INSTANTIATE_TEST_SUITE_P(
    Fallbacks, UnusableFallbackTest,
    ::testing::Values(FallbackCase{"AFileInItsPlace",
                                   [](const fs::path&, const fs::path& own) { std::ofstream(own) << "x"; }},
                      FallbackCase{"ALinkToAPrivateDirectory",
                                   [](const fs::path& parent, const fs::path& own) {
                                       fs::create_directory(parent / "target");
                                       fs::create_symlink(parent / "target", own);
                                   }},
                      FallbackCase{"WritableByEveryone",
                                   [](const fs::path&, const fs::path& own) {
                                       fs::create_directory(own);
                                       ::chmod(own.c_str(), 0777);
                                   }},
                      FallbackCase{"InADirectoryEveryoneCanRenameIn",
                                   [](const fs::path& parent, const fs::path&) { ::chmod(parent.c_str(), 0777); }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Other clients of the socket ----------------------------------------------------

struct StallCase {
    const char* name;
    int clients;
    bool trickle;  // each sends one byte (never a newline) every 0.9 s
};

class StalledClientsTest : public SingleInstanceTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StalledClientsTest, ASecondLaunchStillGetsItsVerdict) {
    const StallCase& c = GetParam();
    auto first = launch(Mode::windowed, runtime);
    ASSERT_EQ(first->claim(), Result::primary);
    std::atomic<int> shows{0};
    first->setShowHandler([&] { ++shows; });

    // These connections stay open through both claims below and never send a complete line.
    std::vector<int> clients;
    for (int i = 0; i < c.clients; ++i) {
        const int fd = connectTo(first->socketPath());
        if (fd < 0) break;  // the instance takes no more: the launch below meets the same
        clients.push_back(fd);
    }
    std::atomic<bool> done{false};
    // No lock is needed, as `clients` does not change once the thread runs. Keep to EXPECT until
    // join(): an ASSERT would return with the thread still joinable, and its destructor would then
    // end the whole program.
    std::thread trickler([&] {
        while (c.trickle && !done) {
            // MSG_DONTWAIT keeps a full buffer from blocking the loop, and MSG_NOSIGNAL turns a
            // connection closed by the instance into an error instead of a SIGPIPE that kills the
            // test.
            for (int fd : clients) (void)!::send(fd, "p", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            // Nine slices of 100 ms make the 0.9 s pause, yet the thread notices `done` within
            // about one slice.
            for (int slice = 0; slice < 9 && !done; ++slice) std::this_thread::sleep_for(100ms);
        }
    });

    auto second = launch(Mode::windowed, runtime);
    EXPECT_EQ(claimGuarded(*second), Result::shownExisting);
    EXPECT_EQ(shows.load(), 1);
    auto third = launch(Mode::headless, runtime);
    EXPECT_EQ(claimGuarded(*third), Result::alreadyRunning);

    done = true;
    // Joined before the descriptors are closed, or the thread could send to a number already
    // closed or reused.
    trickler.join();
    for (int fd : clients) ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Clients, StalledClientsTest,
                         ::testing::Values(StallCase{"TenTrickling", 10, true}, StallCase{"AHundredSilent", 100, false},
                                           StallCase{"FiftyTrickling", 50, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SingleInstanceTest, ALockHeldForGoodEndsInARefusalNotAHang) {
    // Another process of the user holds the lock and never listens.
    const fs::path lockPath = runtime / "velmora-instance.lock";
    // flock() locks belong to the open file description, so this descriptor conflicts with the one
    // the instance opens even though both are in one process.
    const int held = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    auto instance = launch(Mode::headless, runtime);
    EXPECT_EQ(claimGuarded(*instance), Result::refused);
    EXPECT_NE(instance->problem().find(lockPath.string()), std::string::npos) << instance->problem();
    ::close(held);
    // Let go, the next launch is the instance.
    auto next = launch(Mode::headless, runtime);
    // Closing the only descriptor released the lock. The refused instance is still alive here, so
    // it must not be holding the slot either.
    EXPECT_EQ(next->claim(), Result::primary) << next->problem();
}

}  // namespace
}  // namespace velmora::gui
