#include "ServicesTestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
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

#include "AudioSession.h"

extern char** environ;

namespace velmora::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = "/tmp/velmora-services-test-XXXXXX";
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
    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls.
    std::string program = argv.at(0);
    if (program.find('/') == std::string::npos) {
        const char* path = std::getenv("PATH");
        std::istringstream dirs(path ? path : "/usr/bin:/bin");
        for (std::string dir; std::getline(dirs, dir, ':');) {
            if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) {
                program = dir + "/" + program;
                break;
            }
        }
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
    if (pid_ == 0) {
        // Should the test process die without its destructors (a sanitizer
        // abort, a crash), the daemon goes with it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        const int in = ::open(stdinFile.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
        ::execve(program.c_str(), args.data(), environ);
        ::_exit(127);
    }
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

void ChildProcess::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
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

bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

bool secretServiceOwned() {
    const auto r = runProgram({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                               "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                               "string:org.freedesktop.secrets"});
    return r.exitStatus == 0 && r.output.find("boolean true") != std::string::npos;
}

}  // namespace

KeyringSession::KeyringSession() {
    const fs::path root = dir_.path();
    for (const char* sub : {"config", "data", "cache", "runtime"}) fs::create_directories(root / sub);
    fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    const fs::path socket = root / "runtime" / "bus";
    std::string config = kBusConfig;
    config.replace(config.find("@SOCKET@"), 8, socket.string());
    writeFile(root / "bus.conf", config);

    env_.set("HOME", root.string());
    env_.set("XDG_CONFIG_HOME", (root / "config").string());
    env_.set("XDG_DATA_HOME", (root / "data").string());
    env_.set("XDG_CACHE_HOME", (root / "cache").string());
    env_.set("XDG_RUNTIME_DIR", (root / "runtime").string());
    env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket.string());
    env_.set("VELMORA_CONFIG_DIR", std::nullopt);
    env_.set("DISPLAY", std::nullopt);
    env_.set("WAYLAND_DISPLAY", std::nullopt);

    bus_.emplace(std::vector<std::string>{"dbus-daemon", "--nofork", "--nopidfile",
                                          "--config-file=" + (root / "bus.conf").string()},
                 root / "dbus.log");
    if (!waitFor([&] { return fs::exists(socket); }, std::chrono::seconds(20)))
        throw std::runtime_error("the private session bus did not start");
}

KeyringSession::~KeyringSession() {
    stopKeyring();
    if (bus_) bus_->stop();
}

void KeyringSession::startKeyring(bool unlock) {
    stopKeyring();
    const fs::path root = dir_.path();
    // A non-empty password: with an empty one the daemon creates no keyring.
    writeFile(root / "password", "velmora-test-password");
    std::vector<std::string> argv{"gnome-keyring-daemon", "--foreground", "--components=secrets"};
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

unsigned modeOf(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace velmora::test
