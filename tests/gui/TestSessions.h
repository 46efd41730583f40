// What the GUI tests start around themselves, each stopped by its PID: a
// private X display (Xvfb), a private session bus (dbus-daemon), a headless
// Wayland compositor (weston), and programs under test. Children get SIGTERM
// when the test process ends, even when it is killed.
#pragma once

#include "ToolProcess.h"

#include <fcntl.h>
#include <signal.h>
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
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::gui::test {

// Changes to a child's environment: a value sets the variable, none unsets it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A child started here; destroying it kills it.
using Child = std::unique_ptr<velmora::test::ToolProcess>;

// Starts `args` (the program looked up in PATH) with this process's
// environment changed by `env`. Its standard output goes to `outFd`, its
// standard error to the file `errPath` (both to /dev/null when not given).
// It runs under `setpriv --pdeathsig`, so it gets SIGTERM when the thread
// that started it ends, even when the test process is killed.
inline Child spawn(const std::vector<std::string>& args, int outFd = -1, const EnvChanges& env = {},
                   const std::string& errPath = {}) {
    velmora::test::ToolProcess::Options options;
    options.searchPath = true;
    options.englishTexts = false;
    options.captureOutput = false;
    options.outputFd = outFd;
    if (!errPath.empty()) options.errorPath = errPath;
    options.environment = env;
    std::vector<std::string> argv{"setpriv", "--pdeathsig", "TERM", "--"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<velmora::test::ToolProcess>(argv, options);
}

// Ends a child started here (SIGTERM, then SIGKILL after a grace) and reaps
// it; safe to call twice.
inline void stopProcess(Child& child) {
    if (!child) return;
    child->stop(SIGTERM, std::chrono::seconds(5));
    child.reset();
}

// Whether a child started here has ended (reaping it if so).
inline bool hasEnded(Child& child) { return !child || !child->running(); }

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
    Child process;
    std::string display;  // ":N"

    bool start() {
        int fds[2];
        if (::pipe(fds) != 0) return false;
        process =
            spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
        ::close(fds[1]);
        const std::string number = readLine(fds[0]);
        ::close(fds[0]);
        if (number.empty()) return false;
        display = ":" + number;
        return true;
    }
    void stop() { stopProcess(process); }
};

// A session bus of the test's own, listening in `directory`.
struct PrivateBus {
    Child process;
    std::string address;

    bool start(const std::string& directory) {
        int fds[2];
        if (::pipe(fds) != 0) return false;
        process = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=" + std::to_string(fds[1]),
                         "--address=unix:path=" + directory + "/bus"});
        ::close(fds[1]);
        address = readLine(fds[0]);
        ::close(fds[0]);
        return !address.empty();
    }
    void stop() { stopProcess(process); }
};

// weston's headless backend on a socket of its own, in a runtime directory
// of its own (0700), without the user's weston.ini.
struct HeadlessWeston {
    Child process;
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
        process =
            spawn({"weston", "--backend=headless-backend.so", "--socket=" + socket, "--idle-time=0", "--no-config"}, -1,
                  {{"XDG_RUNTIME_DIR", runtimeDir},
                   {"WAYLAND_DISPLAY", std::nullopt},
                   {"WAYLAND_SOCKET", std::nullopt},
                   {"DISPLAY", std::nullopt}},
                  log);
        // Ready once its socket accepts a connection.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (socketAnswers(runtimeDir + "/" + socket)) return true;
            if (hasEnded(process)) {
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
        stopProcess(process);
        std::error_code ignored;
        if (!runtimeDir.empty()) std::filesystem::remove_all(runtimeDir, ignored);
        runtimeDir.clear();
    }
};

}  // namespace velmora::gui::test
