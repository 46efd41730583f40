// A timer thread on the receiver's side: calls a function at a fixed period
// (on a monotonic schedule; a late wake-up skips the ticks it missed rather
// than bunching them) until stopped. The latency controller's tick() runs on
// it, to read a sink's backlog between packets and conceal a late one; it
// never touches a real-time thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace velmora::delivery {

class DeliveryTicker {
public:
    using Clock = std::chrono::steady_clock;
    using Tick = std::function<void(Clock::time_point)>;

    // Starts the thread. Throws std::invalid_argument for a period that is not
    // positive or an empty function, std::system_error when no thread can be
    // made.
    DeliveryTicker(Clock::duration period, Tick tick);
    // Stops and joins.
    ~DeliveryTicker();
    DeliveryTicker(const DeliveryTicker&) = delete;
    DeliveryTicker& operator=(const DeliveryTicker&) = delete;

    // Returns once the thread has ended: no tick runs after it. Idempotent;
    // not from inside a tick.
    void stop();

private:
    void run();

    const Clock::duration period_;
    const Tick tick_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace velmora::delivery
