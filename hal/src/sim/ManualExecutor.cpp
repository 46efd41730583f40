/*
 * Keeps posted jobs in a queue until the caller asks for them, so each job runs on the calling
 * thread at a moment the caller picks. The lock guards only the queue and is never held while a
 * job runs.
 */
#include "velmora/hal/ManualExecutor.h"

#include <utility>

namespace velmora::hal {

void ManualExecutor::post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
}

bool ManualExecutor::runOne() {
    std::function<void()> job;
    {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) return false;
        job = std::move(jobs_.front());
        jobs_.pop_front();
    }
    // Run (and destroy) outside the lock: a job may post further jobs.
    if (job) job();
    return true;
}

bool ManualExecutor::runNewest() {
    std::function<void()> job;
    {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) return false;
        job = std::move(jobs_.back());
        jobs_.pop_back();
    }
    if (job) job();
    return true;
}

// Jobs posted by a running job count too, so one that keeps reposting itself stops only at the
// limit.
std::size_t ManualExecutor::runAll(std::size_t limit) {
    std::size_t ran = 0;
    while (ran < limit && runOne()) ++ran;
    return ran;
}

std::size_t ManualExecutor::pending() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

void ManualExecutor::clear() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        // Swapped out so the jobs' captures are destroyed after the lock is released.
        dropped.swap(jobs_);
    }
}

}  // namespace velmora::hal
