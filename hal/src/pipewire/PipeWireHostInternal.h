// The state behind a pwhost::Session, which its SourceFeeds share.
#pragma once

#include "velmora/hal/PipeWireHost.h"
#include "LingeringSources.h"
#include "PipeWireInternal.h"
#include "RecorderTargets.h"

#include <pipewire/filter.h>
#include <pipewire/pipewire.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora::hal::pwhost {

struct Session::Impl {
    using Clock = std::chrono::steady_clock;

    Impl(std::string ownerSocket, std::string name, std::function<void()> wakeFn)
        : owner(std::move(ownerSocket)),
          logName(std::move(name)),
          wake(std::move(wakeFn)) {}

    // One line on standard error, prefixed with the log name.
    void log(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    const std::string owner;
    const std::string logName;
    const std::function<void()> wake;

    std::shared_ptr<pwimpl::Loop> loop;
    pw_core* core = nullptr;
    spa_hook coreListener{};
    std::atomic<bool> coreLost{false};
    std::atomic<int> doneSeq{-1};
    Clock::time_point reconnectAt = Clock::time_point::min();
    std::chrono::milliseconds reconnectDelay{100};

    std::unique_ptr<pwimpl::RecorderTargets> recorderTargets;  // while connected
    std::unique_ptr<pwimpl::LingeringSources> lingering;       // while connected
    // Sources of ours that vanished: added on the loop thread, taken by the
    // control thread.
    std::vector<std::uint32_t> removedSources;
    std::atomic<bool> strayAppeared{false};

    struct Placeholder {
        pw_filter* filter = nullptr;
        spa_hook listener{};
        std::uint32_t id = kNoID;
        bool failed = false;
        pwimpl::Loop* loop = nullptr;
    };
    std::vector<std::unique_ptr<Placeholder>> placeholders;

    void waitLocked(const std::function<bool()>& done);
    void destroyPlaceholderLocked(Placeholder& p);

    static void onCoreError(void* data, uint32_t id, int, int res, const char* message);
    static void onCoreDone(void* data, uint32_t id, int seq);
    static void onPlaceholderState(void* data, pw_filter_state, pw_filter_state state, const char*);
};

}  // namespace velmora::hal::pwhost
