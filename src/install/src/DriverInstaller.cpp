// DriverInstaller: whether the plug-in is
// installed, current and loaded, and running the installer.
//
// The installer is our helper program, started through pkexec so that polkit
// asks for an administrator's approval (VELMORA_INSTALLER names a program to
// run directly instead, for tests and development). It is waited for by
// polling, so that a cancellation can end the wait at any sleep. A cancelled
// wait leaves the installer running (the administrator may be in the middle
// of approving it) and hands it to a detached thread that reaps it when it
// exits, so no zombie is left behind.
//
// The installer's standard error comes back through a pipe, read without
// waiting at every poll and kept up to a few kilobytes: when the helper
// refuses the package (exit status 2) its reason is the error the user sees.
#include "velmora/install/DriverInstaller.h"

#include "velmora/core/Error.h"
#include "velmora/delivery/DriverBridge.h"
#include "velmora/install/Resources.h"
#include "velmora/installer/DriverPackage.h"
#include "InstallTexts.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace velmora::install {

namespace {

constexpr std::chrono::milliseconds kPollInterval{500};
constexpr int kLoadPolls = 10;
// The helper's exit status when it refuses a package (or its arguments).
constexpr int kRefusedStatus = 2;
// How much of the installer's standard error is kept.
constexpr std::size_t kMaxErrorText = 4096;

class SteadySleeper final : public Sleeper {
public:
    bool sleep(std::chrono::milliseconds duration, const CancellationToken& token) override {
        // The token has no wake-up of its own, so sleep in short slices.
        const auto deadline = std::chrono::steady_clock::now() + duration;
        while (!token.isCancelled()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return true;
            std::this_thread::sleep_for(
                std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(10)));
        }
        return false;
    }
};

InstallState decide(bool loaded, bool exists, const std::optional<std::string>& shippedVersion,
                    const std::optional<std::string>& installedVersion) {
    const bool older =
        shippedVersion && installedVersion &&
        installer::bundleVersionNumber(*installedVersion) < installer::bundleVersionNumber(*shippedVersion);
    if (loaded) return older ? InstallState::needsUpdate : InstallState::installed;
    if (!exists) return InstallState::notInstalled;
    return older ? InstallState::needsUpdate : InstallState::needsReload;
}

[[noreturn]] void throwSystemError(int error) {
    throw core::Error(core::kPOSIXErrorDomain, error, std::generic_category().message(error));
}

// A running installer and the read end of its standard error.
struct Installer {
    pid_t pid = -1;
    int errorFd = -1;
};

Installer startInstaller(const std::filesystem::path& package) {
    std::vector<std::string> arguments;
    const char* direct = std::getenv("VELMORA_INSTALLER");
    if (direct && *direct) {
        arguments = {direct, package.string()};
    } else {
        auto helper = resources::installerHelperPath();
        if (!helper) throwSystemError(ENOENT);
        // pkexec would report a missing helper only on its own standard error
        // and an exit status of its own; say what is wrong here instead.
        if (::access(helper->c_str(), X_OK) != 0) throwSystemError(errno);
        arguments = {"pkexec", helper->string(), package.string()};
    }
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) throwSystemError(errno);

    // The installer gets none of our descriptors beyond the standard three
    // (standard error being the pipe), a clean signal mask and default
    // signal handling.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, errorPipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(errorPipe[1]);
    if (error != 0) {
        ::close(errorPipe[0]);
        throwSystemError(error);
    }
    ::fcntl(errorPipe[0], F_SETFL, ::fcntl(errorPipe[0], F_GETFL) | O_NONBLOCK);
    return {pid, errorPipe[0]};
}

// Reads what the installer has written so far without waiting; keeps the
// first kMaxErrorText bytes and drops the rest.
void drainErrors(int fd, std::string* text) {
    char buffer[1024];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        const std::size_t room = kMaxErrorText - std::min(kMaxErrorText, text->size());
        text->append(buffer, std::min(std::size_t(n), room));
    }
}

// Whether the installer has ended; reaps it when it has and stores its wait
// status (0 when someone else reaped it).
bool hasTerminated(pid_t pid, int* waitStatus) {
    while (true) {
        int status = 0;
        pid_t result = ::waitpid(pid, &status, WNOHANG);
        if (result == pid) {
            *waitStatus = status;
            return true;
        }
        if (result == 0) return false;
        if (errno == EINTR) continue;
        *waitStatus = 0;
        return true;  // ECHILD: someone else reaped it, so it has ended
    }
}

// The installer keeps running after a cancelled wait; this thread reads its
// standard error to the end (so it never blocks writing it) and reaps it.
void reapWhenItEnds(Installer installer) {
    std::thread([installer] {
        ::fcntl(installer.errorFd, F_SETFL, ::fcntl(installer.errorFd, F_GETFL) & ~O_NONBLOCK);
        char buffer[1024];
        while (true) {
            ssize_t n = ::read(installer.errorFd, buffer, sizeof buffer);
            if (n > 0 || (n < 0 && errno == EINTR)) continue;
            break;
        }
        ::close(installer.errorFd);
        int status = 0;
        while (::waitpid(installer.pid, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
}

// The helper's reason for a refusal: the last line it wrote, without the
// program name it starts with.
std::string refusalText(const std::string& errors) {
    std::string line;
    std::size_t end = errors.size();
    while (end > 0) {
        std::size_t start = errors.rfind('\n', end - 1);
        start = start == std::string::npos ? 0 : start + 1;
        line = errors.substr(start, end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty()) break;
        end = start == 0 ? 0 : start - 1;
    }
    const std::string prefix = "velmora-driver-installer: ";
    if (line.starts_with(prefix)) line.erase(0, prefix.size());
    return line;
}

}  // namespace

Sleeper& realSleeper() {
    static SteadySleeper sleeper;
    return sleeper;
}

std::optional<std::filesystem::path> DriverInstaller::bundledDriverURL() {
    return resources::resourceURL("VelmoraDriver", "driver");
}

InstallState DriverInstaller::installState() {
    const std::filesystem::path installedPath = resources::installedDriverBundlePath();
    std::error_code ec;
    const bool exists = std::filesystem::exists(installedPath, ec);
    const std::optional<std::string> installedVersion =
        exists ? installer::readBundleVersion(installedPath) : std::nullopt;
    const auto shippedBundle = bundledDriverURL();
    const std::optional<std::string> shippedVersion =
        shippedBundle ? installer::readBundleVersion(*shippedBundle) : std::nullopt;
    const bool loaded = delivery::DriverBridge::installedDeviceID().has_value();
    return decide(loaded, exists, shippedVersion, installedVersion);
}

void DriverInstaller::installBundledDriver(const CancellationToken& token, Sleeper& sleeper) {
    auto package = resources::resourceURL("Velmora Virtual Microphone", "pkg");
    if (!package) {
        throw core::Error(core::kVelmoraErrorDomain, 3, texts::packageMissing());
    }
    // pkexec starts its program in another working directory.
    std::error_code ec;
    std::filesystem::path absolutePackage = std::filesystem::absolute(*package, ec);
    if (ec) throwSystemError(ec.value());

    const Installer installer = startInstaller(absolutePackage);
    std::string errors;
    int waitStatus = 0;
    while (!hasTerminated(installer.pid, &waitStatus)) {
        drainErrors(installer.errorFd, &errors);
        if (!sleeper.sleep(kPollInterval, token)) {
            reapWhenItEnds(installer);
            throw CancellationError();
        }
    }
    drainErrors(installer.errorFd, &errors);
    ::close(installer.errorFd);
    if (WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == kRefusedStatus) {
        std::string reason = refusalText(errors);
        if (reason.empty()) reason = texts::packageRefused();
        throw core::Error(core::kVelmoraErrorDomain, core::kInstallerRefusedCode, reason);
    }

    // The plug-in host notices the new bundle on its own; give it a moment.
    if (installState() != InstallState::needsReload) return;
    for (int poll = 0; poll < kLoadPolls; ++poll) {
        if (!sleeper.sleep(kPollInterval, token)) throw CancellationError();
        if (installState() != InstallState::needsReload) return;
    }
}

}  // namespace velmora::install
