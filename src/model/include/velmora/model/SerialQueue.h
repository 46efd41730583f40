// A serial queue backed by one worker thread: jobs run one at a time, in the
// order they were submitted, never on the submitting thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace velmora::model {

class SerialQueue {
public:
    // Starts the worker thread and names it after `label` (as much of it as
    // the system keeps: 15 bytes on Linux).
    explicit SerialQueue(std::string label);
    // Runs every job already submitted, then ends the worker thread.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Queues `job` and returns at once. An exception that escapes a job is
    // dropped, so one failing job never stops the queue.
    void submit(std::function<void()> job);

    // Blocks until every job submitted before the call has finished. Must not
    // be called from a job of this queue.
    void waitUntilIdle();

    const std::string& label() const noexcept { return label_; }
    std::thread::id threadID() const noexcept { return worker_.get_id(); }

private:
    void run();

    const std::string label_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> jobs_;
    std::uint64_t submitted_ = 0;
    std::uint64_t completed_ = 0;
    bool ending_ = false;
    std::thread worker_;  // last: starts after every other member exists
};

}  // namespace velmora::model
