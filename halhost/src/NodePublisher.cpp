// PipeWire: the connection (kept, and made again after PipeWire restarts),
// one Audio/Source node per plug-in device, the node's process callback that
// runs the plug-in's IO cycle, and configuration changes the plug-ins ask for.
#include <spa/param/audio/format-utils.h>
#include <spa/utils/result.h>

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

void Host::onStreamState(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* d = static_cast<Device*>(data);
    std::uint32_t id = pw_stream_get_node_id(d->stream);
    // A node's ID known late (after publishDevice stopped waiting) is given
    // out by the control thread's next turn.
    if (id != SPA_ID_INVALID && d->nodeID.exchange(id) != id) d->host->wake();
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
    }
    if (state == PW_STREAM_STATE_ERROR)
        std::fprintf(stderr, "velmora-halhost: node for %s failed: %s\n", d->uid.c_str(), error ? error : "");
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

// With the loop lock held.
void Host::publishLocked(Device& d) {
    if (!core || d.stream) return;
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = &Host::onStreamState;
        e.process = &Host::onStreamProcess;
        return e;
    }();
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_CLASS, "Audio/Source", PW_KEY_NODE_NAME, d.uid.c_str(),
                                             PW_KEY_NODE_DESCRIPTION, d.name.c_str(), "velmora.halhost.device",
                                             "true",
                                             // Selectable like any microphone, but never made the
                                             // default input behind the user's back: the
                                             // application has its own command for that.
                                             PW_KEY_PRIORITY_SESSION, "-1000", nullptr);
    d.stream = pw_stream_new(core, d.uid.c_str(), props);
    if (!d.stream) {
        std::fprintf(stderr, "velmora-halhost: cannot create a node for %s: %s\n", d.uid.c_str(), errnoText().c_str());
        return;
    }
    pw_stream_add_listener(d.stream, &d.streamListener, &events, &d);
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_pod* params[1] = {buildFormat(&b, d.rate)};
    int res = pw_stream_connect(d.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                pw_stream_flags(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS), params, 1);
    if (res < 0) {
        std::fprintf(stderr, "velmora-halhost: cannot publish %s: %s\n", d.uid.c_str(), spa_strerror(res));
        destroyStreamLocked(d);
        return;
    }
    if (recorderTargets) recorderTargets->addSource(d.uid);
}

void Host::destroyStreamLocked(Device& d) {
    if (d.stream && recorderTargets) recorderTargets->removeSource(d.uid);
    if (d.stream) {
        spa_hook_remove(&d.streamListener);
        pw_stream_destroy(d.stream);  // the data thread is done with it on return
        d.stream = nullptr;
    }
    if (d.ioRunning) {
        d.plugin->iface()->StopIO(d.plugin->driver(), d.pluginID, kHostClientID);
        d.ioRunning = false;
    }
    d.nodeID.store(SPA_ID_INVALID);
    d.id = SPA_ID_INVALID;
    d.expectedID = SPA_ID_INVALID;
}

// Control thread: publishes one device under an ID no device had before.
void Host::publishDevice(Device& d) {
    d.idRetries = 0;
    publishNode(d);
    adoptNodeIDs();
}

void Host::publishNode(Device& d) {
    pw_thread_loop_lock(loop);
    if (core && !d.stream) {
        reserveFreshIDLocked(d);
        publishLocked(d);
        waitLocked([&] { return d.nodeID.load() != SPA_ID_INVALID || !d.stream || coreLost.load(); });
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
        return e;
    }();
    pw_core_add_listener(core, &coreListener, &events, this);
    coreLost.store(false);
    recorderTargets = std::make_unique<RecorderTargets>(core);
    return true;
}

void Host::dropCoreLocked() {
    for (auto& p : plugins)
        for (auto& d : p->devices) destroyStreamLocked(*d);
    for (auto& p : placeholders) destroyProbeLocked(*p);
    placeholders.clear();
    recorderTargets.reset();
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
            // The node's format follows: its only offered format is
            // replaced, and PipeWire negotiates it again.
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
