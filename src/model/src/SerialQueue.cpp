#include "velmora/model/SerialQueue.h"

#include <pthread.h>

#include <utility>

namespace velmora::model {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), worker_([this] { run(); }) {
    // The kernel keeps 15 bytes of a thread's name and refuses longer ones.
    ::pthread_setname_np(worker_.native_handle(), label_.substr(0, 15).c_str());
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    worker_.join();
}

void SerialQueue::submit(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        ++submitted_;
    }
    changed_.notify_all();
}

void SerialQueue::waitUntilIdle() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = submitted_;
    changed_.wait(lock, [&] { return completed_ >= target; });
}

void SerialQueue::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] { return ending_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // ending, and nothing left to run
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        try {
            if (job) job();
        } catch (...) {}
        job = nullptr;  // its captures go before the job counts as done
        lock.lock();
        ++completed_;
        changed_.notify_all();
    }
}

}  // namespace velmora::model
