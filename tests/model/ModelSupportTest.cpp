// The machinery under the model: the audio-control queue, the stepped clock
// and the manual main thread that every other model test relies on.
#include "velmora/model/SerialQueue.h"
#include "velmora/test/ManualClock.h"
#include "velmora/test/ManualExecutor.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::model {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueueTest, RunsJobsInSubmissionOrderOnOneNamedThread) {
    SerialQueue queue("velmora.audio-control");
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::string name;
    for (int i = 0; i < 200; ++i) {
        // Each job takes its own copy of i because it may run after the loop has moved on. The
        // other locals are captured by reference and, being declared after the queue, are
        // destroyed before it, so waitUntilIdle() below is what guarantees that no job still
        // touches them.
        queue.submit([&, i] {
            std::lock_guard lock(mutex);
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
            if (i == 0) {
                char buffer[32] = {};
                ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
                name = buffer;
            }
        });
    }
    queue.waitUntilIdle();
    std::lock_guard lock(mutex);
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
    for (auto id : threads) EXPECT_EQ(id, queue.threadID());
    EXPECT_NE(queue.threadID(), std::this_thread::get_id());
    // The kernel keeps the first 15 bytes of the label.
    EXPECT_EQ(name, "velmora.audio-c");
    EXPECT_EQ(queue.label(), "velmora.audio-control");
}

TEST(SerialQueueTest, DestructionRunsWhatWasSubmittedAndAFailingJobDoesNotStopTheQueue) {
    std::atomic<int> ran{0};
    {
        SerialQueue queue("test.queue");
        queue.submit([] { std::this_thread::sleep_for(20ms); });
        // The ten counting jobs are queued behind this throw, so a count of 10 requires the queue
        // to survive the exception. The sleeping job before it holds the worker, leaving work for
        // the destructor to finish.
        queue.submit([] { throw std::runtime_error("job failed"); });
        for (int i = 0; i < 10; ++i) queue.submit([&] { ran.fetch_add(1); });
    }
    EXPECT_EQ(ran.load(), 10);
}

TEST(ManualClockTest, FiresDueTimersInTimeOrderAndRepeatingOnesAsOftenAsDue) {
    test::ManualClock clock;
    std::vector<std::string> fired;
    auto start = clock.now();
    auto repeating = clock.schedule(500ms, true, [&] { fired.push_back("tick"); });
    auto once = clock.schedule(1200ms, false, [&] {
        fired.push_back("once");
        // While a callback runs, the clock shows that timer's due time, not the 2 s that advance()
        // is heading for.
        EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(1200));
    });
    // Due within 2 s: ticks at 500, 1000, 1500 and 2000 ms plus the one-shot at 1200 ms, five
    // calls in all. A timer due exactly at the end of the step still fires.
    EXPECT_EQ(clock.advance(2s), 5u);
    EXPECT_EQ(fired, (std::vector<std::string>{"tick", "tick", "once", "tick", "tick"}));
    EXPECT_EQ(clock.now() - start, std::chrono::seconds(2));
    EXPECT_EQ(clock.activeTimers(), 1u);  // the one-shot timer is spent

    repeating->invalidate();
    fired.clear();
    EXPECT_EQ(clock.advance(2s), 0u);
    EXPECT_TRUE(fired.empty());
}

TEST(ManualClockTest, SettingTheWallClockBackMovesNoTimer) {
    test::ManualClock clock;
    int fires = 0;
    auto timer = clock.schedule(1s, false, [&] { ++fires; });
    // Timers count the time passed through advance(), not the wall clock: after the jump back, 999
    // ms plus 1 ms still completes the one second.
    clock.setNow(clock.now() - 1h);
    EXPECT_EQ(clock.advance(999ms), 0u);
    EXPECT_EQ(clock.advance(1ms), 1u);
    EXPECT_EQ(fires, 1);
}

TEST(ManualClockTest, DestroyingATimerInvalidatesItEvenAfterTheClockIsGone) {
    // Declared outside the block so that it outlives the clock.
    std::unique_ptr<ModelTimer> timer;
    int fires = 0;
    {
        test::ManualClock clock;
        timer = clock.schedule(1s, true, [&] { ++fires; });
        auto other = clock.schedule(1s, true, [&] { ++fires; });
        // Dropped before it is due, so the step below counts one call instead of two.
        other.reset();
        clock.advance(1s);
        EXPECT_EQ(fires, 1);
    }
    timer.reset();  // must not touch the destroyed clock
}

TEST(ManualExecutorTest, PostOnlyQueuesAndRunAllIncludesJobsPostedWhileRunning) {
    test::ManualExecutor executor;
    std::vector<int> order;
    // Joining before the next post fixes the order: the job from the other thread is queued first,
    // yet runs only when this thread calls runOne().
    std::thread([&] { executor.post([&] { order.push_back(1); }); }).join();
    executor.post([&] {
        order.push_back(2);
        executor.post([&] { order.push_back(3); });
    });
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(executor.pending(), 2u);
    EXPECT_TRUE(executor.runOne());
    EXPECT_EQ(order, (std::vector<int>{1}));
    // Two jobs: the one still queued and the one it posts while running.
    EXPECT_EQ(executor.runAll(), 2u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(executor.runOne());
}

}  // namespace
}  // namespace velmora::model
