// The installation operations of DriverBridge: whether the plug-in is
// installed, current and loaded, and running the installer.
//
// The installer is our helper program, started through pkexec so that polkit
// asks for an administrator's approval (VELMORA_INSTALLER names a program to
// run directly instead, for tests and development). It is waited for by
// polling, so that a cancellation can end the wait at any sleep. A cancelled
// wait leaves the installer running (the administrator may be in the middle
// of approving it) and hands it to a detached thread that reaps it when it
// exits, so no zombie is left behind.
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

#include "velmora/AppLocale.h"
#include "velmora/DriverBridge.h"
#include "velmora/Error.h"
#include "velmora/Resources.h"
#include "velmora/installer/DriverPackage.h"

extern char** environ;

namespace velmora {

namespace {

constexpr std::chrono::milliseconds kPollInterval{500};
constexpr int kLoadPolls = 10;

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
    const bool older = shippedVersion && installedVersion &&
                       installer::bundleVersionNumber(*installedVersion) <
                           installer::bundleVersionNumber(*shippedVersion);
    if (loaded) return older ? InstallState::needsUpdate : InstallState::installed;
    if (!exists) return InstallState::notInstalled;
    return older ? InstallState::needsUpdate : InstallState::needsReload;
}

[[noreturn]] void throwSystemError(int error) {
    throw Error(kPOSIXErrorDomain, error, std::generic_category().message(error));
}

pid_t startInstaller(const std::filesystem::path& package) {
    std::vector<std::string> arguments;
    const char* direct = std::getenv("VELMORA_INSTALLER");
    if (direct && *direct) {
        arguments = {direct, package.string()};
    } else {
        auto helper = resources::installerHelperPath();
        if (!helper) throwSystemError(ENOENT);
        arguments = {"pkexec", helper->string(), package.string()};
    }
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    // The installer gets none of our descriptors beyond the standard three,
    // a clean signal mask and default signal handling.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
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
    if (error != 0) throwSystemError(error);
    return pid;
}

// Whether the installer has ended; reaps it when it has.
bool hasTerminated(pid_t pid) {
    while (true) {
        int status = 0;
        pid_t result = ::waitpid(pid, &status, WNOHANG);
        if (result == pid) return true;
        if (result == 0) return false;
        if (errno == EINTR) continue;
        return true;  // ECHILD: someone else reaped it, so it has ended
    }
}

void reapWhenItEnds(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace

Sleeper& realSleeper() {
    static SteadySleeper sleeper;
    return sleeper;
}

std::optional<std::filesystem::path> DriverBridge::bundledDriverURL() {
    return resources::resourceURL("VelmoraDriver", "driver");
}

InstallState DriverBridge::installState() {
    const std::filesystem::path installedPath = resources::installedDriverBundlePath();
    std::error_code ec;
    const bool exists = std::filesystem::exists(installedPath, ec);
    const std::optional<std::string> installedVersion =
        exists ? installer::readBundleVersion(installedPath) : std::nullopt;
    const auto shippedBundle = bundledDriverURL();
    const std::optional<std::string> shippedVersion =
        shippedBundle ? installer::readBundleVersion(*shippedBundle) : std::nullopt;
    const bool loaded = installedDeviceID().has_value();
    return decide(loaded, exists, shippedVersion, installedVersion);
}

void DriverBridge::installBundledDriver(const CancellationToken& token, Sleeper& sleeper) {
    auto package = resources::resourceURL("Velmora Virtual Microphone", "pkg");
    if (!package) {
        throw Error(kVelmoraErrorDomain, 3,
                    AppLocale::text("找不到 Velmora 虚拟麦克风安装包。",
                                    "The Velmora virtual microphone installer is missing."));
    }
    // pkexec starts its program in another working directory.
    std::error_code ec;
    std::filesystem::path absolutePackage = std::filesystem::absolute(*package, ec);
    if (ec) throwSystemError(ec.value());

    const pid_t installer = startInstaller(absolutePackage);
    while (!hasTerminated(installer)) {
        if (!sleeper.sleep(kPollInterval, token)) {
            reapWhenItEnds(installer);
            throw CancellationError();
        }
    }

    // The plug-in host notices the new bundle on its own; give it a moment.
    if (installState() != InstallState::needsReload) return;
    for (int poll = 0; poll < kLoadPolls; ++poll) {
        if (!sleeper.sleep(kPollInterval, token)) throw CancellationError();
        if (installState() != InstallState::needsReload) return;
    }
}

}  // namespace velmora
