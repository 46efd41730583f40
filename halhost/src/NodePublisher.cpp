// PipeWire: the connection (kept, and made again after PipeWire restarts);
// per plug-in device a source that outlives this process (LingeringSources.h)
// and the host's own stream that feeds it, whose process callback runs the
// plug-in's IO cycle; configuration changes the plug-ins ask for.
#include <spa/param/audio/format-utils.h>
#include <spa/utils/result.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "HostCore.h"

namespace velmora::halhost {

void Host::onCoreError(void* data, uint32_t id, int, int res, const char* message) {
    auto* self = static_cast<Host*>(data);
    if (id == PW_ID_CORE) {
        std::fprintf(stderr, "velmora-halhost: PipeWire connection lost (%s: %s)\n", spa_strerror(res),
                     message ? message : "");
        self->coreLost.store(true);
        self->wake();
    }
}

void Host::onCoreDone(void* data, uint32_t id, int seq) {
    auto* self = static_cast<Host*>(data);
    if (id != PW_ID_CORE) return;
    self->doneSeq.store(seq);
    pw_thread_loop_signal(self->loop, false);
}

void Host::roundTripLocked() {
    if (!core) return;
    int seq = pw_core_sync(core, PW_ID_CORE, 0);
    waitLocked([&] { return doneSeq.load() == seq || coreLost.load(); });
}

void Host::onStreamState(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* d = static_cast<Device*>(data);
    std::uint32_t id = pw_stream_get_node_id(d->stream);
    // A feed known late (after publishNode stopped waiting) is linked by
    // the control thread's next turn.
    if (id != SPA_ID_INVALID && d->feedID.exchange(id) != id) d->host->wake();
    pw_thread_loop_signal(d->host->loop, false);
    auto* iface = d->plugin->iface();
    auto driver = d->plugin->driver();
    if (state == PW_STREAM_STATE_STREAMING) {
        if (!d->ioRunning && iface->StartIO &&
            iface->StartIO(driver, d->pluginID, kHostClientID) == kAudioHardwareNoError)
            d->ioRunning = true;
    } else if (d->ioRunning) {
        // Paused, disconnected or failed: the plug-in's IO stops with it.
        if (iface->StopIO) iface->StopIO(driver, d->pluginID, kHostClientID);
        d->ioRunning = false;
        logReadCounters(*d, "when its IO stopped");
    }
    if (state == PW_STREAM_STATE_ERROR)
        std::fprintf(stderr, "velmora-halhost: feed for %s failed: %s\n", d->uid.c_str(), error ? error : "");
}

void Host::onSourceBound(void* data, uint32_t id) {
    auto* d = static_cast<Device*>(data);
    if (d->nodeID.exchange(id) != id) d->host->wake();
    pw_thread_loop_signal(d->host->loop, false);
}

void Host::onSourceError(void* data, int, int res, const char* message) {
    auto* d = static_cast<Device*>(data);
    std::fprintf(stderr, "velmora-halhost: cannot make the source for %s: %s (%s)\n", d->uid.c_str(),
                 spa_strerror(res), message ? message : "");
    d->sourceFailed.store(true);
    pw_thread_loop_signal(d->host->loop, false);
}

void Host::onLinkError(void* data, int, int res, const char* message) {
    auto* d = static_cast<Device*>(data);
    // Usually the source has no port yet (the session manager sets it up);
    // the control thread tries again shortly.
    d->linkFailed.store(true);
    if (!d->linkWarned.exchange(true))
        std::fprintf(stderr, "velmora-halhost: cannot link the feed of %s: %s (%s)\n", d->uid.c_str(),
                     spa_strerror(res), message ? message : "");
    d->host->wake();
}

void Host::onLinkBound(void* data, uint32_t) {
    auto* d = static_cast<Device*>(data);
    d->relinkDelay = std::chrono::milliseconds(100);  // the loop lock is held here
    if (d->linkWarned.exchange(false))
        std::fprintf(stderr, "velmora-halhost: linked the feed of %s\n", d->uid.c_str());
}

void Host::onLinkRemoved(void* data) {
    auto* d = static_cast<Device*>(data);
    d->linkFailed.store(true);
    d->host->wake();
}

// PipeWire's data thread: one IO cycle. No allocation, no waiting: the IO
// state is only tried, and a busy or paused device gives silence.
void Host::onStreamProcess(void* data) {
    auto* d = static_cast<Device*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(d->stream);
    if (!b) return;
    spa_buffer* buf = b->buffer;
    auto* dst = static_cast<float*>(buf->datas[0].data);
    if (!dst) {
        pw_stream_queue_buffer(d->stream, b);
        return;
    }
    std::uint32_t capacity = buf->datas[0].maxsize / sizeof(float);
    std::uint32_t frames = capacity;
    if (b->requested && b->requested < frames) frames = std::uint32_t(b->requested);

    int expected = ioIdle;
    if (d->ioState.compare_exchange_strong(expected, ioBusy, std::memory_order_acquire)) {
        auto* iface = d->plugin->iface();
        auto driver = d->plugin->driver();
        AudioServerPlugInIOCycleInfo info{};
        info.mIOCycleCounter = ++d->cycle;
        info.mNominalIOBufferFrameSize = frames;
        // The graph's position in device frames, so the plug-in can tell a
        // cycle that never reached it (an xrun) from one that did.
        pw_time time{};
        if (pw_stream_get_time_n(d->stream, &time, sizeof time) == 0 && time.rate.denom != 0) {
            info.mInputTime.mSampleTime =
                Float64(time.ticks) * Float64(time.rate.num) * d->rate / Float64(time.rate.denom);
            info.mInputTime.mFlags = kAudioTimeStampSampleTimeValid;
        }
        const UInt32 op = kAudioServerPlugInIOOperationReadInput;
        if (iface->BeginIOOperation) iface->BeginIOOperation(driver, d->pluginID, kHostClientID, op, frames, &info);
        OSStatus st = iface->DoIOOperation
                          ? iface->DoIOOperation(driver, d->pluginID, d->inputStreamID, kHostClientID, op, frames,
                                                 &info, dst, nullptr)
                          : kAudioHardwareUnsupportedOperationError;
        if (iface->EndIOOperation) iface->EndIOOperation(driver, d->pluginID, kHostClientID, op, frames, &info);
        d->ioState.store(ioIdle, std::memory_order_release);
        if (st != kAudioHardwareNoError) std::memset(dst, 0, frames * sizeof(float));
    } else {
        std::memset(dst, 0, frames * sizeof(float));
    }
    buf->datas[0].chunk->offset = 0;
    buf->datas[0].chunk->stride = sizeof(float);
    buf->datas[0].chunk->size = frames * sizeof(float);
    pw_stream_queue_buffer(d->stream, b);
}

const spa_pod* Host::buildFormat(spa_pod_builder* b, double rate) {
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = std::uint32_t(rate + 0.5);
    info.channels = 1;
    info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    return spa_format_audio_raw_build(b, SPA_PARAM_EnumFormat, &info);
}

namespace {

// The feed is nobody's to move: a class the session manager and the Pulse
// server do not handle (so they neither link it nor list it as a playback
// stream), linked by the host itself.
constexpr const char* kFeedClass = "Velmora/Feed";

}  // namespace

// With the loop lock held: adopts the source an earlier run left for this
// device, or asks PipeWire for a new one under a fresh ID.
void Host::makeSourceLocked(Device& d) {
    if (!core || !lingering || d.nodeID.load() != SPA_ID_INVALID || d.sourceProxy) return;
    // Only a source in the format this host would make for the device now:
    // one in another takes the sound through a conversion the recorders did
    // not ask for.
    for (std::uint32_t id : lingering->named(d.uid, std::uint32_t(d.rate + 0.5))) {
        bool taken = false;
        for (auto& p : plugins)
            for (auto& other : p->devices) taken |= other.get() != &d && other->nodeID.load() == id;
        if (taken) continue;
        d.sourceAdopted = true;
        d.nodeID.store(id);
        if (recorderTargets) recorderTargets->addSource(d.uid);
        return;
    }
    static const pw_proxy_events events = [] {
        pw_proxy_events e{};
        e.version = PW_VERSION_PROXY_EVENTS;
        e.bound = &Host::onSourceBound;
        e.error = &Host::onSourceError;
        return e;
    }();
    reserveFreshIDLocked(d);
    d.sourceAdopted = false;
    d.sourceFailed.store(false);
    d.sourceProxy = lingering->create(d.uid, d.name, std::uint32_t(d.rate + 0.5));
    if (!d.sourceProxy) {
        std::fprintf(stderr, "velmora-halhost: cannot make the source for %s: %s\n", d.uid.c_str(),
                     errnoText().c_str());
        d.sourceFailed.store(true);
        return;
    }
    pw_proxy_add_listener(d.sourceProxy, &d.sourceListener, &events, &d);
    if (recorderTargets) recorderTargets->addSource(d.uid);
}

// With the loop lock held: the host's stream, which PipeWire runs while a
// recorder reads the source, and its clock.
//
// The source, a null sink, can drive the graph, and alone in its group it
// would: a driver's output is made at the start of a cycle, from the input
// it got in the one before, so every sample fed to it would reach recorders a
// whole cycle late. A driver of the host's own in the feed's group (node.group),
// which outranks the source (it has no driver priority) but no real device,
// makes the source a follower: each cycle runs the feed, then the source,
// then the recorders. When the host ends, the clock goes with it and the
// source drives itself again, giving silence.
void Host::feedLocked(Device& d) {
    if (!core || d.stream) return;
    std::string group = d.uid + ".feed";
    if (!d.clock) {
        std::string clockName = d.uid + ".clock";
        pw_properties* clockProps = pw_properties_new(
            "factory.name", "support.node.driver", PW_KEY_NODE_NAME, clockName.c_str(), PW_KEY_NODE_GROUP,
            group.c_str(), PW_KEY_PRIORITY_DRIVER, "1", PW_KEY_OBJECT_LINGER, "false", nullptr);
        if (clockProps) {
            d.clock = static_cast<pw_proxy*>(pw_core_create_object(core, "spa-node-factory", PW_TYPE_INTERFACE_Node,
                                                                    PW_VERSION_NODE, &clockProps->dict, 0));
            pw_properties_free(clockProps);
        }
        // Without it the feed still works, a cycle later.
        if (!d.clock) std::fprintf(stderr, "velmora-halhost: cannot make the feed's clock for %s\n", d.uid.c_str());
    }
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = &Host::onStreamState;
        e.process = &Host::onStreamProcess;
        return e;
    }();
    const std::string& name = group;
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                             PW_KEY_MEDIA_CLASS, kFeedClass, PW_KEY_NODE_NAME, name.c_str(),
                                             PW_KEY_NODE_DESCRIPTION, d.name.c_str(), PW_KEY_NODE_AUTOCONNECT,
                                             "false", PW_KEY_NODE_DONT_RECONNECT, "true",
                                             // Its port, which the session manager would otherwise set up
                                             // (and does not for a node it does not handle).
                                             "adapter.auto-port-config",
                                             "{ mode = dsp monitor = false control = false position = preserve }",
                                             PW_KEY_NODE_GROUP, group.c_str(), nullptr);
    d.feedID.store(SPA_ID_INVALID);
    d.stream = pw_stream_new(core, name.c_str(), props);
    if (!d.stream) {
        std::fprintf(stderr, "velmora-halhost: cannot create a feed for %s: %s\n", d.uid.c_str(), errnoText().c_str());
        return;
    }
    pw_stream_add_listener(d.stream, &d.streamListener, &events, &d);
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_pod* params[1] = {buildFormat(&b, d.rate)};
    int res = pw_stream_connect(d.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                pw_stream_flags(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS), params, 1);
    if (res < 0) {
        std::fprintf(stderr, "velmora-halhost: cannot start the feed of %s: %s\n", d.uid.c_str(), spa_strerror(res));
        destroyFeedLocked(d);
    }
}

// With the loop lock held: links the feed into the source. The link ends
// with this process. It is passive: it does not by itself keep the graph
// running, so the plug-in's IO runs only while a recorder reads the source.
void Host::linkLocked(Device& d) {
    std::uint32_t feed = d.feedID.load(), source = d.nodeID.load();
    if (!core || d.link || feed == SPA_ID_INVALID || source == SPA_ID_INVALID) return;
    static const pw_proxy_events events = [] {
        pw_proxy_events e{};
        e.version = PW_VERSION_PROXY_EVENTS;
        e.bound = &Host::onLinkBound;
        e.error = &Host::onLinkError;
        e.removed = &Host::onLinkRemoved;
        return e;
    }();
    pw_properties* props = pw_properties_new(PW_KEY_LINK_PASSIVE, "true", PW_KEY_OBJECT_LINGER, "false", nullptr);
    if (!props) return;
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", feed);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", source);
    d.linkFailed.store(false);
    d.link = static_cast<pw_proxy*>(
        pw_core_create_object(core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
    pw_properties_free(props);
    if (!d.link) {
        d.linkFailed.store(true);
        return;
    }
    pw_proxy_add_listener(d.link, &d.linkListener, &events, &d);
}

void Host::destroyFeedLocked(Device& d) {
    if (d.link) {
        spa_hook_remove(&d.linkListener);
        pw_proxy_destroy(d.link);
        d.link = nullptr;
    }
    if (d.stream) {
        spa_hook_remove(&d.streamListener);
        pw_stream_destroy(d.stream);  // the data thread is done with it on return
        d.stream = nullptr;
    }
    if (d.clock) {
        pw_proxy_destroy(d.clock);
        d.clock = nullptr;
    }
    if (d.ioRunning) {
        d.plugin->iface()->StopIO(d.plugin->driver(), d.pluginID, kHostClientID);
        d.ioRunning = false;
        logReadCounters(d, "when its IO stopped");
    }
    d.feedID.store(SPA_ID_INVALID);
    d.linkFailed.store(false);
    d.linkWarned.store(false);
    d.relinkAt = Clock::time_point::max();
    d.relinkDelay = std::chrono::milliseconds(100);
}

void Host::releaseSourceLocked(Device& d, bool destroy) {
    std::uint32_t node = d.nodeID.load();
    if (node != SPA_ID_INVALID && recorderTargets) recorderTargets->removeSource(d.uid);
    // Only ever an ID of ours: one this connection made, or one the
    // registry showed with this host's marker and owner.
    if (destroy && node != SPA_ID_INVALID && lingering) lingering->destroy(node);
    if (d.sourceProxy) {
        // The node lingers: destroying the proxy leaves it in place.
        spa_hook_remove(&d.sourceListener);
        pw_proxy_destroy(d.sourceProxy);
        d.sourceProxy = nullptr;
    }
    d.nodeID.store(SPA_ID_INVALID);
    d.sourceAdopted = false;
    d.sourceFailed.store(false);
    d.id = SPA_ID_INVALID;
    d.expectedID = SPA_ID_INVALID;
}

// Control thread: publishes one device under an ID no device had before, or
// under the ID of the source an earlier run left for it.
void Host::publishDevice(Device& d) {
    d.idRetries = 0;
    publishNode(d);
    adoptNodeIDs();
}

void Host::publishNode(Device& d) {
    pw_thread_loop_lock(loop);
    if (core && lingering) {
        if (d.nodeID.load() == SPA_ID_INVALID && !d.sourceProxy) {
            // Whether an earlier run left a source is known only once the
            // registry has listed what exists.
            waitLocked([&] { return lingering->known() || coreLost.load(); });
            makeSourceLocked(d);
            waitLocked([&] { return d.nodeID.load() != SPA_ID_INVALID || d.sourceFailed.load() || coreLost.load(); });
        }
        if (d.nodeID.load() != SPA_ID_INVALID && !d.stream) {
            feedLocked(d);
            waitLocked([&] { return d.feedID.load() != SPA_ID_INVALID || !d.stream || coreLost.load(); });
        }
        linkLocked(d);
    }
    pw_thread_loop_unlock(loop);
}

void Host::maintainSources() {
    if (!core) return;
    std::vector<Device*> again;
    auto now = Clock::now();
    sourcesAt = Clock::time_point::max();
    pw_thread_loop_lock(loop);
    std::vector<std::uint32_t> removed;
    removed.swap(removedSources);
    for (auto& p : plugins) {
        for (auto& dp : p->devices) {
            Device& d = *dp;
            std::uint32_t node = d.nodeID.load();
            if (node != SPA_ID_INVALID && std::find(removed.begin(), removed.end(), node) != removed.end()) {
                std::fprintf(stderr, "velmora-halhost: the source of %s was removed; making it again\n",
                             d.uid.c_str());
                destroyFeedLocked(d);
                releaseSourceLocked(d, false);
                again.push_back(&d);
                continue;
            }
            if (d.link && d.linkFailed.load()) {
                spa_hook_remove(&d.linkListener);
                pw_proxy_destroy(d.link);
                d.link = nullptr;
                d.relinkAt = now + d.relinkDelay;
                d.relinkDelay = std::min(d.relinkDelay * 2, std::chrono::milliseconds(1000));
            }
            if (!d.link && d.stream && d.feedID.load() != SPA_ID_INVALID && node != SPA_ID_INVALID) {
                if (d.relinkAt == Clock::time_point::max() || now >= d.relinkAt) {
                    d.relinkAt = Clock::time_point::max();
                    linkLocked(d);
                } else {
                    sourcesAt = std::min(sourcesAt, d.relinkAt);
                }
            }
        }
    }
    pw_thread_loop_unlock(loop);
    for (Device* d : again) publishDevice(*d);
}

bool socketServed(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return errno != ENOENT && errno != ENOTDIR;
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return true;
    sockaddr_un addr{};
    if (path.size() >= sizeof(addr.sun_path)) return true;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return true;
    bool served = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 || errno == EAGAIN;
    ::close(fd);
    return served;
}

void Host::destroyOrphanSources() {
    if (!scanned || !core) return;
    pw_thread_loop_lock(loop);
    // Right after connecting, what exists is not listed yet.
    if (lingering) waitLocked([&] { return lingering->known() || coreLost.load(); });
    if (lingering && lingering->known()) {
        std::set<std::uint32_t> inUse;
        std::set<std::string> pending;                 // devices whose source is not settled yet
        std::map<std::string, std::uint32_t> rates;  // device -> the rate of its source
        for (auto& p : plugins) {
            for (auto& d : p->devices) {
                rates[d->uid] = std::uint32_t(d->rate + 0.5);
                if (d->nodeID.load() != SPA_ID_INVALID)
                    inUse.insert(d->nodeID.load());
                else
                    pending.insert(d->uid);
            }
        }
        std::vector<std::pair<std::uint32_t, std::string>> doomed;
        for (const auto& [id, source] : lingering->all()) {
            if (inUse.count(id) || pending.count(source.name)) continue;
            // One in another format than the device's is not one this host
            // made for it now, so not its to take away.
            if (auto r = rates.find(source.name); r != rates.end() && r->second != source.rate) continue;
            doomed.emplace_back(id, "(" + source.name + ") of a device no longer here");
        }
        // A source of this kind left by a host that is gone for good (it
        // served another socket) would linger for the session's life, and
        // an application might take it for the device.
        for (const auto& [id, owner] : lingering->strays())
            if (!socketServed(owner)) doomed.emplace_back(id, "left by the host of " + owner);
        for (const auto& [id, why] : doomed) {
            std::fprintf(stderr, "velmora-halhost: removing the source %u %s\n", id, why.c_str());
            lingering->destroy(id);
        }
    }
    pw_thread_loop_unlock(loop);
}

bool Host::connectCoreLocked() {
    core = pw_context_connect(context, nullptr, 0);
    if (!core) return false;
    static const pw_core_events events = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.error = &Host::onCoreError;
        e.done = &Host::onCoreDone;
        return e;
    }();
    pw_core_add_listener(core, &coreListener, &events, this);
    coreLost.store(false);
    recorderTargets = std::make_unique<RecorderTargets>(core);
    // Called on the loop thread with the loop lock held.
    lingering = std::make_unique<LingeringSources>(
        core, options.socketPath,
        [this](std::uint32_t id) {
            removedSources.push_back(id);
            wake();
        },
        [this] {
            strayCheck.store(true);
            wake();
        });
    return true;
}

void Host::dropCoreLocked() {
    for (auto& p : plugins) {
        for (auto& d : p->devices) {
            destroyFeedLocked(*d);
            releaseSourceLocked(*d, false);
        }
    }
    for (auto& p : placeholders) destroyProbeLocked(*p);
    placeholders.clear();
    recorderTargets.reset();
    lingering.reset();
    removedSources.clear();
    if (core) {
        spa_hook_remove(&coreListener);
        pw_core_disconnect(core);
        core = nullptr;
    }
}

// Control thread: (re)connects with a growing pause after each failure.
void Host::maintainConnection() {
    if (coreLost.load() && core) {
        pw_thread_loop_lock(loop);
        dropCoreLocked();
        pw_thread_loop_unlock(loop);
        connected = false;
        reconnectAt = Clock::now() + reconnectDelay;
    }
    if (!core && Clock::now() >= reconnectAt) {
        pw_thread_loop_lock(loop);
        bool ok = connectCoreLocked();
        pw_thread_loop_unlock(loop);
        if (ok) {
            if (!connected) std::fprintf(stderr, "velmora-halhost: connected to PipeWire\n");
            for (auto& p : plugins)
                for (auto& d : p->devices) publishDevice(*d);
            destroyOrphanSources();
            connected = true;
            reconnectDelay = std::chrono::milliseconds(100);
        } else {
            reconnectAt = Clock::now() + reconnectDelay;
            reconnectDelay = std::min(reconnectDelay * 2, std::chrono::milliseconds(2000));
        }
    }
}

void Host::performChange(const PendingChange& c) {
    Device* d = deviceFor(c.generation, c.device);
    PlugIn* p = nullptr;
    for (auto& pl : plugins)
        if (pl->context->generation == c.generation) p = pl.get();
    if (!p) return;
    auto* iface = p->iface();
    pw_thread_loop_lock(loop);
    // Pause IO: wait for a cycle in progress to end, then keep the data
    // thread out (it outputs silence meanwhile).
    bool paused = false;
    if (d) {
        for (int i = 0; i < 2000; ++i) {
            int expected = ioIdle;
            if (d->ioState.compare_exchange_strong(expected, ioPaused)) {
                paused = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    bool restart = d && d->ioRunning;
    if (restart) iface->StopIO(p->driver(), d->pluginID, kHostClientID);
    OSStatus st = iface->PerformDeviceConfigurationChange
                      ? iface->PerformDeviceConfigurationChange(p->driver(), c.device, c.action, nullptr)
                      : kAudioHardwareUnsupportedOperationError;
    if (restart) iface->StartIO(p->driver(), d->pluginID, kHostClientID);
    if (d && st == kAudioHardwareNoError) {
        double rate = readRate(*p, d->pluginID);
        if (rate > 0 && rate != d->rate) {
            d->rate = rate;
            // The feed's format follows: its only offered format is
            // replaced, and PipeWire negotiates it again. The source keeps
            // its own (recorders linked to it stay undisturbed); the feed's
            // converter resamples.
            if (d->stream) {
                std::uint8_t buffer[1024];
                spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
                const spa_pod* params[1] = {buildFormat(&b, rate)};
                pw_stream_update_params(d->stream, params, 1);
            }
        }
    }
    if (paused) d->ioState.store(ioIdle);
    pw_thread_loop_unlock(loop);
    if (st != kAudioHardwareNoError)
        std::fprintf(stderr, "velmora-halhost: configuration change %llu refused (%d)\n",
                     static_cast<unsigned long long>(c.action), int(st));
}

}  // namespace velmora::halhost
