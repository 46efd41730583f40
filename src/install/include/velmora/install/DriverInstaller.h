// Installing the virtual microphone's plug-in: whether it is installed,
// current and loaded, where the application's copy of it lies, and running
// the installer helper that puts it in place.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>

namespace velmora::install {

enum class InstallState { installed, needsUpdate, needsReload, notInstalled };

// Cancels a waiting installBundledDriver(); thread-safe.
class CancellationToken {
public:
    void cancel() noexcept { cancelled_.store(true, std::memory_order_release); }
    bool isCancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> cancelled_{false};
};

// A cancellable sleep on a monotonic clock. Returns false when `token` was
// cancelled before or during the sleep. Tests substitute a fake.
class Sleeper {
public:
    virtual ~Sleeper() = default;
    virtual bool sleep(std::chrono::milliseconds duration, const CancellationToken& token) = 0;
};
Sleeper& realSleeper();

// Thrown by installBundledDriver() when its token is cancelled during a wait.
class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

class DriverInstaller {
public:
    DriverInstaller() = delete;

    static InstallState installState();
    // The copy of the plug-in bundle in the application's resources, or none.
    static std::optional<std::filesystem::path> bundledDriverURL();
    // Runs the installer package and waits for it to finish, then (at most five
    // seconds) for the plug-in to load. Throws velmora::Error when the package is
    // missing (domain "Velmora", code 3), when the installer cannot be started
    // (POSIX domain, errno; also when the helper is missing), when the helper
    // refuses the package (domain "Velmora", code 4, with the helper's reason
    // as its text), and CancellationError when `token` is cancelled
    // during a wait. Blocks the calling thread: the application calls it off
    // the main thread.
    static void installBundledDriver(const CancellationToken& token, Sleeper& sleeper = realSleeper());
};

}  // namespace velmora::install
