// The thread loop and context shared by one system's connections.
#include "PipeWireInternal.h"

#include <mutex>

namespace velmora::hal::pwimpl {

// Each failure returns null and lets the destructor release whatever was already made.
std::shared_ptr<Loop> Loop::create(const char* name, Scheduling scheduling) {
    static std::once_flag initOnce;
    std::call_once(initOnce, [] { pw_init(nullptr, nullptr); });
    std::shared_ptr<Loop> self(new Loop());
    self->loop_ = pw_thread_loop_new(name, nullptr);
    if (!self->loop_) return nullptr;
    pw_loop* loop = pw_thread_loop_get_loop(self->loop_);
    if (scheduling == Scheduling::realtime)
        self->context_ = pw_context_new(loop, pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    // Also the path for normal scheduling, where no context has been tried yet.
    if (!self->context_) self->context_ = pw_context_new(loop, nullptr, 0);
    if (!self->context_) return nullptr;
    if (pw_thread_loop_start(self->loop_) < 0) return nullptr;
    return self;
}

Loop::~Loop() {
    // The thread stops first, so that no callback runs while the context goes; the context was
    // built on the loop, so the loop is destroyed last.
    if (loop_) pw_thread_loop_stop(loop_);
    if (context_) pw_context_destroy(context_);
    if (loop_) pw_thread_loop_destroy(loop_);
}

}  // namespace velmora::hal::pwimpl
