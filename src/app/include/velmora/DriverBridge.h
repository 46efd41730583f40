// The application's side of the virtual microphone: finds the plug-in's device
// by UID, empties its ring when a session begins or ends, pushes each decoded
// packet through the custom push property, and (as class-level operations)
// decides whether the plug-in is installed and runs its installer.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velmora/hal/CoreAudioTypes.h"

namespace velmora {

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

class DriverBridge {
public:
    DriverBridge() = default;
    DriverBridge(const DriverBridge&) = delete;
    DriverBridge& operator=(const DriverBridge&) = delete;

    // Resets the device's ring and attaches to it. Throws velmora::Error
    // (OSStatus domain, the status as code, writeFailure text) when the reset
    // write fails; the previous device stays attached then.
    void start(AudioObjectID deviceID);
    // One packet is one property write. Returns the failing status (never throws).
    OSStatus push(const std::vector<float>& samples);
    OSStatus push(const float* samples, std::size_t count);
    // Resets the ring (status ignored) and detaches.
    void stop();

    // Samples queued in the attached device's ring, read through the push
    // property (one round trip to the plug-in's host). None when detached or
    // when the read fails. For the latency controller, on the pushing thread.
    std::optional<UInt32> queuedSamples();

    // The currently attached device (0 when detached). For tests and diagnostics.
    AudioObjectID deviceID() const;

    // The device whose UID is the plug-in's, or none.
    static std::optional<AudioObjectID> installedDeviceID();
    // "Couldn't send audio to the Velmora virtual microphone (<status>)", localised.
    static std::string writeFailure(OSStatus status);

    // --- Installation (class-level) ---------------------------------------------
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

private:
    mutable std::mutex lock_;
    AudioObjectID deviceID_ = 0;
};

}  // namespace velmora
