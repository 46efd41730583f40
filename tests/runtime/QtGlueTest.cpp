// The main-thread executor and the clock the model runs on in the program.
#include "velmora/runtime/QtMainExecutor.h"
#include "velmora/runtime/QtModelClock.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::runtime {
namespace {

using namespace std::chrono_literals;

// Runs the event loop until `done` holds; false if it never does within a
// generous deadline (only keeps a broken run from hanging).
bool runLoopUntil(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    // The deadline is fixed once, before the first turn, and checked only between turns. A `done`
    // or a handler that blocks can therefore overrun it.
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        // Each turn gives the calling thread's event loop about 10 ms to deliver posted jobs and
        // timers. The single shot is what ends exec(): without it an idle loop would wait on and
        // neither `done` nor the deadline would be looked at again.
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// Four threads post 200 jobs each. Every job notes its poster and its number, so the order can be
// checked per poster; how the posters interleave is left open.
TEST(QtMainExecutor, JobsFromManyThreadsRunOnTheMainThreadInEachPostersOrder) {
    QtMainExecutor executor;
    constexpr int kThreads = 4;
    constexpr int kJobs = 200;
    std::mutex mutex;
    std::map<int, std::vector<int>> seen;  // only touched on the main thread, but checked under the lock
    std::atomic<int> offMain{0};
    std::atomic<int> ran{0};
    const QThread* main = QThread::currentThread();

    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is copied because the loop goes on changing it while the thread runs.
        posters.emplace_back([&, t] {
            for (int i = 0; i < kJobs; ++i) {
                // The job runs long after this iteration, so it needs its own `t` and `i`. The
                // rest is held by reference and must outlive the last job, which the wait for the
                // full count below takes care of.
                executor.post([&, t, i] {
                    if (QThread::currentThread() != main) ++offMain;
                    std::lock_guard lock(mutex);
                    seen[t].push_back(i);
                    // Counted last, after the push: once `ran` reaches 800, no entry of `seen` is
                    // still to come.
                    ++ran;
                });
            }
        });
    }
    // The main thread is blocked here and runs no job meanwhile, so post() must return without
    // waiting for its job, or the join would never end.
    for (auto& p : posters) p.join();
    // 4 threads times 200 jobs, so the wait ends at 800.
    ASSERT_TRUE(runLoopUntil([&] { return ran == kThreads * kJobs; }));
    EXPECT_EQ(offMain, 0);
    for (int t = 0; t < kThreads; ++t) {
        std::vector<int> expected(kJobs);
        for (int i = 0; i < kJobs; ++i) expected[std::size_t(i)] = i;
        EXPECT_EQ(seen[t], expected) << "poster " << t;
    }
}

TEST(QtMainExecutor, APostFromTheMainThreadRunsLaterNotInline) {
    QtMainExecutor executor;
    std::vector<int> order;
    executor.post([&] {
        order.push_back(1);
        // Posted from inside a running job, this must wait until that job has returned. Run inline
        // it would give 1, 3, 2.
        executor.post([&] { order.push_back(3); });
        order.push_back(2);
    });
    // The event loop has not run since post(), so anything in `order` by now would have been run
    // inline.
    EXPECT_TRUE(order.empty());
    ASSERT_TRUE(runLoopUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(QtMainExecutor, QueuedJobsAreDroppedWhenItIsDestroyedOnTheMainThread) {
    auto counter = std::make_shared<int>(0);
    {
        QtMainExecutor executor;
        // The job holds a copy of the pointer, which makes two owners for as long as the job
        // exists.
        executor.post([counter] { ++*counter; });
    }
    // A count of 1 would also fit a job that ran and was then freed; the counter still being 0
    // below tells the two apart.
    EXPECT_EQ(counter.use_count(), 1) << "the dropped job released what it held";
    runLoopUntil([] { return true; });
    EXPECT_EQ(*counter, 0);
}

TEST(QtMainExecutor, ALastOwnerOnAWorkerLetsQueuedJobsRunOnTheMainThreadFirst) {
    auto ranOn = std::make_shared<const QThread*>(nullptr);
    {
        auto executor = std::make_shared<QtMainExecutor>();
        executor->post([ranOn] { *ranOn = QThread::currentThread(); });
        // The pointer is moved into the thread, so its reset() there drops the last reference and
        // the executor is destroyed off the main thread. The join makes sure this has happened
        // before the wait begins.
        std::thread([e = std::move(executor)]() mutable { e.reset(); }).join();
    }
    // The count falls to 1 once the job and its copy are gone. A job dropped without running would
    // get this far too, but would leave a null thread for the next check to catch.
    ASSERT_TRUE(runLoopUntil([&] { return ranOn.use_count() == 1; }));
    EXPECT_EQ(*ranOn, QThread::currentThread());
}

TEST(QtModelClock, NowIsTheWallClock) {
    QtModelClock clock;
    const auto before = std::chrono::system_clock::now();
    const auto now = clock.now();
    const auto after = std::chrono::system_clock::now();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

TEST(QtModelClock, TimersFireOnTheMainThreadOnceOrUntilInvalidated) {
    QtModelClock clock;
    const QThread* main = QThread::currentThread();
    int single = 0;
    int repeating = 0;
    bool offMain = false;
    // The handle is kept to the end of the test, since destroying it would cancel the timer.
    auto once = clock.schedule(5ms, false, [&] {
        offMain |= QThread::currentThread() != main;
        ++single;
    });
    // Declared before it is assigned so that the callback can reach its own timer through the
    // reference.
    std::unique_ptr<model::ModelTimer> repeat;
    repeat = clock.schedule(5ms, true, [&] {
        offMain |= QThread::currentThread() != main;
        if (++repeating == 3) repeat->invalidate();
    });
    ASSERT_TRUE(runLoopUntil([&] { return repeating >= 3 && single >= 1; }));
    // Long enough for further fires to show up, if there were any.
    bool sentinelFired = false;
    // 60 ms is twelve periods of the 5 ms timers, time enough for a second single fire or a fourth
    // repeat to be counted.
    auto marker = clock.schedule(60ms, false, [&] { sentinelFired = true; });
    ASSERT_TRUE(runLoopUntil([&] { return sentinelFired; }));
    EXPECT_EQ(single, 1);
    EXPECT_EQ(repeating, 3);
    EXPECT_FALSE(offMain);
}

TEST(QtModelClock, ATimerMayBeDestroyedFromItsOwnFire) {
    QtModelClock clock;
    int fired = 0;
    std::unique_ptr<model::ModelTimer> timer;
    // The captured state must survive the timer's destruction inside the call.
    auto payload = std::make_shared<int>(7);
    // A repeating timer, so that a count of 1 shows the reset stopped it and not that it had run
    // out.
    timer = clock.schedule(1ms, true, [&, payload] {
        ++fired;
        timer.reset();
        // Read after the reset on purpose: `payload` lives in the callback itself, which must
        // therefore stay alive until the call returns, even with its timer gone.
        EXPECT_EQ(*payload, 7);
    });
    ASSERT_TRUE(runLoopUntil([&] { return fired >= 1; }));
    bool later = false;
    auto marker = clock.schedule(30ms, false, [&] { later = true; });
    ASSERT_TRUE(runLoopUntil([&] { return later; }));
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(timer, nullptr);
}

TEST(QtModelClock, DestroyingATimerBeforeItFiresCancelsIt) {
    QtModelClock clock;
    bool fired = false;
    // The handle is dropped before the event loop gets a turn, so the timer had no chance to fire
    // first.
    clock.schedule(1ms, false, [&] { fired = true; }).reset();
    bool later = false;
    auto marker = clock.schedule(30ms, false, [&] { later = true; });
    ASSERT_TRUE(runLoopUntil([&] { return later; }));
    EXPECT_FALSE(fired);
}

}  // namespace
}  // namespace velmora::runtime
