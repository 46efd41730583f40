// The model's main thread in the program: jobs posted from any thread run one
// at a time, in order, in the Qt event loop of the thread that created the
// executor.
#pragma once

#include "velmora/hal/AudioSystem.h"

#include <functional>
#include <memory>

class QObject;

namespace velmora::runtime {

class QtMainExecutor final : public hal::Executor {
public:
    // Create on the main thread, after the QCoreApplication.
    QtMainExecutor();
    // On the main thread, jobs still queued are dropped unrun. Destroyed on
    // another thread (its last owner was a worker), the executor queues its
    // own deletion behind them, so they still run, on the main thread.
    ~QtMainExecutor() override;
    QtMainExecutor(const QtMainExecutor&) = delete;
    QtMainExecutor& operator=(const QtMainExecutor&) = delete;

    // Thread-safe; never runs `job` inline, even from the main thread.
    void post(std::function<void()> job) override;

private:
    // Lives on the main thread; the queued calls are addressed to it.
    QObject* context_;
};

}  // namespace velmora::runtime
