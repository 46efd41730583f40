// What the GUI tests start around themselves, each stopped by its PID: a
// private X display (Xvfb), a private session bus (dbus-daemon), a headless
// Wayland compositor (weston), and programs under test. Children get SIGTERM
// when the test process ends, even when it is killed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace velmora::gui::test {

// Changes to a child's environment: a value sets the variable, none unsets it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Starts `args` (the program looked up in PATH) with this process's
// environment changed by `env`. Its standard output goes to `outFd`, its
// standard error to the file `errPath` (both to /dev/null when not given).
inline pid_t spawn(const std::vector<std::string>& args, int outFd = -1, const EnvChanges& env = {},
                   const std::string& errPath = {}) {
    // Everything the child needs is made before fork(): the parent may have
    // threads, and the child may then only call async-signal-safe functions.
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool changed = false;
        for (const auto& change : env) changed = changed || change.first == name;
        if (!changed) entries.push_back(entry);
    }
    for (const auto& [name, value] : env)
        if (value) entries.push_back(name + "=" + *value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const int err = errPath.empty() ? -1 : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::dup2(null, 0);
        ::dup2(outFd >= 0 ? outFd : null, 1);
        ::dup2(err >= 0 ? err : null, 2);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (null >= 0) ::close(null);
    if (err >= 0) ::close(err);
    return pid;
}

// Ends a child started here and reaps it; safe to call twice.
inline void stopProcess(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

// Whether a child started here has ended (reaping it if so).
inline bool hasEnded(pid_t& pid) {
    if (pid <= 0) return true;
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return true;
    }
    return false;
}

inline std::string readLine(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A directory of the test's own, mode 0700 (what XDG_RUNTIME_DIR must be).
inline std::string makePrivateDirectory(const char* prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) return {};
    ::chmod(pattern.c_str(), 0700);
    return pattern;
}

inline bool socketAnswers(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Xvfb on the first free display, which it reports through -displayfd.
struct XvfbDisplay {
    pid_t pid = -1;
    std::string display;  // ":N"

    bool start() {
        int fds[2];
        if (::pipe(fds) != 0) return false;
        pid = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
        ::close(fds[1]);
        const std::string number = readLine(fds[0]);
        ::close(fds[0]);
        if (number.empty()) return false;
        display = ":" + number;
        return true;
    }
    void stop() { stopProcess(pid); }
};

// A session bus of the test's own, listening in `directory`.
struct PrivateBus {
    pid_t pid = -1;
    std::string address;

    bool start(const std::string& directory) {
        int fds[2];
        if (::pipe(fds) != 0) return false;
        pid = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=" + std::to_string(fds[1]),
                     "--address=unix:path=" + directory + "/bus"});
        ::close(fds[1]);
        address = readLine(fds[0]);
        ::close(fds[0]);
        return !address.empty();
    }
    void stop() { stopProcess(pid); }
};

// weston's headless backend on a socket of its own, in a runtime directory
// of its own (0700), without the user's weston.ini.
struct HeadlessWeston {
    pid_t pid = -1;
    std::string runtimeDir;
    std::string socket;  // WAYLAND_DISPLAY for clients, inside runtimeDir
    std::string log;

    // On failure `why` says what weston reported.
    bool start(std::string& why) {
        runtimeDir = makePrivateDirectory("velmora-wayland");
        if (runtimeDir.empty()) {
            why = "cannot create a runtime directory";
            return false;
        }
        socket = "velmora-test-" + std::to_string(::getpid());
        log = runtimeDir + "/weston.log";
        pid = spawn({"weston", "--backend=headless-backend.so", "--socket=" + socket, "--idle-time=0", "--no-config"},
                    -1,
                    {{"XDG_RUNTIME_DIR", runtimeDir},
                     {"WAYLAND_DISPLAY", std::nullopt},
                     {"WAYLAND_SOCKET", std::nullopt},
                     {"DISPLAY", std::nullopt}},
                    log);
        // Ready once its socket accepts a connection.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (socketAnswers(runtimeDir + "/" + socket)) return true;
            if (hasEnded(pid)) {
                why = "weston ended at start: " + readFile(log);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        why = "weston's socket never answered: " + readFile(log);
        stop();
        return false;
    }
    void stop() {
        stopProcess(pid);
        std::error_code ignored;
        if (!runtimeDir.empty()) std::filesystem::remove_all(runtimeDir, ignored);
        runtimeDir.clear();
    }
};

}  // namespace velmora::gui::test
