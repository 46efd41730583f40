/*
 * Test support that gives each test its own surroundings: a directory in /tmp, environment
 * variables that are put back, background programs, and a D-Bus session with a keyring daemon.
 * KeyringSession builds on the other three: it lays out a home in its TempDir, points the process
 * environment there through ScopedEnv, and runs the bus and the keyring as ChildProcess objects.
 * Readiness is polled with a deadline, since both daemons start asynchronously. The keyring
 * depends on the bus, so it starts after the bus and stops before it. The environment is
 * process-wide state, so two sessions must not overlap.
 */
#include "ServicesTestSupport.h"

#include "AudioSession.h"
#include "ToolProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velmora::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = "/tmp/velmora-services-test-XXXXXX";
    // mkdtemp replaces the X characters inside the string's own buffer, so path_ can be taken from
    // pattern only afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary directory");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only or odd entries behind; root removes them anyway.
    fs::remove_all(path_, ec);
}

ScopedEnv::~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

void ScopedEnv::set(const std::string& name, std::optional<std::string> value) {
    // Only the first change of a name records the old value. With HOME=/root, setting "/a" and
    // then "/b" still restores /root; a variable that was unset is saved as nullopt and is unset
    // again.
    if (!saved_.count(name)) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const fs::path& logFile, const fs::path& stdinFile) {
    if (argv.empty()) throw std::runtime_error("no program to start");
    ToolProcess::Options options;
    options.searchPath = true;
    options.englishTexts = false;
    options.captureOutput = false;
    options.outputPath = logFile.string();
    options.stdinPath = stdinFile.string();
    // Should the test process die without its destructors (a sanitizer
    // abort, a crash), setpriv's death signal takes the daemon with it.
    std::vector<std::string> command{"setpriv", "--pdeathsig", "TERM"};
    command.insert(command.end(), argv.begin(), argv.end());
    process_ = std::make_unique<ToolProcess>(command, options);
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running() { return process_ && process_->running(); }

// Can be called repeatedly: once process_ is reset, later calls, the destructor's among them,
// return at once.
void ChildProcess::stop() {
    if (!process_) return;
    process_->stop(SIGTERM, std::chrono::seconds(5));
    process_.reset();
}

namespace {

// A session bus with no service directories, so nothing is activated behind
// the test's back (a keyring daemon that prompts, for example).
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Checks every 50 ms and once more after the deadline, so a condition that came true during the
// last sleep still counts. A slow condition can stretch the wait past the limit.
bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

// Asks the bus itself who owns the name, which does not start the service. A failed dbus-send, for
// example with no bus running, reads as not owned.
bool secretServiceOwned() {
    const auto r =
        runProgram({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
    return r.exitStatus == 0 && r.output.find("boolean true") != std::string::npos;
}

}  // namespace

KeyringSession::KeyringSession() {
    const fs::path root = dir_.path();
    for (const char* sub : {"config", "data", "cache", "runtime"}) fs::create_directories(root / sub);
    fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    const fs::path socket = root / "runtime" / "bus";
    std::string config = kBusConfig;
    // The 8 is the length of "@SOCKET@". The address set below must name the same path, or clients
    // would miss this bus.
    config.replace(config.find("@SOCKET@"), 8, socket.string());
    writeFile(root / "bus.conf", config);

    env_.set("HOME", root.string());
    env_.set("XDG_CONFIG_HOME", (root / "config").string());
    env_.set("XDG_DATA_HOME", (root / "data").string());
    env_.set("XDG_CACHE_HOME", (root / "cache").string());
    env_.set("XDG_RUNTIME_DIR", (root / "runtime").string());
    env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket.string());
    // An inherited override would win over XDG_CONFIG_HOME, and the settings would then land
    // outside configDirectory().
    env_.set("VELMORA_CONFIG_DIR", std::nullopt);
    env_.set("DISPLAY", std::nullopt);
    env_.set("WAYLAND_DISPLAY", std::nullopt);
    startBus();
}

KeyringSession::~KeyringSession() { stopBus(); }

void KeyringSession::startBus() {
    stopBus();
    const fs::path root = dir_.path();
    const fs::path socket = root / "runtime" / "bus";
    std::error_code ec;
    // A socket left by the previous bus would satisfy the wait below before the new daemon
    // listens.
    fs::remove(socket, ec);
    bus_.emplace(std::vector<std::string>{"dbus-daemon", "--nofork", "--nopidfile",
                                          "--config-file=" + (root / "bus.conf").string()},
                 root / "dbus.log");
    if (!waitFor([&] { return fs::exists(socket); }, std::chrono::seconds(20)))
        throw std::runtime_error("the private session bus did not start");
}

void KeyringSession::stopBus() {
    // Must come first: stopKeyring() asks the bus whether the name has been released.
    stopKeyring();
    if (bus_) bus_->stop();
    bus_.reset();
}

void KeyringSession::startKeyring(bool unlock) {
    stopKeyring();
    const fs::path root = dir_.path();
    // A non-empty password: with an empty one the daemon creates no keyring.
    writeFile(root / "password", "velmora-test-password");
    std::vector<std::string> argv{"gnome-keyring-daemon", "--foreground", "--components=secrets"};
    // With --unlock the daemon reads the password from stdin up to its end, hence the password
    // file as stdin below.
    if (unlock) argv.push_back("--unlock");
    keyring_.emplace(argv, root / "keyring.log", unlock ? root / "password" : fs::path("/dev/null"));
    if (!waitFor(secretServiceOwned, std::chrono::seconds(30)))
        throw std::runtime_error("gnome-keyring-daemon did not serve the Secret Service:\n" +
                                 readFile(root / "keyring.log"));
}

void KeyringSession::stopKeyring() {
    if (!keyring_) return;
    keyring_->stop();
    keyring_.reset();
    // Waits for the name to be released; otherwise a following startKeyring() could take the old
    // owner for the new daemon.
    waitFor([] { return !secretServiceOwned(); }, std::chrono::seconds(10));
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A path that cannot be examined gives 0. The mask drops the file type and keeps the permission,
// set-id and sticky bits: 0100600 becomes 0600.
unsigned modeOf(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace velmora::test
