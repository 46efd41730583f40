// The plug-in host's PipeWire session: loop, connection and reconnection,
// the watchers of its sources and of recorders, placeholders.
#include "PipeWireHostInternal.h"

#include <spa/utils/result.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velmora::hal::pwhost {

// Tells whether a host may still be listening on a socket path. removeUnservedStraysLocked
// destroys nodes on a false, so what cannot be examined counts as served: a path that cannot be
// read, something other than a socket, or another user's socket.
bool socketServed(const std::string& path) {
    struct stat st {};
    // Only a path that does not exist proves that nobody is there; a refused permission, for
    // example, does not. lstat does not follow a symbolic link, so a link fails the socket test
    // below and counts as served.
    if (::lstat(path.c_str(), &st) != 0) return errno != ENOENT && errno != ENOTDIR;
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return true;
    sockaddr_un addr{};
    // An equal length is refused too, since the path needs room for its final zero byte, which the
    // zeroed addr supplies.
    if (path.size() >= sizeof(addr.sun_path)) return true;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    // Non-blocking, because the caller holds the loop lock and a connect to a busy host could
    // otherwise wait.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return true;
    // EAGAIN means the listener's queue is full, so someone is there. The result is taken before
    // close, which could change errno.
    bool served = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 || errno == EAGAIN;
    ::close(fd);
    return served;
}

void Session::Impl::log(const char* format, ...) const {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "%s: %s\n", logName.c_str(), text);
}

// Gives up after five seconds without saying so; callers that need the condition must test it
// again afterwards.
void Session::Impl::waitLocked(const std::function<bool()>& done) {
    loop->waitLocked(Clock::now(), std::chrono::seconds(5), done);
}

void Session::Impl::onCoreError(void* data, uint32_t id, int, int res, const char* message) {
    auto* self = static_cast<Impl*>(data);
    // Errors on other objects do not end the connection. Here only the flag is set, before the
    // wake so that the woken thread sees it; maintain does the teardown outside this callback.
    if (id == PW_ID_CORE) {
        self->log("PipeWire connection lost (%s: %s)", spa_strerror(res), message ? message : "");
        self->coreLost.store(true);
        self->wake();
    }
}

void Session::Impl::onCoreDone(void* data, uint32_t id, int seq) {
    auto* self = static_cast<Impl*>(data);
    if (id != PW_ID_CORE) return;
    self->doneSeq.store(seq);
    self->loop->signal();
}

Session::Session(std::string owner, std::string logName, std::function<void()> wake)
    : impl_(std::make_unique<Impl>(std::move(owner), std::move(logName), std::move(wake))) {}

Session::~Session() { stop(); }

bool Session::start() {
    // The IO cycles run on the context's data thread, and only the real-time
    // client configuration gives that thread real-time scheduling. At normal
    // priority a busy machine makes it miss graph cycles, and every missed
    // cycle leaves its samples in the plug-in's ring: the source plays late
    // from then on. Where raising the priority is not allowed, the thread
    // simply keeps its own.
    impl_->loop = pwimpl::Loop::create(impl_->logName.c_str(), pwimpl::Loop::Scheduling::realtime);
    if (!impl_->loop) {
        impl_->log("cannot start the PipeWire loop");
        return false;
    }
    // There is no connection yet; maintain makes it.
    return true;
}

void Session::stop() {
    // Makes a second stop harmless, such as the destructor's after an explicit one.
    if (!impl_->loop) return;
    {
        // The guard needs the loop to unlock it, so its block must end before the loop is reset.
        pwimpl::LoopGuard g(*impl_->loop);
        disconnectLocked();
    }
    impl_->loop.reset();
}

// The loop is used unchecked: call these only between a successful start and stop.
void Session::lock() { impl_->loop->lock(); }
void Session::unlock() { impl_->loop->unlock(); }
void Session::waitLocked(const std::function<bool()>& done) { impl_->waitLocked(done); }

// Stays true after a loss until disconnectLocked clears the core; lost() tells the difference.
bool Session::connected() const { return impl_->core != nullptr; }
bool Session::lost() const { return impl_->coreLost.load(); }

bool Session::connectLocked() {
    Impl& s = *impl_;
    s.core = pw_context_connect(s.loop->context(), nullptr, 0);
    if (!s.core) return false;
    // Static because PipeWire keeps a pointer to the table instead of copying it.
    static const pw_core_events events = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.error = &Impl::onCoreError;
        e.done = &Impl::onCoreDone;
        return e;
    }();
    pw_core_add_listener(s.core, &s.coreListener, &events, &s);
    // Left over from the previous connection, the flag would make maintain tear the new one down
    // on its next turn.
    s.coreLost.store(false);
    s.recorderTargets = std::make_unique<pwimpl::RecorderTargets>(s.core);
    // Called on the loop thread with the loop lock held.
    s.lingering = std::make_unique<pwimpl::LingeringSources>(
        s.core, s.owner,
        [&s](std::uint32_t id) {
            s.removedSources.push_back(id);
            s.wake();
        },
        [&s] {
            s.strayAppeared.store(true);
            s.wake();
        });
    return true;
}

void Session::disconnectLocked() {
    Impl& s = *impl_;
    // Everything built on the core goes before the core itself: placeholders, then the watchers.
    for (auto& p : s.placeholders) s.destroyPlaceholderLocked(*p);
    s.placeholders.clear();
    s.recorderTargets.reset();
    s.lingering.reset();
    // These IDs belong to the old connection and could name other nodes on the next one.
    s.removedSources.clear();
    if (s.core) {
        spa_hook_remove(&s.coreListener);
        pw_core_disconnect(s.core);
        s.core = nullptr;
    }
}

void Session::roundTripLocked() {
    Impl& s = *impl_;
    if (!s.core) return;
    int seq = pw_core_sync(s.core, PW_ID_CORE, 0);
    // The daemon answers requests in order, so this done event shows that the earlier ones were
    // handled. The wait also ends on a loss or a timeout.
    s.waitLocked([&] { return s.doneSeq.load() == seq || s.coreLost.load(); });
}

// Run one turn at a time by the host; returns true only on the turn that made a new connection,
// when the caller's objects have to be built again.
bool Session::maintain(const std::function<void()>& releaseLocked) {
    Impl& s = *impl_;
    if (s.coreLost.load() && s.core) {
        {
            pwimpl::LoopGuard g(*s.loop);
            // The caller's streams and proxies must go while their core still exists.
            releaseLocked();
            disconnectLocked();
        }
        s.reconnectAt = Clock::now() + s.reconnectDelay;
    }
    if (s.core || Clock::now() < s.reconnectAt) return false;
    bool ok;
    {
        pwimpl::LoopGuard g(*s.loop);
        ok = connectLocked();
    }
    if (ok) {
        s.reconnectDelay = std::chrono::milliseconds(100);
    } else {
        s.reconnectAt = Clock::now() + s.reconnectDelay;
        // While attempts keep failing the waits grow from 100 to 200, 400, 800 and 1600 ms, then
        // stay at 2000; a success resets them.
        s.reconnectDelay = std::min(s.reconnectDelay * 2, std::chrono::milliseconds(2000));
    }
    return ok;
}

Session::Clock::time_point Session::reconnectAt() const { return impl_->reconnectAt; }

bool Session::sourcesKnownLocked() const { return impl_->lingering && impl_->lingering->known(); }

// Returns a copy, empty also without a connection, so ask sourcesKnownLocked before taking a
// source as missing.
std::map<std::uint32_t, Session::Source> Session::sourcesLocked() const {
    std::map<std::uint32_t, Source> out;
    if (impl_->lingering)
        for (const auto& [id, source] : impl_->lingering->all()) out[id] = {source.name, source.rate};
    return out;
}

void Session::destroySourceLocked(std::uint32_t id) {
    if (impl_->lingering) impl_->lingering->destroy(id);
}

void Session::removeUnservedStraysLocked() {
    Impl& s = *impl_;
    if (!s.lingering) return;
    // Collected first, so that destroying a node cannot disturb the walk over the strays.
    std::vector<std::pair<std::uint32_t, std::string>> doomed;
    for (const auto& [id, owner] : s.lingering->strays())
        if (!socketServed(owner)) doomed.emplace_back(id, owner);
    for (const auto& [id, owner] : doomed) {
        s.log("removing the source %u left by the host of %s", id, owner.c_str());
        s.lingering->destroy(id);
    }
}

std::vector<std::uint32_t> Session::takeRemovedSourcesLocked() {
    std::vector<std::uint32_t> removed;
    removed.swap(impl_->removedSources);
    return removed;
}

// Reads and clears in one step, so a stray that appears meanwhile is kept for the next call.
bool Session::takeStrayAppeared() { return impl_->strayAppeared.exchange(false); }

void Session::Impl::onPlaceholderState(void* data, pw_filter_state, pw_filter_state state, const char*) {
    auto* p = static_cast<Placeholder*>(data);
    std::uint32_t id = pw_filter_get_node_id(p->filter);
    // An invalid ID never replaces a known one, so dropPlaceholderLocked can still find the entry.
    if (id != SPA_ID_INVALID) p->id = id;
    if (state == PW_FILTER_STATE_ERROR || state == PW_FILTER_STATE_UNCONNECTED) p->failed = true;
    p->loop->signal();
}

void Session::Impl::destroyPlaceholderLocked(Placeholder& p) {
    // The listener goes first, so that state changes during the destruction do not reach
    // onPlaceholderState.
    spa_hook_remove(&p.listener);
    pw_filter_destroy(p.filter);
    p.filter = nullptr;
}

std::uint32_t Session::makePlaceholderLocked() {
    Impl& s = *impl_;
    if (!s.core) return kNoID;
    static const pw_filter_events events = [] {
        pw_filter_events e{};
        e.version = PW_VERSION_FILTER_EVENTS;
        e.state_changed = &Impl::onPlaceholderState;
        return e;
    }();
    // On the heap because PipeWire holds pointers to the entry and its listener, which must stay
    // put when the vector grows.
    auto p = std::make_unique<Impl::Placeholder>();
    p->loop = s.loop.get();
    p->filter = pw_filter_new(s.core, "velmora-halhost-placeholder",
                              pw_properties_new(PW_KEY_NODE_NAME, "velmora-halhost-placeholder", nullptr));
    if (!p->filter) return kNoID;
    pw_filter_add_listener(p->filter, &p->listener, &events, p.get());
    if (pw_filter_connect(p->filter, PW_FILTER_FLAG_INACTIVE, nullptr, 0) < 0) {
        s.destroyPlaceholderLocked(*p);
        return kNoID;
    }
    // The node ID arrives later, with a state event, so connecting alone is not enough.
    s.waitLocked([&] { return p->id != SPA_ID_INVALID || p->failed || s.coreLost.load(); });
    if (p->id == SPA_ID_INVALID) {
        s.destroyPlaceholderLocked(*p);
        return kNoID;
    }
    // Read before the move, which leaves p null.
    std::uint32_t id = p->id;
    s.placeholders.push_back(std::move(p));
    return id;
}

void Session::dropPlaceholderLocked(std::uint32_t id) {
    Impl& s = *impl_;
    auto it = std::find_if(s.placeholders.begin(), s.placeholders.end(), [&](const auto& p) { return p->id == id; });
    if (it == s.placeholders.end()) return;
    s.destroyPlaceholderLocked(**it);
    s.placeholders.erase(it);
}

std::size_t Session::placeholderCountLocked() const { return impl_->placeholders.size(); }

}  // namespace velmora::hal::pwhost
