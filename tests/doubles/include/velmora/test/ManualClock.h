// A clock the test steps by hand. Wall-clock "now" and the monotonic time that
// drives timers are kept apart, so a test can set the wall clock back without
// firing or delaying any timer.
#pragma once

#include "velmora/model/ModelServices.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora::test {

class ManualClock final : public model::ModelClock {
public:
    // Starts at an arbitrary fixed instant (not the epoch, so that a clock set
    // back stays representable).
    ManualClock();

    TimePoint now() override;
    std::unique_ptr<model::ModelTimer> schedule(std::chrono::nanoseconds interval, bool repeats,
                                                std::function<void()> fire) override;

    // Sets the wall clock only; timers are not affected.
    void setNow(TimePoint now);
    // Moves both clocks forward by `duration` and fires, on the calling
    // thread, every timer that falls due on the way, in time order (ties in
    // the order they were scheduled); a repeating timer fires as often as it
    // is due. While a timer fires, now() reads its due time. Returns how many
    // fires ran.
    std::size_t advance(std::chrono::nanoseconds duration);

    // Timers that are scheduled and not invalidated (a one-shot timer that
    // has fired no longer counts).
    std::size_t activeTimers() const;
    // The intervals of the active timers, in scheduling order.
    std::vector<std::chrono::nanoseconds> activeIntervals() const;

private:
    struct Entry;
    struct Core;
    class Timer;

    // Shared with the timers, which may outlive the clock.
    std::shared_ptr<Core> core_;
};

}  // namespace velmora::test
