// Holds the model's audio-control queue inside a sink start until released,
// so a test can look at the model (or a window) while it is still starting.
// The first call of `op` (on `selector`, or any) blocks; calls of other
// kinds pass. Release it before the model stops: the stop queues behind
// the held start.
#pragma once

#include "velmora/hal/SimulatedAudioSystem.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velmora::test {

class SinkStartGate {
public:
    SinkStartGate(hal::SimulatedAudioSystem& sim, hal::SimOp op,
                  AudioObjectPropertySelector selector = hal::kSimAnySelector)
        : sim_(sim) {
        sim_.setCallHook([this, op, selector](const hal::SimCall& call) -> OSStatus {
            if (call.op != op) return 0;
            if (selector != hal::kSimAnySelector && call.address.mSelector != selector) return 0;
            std::unique_lock lock(mutex_);
            entered_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
            return 0;
        });
    }
    // The hook points at this gate; no call may reach it afterwards.
    ~SinkStartGate() {
        release();
        sim_.setCallHook(nullptr);
    }
    SinkStartGate(const SinkStartGate&) = delete;
    SinkStartGate& operator=(const SinkStartGate&) = delete;

    bool waitEntered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return entered_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    hal::SimulatedAudioSystem& sim_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

}  // namespace velmora::test
