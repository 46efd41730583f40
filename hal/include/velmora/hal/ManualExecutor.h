// An Executor that stands in for an event loop in tests: posted jobs wait in
// a queue until the test runs them, so every interleaving of deferred work is
// under the test's control.
#pragma once

#include "velmora/hal/AudioSystem.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace velmora::hal {

class ManualExecutor final : public Executor {
public:
    // Thread-safe; only queues the job, never runs it.
    void post(std::function<void()> job) override;

    // Runs the oldest queued job on the calling thread. False when none was queued.
    bool runOne();
    // Runs the most recently queued job, ahead of older ones: for a test that
    // needs a result from one thread applied before one that another thread
    // happened to post first. False when none was queued.
    bool runNewest();
    // Runs queued jobs, including those queued while running, until none is
    // left or `limit` have run. Returns how many ran.
    std::size_t runAll(std::size_t limit = 100000);
    std::size_t pending() const;
    // Drops every queued job without running it.
    void clear();

private:
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
};

}  // namespace velmora::hal
