// One device's source, the host's stream that feeds it, the link between
// them and the clock that drives both.
#include "PipeWireHostInternal.h"

#include <spa/utils/result.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmora::hal::pwhost {

namespace {

// The feed is nobody's to move: a class the session manager and the Pulse
// server do not handle (so they neither link it nor list it as a playback
// stream), linked by the host itself.
constexpr const char* kFeedClass = "Velmora/Feed";

}  // namespace

struct SourceFeed::Impl {
    SourceFeed* self = nullptr;
    Session::Impl* session = nullptr;
    FeedIO* io = nullptr;
    std::string uid;
    std::string name;

    // While this connection is the one that made the source.
    pw_proxy* sourceProxy = nullptr;
    spa_hook sourceListener{};
    pw_proxy* clock = nullptr;
    pw_stream* stream = nullptr;
    spa_hook streamListener{};
    pw_proxy* link = nullptr;
    spa_hook linkListener{};
    std::atomic<bool> linkFailed{false};
    std::atomic<bool> linkWarned{false};  // a failure reported since the last link made
    Clock::time_point relinkAt = Clock::time_point::max();
    std::chrono::milliseconds relinkDelay{100};  // grows while the source has no port yet
    // The device's rate, for the data thread's sample time.
    std::atomic<double> rate{0};

    static void onSourceBound(void* data, uint32_t id);
    static void onSourceError(void* data, int seq, int res, const char* message);
    static void onStreamState(void* data, pw_stream_state, pw_stream_state state, const char* error);
    static void onStreamProcess(void* data);
    static void onLinkError(void* data, int seq, int res, const char* message);
    static void onLinkBound(void* data, uint32_t id);
    static void onLinkRemoved(void* data);

    void destroyLink() {
        spa_hook_remove(&linkListener);
        pw_proxy_destroy(link);
        link = nullptr;
    }
};

SourceFeed::SourceFeed(Session& session, FeedIO& io, std::string uid, std::string name)
    : session_(session),
      impl_(std::make_unique<Impl>()) {
    impl_->self = this;
    impl_->session = session.impl_.get();
    impl_->io = &io;
    impl_->uid = std::move(uid);
    impl_->name = std::move(name);
}

SourceFeed::~SourceFeed() = default;

bool SourceFeed::hasSourceLocked() const { return sourceID_.load() != kNoID || impl_->sourceProxy; }
bool SourceFeed::hasFeedLocked() const { return impl_->stream != nullptr; }

void SourceFeed::Impl::onSourceBound(void* data, uint32_t id) {
    auto* f = static_cast<Impl*>(data);
    if (f->self->sourceID_.exchange(id) != id) f->session->wake();
    f->session->loop->signal();
}

void SourceFeed::Impl::onSourceError(void* data, int, int res, const char* message) {
    auto* f = static_cast<Impl*>(data);
    f->session->log("cannot make the source for %s: %s (%s)", f->uid.c_str(), spa_strerror(res),
                    message ? message : "");
    f->self->sourceFailed_.store(true);
    f->session->loop->signal();
}

bool SourceFeed::adoptSourceLocked(std::uint32_t rate, const std::function<bool(std::uint32_t)>& taken) {
    Session::Impl& s = *impl_->session;
    if (!s.lingering) return false;
    // Only a source in the format this host would make for the device now:
    // one in another takes the sound through a conversion the recorders did
    // not ask for.
    for (std::uint32_t id : s.lingering->named(impl_->uid, rate)) {
        if (taken(id)) continue;
        adopted_ = true;
        sourceID_.store(id);
        if (s.recorderTargets) s.recorderTargets->addSource(impl_->uid);
        return true;
    }
    return false;
}

void SourceFeed::createSourceLocked(std::uint32_t rate) {
    Session::Impl& s = *impl_->session;
    if (!s.lingering) return;
    static const pw_proxy_events events = [] {
        pw_proxy_events e{};
        e.version = PW_VERSION_PROXY_EVENTS;
        e.bound = &Impl::onSourceBound;
        e.error = &Impl::onSourceError;
        return e;
    }();
    adopted_ = false;
    sourceFailed_.store(false);
    impl_->sourceProxy = s.lingering->create(impl_->uid, impl_->name, rate);
    if (!impl_->sourceProxy) {
        s.log("cannot make the source for %s: %s", impl_->uid.c_str(), std::strerror(errno));
        sourceFailed_.store(true);
        return;
    }
    pw_proxy_add_listener(impl_->sourceProxy, &impl_->sourceListener, &events, impl_.get());
    if (s.recorderTargets) s.recorderTargets->addSource(impl_->uid);
}

void SourceFeed::Impl::onStreamState(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* f = static_cast<Impl*>(data);
    std::uint32_t id = pw_stream_get_node_id(f->stream);
    // A feed known late (after the host stopped waiting) is linked by the
    // control thread's next turn.
    if (id != SPA_ID_INVALID && f->self->feedID_.exchange(id) != id) f->session->wake();
    f->session->loop->signal();
    // Paused, disconnected or failed: the device's IO stops with it.
    f->io->feedStreaming(state == PW_STREAM_STATE_STREAMING);
    if (state == PW_STREAM_STATE_ERROR) f->session->log("feed for %s failed: %s", f->uid.c_str(), error ? error : "");
}

// PipeWire's data thread: one IO cycle.
void SourceFeed::Impl::onStreamProcess(void* data) {
    auto* f = static_cast<Impl*>(data);
    pw_stream* stream = f->stream;
    pwimpl::renderMono(stream, [f, stream](float* samples, std::uint32_t frames) {
        // The graph's position in device frames, so the device can tell a
        // cycle that never reached it (an xrun) from one that did.
        double sampleTime = -1;
        pw_time time{};
        if (pw_stream_get_time_n(stream, &time, sizeof time) == 0 && time.rate.denom != 0)
            sampleTime = double(time.ticks) * double(time.rate.num) * f->rate.load(std::memory_order_relaxed) /
                         double(time.rate.denom);
        f->io->feedCycle(samples, frames, sampleTime);
    });
}

// The host's stream, which PipeWire runs while a recorder reads the source,
// and its clock.
//
// The source, a null sink, can drive the graph, and alone in its group it
// would: a driver's output is made at the start of a cycle, from the input
// it got in the one before, so every sample fed to it would reach recorders a
// whole cycle late. A driver of the host's own in the feed's group (node.group),
// which outranks the source (it has no driver priority) but no real device,
// makes the source a follower: each cycle runs the feed, then the source,
// then the recorders. When the host ends, the clock goes with it and the
// source drives itself again, giving silence.
void SourceFeed::startFeedLocked(double rate) {
    Session::Impl& s = *impl_->session;
    Impl& f = *impl_;
    if (!s.core || f.stream) return;
    f.rate.store(rate);
    std::string group = f.uid + ".feed";
    if (!f.clock) {
        std::string clockName = f.uid + ".clock";
        pw_properties* clockProps = pw_properties_new(
            "factory.name", "support.node.driver", PW_KEY_NODE_NAME, clockName.c_str(), PW_KEY_NODE_GROUP,
            group.c_str(), PW_KEY_PRIORITY_DRIVER, "1", PW_KEY_OBJECT_LINGER, "false", nullptr);
        if (clockProps) {
            f.clock = static_cast<pw_proxy*>(pw_core_create_object(s.core, "spa-node-factory", PW_TYPE_INTERFACE_Node,
                                                                   PW_VERSION_NODE, &clockProps->dict, 0));
            pw_properties_free(clockProps);
        }
        // Without it the feed still works, a cycle later.
        if (!f.clock) s.log("cannot make the feed's clock for %s", f.uid.c_str());
    }
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = &Impl::onStreamState;
        e.process = &Impl::onStreamProcess;
        return e;
    }();
    const std::string& name = group;
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_CLASS, kFeedClass, PW_KEY_NODE_NAME,
        name.c_str(), PW_KEY_NODE_DESCRIPTION, f.name.c_str(), PW_KEY_NODE_AUTOCONNECT, "false",
        PW_KEY_NODE_DONT_RECONNECT, "true",
        // Its port, which the session manager would otherwise set up
        // (and does not for a node it does not handle).
        "adapter.auto-port-config", "{ mode = dsp monitor = false control = false position = preserve }",
        PW_KEY_NODE_GROUP, group.c_str(), nullptr);
    feedID_.store(kNoID);
    f.stream = pw_stream_new(s.core, name.c_str(), props);
    if (!f.stream) {
        s.log("cannot create a feed for %s: %s", f.uid.c_str(), std::strerror(errno));
        return;
    }
    pw_stream_add_listener(f.stream, &f.streamListener, &events, &f);
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_pod* params[1] = {pwimpl::buildFloatFormat(&b, std::uint32_t(rate + 0.5), 1)};
    int res = pw_stream_connect(f.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                pw_stream_flags(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS), params, 1);
    if (res < 0) {
        s.log("cannot start the feed of %s: %s", f.uid.c_str(), spa_strerror(res));
        destroyFeedLocked();
    }
}

void SourceFeed::Impl::onLinkError(void* data, int, int res, const char* message) {
    auto* f = static_cast<Impl*>(data);
    // Usually the source has no port yet (the session manager sets it up);
    // the control thread tries again shortly.
    f->linkFailed.store(true);
    if (!f->linkWarned.exchange(true))
        f->session->log("cannot link the feed of %s: %s (%s)", f->uid.c_str(), spa_strerror(res),
                        message ? message : "");
    f->session->wake();
}

void SourceFeed::Impl::onLinkBound(void* data, uint32_t) {
    auto* f = static_cast<Impl*>(data);
    f->relinkDelay = std::chrono::milliseconds(100);  // the loop lock is held here
    if (f->linkWarned.exchange(false)) f->session->log("linked the feed of %s", f->uid.c_str());
}

void SourceFeed::Impl::onLinkRemoved(void* data) {
    auto* f = static_cast<Impl*>(data);
    f->linkFailed.store(true);
    f->session->wake();
}

// The link ends with this process. It is passive: it does not by itself keep
// the graph running, so the device's IO runs only while a recorder reads the
// source.
void SourceFeed::linkLocked() {
    Session::Impl& s = *impl_->session;
    Impl& f = *impl_;
    std::uint32_t feed = feedID_.load(), source = sourceID_.load();
    if (!s.core || f.link || feed == kNoID || source == kNoID) return;
    static const pw_proxy_events events = [] {
        pw_proxy_events e{};
        e.version = PW_VERSION_PROXY_EVENTS;
        e.bound = &Impl::onLinkBound;
        e.error = &Impl::onLinkError;
        e.removed = &Impl::onLinkRemoved;
        return e;
    }();
    pw_properties* props = pw_properties_new(PW_KEY_LINK_PASSIVE, "true", PW_KEY_OBJECT_LINGER, "false", nullptr);
    if (!props) return;
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", feed);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", source);
    f.linkFailed.store(false);
    f.link = static_cast<pw_proxy*>(
        pw_core_create_object(s.core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
    pw_properties_free(props);
    if (!f.link) {
        f.linkFailed.store(true);
        return;
    }
    pw_proxy_add_listener(f.link, &f.linkListener, &events, &f);
}

SourceFeed::Clock::time_point SourceFeed::maintainLinkLocked(Clock::time_point now) {
    Impl& f = *impl_;
    if (f.link && f.linkFailed.load()) {
        f.destroyLink();
        f.relinkAt = now + f.relinkDelay;
        f.relinkDelay = std::min(f.relinkDelay * 2, std::chrono::milliseconds(1000));
    }
    if (!f.link && f.stream && feedID_.load() != kNoID && sourceID_.load() != kNoID) {
        if (f.relinkAt == Clock::time_point::max() || now >= f.relinkAt) {
            f.relinkAt = Clock::time_point::max();
            linkLocked();
        } else {
            return f.relinkAt;
        }
    }
    return Clock::time_point::max();
}

void SourceFeed::setRateLocked(double rate) {
    Impl& f = *impl_;
    f.rate.store(rate);
    if (!f.stream) return;
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_pod* params[1] = {pwimpl::buildFloatFormat(&b, std::uint32_t(rate + 0.5), 1)};
    pw_stream_update_params(f.stream, params, 1);
}

void SourceFeed::destroyFeedLocked() {
    Impl& f = *impl_;
    if (f.link) f.destroyLink();
    if (f.stream) {
        spa_hook_remove(&f.streamListener);
        pw_stream_destroy(f.stream);  // the data thread is done with it on return
        f.stream = nullptr;
    }
    if (f.clock) {
        pw_proxy_destroy(f.clock);
        f.clock = nullptr;
    }
    feedID_.store(kNoID);
    f.linkFailed.store(false);
    f.linkWarned.store(false);
    f.relinkAt = Clock::time_point::max();
    f.relinkDelay = std::chrono::milliseconds(100);
}

void SourceFeed::releaseSourceLocked(bool destroy) {
    Session::Impl& s = *impl_->session;
    Impl& f = *impl_;
    std::uint32_t node = sourceID_.load();
    if (node != kNoID && s.recorderTargets) s.recorderTargets->removeSource(f.uid);
    // Only ever an ID of ours: one this connection made, or one the registry
    // showed with this host's marker and owner.
    if (destroy && node != kNoID && s.lingering) s.lingering->destroy(node);
    if (f.sourceProxy) {
        // The node lingers: destroying the proxy leaves it in place.
        spa_hook_remove(&f.sourceListener);
        pw_proxy_destroy(f.sourceProxy);
        f.sourceProxy = nullptr;
    }
    sourceID_.store(kNoID);
    adopted_ = false;
    sourceFailed_.store(false);
}

}  // namespace velmora::hal::pwhost
