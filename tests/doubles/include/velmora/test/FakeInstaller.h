// Stands in for the driver installer (ModelServices::installDriver). It runs
// on the model's background thread; the test chooses how it ends, can hold it
// until released, and can run a hook on the installer's thread (for example
// to make the simulated plug-in device appear, as a real installation would).
#pragma once

#include "velmora/delivery/DriverBridge.h"
#include "velmora/install/DriverInstaller.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velmora::test {

class FakeInstaller {
public:
    enum class Outcome { succeed, fail, cancel };

    FakeInstaller();

    // The function to put into ModelServices::installDriver.
    std::function<void(const install::CancellationToken&)> function() const;

    // How the next runs end: return, throw velmora::Error with `description`,
    // or throw CancellationError.
    void setOutcome(Outcome outcome, std::string description = {});
    // Runs on the installer's thread before it ends (after a hold is released).
    void setHook(std::function<void()> hook);
    // While held, a run waits (and ends with CancellationError when its token
    // is cancelled, as the real installer does).
    void hold();
    void release();

    std::size_t calls() const;     // runs started
    std::size_t finished() const;  // runs that have returned or thrown
    // Waits (generously) until `count` runs have started / finished; false on timeout.
    bool waitForCalls(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    bool waitForFinished(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    struct Core;
    std::shared_ptr<Core> core_;
};

}  // namespace velmora::test
