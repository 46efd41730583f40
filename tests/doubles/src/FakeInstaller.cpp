/*
 * Plays a scripted installation on whichever thread calls the function, using state shared with
 * the test under one mutex. A run counts itself as started, waits while held, copies its settings,
 * calls the hook and then returns or throws. One condition variable announces starts, finishes and
 * releases, so each waiter checks its own condition again.
 */
#include "velmora/test/FakeInstaller.h"

#include "velmora/core/Error.h"
#include "velmora/install/DriverInstaller.h"

#include <utility>

namespace velmora::test {

struct FakeInstaller::Core {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Outcome outcome = Outcome::succeed;
    std::string description;
    std::function<void()> hook;
    bool held = false;
    std::size_t calls = 0;
    std::size_t finished = 0;
};

FakeInstaller::FakeInstaller() : core_(std::make_shared<Core>()) {}

std::function<void(const install::CancellationToken&)> FakeInstaller::function() const {
    return [core = core_](const install::CancellationToken& token) {
        std::unique_lock lock(core->mutex);
        ++core->calls;
        core->changed.notify_all();
        // Counts the run as finished however it leaves.
        struct Finish {
            Core& core;
            std::unique_lock<std::mutex>& lock;
            // Runs before lock is destroyed, and leaves the mutex owned for it to release. A run
            // cancelled while held still owns the mutex, and locking it twice would throw.
            ~Finish() {
                if (!lock.owns_lock()) lock.lock();
                ++core.finished;
                core.changed.notify_all();
            }
        } finish{*core, lock};
        // The token has no wake-up of its own, so look at it in short slices.
        while (core->held) {
            // Checked only while held; otherwise a cancelled token does not change the outcome.
            if (token.isCancelled()) throw install::CancellationError();
            core->changed.wait_for(lock, std::chrono::milliseconds(5));
        }
        // Copied under the lock, so what the hook sets applies from the next run.
        auto hook = core->hook;
        const Outcome outcome = core->outcome;
        const std::string description = core->description;
        // Lets the hook call this object's methods, which lock the same mutex.
        lock.unlock();
        if (hook) hook();
        switch (outcome) {
            case Outcome::succeed: return;
            case Outcome::fail: throw core::Error(core::kPOSIXErrorDomain, 1, description);
            case Outcome::cancel: throw install::CancellationError();
        }
    };
}

void FakeInstaller::setOutcome(Outcome outcome, std::string description) {
    std::lock_guard lock(core_->mutex);
    core_->outcome = outcome;
    core_->description = std::move(description);
}

void FakeInstaller::setHook(std::function<void()> hook) {
    std::lock_guard lock(core_->mutex);
    core_->hook = std::move(hook);
}

void FakeInstaller::hold() {
    std::lock_guard lock(core_->mutex);
    core_->held = true;
}

void FakeInstaller::release() {
    std::lock_guard lock(core_->mutex);
    // A hold() that comes before the waiting run wakes keeps it waiting.
    core_->held = false;
    core_->changed.notify_all();
}

std::size_t FakeInstaller::calls() const {
    std::lock_guard lock(core_->mutex);
    return core_->calls;
}

std::size_t FakeInstaller::finished() const {
    std::lock_guard lock(core_->mutex);
    return core_->finished;
}

bool FakeInstaller::waitForCalls(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(core_->mutex);
    // Counts since construction: after two runs, waiting for another takes 3, while 2 returns at
    // once.
    return core_->changed.wait_for(lock, timeout, [&] { return core_->calls >= count; });
}

bool FakeInstaller::waitForFinished(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(core_->mutex);
    return core_->changed.wait_for(lock, timeout, [&] { return core_->finished >= count; });
}

}  // namespace velmora::test
