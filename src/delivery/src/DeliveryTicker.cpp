/*
 * Calls tick_ on its own thread about once per period until stop() or the destructor ends and
 * joins it.
 */
#include "velmora/delivery/DeliveryTicker.h"

#include <stdexcept>
#include <utility>

namespace velmora::delivery {

DeliveryTicker::DeliveryTicker(Clock::duration period, Tick tick) : period_(period), tick_(std::move(tick)) {
    if (period_ <= Clock::duration::zero() || !tick_) throw std::invalid_argument("invalid delivery ticker");
    // Started last, since run() uses the other members.
    thread_ = std::thread([this] { run(); });
}

DeliveryTicker::~DeliveryTicker() { stop(); }

void DeliveryTicker::stop() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void DeliveryTicker::run() {
    auto next = Clock::now() + period_;
    std::unique_lock guard(lock_);
    for (;;) {
        if (wake_.wait_until(guard, next, [this] { return stopping_; })) return;
        // Released so that stop() can set its flag during a tick.
        guard.unlock();
        const auto now = Clock::now();
        tick_(now);
        // The next tick on the schedule, skipping any that were missed.
        next += period_;
        // With a 20 ms period, a tick due at 100 but run at 125 is followed by 145, not 120.
        if (next <= now) next = now + period_;
        guard.lock();
    }
}

}  // namespace velmora::delivery
