#include "Host.h"

#include <dirent.h>
#include <fcntl.h>
#include <pipewire/filter.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "velmora/hal/AudioServerPlugIn.h"
#include "velmora/hal/CoreFoundation.h"
#include "velmora/hal/HostProtocol.h"
#include "velmora/hal/PlugInBundle.h"

namespace velmora::halhost {

namespace proto = velmora::hal::proto;
using Clock = std::chrono::steady_clock;

namespace {

// A client that does not read its replies or notifications is dropped once
// this much is waiting for it, so it cannot make the host hold memory.
constexpr std::size_t kMaxPendingOutput = 1 << 20;
// Above this much unsent output, a client's requests wait.
constexpr std::size_t kReadPauseThreshold = 64 * 1024;
constexpr std::size_t kMaxClients = 64;
// A connection that has not completed a request for this long, and listens
// for nothing, is closed: otherwise kMaxClients silent connections would lock
// every other client (the application) out. HostClient reconnects on its own
// after idling longer than this.
constexpr std::chrono::seconds kClientIdleTimeout{10};
// Subscriptions one connection may hold; each costs memory and a match on
// every notification.
constexpr std::size_t kMaxSubscriptionsPerClient = 256;
// Frames handled per client per wake-up, so one busy client cannot starve the
// others.
constexpr int kFramesPerTurn = 32;
constexpr UInt32 kCustomTypeCFString = FourCC("cfst");
constexpr UInt32 kHostClientID = 1;
constexpr std::size_t kMaxPlaceholders = 64;

// How the data thread and a configuration change share a device's IO:
// the process callback only moves idle -> busy with a compare-exchange (a
// try-lock that never waits); a change moves idle -> paused.
enum IOState : int { ioIdle = 0, ioBusy = 1, ioPaused = 2 };

std::string errnoText() { return std::strerror(errno); }

struct Host;
struct PlugIn;

struct Device {
    Host* host = nullptr;
    PlugIn* plugin = nullptr;
    AudioObjectID pluginID = 0;       // the device's ID inside the plug-in
    AudioObjectID inputStreamID = 0;  // its first input stream
    std::string uid;
    std::string name;
    double rate = 48000;
    std::map<AudioObjectPropertySelector, UInt32> customTypes;  // custom selector -> data type
    std::map<AudioObjectPropertySelector, UInt32> customQualifiers;

    // PipeWire side (touched on the PipeWire thread, or with its lock held).
    pw_stream* stream = nullptr;
    spa_hook streamListener{};
    bool ioRunning = false;
    std::atomic<int> ioState{ioIdle};
    std::atomic<std::uint32_t> nodeID{SPA_ID_INVALID};
    std::uint64_t cycle = 0;
};

// The host table the plug-in gets. It is the first member, so the host
// reference the plug-in passes back leads to this record.
struct HostContext {
    AudioServerPlugInHostInterface table;
    Host* host;
    std::uint64_t generation;  // identifies the load this context belongs to
};

struct PlugIn {
    std::string bundlePath;
    std::string signature;  // changes when the bundle's files change
    std::unique_ptr<hal::LoadedPlugIn> loaded;
    std::unique_ptr<HostContext> context;
    std::vector<std::unique_ptr<Device>> devices;

    AudioServerPlugInDriverInterface* iface() const { return loaded->interface(); }
    AudioServerPlugInDriverRef driver() const { return loaded->driver(); }
};

struct Client {
    int fd = -1;
    pid_t pid = 0;
    proto::FrameReader reader;
    std::vector<std::uint8_t> out;
    std::size_t outOffset = 0;
    std::set<std::pair<AudioObjectID, std::tuple<UInt32, UInt32, UInt32>>> subscriptions;
    std::uint32_t events = EPOLLIN;  // what epoll watches for
    Clock::time_point lastRequest;   // connected, or last complete request
};

struct PendingNotification {
    std::uint64_t generation;
    AudioObjectID object;
    std::vector<AudioObjectPropertyAddress> addresses;
};

struct PendingChange {
    std::uint64_t generation;
    AudioObjectID device;
    UInt64 action;
};

bool addressMatches(const AudioObjectPropertyAddress& want, const AudioObjectPropertyAddress& got) {
    auto match = [](UInt32 a, UInt32 b, UInt32 wild) { return a == wild || b == wild || a == b; };
    return match(want.mSelector, got.mSelector, kAudioObjectPropertySelectorWildcard) &&
           match(want.mScope, got.mScope, kAudioObjectPropertyScopeWildcard) &&
           match(want.mElement, got.mElement, kAudioObjectPropertyElementWildcard);
}

std::string fileIdentity(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return "-";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// What identifies one version of a bundle: its directory, its dictionary and
// its shared object (whatever name the dictionary gives it).
std::string bundleSignature(const std::string& bundle) {
    std::string sig = fileIdentity(bundle) + "|" + fileIdentity(bundle + "/Contents/Info.json");
    std::string linuxDir = bundle + "/Contents/Linux";
    if (DIR* d = ::opendir(linuxDir.c_str())) {
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
        ::closedir(d);
        std::sort(names.begin(), names.end());
        for (const auto& n : names)
            if (n != "." && n != "..") sig += "|" + n + "=" + fileIdentity(linuxDir + "/" + n);
    }
    return sig;
}

bool isUnder(const std::string& path, const std::string& dir) {
    char real[PATH_MAX];
    char realDir[PATH_MAX];
    if (!::realpath(path.c_str(), real) || !::realpath(dir.c_str(), realDir)) return false;
    std::string p(real), d(realDir);
    if (d != "/") d += "/";
    return p.compare(0, d.size(), d) == 0;
}

// ---------------------------------------------------------------------------
struct Host {
    HostOptions options;
    std::string pluginDirReal;

    int epollFd = -1;
    int listenFd = -1;
    int signalFd = -1;
    int wakeFd = -1;   // eventfd: work queued by other threads
    int inotifyFd = -1;
    std::map<int, std::string> watches;
    Clock::time_point rescanAt = Clock::time_point::max();
    std::map<std::string, std::string> failedSignatures;  // bundles that failed, by signature

    std::vector<std::unique_ptr<PlugIn>> plugins;
    std::map<int, std::unique_ptr<Client>> clients;
    std::uint64_t nextGeneration = 1;

    // Queues filled by plug-in callbacks on any thread.
    std::mutex queueMutex;
    std::deque<PendingNotification> notifications;
    std::deque<PendingChange> changes;

    // PipeWire.
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    spa_hook coreListener{};
    std::atomic<bool> coreLost{false};
    Clock::time_point reconnectAt = Clock::time_point::min();
    std::chrono::milliseconds reconnectDelay{100};
    bool connected = false;

    // ---- plug-in callbacks ---------------------------------------------------
    static OSStatus propertiesChanged(AudioServerPlugInHostRef hostRef, AudioObjectID object, UInt32 count,
                                      const AudioObjectPropertyAddress* addresses) {
        if (!hostRef || (count && !addresses)) return kAudioHardwareIllegalOperationError;
        auto* ctx = reinterpret_cast<const HostContext*>(hostRef);
        PendingNotification n{ctx->generation, object, {addresses, addresses + count}};
        {
            std::lock_guard<std::mutex> g(ctx->host->queueMutex);
            ctx->host->notifications.push_back(std::move(n));
        }
        ctx->host->wake();
        return kAudioHardwareNoError;
    }

    static OSStatus requestConfigurationChange(AudioServerPlugInHostRef hostRef, AudioObjectID device, UInt64 action,
                                               void*) {
        if (!hostRef) return kAudioHardwareIllegalOperationError;
        auto* ctx = reinterpret_cast<const HostContext*>(hostRef);
        {
            std::lock_guard<std::mutex> g(ctx->host->queueMutex);
            ctx->host->changes.push_back({ctx->generation, device, action});
        }
        ctx->host->wake();
        return kAudioHardwareNoError;
    }

    static OSStatus copyFromStorage(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef* out) {
        if (out) *out = nullptr;
        return kAudioHardwareUnsupportedOperationError;
    }
    static OSStatus writeToStorage(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef) {
        return kAudioHardwareUnsupportedOperationError;
    }
    static OSStatus deleteFromStorage(AudioServerPlugInHostRef, CFStringRef) {
        return kAudioHardwareUnsupportedOperationError;
    }

    void wake() {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof(one));
    }

    // ---- PipeWire ------------------------------------------------------------
    static void onCoreError(void* data, uint32_t id, int, int res, const char* message) {
        auto* self = static_cast<Host*>(data);
        if (id == PW_ID_CORE) {
            std::fprintf(stderr, "velmora-halhost: PipeWire connection lost (%s: %s)\n", spa_strerror(res),
                         message ? message : "");
            self->coreLost.store(true);
            self->wake();
        }
    }

    static void onStreamState(void* data, pw_stream_state, pw_stream_state state, const char* error) {
        auto* d = static_cast<Device*>(data);
        std::uint32_t id = pw_stream_get_node_id(d->stream);
        if (id != SPA_ID_INVALID) d->nodeID.store(id);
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
    static void onStreamProcess(void* data) {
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

    static const spa_pod* buildFormat(spa_pod_builder* b, double rate) {
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = std::uint32_t(rate + 0.5);
        info.channels = 1;
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
        return spa_format_audio_raw_build(b, SPA_PARAM_EnumFormat, &info);
    }

    // With the loop lock held.
    void publishLocked(Device& d) {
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
        }
    }

    void destroyStreamLocked(Device& d) {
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
    }

    // ---- IDs -------------------------------------------------------------------
    // PipeWire hands a freed global ID to the next object, so a device that
    // is published again (host restarted, bundle reloaded, PipeWire
    // reconnected) could get back the ID its previous incarnation had, and a
    // client holding the old ID would reach the new device unawares. IDs once
    // used for a device are remembered (in the socket's directory, across
    // host restarts) and kept occupied by placeholder objects while a device
    // is published, so that it gets an ID no device had before.
    std::set<std::uint32_t> retiredIDs;
    std::deque<std::uint32_t> retiredOrder;
    std::string retiredFile;
    struct Probe;
    std::vector<std::unique_ptr<Probe>> placeholders;

    void loadRetiredIDs() {
        std::string dir = options.socketPath.substr(0, options.socketPath.find_last_of('/'));
        retiredFile = dir + "/halhost.ids";
        if (FILE* f = std::fopen(retiredFile.c_str(), "r")) {
            unsigned id;
            while (std::fscanf(f, "%u", &id) == 1) rememberID(id, false);
            std::fclose(f);
        }
    }

    void rememberID(std::uint32_t id, bool save) {
        if (id == SPA_ID_INVALID || !retiredIDs.insert(id).second) return;
        retiredOrder.push_back(id);
        while (retiredOrder.size() > 256) {
            retiredIDs.erase(retiredOrder.front());
            retiredOrder.pop_front();
        }
        if (!save) return;
        std::string tmp = retiredFile + ".tmp";
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return;
        std::string text;
        for (auto v : retiredOrder) text += std::to_string(v) + "\n";
        bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
        ::close(fd);
        if (ok) ::rename(tmp.c_str(), retiredFile.c_str());
    }

    // A placeholder: a node without ports or media class, which recorders
    // and session managers leave alone.
    struct Probe {
        pw_filter* filter = nullptr;
        spa_hook listener{};
        std::uint32_t id = SPA_ID_INVALID;
        bool failed = false;
        pw_thread_loop* loop = nullptr;
    };

    static void onProbeState(void* data, pw_filter_state, pw_filter_state state, const char*) {
        auto* p = static_cast<Probe*>(data);
        std::uint32_t id = pw_filter_get_node_id(p->filter);
        if (id != SPA_ID_INVALID) p->id = id;
        if (state == PW_FILTER_STATE_ERROR || state == PW_FILTER_STATE_UNCONNECTED) p->failed = true;
        pw_thread_loop_signal(p->loop, false);
    }

    // With the loop lock held: a placeholder and, once known, its ID.
    std::unique_ptr<Probe> makeProbeLocked() {
        static const pw_filter_events events = [] {
            pw_filter_events e{};
            e.version = PW_VERSION_FILTER_EVENTS;
            e.state_changed = &Host::onProbeState;
            return e;
        }();
        auto p = std::make_unique<Probe>();
        p->loop = loop;
        p->filter = pw_filter_new(core, "velmora-halhost-placeholder",
                                  pw_properties_new(PW_KEY_NODE_NAME, "velmora-halhost-placeholder", nullptr));
        if (!p->filter) return nullptr;
        pw_filter_add_listener(p->filter, &p->listener, &events, p.get());
        if (pw_filter_connect(p->filter, PW_FILTER_FLAG_INACTIVE, nullptr, 0) < 0) {
            destroyProbeLocked(*p);
            return nullptr;
        }
        waitLocked([&] { return p->id != SPA_ID_INVALID || p->failed || coreLost.load(); });
        return p;
    }

    void destroyProbeLocked(Probe& p) {
        spa_hook_remove(&p.listener);
        pw_filter_destroy(p.filter);
        p.filter = nullptr;
    }

    // Waits (loop lock held) until `done` or a few seconds passed.
    template <typename F>
    void waitLocked(F done) {
        auto end = Clock::now() + std::chrono::seconds(5);
        while (!done() && Clock::now() < end) pw_thread_loop_timed_wait(loop, 1);
    }

    // Control thread: publishes one device under an ID no device had before.
    void publishDevice(Device& d) {
        pw_thread_loop_lock(loop);
        if (!core || d.stream) {
            pw_thread_loop_unlock(loop);
            return;
        }
        // Placeholders take the IDs PipeWire would hand out next until one
        // no device had; the node then takes a fresh one. They are kept
        // until the connection ends: destroying a node while another client
        // (the Pulse server, the session manager) is still asking it for its
        // parameters can leave that client waiting for ever.
        while (placeholders.size() < kMaxPlaceholders) {
            auto probe = makeProbeLocked();
            if (!probe) break;
            bool retired = probe->id != SPA_ID_INVALID && retiredIDs.count(probe->id);
            placeholders.push_back(std::move(probe));
            if (!retired) break;
        }
        publishLocked(d);
        waitLocked([&] { return d.nodeID.load() != SPA_ID_INVALID || !d.stream || coreLost.load(); });
        pw_thread_loop_unlock(loop);
        rememberID(d.nodeID.load(), true);
    }

    bool connectCoreLocked() {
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
        return true;
    }

    void dropCoreLocked() {
        for (auto& p : plugins)
            for (auto& d : p->devices) destroyStreamLocked(*d);
        for (auto& p : placeholders) destroyProbeLocked(*p);
        placeholders.clear();
        if (core) {
            spa_hook_remove(&coreListener);
            pw_core_disconnect(core);
            core = nullptr;
        }
    }

    // Control thread: (re)connects with a growing pause after each failure.
    void maintainConnection() {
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

    // ---- plug-ins ------------------------------------------------------------
    OSStatus readString(PlugIn& p, AudioObjectID obj, AudioObjectPropertySelector sel, std::string* out) {
        AudioObjectPropertyAddress a{sel, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
        CFStringRef s = nullptr;
        UInt32 size = 0;
        OSStatus st = p.iface()->GetPropertyData(p.driver(), obj, ::getpid(), &a, 0, nullptr, sizeof(s), &size, &s);
        if (st != kAudioHardwareNoError) return st;
        if (size != sizeof(s) || !CFIsObjectOfType(s, kCFStringTypeID)) return kAudioHardwareUnspecifiedError;
        out->assign(CFStringGetCStringPtr(s), std::size_t(CFStringGetLength(s)));
        CFRelease(s);
        return kAudioHardwareNoError;
    }

    template <typename T>
    std::vector<T> readList(PlugIn& p, AudioObjectID obj, AudioObjectPropertySelector sel, UInt32 scope) {
        AudioObjectPropertyAddress a{sel, scope, kAudioObjectPropertyElementMain};
        UInt32 size = 0;
        auto* iface = p.iface();
        if (iface->GetPropertyDataSize(p.driver(), obj, ::getpid(), &a, 0, nullptr, &size) != kAudioHardwareNoError)
            return {};
        if (size > proto::kMaxValueSize) return {};
        std::vector<T> v(size / sizeof(T));
        UInt32 got = 0;
        if (v.empty() || iface->GetPropertyData(p.driver(), obj, ::getpid(), &a, 0, nullptr, UInt32(v.size() * sizeof(T)),
                                                &got, v.data()) != kAudioHardwareNoError)
            return {};
        v.resize(std::min<std::size_t>(v.size(), got / sizeof(T)));
        return v;
    }

    double readRate(PlugIn& p, AudioObjectID device) {
        AudioObjectPropertyAddress a{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                     kAudioObjectPropertyElementMain};
        Float64 rate = 0;
        UInt32 size = 0;
        if (p.iface()->GetPropertyData(p.driver(), device, ::getpid(), &a, 0, nullptr, sizeof(rate), &size, &rate) !=
                kAudioHardwareNoError ||
            size != sizeof(rate) || !(rate >= 1000 && rate <= 768000))
            return 0;
        return rate;
    }

    std::unique_ptr<PlugIn> load(const std::string& bundle, const std::string& signature, std::string* error) {
        auto p = std::make_unique<PlugIn>();
        p->bundlePath = bundle;
        p->signature = signature;
        hal::PlugInBundleInfo info;
        if (!hal::readPlugInBundleInfo(bundle, &info, error)) return nullptr;
        // Code is loaded only from inside the configured directory, never
        // through a link that leads elsewhere.
        if (!isUnder(info.executablePath, pluginDirReal)) {
            *error = "its shared object lies outside the plug-in directory";
            return nullptr;
        }
        p->loaded = hal::loadPlugInBundle(bundle, error);
        if (!p->loaded) return nullptr;
        auto* iface = p->iface();
        if (!iface || !iface->Initialize || !iface->HasProperty || !iface->IsPropertySettable ||
            !iface->GetPropertyDataSize || !iface->GetPropertyData || !iface->SetPropertyData || !iface->StartIO ||
            !iface->StopIO || !iface->DoIOOperation) {
            *error = "its driver interface lacks required operations";
            return nullptr;
        }
        p->context = std::make_unique<HostContext>();
        p->context->table.PropertiesChanged = &Host::propertiesChanged;
        p->context->table.CopyFromStorage = &Host::copyFromStorage;
        p->context->table.WriteToStorage = &Host::writeToStorage;
        p->context->table.DeleteFromStorage = &Host::deleteFromStorage;
        p->context->table.RequestDeviceConfigurationChange = &Host::requestConfigurationChange;
        p->context->host = this;
        p->context->generation = nextGeneration++;
        if (OSStatus st = iface->Initialize(p->driver(), &p->context->table)) {
            *error = "Initialize failed with status " + std::to_string(st);
            return nullptr;
        }
        for (AudioObjectID devID : readList<AudioObjectID>(*p, kAudioObjectPlugInObject, kAudioPlugInPropertyDeviceList,
                                                           kAudioObjectPropertyScopeGlobal)) {
            auto streams = readList<AudioObjectID>(*p, devID, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput);
            if (streams.empty()) continue;  // only devices with input are published
            auto d = std::make_unique<Device>();
            d->plugin = p.get();
            d->host = this;
            d->pluginID = devID;
            d->inputStreamID = streams[0];
            if (readString(*p, devID, kAudioDevicePropertyDeviceUID, &d->uid) != kAudioHardwareNoError || d->uid.empty()) {
                std::fprintf(stderr, "velmora-halhost: %s: device %u has no UID; skipped\n", bundle.c_str(), devID);
                continue;
            }
            if (readString(*p, devID, kAudioObjectPropertyName, &d->name) != kAudioHardwareNoError) d->name = d->uid;
            d->rate = readRate(*p, devID);
            if (d->rate == 0) {
                std::fprintf(stderr, "velmora-halhost: %s: device %s has no usable rate; skipped\n", bundle.c_str(),
                             d->uid.c_str());
                continue;
            }
            for (const auto& c : readList<AudioServerPlugInCustomPropertyInfo>(
                     *p, devID, kAudioObjectPropertyCustomPropertyInfoList, kAudioObjectPropertyScopeGlobal)) {
                d->customTypes[c.mSelector] = c.mPropertyDataType;
                d->customQualifiers[c.mSelector] = c.mQualifierDataType;
            }
            if (iface->AddDeviceClient) {
                AudioServerPlugInClientInfo ci{};
                ci.mClientID = kHostClientID;
                ci.mProcessID = ::getpid();
                ci.mIsNativeEndian = 1;
                iface->AddDeviceClient(p->driver(), devID, &ci);
            }
            p->devices.push_back(std::move(d));
        }
        return p;
    }

    void unload(PlugIn& p) {
        pw_thread_loop_lock(loop);
        for (auto& d : p.devices) destroyStreamLocked(*d);
        pw_thread_loop_unlock(loop);
        auto* iface = p.iface();
        for (auto& d : p.devices) {
            if (iface->RemoveDeviceClient) {
                AudioServerPlugInClientInfo ci{};
                ci.mClientID = kHostClientID;
                ci.mProcessID = ::getpid();
                ci.mIsNativeEndian = 1;
                iface->RemoveDeviceClient(p.driver(), d->pluginID, &ci);
            }
        }
        p.devices.clear();
        p.loaded->unload();
        std::fprintf(stderr, "velmora-halhost: unloaded %s\n", p.bundlePath.c_str());
    }

    void watchPath(const std::string& path) {
        int wd = ::inotify_add_watch(inotifyFd, path.c_str(),
                                     IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_ATTRIB |
                                         IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
        if (wd >= 0) watches[wd] = path;
    }

    // Brings the loaded set in line with the directory.
    void rescan() {
        rescanAt = Clock::time_point::max();
        std::map<std::string, std::string> present;  // bundle path -> signature
        if (DIR* d = ::opendir(options.pluginDir.c_str())) {
            while (dirent* e = ::readdir(d)) {
                std::string n = e->d_name;
                if (n.size() <= 7 || n.compare(n.size() - 7, 7, ".driver") != 0) continue;
                std::string path = options.pluginDir + "/" + n;
                struct stat st{};
                if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
                present[path] = bundleSignature(path);
                watchPath(path);
                watchPath(path + "/Contents");
                watchPath(path + "/Contents/Linux");
            }
            ::closedir(d);
        }
        // Unload what is gone or changed.
        for (auto it = plugins.begin(); it != plugins.end();) {
            auto found = present.find((*it)->bundlePath);
            if (found == present.end() || found->second != (*it)->signature) {
                unload(**it);
                it = plugins.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = failedSignatures.begin(); it != failedSignatures.end();) {
            auto found = present.find(it->first);
            it = (found == present.end() || found->second != it->second) ? failedSignatures.erase(it) : std::next(it);
        }
        // Load what is new.
        for (const auto& [path, sig] : present) {
            bool have = false;
            for (auto& p : plugins) have |= p->bundlePath == path;
            if (have || failedSignatures.count(path)) continue;
            std::string error;
            auto p = load(path, sig, &error);
            if (!p) {
                std::fprintf(stderr, "velmora-halhost: skipping %s: %s\n", path.c_str(), error.c_str());
                failedSignatures[path] = sig;
                continue;
            }
            for (auto& d : p->devices) publishDevice(*d);
            for (auto& d : p->devices)
                std::fprintf(stderr, "velmora-halhost: loaded %s: device %s (%s) at %.0f Hz\n", path.c_str(),
                             d->uid.c_str(), d->name.c_str(), d->rate);
            plugins.push_back(std::move(p));
        }
    }

    void onInotify() {
        alignas(inotify_event) char buf[8192];
        for (;;) {
            ssize_t n = ::read(inotifyFd, buf, sizeof(buf));
            if (n <= 0) break;
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                if (ev->mask & IN_IGNORED) watches.erase(ev->wd);
                p += sizeof(inotify_event) + ev->len;
            }
        }
        // Installers write a bundle in several steps; act once they settle.
        rescanAt = Clock::now() + std::chrono::milliseconds(250);
    }

    // ---- configuration changes -----------------------------------------------
    Device* deviceFor(std::uint64_t generation, AudioObjectID pluginID) {
        for (auto& p : plugins)
            if (p->context->generation == generation)
                for (auto& d : p->devices)
                    if (d->pluginID == pluginID) return d.get();
        return nullptr;
    }

    void performChange(const PendingChange& c) {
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

    void drainQueues() {
        for (;;) {
            std::deque<PendingChange> todo;
            {
                std::lock_guard<std::mutex> g(queueMutex);
                todo.swap(changes);
            }
            if (todo.empty()) break;
            for (const auto& c : todo) performChange(c);
        }
        deliverNotifications();
    }

    void deliverNotifications() {
        std::deque<PendingNotification> notes;
        {
            std::lock_guard<std::mutex> g(queueMutex);
            notes.swap(notifications);
        }
        for (const auto& n : notes) {
            Device* d = deviceFor(n.generation, n.object);
            if (!d) continue;  // only devices are addressed by clients
            std::uint32_t id = d->nodeID.load();
            if (id == SPA_ID_INVALID) continue;
            for (auto& [fd, c] : clients) {
                proto::Notification out{id, {}};
                for (const auto& a : n.addresses) {
                    for (const auto& [obj, addr] : c->subscriptions) {
                        AudioObjectPropertyAddress want{std::get<0>(addr), std::get<1>(addr), std::get<2>(addr)};
                        if (obj == id && addressMatches(want, a)) {
                            out.addresses.push_back(a);
                            break;
                        }
                    }
                }
                if (!out.addresses.empty()) queueOutput(*c, proto::encodeNotification(out));
            }
        }
    }

    // ---- socket --------------------------------------------------------------
    Device* resolve(AudioObjectID id) {
        if (id == SPA_ID_INVALID) return nullptr;
        for (auto& p : plugins)
            for (auto& d : p->devices)
                if (d->nodeID.load() == id) return d.get();
        return nullptr;
    }

    enum class Carry { plain, string, object };
    static Carry carryFor(const Device& d, AudioObjectPropertySelector sel) {
        if (proto::isStringSelector(sel)) return Carry::string;
        auto it = d.customTypes.find(sel);
        if (it == d.customTypes.end()) return Carry::plain;
        if (it->second == kAudioServerPlugInCustomPropertyDataTypeCFPropertyList) return Carry::object;
        if (it->second == kCustomTypeCFString) return Carry::string;
        return Carry::plain;
    }

    // A CF object made from a value received by value, or null for nullRef.
    static CFTypeRef makeRef(const proto::Value& v) {
        if (v.kind == proto::ValueKind::string)
            return CFStringCreateWithUTF8(reinterpret_cast<const char*>(v.bytes.data()), CFIndex(v.bytes.size()));
        if (v.kind == proto::ValueKind::data) return CFDataCreate(v.bytes.data(), CFIndex(v.bytes.size()));
        return nullptr;
    }
    static bool isRefKind(proto::ValueKind k) {
        return k == proto::ValueKind::string || k == proto::ValueKind::data || k == proto::ValueKind::nullRef;
    }

    // Local form of a qualifier: a CF qualifier becomes a new object (owned by
    // `holder`); plain bytes are passed as they are. Plain bytes are never
    // accepted where the plug-in expects a reference: they would be taken for
    // a pointer.
    static OSStatus localQualifier(const Device& d, const proto::Request& r, cf::Owned<CFTypeRef>* holder,
                                   CFTypeRef* refSlot, UInt32* size, const void** ptr) {
        auto q = d.customQualifiers.find(r.address.mSelector);
        bool wantsRef = proto::isStringQualifier(r.address.mSelector) ||
                        (q != d.customQualifiers.end() && q->second != kAudioServerPlugInCustomPropertyDataTypeNone);
        if (r.qualifier.kind == proto::ValueKind::none) {
            *size = 0;
            *ptr = nullptr;
            return kAudioHardwareNoError;
        }
        if (isRefKind(r.qualifier.kind)) {
            if (!wantsRef) return kAudioHardwareIllegalOperationError;
            holder->reset(makeRef(r.qualifier));
            if (r.qualifier.kind != proto::ValueKind::nullRef && !*holder) return kAudioHardwareUnspecifiedError;
            *refSlot = holder->get();
            *size = sizeof(CFTypeRef);
            *ptr = refSlot;
            return kAudioHardwareNoError;
        }
        if (wantsRef) return kAudioHardwareIllegalOperationError;
        *size = UInt32(r.qualifier.bytes.size());
        *ptr = r.qualifier.bytes.empty() ? nullptr : r.qualifier.bytes.data();
        return kAudioHardwareNoError;
    }

    proto::Reply handle(const proto::Request& r, pid_t pid, Client& c) {
        proto::Reply reply;
        reply.id = r.id;
        if (r.op == proto::Op::deviceList) {
            for (auto& p : plugins)
                for (auto& d : p->devices)
                    if (d->nodeID.load() != SPA_ID_INVALID) reply.objects.push_back(d->nodeID.load());
            return reply;
        }
        if (r.op == proto::Op::translateUID) {
            for (auto& p : plugins)
                for (auto& d : p->devices)
                    if (d->uid == r.uid && d->nodeID.load() != SPA_ID_INVALID) reply.number = d->nodeID.load();
            return reply;
        }
        Device* d = resolve(r.object);
        if (!d) {
            reply.status = kAudioHardwareBadObjectError;
            return reply;
        }
        auto* iface = d->plugin->iface();
        auto driver = d->plugin->driver();
        const AudioObjectPropertyAddress& addr = r.address;
        switch (r.op) {
            case proto::Op::hasProperty:
                reply.number = iface->HasProperty(driver, d->pluginID, pid, &addr) ? 1 : 0;
                break;
            case proto::Op::isSettable: {
                Boolean settable = 0;
                reply.status = iface->IsPropertySettable(driver, d->pluginID, pid, &addr, &settable);
                reply.number = settable ? 1 : 0;
                break;
            }
            case proto::Op::getSize: {
                cf::Owned<CFTypeRef> qHolder;
                CFTypeRef qRef = nullptr;
                UInt32 qSize = 0;
                const void* qPtr = nullptr;
                if ((reply.status = localQualifier(*d, r, &qHolder, &qRef, &qSize, &qPtr))) break;
                UInt32 size = 0;
                reply.status = iface->GetPropertyDataSize(driver, d->pluginID, pid, &addr, qSize, qPtr, &size);
                reply.number = size;
                break;
            }
            case proto::Op::getData: {
                cf::Owned<CFTypeRef> qHolder;
                CFTypeRef qRef = nullptr;
                UInt32 qSize = 0;
                const void* qPtr = nullptr;
                if ((reply.status = localQualifier(*d, r, &qHolder, &qRef, &qSize, &qPtr))) break;
                UInt32 capacity = UInt32(std::min<std::size_t>(r.capacity, proto::kMaxValueSize));
                Carry carry = carryFor(*d, addr.mSelector);
                if (carry != Carry::plain) {
                    CFTypeRef ref = nullptr;
                    UInt32 got = 0;
                    UInt32 passSize = std::min<UInt32>(capacity, sizeof(ref));
                    reply.status = iface->GetPropertyData(driver, d->pluginID, pid, &addr, qSize, qPtr, passSize, &got, &ref);
                    if (reply.status != kAudioHardwareNoError) break;
                    if (got != sizeof(ref)) {
                        reply.status = kAudioHardwareUnspecifiedError;
                        break;
                    }
                    cf::Owned<CFTypeRef> owned(ref);  // the caller of a get owns the value
                    if (!ref) {
                        reply.data = proto::Value::null();
                    } else if (CFIsObjectOfType(ref, kCFDataTypeID)) {
                        auto data = static_cast<CFDataRef>(ref);
                        reply.data = proto::Value::data(CFDataGetBytePtr(data), std::size_t(CFDataGetLength(data)));
                    } else if (CFIsObjectOfType(ref, kCFStringTypeID)) {
                        auto s = static_cast<CFStringRef>(ref);
                        reply.data.kind = proto::ValueKind::string;
                        reply.data.bytes.assign(CFStringGetCStringPtr(s), CFStringGetCStringPtr(s) + CFStringGetLength(s));
                    } else {
                        owned.release();  // not an object of ours: leave it alone
                        reply.status = kAudioHardwareUnspecifiedError;
                    }
                    if (reply.data.bytes.size() > proto::kMaxValueSize) {
                        reply.data = proto::Value{};
                        reply.status = kAudioHardwareBadPropertySizeError;
                    }
                    break;
                }
                std::vector<std::uint8_t> buf(capacity, 0);
                if (r.data.kind == proto::ValueKind::bytes && !r.data.bytes.empty())
                    std::memcpy(buf.data(), r.data.bytes.data(), std::min<std::size_t>(buf.size(), r.data.bytes.size()));
                UInt32 got = 0;
                std::uint8_t dummy[8];
                reply.status = iface->GetPropertyData(driver, d->pluginID, pid, &addr, qSize, qPtr, capacity, &got,
                                                      buf.empty() ? dummy : buf.data());
                if (reply.status == kAudioHardwareNoError) {
                    got = std::min(got, capacity);
                    reply.data = proto::Value::raw(buf.data(), got);
                }
                break;
            }
            case proto::Op::setData: {
                cf::Owned<CFTypeRef> qHolder;
                CFTypeRef qRef = nullptr;
                UInt32 qSize = 0;
                const void* qPtr = nullptr;
                if ((reply.status = localQualifier(*d, r, &qHolder, &qRef, &qSize, &qPtr))) break;
                Carry carry = carryFor(*d, addr.mSelector);
                if (isRefKind(r.data.kind)) {
                    if (carry == Carry::plain) {
                        reply.status = kAudioHardwareIllegalOperationError;
                        break;
                    }
                    // The host's own object for the call, released after it.
                    cf::Owned<CFTypeRef> value(makeRef(r.data));
                    if (r.data.kind != proto::ValueKind::nullRef && !value) {
                        reply.status = kAudioHardwareUnspecifiedError;
                        break;
                    }
                    CFTypeRef ref = value.get();
                    reply.status =
                        iface->SetPropertyData(driver, d->pluginID, pid, &addr, qSize, qPtr, sizeof(ref), &ref);
                } else if (r.data.kind == proto::ValueKind::bytes || r.data.kind == proto::ValueKind::none) {
                    if (carry != Carry::plain && r.data.bytes.size() >= sizeof(CFTypeRef)) {
                        reply.status = kAudioHardwareIllegalOperationError;
                        break;
                    }
                    std::uint8_t empty = 0;
                    reply.status = iface->SetPropertyData(driver, d->pluginID, pid, &addr, qSize, qPtr,
                                                          UInt32(r.data.bytes.size()),
                                                          r.data.bytes.empty() ? &empty : r.data.bytes.data());
                }
                break;
            }
            case proto::Op::subscribe: {
                std::pair<AudioObjectID, std::tuple<UInt32, UInt32, UInt32>> key{
                    r.object, {addr.mSelector, addr.mScope, addr.mElement}};
                if (!c.subscriptions.count(key) && c.subscriptions.size() >= kMaxSubscriptionsPerClient) {
                    reply.status = kAudioHardwareIllegalOperationError;
                    break;
                }
                c.subscriptions.insert(key);
                break;
            }
            case proto::Op::unsubscribe:
                c.subscriptions.erase({r.object, {addr.mSelector, addr.mScope, addr.mElement}});
                break;
            default:
                reply.status = kAudioHardwareUnsupportedOperationError;
                break;
        }
        return reply;
    }

    void queueOutput(Client& c, std::vector<std::uint8_t> frame) {
        if (c.out.size() - c.outOffset + frame.size() > kMaxPendingOutput) {
            c.out.clear();
            c.outOffset = 0;
            ::shutdown(c.fd, SHUT_RDWR);  // dropped on the next event
            return;
        }
        if (c.outOffset == c.out.size()) {
            c.out.clear();
            c.outOffset = 0;
        }
        c.out.insert(c.out.end(), frame.begin(), frame.end());
        flush(c);
    }

    // Returns false when the connection is broken.
    bool flush(Client& c) {
        while (c.outOffset < c.out.size()) {
            ssize_t n = ::send(c.fd, c.out.data() + c.outOffset, c.out.size() - c.outOffset, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                c.outOffset += std::size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            return false;
        }
        updateInterest(c);
        return true;
    }

    void updateInterest(Client& c) {
        std::uint32_t want = (pending(c) < kReadPauseThreshold ? EPOLLIN : 0u) | (pending(c) > 0 ? EPOLLOUT : 0u);
        if (want != c.events) {
            epoll_event ev{};
            ev.events = want;
            ev.data.fd = c.fd;
            ::epoll_ctl(epollFd, EPOLL_CTL_MOD, c.fd, &ev);
            c.events = want;
        }
    }

    void closeClient(int fd) {
        ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        clients.erase(fd);
    }

    void acceptClients() {
        for (;;) {
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            ucred cred{};
            socklen_t len = sizeof(cred);
            // Only this user (or root) may talk to the plug-ins.
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
                (cred.uid != ::geteuid() && cred.uid != 0) || clients.size() >= kMaxClients) {
                ::close(fd);
                continue;
            }
            auto c = std::make_unique<Client>();
            c->fd = fd;
            c->pid = cred.pid;
            c->lastRequest = Clock::now();
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = fd;
            if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
                ::close(fd);
                continue;
            }
            clients[fd] = std::move(c);
        }
    }

    static std::size_t pending(const Client& c) { return c.out.size() - c.outOffset; }

    // Closes connections that neither ask nor listen any more.
    void closeIdleClients() {
        auto now = Clock::now();
        std::vector<int> idle;
        for (const auto& [fd, c] : clients)
            if (c->subscriptions.empty() && now - c->lastRequest > kClientIdleTimeout) idle.push_back(fd);
        for (int fd : idle) closeClient(fd);
    }

    // Returns true when complete requests may still be waiting in the
    // client's buffer (its turn ended early).
    bool serveClient(int fd, std::uint32_t events) {
        auto it = clients.find(fd);
        if (it == clients.end()) return false;
        Client& c = *it->second;
        if ((events & EPOLLOUT) && !flush(c)) {
            closeClient(fd);
            return false;
        }
        if (pending(c) < kReadPauseThreshold && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
            std::uint8_t buf[65536];
            ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n > 0) {
                c.reader.append(buf, std::size_t(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                // Hung up, possibly in the middle of a message.
                closeClient(fd);
                return false;
            }
        }
        std::vector<std::uint8_t> payload;
        int handled = 0;
        // A client that does not read its replies is not read either until
        // they drain: its own socket then pushes back on it.
        while (handled < kFramesPerTurn && pending(c) < kReadPauseThreshold) {
            auto res = c.reader.next(&payload);
            if (res == proto::FrameReader::Result::needMore) break;
            if (res == proto::FrameReader::Result::oversized) {
                closeClient(fd);
                return false;
            }
            proto::Request req;
            if (!proto::decodeRequest(payload.data(), payload.size(), &req)) {
                closeClient(fd);  // a peer that sends garbage is not served further
                return false;
            }
            proto::Reply reply = handle(req, c.pid, c);
            c.lastRequest = Clock::now();
            queueOutput(c, proto::encodeReply(req.op, reply));
            ++handled;
        }
        updateInterest(c);
        return handled >= kFramesPerTurn && pending(c) < kReadPauseThreshold;
    }

    // ---- setup and loop ----------------------------------------------------------
    std::string openSocket() {
        sockaddr_un addr{};
        if (options.socketPath.size() >= sizeof(addr.sun_path)) return "socket path too long";
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, options.socketPath.data(), options.socketPath.size());
        // Another host already serving this path keeps it.
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe >= 0) {
            bool busy = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
            ::close(probe);
            if (busy) return "another velmora-halhost is serving " + options.socketPath;
        }
        struct stat st{};
        if (::lstat(options.socketPath.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode)) return options.socketPath + " exists and is not a socket";
            ::unlink(options.socketPath.c_str());
        }
        listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (listenFd < 0) return "socket: " + errnoText();
        mode_t old = ::umask(0177);
        int r = ::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::umask(old);
        if (r != 0) return "bind " + options.socketPath + ": " + errnoText();
        if (::listen(listenFd, 64) != 0) return "listen: " + errnoText();
        return {};
    }

    void addFd(int fd) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev);
    }

    int run() {
        char real[PATH_MAX];
        if (!::realpath(options.pluginDir.c_str(), real)) {
            // A directory that does not exist yet is watched once it appears:
            // until then nothing is loaded.
            pluginDirReal = options.pluginDir;
        } else {
            pluginDirReal = real;
        }
        sigset_t mask;
        sigemptyset(&mask);
        sigaddset(&mask, SIGTERM);
        sigaddset(&mask, SIGINT);
        signalFd = ::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
        wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        epollFd = ::epoll_create1(EPOLL_CLOEXEC);
        if (signalFd < 0 || wakeFd < 0 || inotifyFd < 0 || epollFd < 0) {
            std::fprintf(stderr, "velmora-halhost: setup failed: %s\n", errnoText().c_str());
            return 1;
        }
        if (std::string err = openSocket(); !err.empty()) {
            std::fprintf(stderr, "velmora-halhost: %s\n", err.c_str());
            return 1;
        }
        addFd(listenFd);
        addFd(signalFd);
        addFd(wakeFd);
        addFd(inotifyFd);

        pw_init(nullptr, nullptr);
        loop = pw_thread_loop_new("velmora-halhost", nullptr);
        context = loop ? pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0) : nullptr;
        if (!context || pw_thread_loop_start(loop) != 0) {
            std::fprintf(stderr, "velmora-halhost: cannot start the PipeWire loop\n");
            return 1;
        }
        loadRetiredIDs();
        maintainConnection();
        if (!core) std::fprintf(stderr, "velmora-halhost: PipeWire is not reachable yet; retrying\n");

        watchPath(options.pluginDir);
        rescan();
        std::fprintf(stderr, "velmora-halhost: serving %s, plug-ins from %s\n", options.socketPath.c_str(),
                     options.pluginDir.c_str());

        bool running = true;
        std::set<int> busyClients;
        while (running) {
            int timeout = -1;
            auto now = Clock::now();
            auto nextAt = std::min(rescanAt, core ? Clock::time_point::max() : reconnectAt);
            if (!busyClients.empty()) {
                timeout = 0;
            } else if (nextAt != Clock::time_point::max()) {
                timeout = nextAt <= now
                              ? 0
                              : int(std::chrono::duration_cast<std::chrono::milliseconds>(nextAt - now).count()) + 1;
            }
            // The plug-in directory may appear after start, and idle clients
            // are looked for every second.
            if ((watches.empty() || !clients.empty()) && (timeout < 0 || timeout > 1000)) timeout = 1000;
            epoll_event events[32];
            int n = ::epoll_wait(epollFd, events, 32, timeout);
            if (n < 0 && errno != EINTR) break;
            std::set<int> stillBusy;
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                if (fd == signalFd) {
                    running = false;
                } else if (fd == listenFd) {
                    acceptClients();
                } else if (fd == wakeFd) {
                    std::uint64_t v;
                    [[maybe_unused]] ssize_t r = ::read(wakeFd, &v, sizeof(v));
                } else if (fd == inotifyFd) {
                    onInotify();
                } else {
                    busyClients.erase(fd);
                    if (serveClient(fd, events[i].events)) stillBusy.insert(fd);
                }
            }
            for (int fd : busyClients)
                if (serveClient(fd, EPOLLIN)) stillBusy.insert(fd);
            busyClients.swap(stillBusy);
            closeIdleClients();
            for (auto it = busyClients.begin(); it != busyClients.end();)
                it = clients.count(*it) ? std::next(it) : busyClients.erase(it);
            drainQueues();
            maintainConnection();
            if (watches.empty() && ::access(options.pluginDir.c_str(), F_OK) == 0) {
                watchPath(options.pluginDir);
                if (::realpath(options.pluginDir.c_str(), real)) pluginDirReal = real;
                rescanAt = Clock::now();
            }
            if (Clock::now() >= rescanAt) rescan();
        }

        std::fprintf(stderr, "velmora-halhost: stopping\n");
        for (auto& p : plugins) unload(*p);
        plugins.clear();
        pw_thread_loop_lock(loop);
        dropCoreLocked();
        pw_thread_loop_unlock(loop);
        pw_thread_loop_stop(loop);
        pw_context_destroy(context);
        pw_thread_loop_destroy(loop);
        while (!clients.empty()) closeClient(clients.begin()->first);
        ::close(listenFd);
        ::unlink(options.socketPath.c_str());
        for (int fd : {signalFd, wakeFd, inotifyFd, epollFd}) ::close(fd);
        pw_deinit();
        return 0;
    }
};

}  // namespace

std::string prepareSocketDirectory(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "cannot create " + dir + ": " + errnoText();
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return "cannot inspect " + dir + ": " + errnoText();
    if (!S_ISDIR(st.st_mode)) return dir + " is not a directory";
    if (st.st_uid != ::geteuid()) return dir + " belongs to another user";
    if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return "cannot restrict " + dir + ": " + errnoText();
    return {};
}

int runHost(const HostOptions& options) {
    auto host = std::make_unique<Host>();
    host->options = options;
    return host->run();
}

}  // namespace velmora::halhost
