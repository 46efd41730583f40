/*
 * Simulates time that moves only when a test says so. Timers are shared entries in a core guarded
 * by one mutex; the handle given to the caller holds weak references, so it may outlive the clock.
 * advance() steps to each due moment in turn and runs the callback there without the lock, while
 * setNow() changes the wall time alone and leaves due times as they are.
 */
#include "velmora/test/ManualClock.h"

#include <algorithm>
#include <utility>

namespace velmora::test {

struct ManualClock::Entry {
    // Breaks ties: of two entries due at the same moment, the one scheduled first fires first.
    std::uint64_t sequence;
    std::chrono::nanoseconds due;
    std::chrono::nanoseconds interval;
    bool repeats;
    bool active = true;
    std::function<void()> fire;
};

struct ManualClock::Core {
    mutable std::mutex mutex;
    TimePoint wall;
    std::chrono::nanoseconds monotonic{0};
    std::uint64_t nextSequence = 0;
    std::vector<std::shared_ptr<Entry>> entries;
};

class ManualClock::Timer final : public model::ModelTimer {
public:
    Timer(std::weak_ptr<Core> core, std::weak_ptr<Entry> entry) : core_(std::move(core)), entry_(std::move(entry)) {}
    ~Timer() override { invalidate(); }
    void invalidate() override {
        auto core = core_.lock();
        if (!core) return;
        std::function<void()> dropped;  // destroyed after the lock is released
        std::lock_guard lock(core->mutex);
        if (auto entry = entry_.lock()) {
            entry->active = false;
            dropped = std::move(entry->fire);
            // A second invalidate() finds nothing left to erase, so calling it before the
            // destructor does is harmless.
            std::erase(core->entries, entry);
        }
    }

private:
    std::weak_ptr<Core> core_;
    std::weak_ptr<Entry> entry_;
};

namespace {
using WallDuration = std::chrono::system_clock::duration;
}

ManualClock::ManualClock() : core_(std::make_shared<Core>()) {
    core_->wall = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};
}

model::ModelClock::TimePoint ManualClock::now() {
    std::lock_guard lock(core_->mutex);
    return core_->wall;
}

std::unique_ptr<model::ModelTimer> ManualClock::schedule(std::chrono::nanoseconds interval, bool repeats,
                                                         std::function<void()> fire) {
    // A zero interval would make a repeating timer fire forever in one advance.
    interval = std::max(interval, std::chrono::nanoseconds(1));
    std::lock_guard lock(core_->mutex);
    auto entry = std::make_shared<Entry>(
        Entry{core_->nextSequence++, core_->monotonic + interval, interval, repeats, true, std::move(fire)});
    core_->entries.push_back(entry);
    return std::make_unique<Timer>(core_, entry);
}

void ManualClock::setNow(TimePoint now) {
    std::lock_guard lock(core_->mutex);
    core_->wall = now;
}

std::size_t ManualClock::advance(std::chrono::nanoseconds duration) {
    std::size_t fired = 0;
    std::chrono::nanoseconds target;
    {
        std::lock_guard lock(core_->mutex);
        // Fixed once at the start, so a timer scheduled by a callback also fires in this call if
        // it is due by then.
        target = core_->monotonic + duration;
    }
    while (true) {
        std::function<void()> fire;
        {
            std::lock_guard lock(core_->mutex);
            std::shared_ptr<Entry> next;
            for (auto& entry : core_->entries) {
                if (!entry->active || entry->due > target) continue;
                if (!next || entry->due < next->due || (entry->due == next->due && entry->sequence < next->sequence)) {
                    next = entry;
                }
            }
            if (!next) break;
            core_->wall += std::chrono::duration_cast<WallDuration>(next->due - core_->monotonic);
            // Time stops at each due moment: advancing 10 ms with a 3 ms repeating timer fires at
            // 3, 6 and 9, and the code after the loop adds the last 1 ms.
            core_->monotonic = next->due;
            // Copied, not moved: a repeating entry needs it again, and a callback that invalidates
            // its own timer must not destroy the function being run.
            fire = next->fire;
            if (next->repeats) {
                next->due += next->interval;
            } else {
                next->active = false;
                std::erase(core_->entries, next);
            }
        }
        ++fired;
        // Outside the lock: a fire may schedule or invalidate timers.
        if (fire) fire();
    }
    std::lock_guard lock(core_->mutex);
    core_->wall += std::chrono::duration_cast<WallDuration>(target - core_->monotonic);
    core_->monotonic = target;
    return fired;
}

std::size_t ManualClock::activeTimers() const {
    std::lock_guard lock(core_->mutex);
    return static_cast<std::size_t>(
        std::count_if(core_->entries.begin(), core_->entries.end(), [](const auto& entry) { return entry->active; }));
}

std::vector<std::chrono::nanoseconds> ManualClock::activeIntervals() const {
    std::lock_guard lock(core_->mutex);
    std::vector<std::chrono::nanoseconds> intervals;
    for (const auto& entry : core_->entries) {
        if (entry->active) intervals.push_back(entry->interval);
    }
    return intervals;
}

}  // namespace velmora::test
