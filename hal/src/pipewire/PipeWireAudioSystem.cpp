#include "velmora/hal/PipeWireAudioSystem.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "PipeWireInternal.h"
#include "velmora/hal/CoreFoundation.h"
#include "velmora/hal/HostClient.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <pipewire/extensions/metadata.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/format-utils.h>
#include <spa/pod/iter.h>
#include <spa/utils/json.h>
#pragma GCC diagnostic pop

namespace velmora::hal {

using pwimpl::Loop;
using pwimpl::LoopGuard;
using pwimpl::NodeInfo;

namespace pwimpl {

UInt32 NodeInfo::captureRate() const {
    if (propRate) return propRate;
    if (formatRate) return formatRate;
    if (enumRate) return enumRate;
    if (nodeRate) return nodeRate;
    return kGraphDefaultRate;
}

UInt32 NodeInfo::captureChannels() const {
    if (propChannels) return propChannels;
    if (formatChannels) return formatChannels;
    if (enumChannels) return enumChannels;
    if (positionChannels) return positionChannels;
    return plugIn ? 1 : 2;
}

std::shared_ptr<Loop> Loop::create() {
    static std::once_flag initOnce;
    std::call_once(initOnce, [] { pw_init(nullptr, nullptr); });
    std::shared_ptr<Loop> self(new Loop());
    self->loop_ = pw_thread_loop_new("velmora-pw", nullptr);
    if (!self->loop_) return nullptr;
    self->context_ = pw_context_new(pw_thread_loop_get_loop(self->loop_), nullptr, 0);
    if (!self->context_) return nullptr;
    if (pw_thread_loop_start(self->loop_) < 0) return nullptr;
    return self;
}

Loop::~Loop() {
    if (loop_) pw_thread_loop_stop(loop_);
    if (context_) pw_context_destroy(context_);
    if (loop_) pw_thread_loop_destroy(loop_);
}

}  // namespace pwimpl

namespace {

constexpr const char* kDefaultSourceKey = "default.audio.source";
constexpr const char* kConfiguredSourceKey = "default.configured.audio.source";
constexpr const char* kPlugInDeviceKey = "velmora.halhost.device";

bool isAudioDeviceClass(const char* mediaClass) {
    return mediaClass && (std::strcmp(mediaClass, "Audio/Sink") == 0 || std::strcmp(mediaClass, "Audio/Source") == 0 ||
                          std::strcmp(mediaClass, "Audio/Duplex") == 0);
}

UInt32 parsePositiveInt(const char* text) {
    if (!text) return 0;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || v <= 0 || v > 1'000'000) return 0;
    return UInt32(v);
}

// Number of entries in a position list such as "[ FL FR ]" or "FL,FR".
UInt32 countPositions(const char* text) {
    if (!text) return 0;
    UInt32 n = 0;
    bool inWord = false;
    for (const char* p = text; *p; ++p) {
        bool wordChar = std::isalnum(static_cast<unsigned char>(*p)) || *p == '_';
        if (wordChar && !inWord) ++n;
        inWord = wordChar;
    }
    return n;
}

// The "name" member of a metadata value such as {"name":"alsa_input.x"}.
std::string jsonName(const char* value) {
    if (!value) return {};
    spa_json it[2];
    spa_json_init(&it[0], value, std::strlen(value));
    if (spa_json_enter_object(&it[0], &it[1]) <= 0) return {};
    char key[64];
    std::vector<char> buf(std::strlen(value) + 1);
    while (spa_json_get_string(&it[1], key, sizeof key) > 0) {
        if (std::strcmp(key, "name") == 0) {
            if (spa_json_get_string(&it[1], buf.data(), int(buf.size())) > 0) return buf.data();
            return {};
        }
        const char* v = nullptr;
        if (spa_json_next(&it[1], &v) <= 0) break;
    }
    return {};
}

// A JSON string literal for `s` (node names are outside input).
std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out += char(c);
                }
        }
    }
    return out + "\"";
}

UInt32 podDefaultInt(const spa_pod_prop* prop) {
    if (!prop) return 0;
    uint32_t count = 0, choice = 0;
    const spa_pod* value = spa_pod_get_values(&prop->value, &count, &choice);
    int32_t v = 0;
    if (!value || count < 1 || spa_pod_get_int(value, &v) < 0 || v <= 0) return 0;
    return UInt32(v);
}

// Rate and channels of a raw audio format param (fixed values or the
// defaults of choices).
bool parseAudioFormat(const spa_pod* param, UInt32* rate, UInt32* channels) {
    if (!param || !spa_pod_is_object_type(param, SPA_TYPE_OBJECT_Format)) return false;
    uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0) return false;
    if (mediaType != SPA_MEDIA_TYPE_audio || mediaSubtype != SPA_MEDIA_SUBTYPE_raw) return false;
    *rate = podDefaultInt(spa_pod_find_prop(param, nullptr, SPA_FORMAT_AUDIO_rate));
    *channels = podDefaultInt(spa_pod_find_prop(param, nullptr, SPA_FORMAT_AUDIO_channels));
    return true;
}

UInt32 streamCount(const NodeInfo& node, AudioObjectPropertyScope scope) {
    switch (scope) {
        case kAudioObjectPropertyScopeOutput: return node.hasOutput() ? 1 : 0;
        case kAudioObjectPropertyScopeInput: return node.hasInput() ? 1 : 0;
        case kAudioObjectPropertyScopeGlobal:
        case kAudioObjectPropertyScopeWildcard: return (node.hasOutput() ? 1 : 0) + (node.hasInput() ? 1 : 0);
        default: return 0;
    }
}

// Stream objects are not modelled; their IDs only need to be distinct from
// devices' IDs (PipeWire global IDs stay far below these bits).
constexpr AudioObjectID kInputStreamTag = 0x40000000u;
constexpr AudioObjectID kOutputStreamTag = 0x20000000u;

bool isRegistryAnswered(AudioObjectPropertySelector selector) {
    return selector == kAudioObjectPropertyName || selector == kAudioDevicePropertyDeviceUID ||
           selector == kAudioDevicePropertyStreams;
}

}  // namespace

struct PipeWireAudioSystem::Impl final : pwimpl::NodeDirectory {
    // One bound audio node; lives on the loop thread.
    struct BoundNode {
        Impl* owner = nullptr;
        uint32_t id = 0;
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
        NodeInfo info;
        bool haveInfo = false;
        bool enumSeen = false;
        // Callers see the node once its info and first params are in, so a
        // capture never starts from a half-known format.
        int readySeq = -1;
        bool ready = false;
    };

    struct Listener {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        std::shared_ptr<Executor> executor;
        PropertyListener fn;
        std::shared_ptr<std::atomic<bool>> active;
        bool forwarded = false;
        ListenerID hostID = 0;
    };

    Impl(std::shared_ptr<HostClient> hostClient, std::chrono::milliseconds timeout)
        : host_(std::move(hostClient)), timeout_(timeout) {
        loop_ = Loop::create();
        dispatcher_ = std::thread([this] { dispatchLoop(); });
    }

    ~Impl() override {
        {
            std::lock_guard lk(queueMutex_);
            stopping_ = true;
        }
        queueCv_.notify_all();
        dispatcher_.join();
        if (loop_) {
            std::lock_guard g(connectMutex_);
            LoopGuard lg(*loop_);
            teardownLocked();
        }
    }

    std::shared_ptr<Loop> loop() const { return loop_; }
    std::chrono::milliseconds timeout() const { return timeout_; }

    // --- connection -----------------------------------------------------------

    // Answers at once whenever a connection was made (or tried) before: a
    // reconnect runs on the dispatch thread, and callers meanwhile answer
    // kAudioHardwareNotRunningError. A reconnect holds the connect mutex
    // through two round trips, each bounded only by the timeout, so the
    // receiver's pushes or the main thread must never queue behind it. Only
    // the very first use connects in the caller: there is nothing to answer
    // before it, and callers that arrive meanwhile wait for that one.
    OSStatus ensureConnected() {
        if (!loop_) return kAudioHardwareNotRunningError;
        if (connected_.load(std::memory_order_acquire)) return kAudioHardwareNoError;
        // The loop thread cannot wait for its own round trips.
        if (loop_->inLoopThread()) return kAudioHardwareNotRunningError;
        if (firstConnectDone_.load(std::memory_order_acquire)) {
            requestReconnect();
            return kAudioHardwareNotRunningError;
        }
        std::lock_guard g(connectMutex_);
        if (firstConnectDone_.load(std::memory_order_acquire)) {
            // Another caller's first connect ended while this one waited.
            if (connected_.load(std::memory_order_acquire)) return kAudioHardwareNoError;
            requestReconnect();
            return kAudioHardwareNotRunningError;
        }
        const OSStatus st = connectLocked();
        firstConnectDone_.store(true, std::memory_order_release);
        return st;
    }

    // Asks the dispatch thread to connect again soon; never waits for it.
    void requestReconnect() {
        {
            std::lock_guard lk(queueMutex_);
            if (reconnectRequested_) return;
            reconnectRequested_ = true;
        }
        queueCv_.notify_all();
    }

    // With connectMutex_ held (only the first caller and the dispatch thread
    // connect).
    OSStatus connectLocked() {
        if (connected_.load(std::memory_order_acquire)) return kAudioHardwareNoError;
        LoopGuard lg(*loop_);
        teardownLocked();
        core_ = pw_context_connect(loop_->context(), nullptr, 0);
        if (!core_) return kAudioHardwareNotRunningError;
        coreFailed_ = false;
        static const pw_core_events coreEvents = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.done = &Impl::onCoreDone;
            e.error = &Impl::onCoreError;
            return e;
        }();
        pw_core_add_listener(core_, &coreListener_, &coreEvents, this);
        registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
        static const pw_registry_events registryEvents = [] {
            pw_registry_events e{};
            e.version = PW_VERSION_REGISTRY_EVENTS;
            e.global = &Impl::onGlobal;
            e.global_remove = &Impl::onGlobalRemove;
            return e;
        }();
        pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);
        // First round trip: every global is announced and bound. Second: the
        // bound nodes' info, params and the default metadata have arrived.
        const auto start = std::chrono::steady_clock::now();
        if (!roundTripLocked(start) || !roundTripLocked(start)) {
            teardownLocked();
            return kAudioHardwareNotRunningError;
        }
        connected_.store(true, std::memory_order_release);
        return kAudioHardwareNoError;
    }

    bool roundTripLocked(std::chrono::steady_clock::time_point start) {
        syncDone_ = false;
        syncSeq_ = pw_core_sync(core_, PW_ID_CORE, syncSeq_);
        return loop_->waitLocked(start, timeout_, [this] { return syncDone_ || coreFailed_; }) && !coreFailed_;
    }

    void teardownLocked() {
        connected_.store(false, std::memory_order_release);
        for (auto& [id, node] : bound_) {
            spa_hook_remove(&node->listener);
            pw_proxy_destroy(node->proxy);
        }
        bound_.clear();
        destroyMetadataLocked();
        if (registry_) {
            spa_hook_remove(&registryListener_);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
            registry_ = nullptr;
        }
        if (core_) {
            spa_hook_remove(&coreListener_);
            pw_core_disconnect(core_);
            core_ = nullptr;
        }
        std::lock_guard lk(stateMutex_);
        nodes_.clear();
        defaultSourceName_.clear();
        commitStateLocked();
    }

    void destroyMetadataLocked() {
        if (!metadata_) return;
        spa_hook_remove(&metadataListener_);
        pw_proxy_destroy(metadata_);
        metadata_ = nullptr;
        metadataID_ = SPA_ID_INVALID;
    }

    // --- loop-thread callbacks ----------------------------------------------------

    static void onCoreDone(void* data, uint32_t id, int seq) {
        auto* self = static_cast<Impl*>(data);
        if (id != PW_ID_CORE) return;
        for (auto& [nodeID, node] : self->bound_) {
            if (!node->ready && node->readySeq == seq) {
                node->ready = true;
                if (node->haveInfo) self->publishNode(*node);
            }
        }
        if (seq == self->syncSeq_) {
            self->syncDone_ = true;
            self->loop_->signal();
        }
    }

    static void onCoreError(void* data, uint32_t id, int, int res, const char*) {
        auto* self = static_cast<Impl*>(data);
        if (id != PW_ID_CORE || res != -EPIPE) return;
        // The daemon went away. Forget what it told us; the proxies are
        // released by the next connect (not from inside their own callback).
        self->coreFailed_ = true;
        self->connected_.store(false, std::memory_order_release);
        {
            std::lock_guard lk(self->stateMutex_);
            self->nodes_.clear();
            self->defaultSourceName_.clear();
            self->commitStateLocked();
        }
        self->loop_->signal();
    }

    static void onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
        auto* self = static_cast<Impl*>(data);
        if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
            const char* mediaClass = props ? spa_dict_lookup(props, PW_KEY_MEDIA_CLASS) : nullptr;
            if (!isAudioDeviceClass(mediaClass) || self->bound_.count(id)) return;
            auto node = std::make_unique<BoundNode>();
            node->owner = self;
            node->id = id;
            node->info.id = id;
            node->info.mediaClass = mediaClass;
            node->proxy = static_cast<pw_proxy*>(pw_registry_bind(self->registry_, id, type, PW_VERSION_NODE, 0));
            if (!node->proxy) return;
            static const pw_node_events nodeEvents = [] {
                pw_node_events e{};
                e.version = PW_VERSION_NODE_EVENTS;
                e.info = &Impl::onNodeInfo;
                e.param = &Impl::onNodeParam;
                return e;
            }();
            pw_proxy_add_object_listener(node->proxy, &node->listener, &nodeEvents, node.get());
            uint32_t ids[] = {SPA_PARAM_EnumFormat, SPA_PARAM_Format};
            pw_node_subscribe_params(reinterpret_cast<pw_node*>(node->proxy), ids, SPA_N_ELEMENTS(ids));
            node->readySeq = pw_core_sync(self->core_, PW_ID_CORE, 0);
            self->bound_.emplace(id, std::move(node));
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
            const char* name = props ? spa_dict_lookup(props, PW_KEY_METADATA_NAME) : nullptr;
            if (!name || std::strcmp(name, "default") != 0 || self->metadata_) return;
            self->metadata_ =
                static_cast<pw_proxy*>(pw_registry_bind(self->registry_, id, type, PW_VERSION_METADATA, 0));
            if (!self->metadata_) return;
            self->metadataID_ = id;
            static const pw_metadata_events metadataEvents = [] {
                pw_metadata_events e{};
                e.version = PW_VERSION_METADATA_EVENTS;
                e.property = &Impl::onMetadataProperty;
                return e;
            }();
            pw_proxy_add_object_listener(self->metadata_, &self->metadataListener_, &metadataEvents, self);
        }
    }

    static void onGlobalRemove(void* data, uint32_t id) {
        auto* self = static_cast<Impl*>(data);
        if (auto it = self->bound_.find(id); it != self->bound_.end()) {
            spa_hook_remove(&it->second->listener);
            pw_proxy_destroy(it->second->proxy);
            self->bound_.erase(it);
            std::lock_guard lk(self->stateMutex_);
            self->nodes_.erase(id);
            self->commitStateLocked();
        } else if (id == self->metadataID_) {
            self->destroyMetadataLocked();
            std::lock_guard lk(self->stateMutex_);
            self->defaultSourceName_.clear();
            self->commitStateLocked();
        }
        self->loop_->signal();
    }

    static void onNodeInfo(void* data, const pw_node_info* info) {
        auto* node = static_cast<BoundNode*>(data);
        if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) && info->props) {
            const spa_dict* props = info->props;
            auto str = [props](const char* key) {
                const char* v = spa_dict_lookup(props, key);
                return std::string(v ? v : "");
            };
            NodeInfo& n = node->info;
            n.serial = str(PW_KEY_OBJECT_SERIAL);
            n.name = str(PW_KEY_NODE_NAME);
            n.description = str(PW_KEY_NODE_DESCRIPTION);
            n.nick = str(PW_KEY_NODE_NICK);
            if (const char* mc = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS); isAudioDeviceClass(mc)) n.mediaClass = mc;
            n.plugIn = str(kPlugInDeviceKey) == "true";
            n.propRate = parsePositiveInt(spa_dict_lookup(props, PW_KEY_AUDIO_RATE));
            n.propChannels = parsePositiveInt(spa_dict_lookup(props, PW_KEY_AUDIO_CHANNELS));
            const char* nodeRate = spa_dict_lookup(props, PW_KEY_NODE_RATE);
            n.nodeRate = nodeRate && std::strncmp(nodeRate, "1/", 2) == 0 ? parsePositiveInt(nodeRate + 2) : 0;
            n.positionChannels = countPositions(spa_dict_lookup(props, SPA_KEY_AUDIO_POSITION));
        }
        node->haveInfo = true;
        if (node->ready) node->owner->publishNode(*node);
    }

    static void onNodeParam(void* data, int, uint32_t id, uint32_t index, uint32_t, const spa_pod* param) {
        auto* node = static_cast<BoundNode*>(data);
        UInt32 rate = 0, channels = 0;
        if (!parseAudioFormat(param, &rate, &channels)) return;
        if (id == SPA_PARAM_Format) {
            node->info.formatRate = rate;
            node->info.formatChannels = channels;
        } else if (id == SPA_PARAM_EnumFormat && (index == 0 || !node->enumSeen)) {
            node->info.enumRate = rate;
            node->info.enumChannels = channels;
            node->enumSeen = true;
        } else {
            return;
        }
        if (node->haveInfo && node->ready) node->owner->publishNode(*node);
    }

    static int onMetadataProperty(void* data, uint32_t subject, const char* key, const char*, const char* value) {
        auto* self = static_cast<Impl*>(data);
        if (subject != PW_ID_CORE) return 0;
        if (key && std::strcmp(key, kDefaultSourceKey) != 0) return 0;
        {
            std::lock_guard lk(self->stateMutex_);
            // A null key clears every entry.
            self->defaultSourceName_ = key ? jsonName(value) : std::string();
            self->commitStateLocked();
        }
        self->loop_->signal();
        return 0;
    }

    void publishNode(const BoundNode& node) {
        {
            std::lock_guard lk(stateMutex_);
            nodes_[node.id] = node.info;
            commitStateLocked();
        }
        loop_->signal();
    }

    // With stateMutex_ held: queues notifications for what changed since the
    // last commit.
    void commitStateLocked() {
        std::vector<AudioObjectID> devices;
        devices.reserve(nodes_.size());
        for (const auto& [id, node] : nodes_) devices.push_back(id);
        AudioObjectID defaultInput = defaultInputLocked();
        std::vector<AudioObjectPropertySelector> changed;
        if (devices != publishedDevices_) {
            publishedDevices_ = devices;
            changed.push_back(kAudioHardwarePropertyDevices);
        }
        if (defaultInput != publishedDefault_) {
            publishedDefault_ = defaultInput;
            changed.push_back(kAudioHardwarePropertyDefaultInputDevice);
        }
        if (changed.empty()) return;
        {
            std::lock_guard lk(queueMutex_);
            pending_.insert(pending_.end(), changed.begin(), changed.end());
        }
        queueCv_.notify_all();
    }

    AudioObjectID defaultInputLocked() const {
        if (defaultSourceName_.empty()) return kAudioObjectUnknown;
        for (const auto& [id, node] : nodes_) {
            if (node.name == defaultSourceName_) return id;
        }
        return kAudioObjectUnknown;
    }

    // --- notifications ------------------------------------------------------------

    void dispatchLoop() {
        using Clock = std::chrono::steady_clock;
        // A caller's request is served at once unless an attempt has just
        // failed; observers of the system object expect to hear when the
        // audio system comes back, so while any are registered the system
        // also tries by itself.
        constexpr auto kRequestedRetry = std::chrono::milliseconds(100);
        constexpr auto kListenerRetry = std::chrono::seconds(1);
        auto lastAttempt = Clock::now() - kListenerRetry;
        std::unique_lock lk(queueMutex_);
        while (!stopping_) {
            // A request still waiting for its turn is not a reason to wake.
            const bool waiting = reconnectRequested_;
            queueCv_.wait_for(lk, waiting ? kRequestedRetry : kListenerRetry, [&] {
                return stopping_ || !pending_.empty() || (reconnectRequested_ && !waiting);
            });
            if (stopping_) break;
            std::vector<AudioObjectPropertySelector> events;
            events.swap(pending_);
            const bool requested = std::exchange(reconnectRequested_, false);
            lk.unlock();
            for (AudioObjectPropertySelector selector : events) deliver(selector);
            bool stillWanted = false;
            if (!connected_.load(std::memory_order_acquire)) {
                const auto sinceLast = Clock::now() - lastAttempt;
                if ((requested && sinceLast >= kRequestedRetry) ||
                    (sinceLast >= kListenerRetry && hasSystemListeners())) {
                    lastAttempt = Clock::now();
                    std::lock_guard g(connectMutex_);
                    connectLocked();
                } else {
                    stillWanted = requested;
                }
            }
            lk.lock();
            if (stillWanted) reconnectRequested_ = true;
        }
    }

    bool hasSystemListeners() {
        std::lock_guard lk(listenerMutex_);
        return std::any_of(listeners_.begin(), listeners_.end(),
                           [](const auto& entry) { return entry.second.object == kAudioObjectSystemObject; });
    }

    void deliver(AudioObjectPropertySelector selector) {
        std::vector<Listener> targets;
        {
            std::lock_guard lk(listenerMutex_);
            for (const auto& [id, l] : listeners_) {
                if (l.object != kAudioObjectSystemObject || l.forwarded) continue;
                if (l.address.mSelector == selector || l.address.mSelector == kAudioObjectPropertySelectorWildcard)
                    targets.push_back(l);
            }
        }
        for (auto& l : targets) {
            AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal,
                                               kAudioObjectPropertyElementMain};
            l.executor->post([fn = l.fn, active = l.active, address] {
                if (active->load(std::memory_order_acquire)) fn(1, &address);
            });
        }
    }

    // --- look-ups -----------------------------------------------------------------

    OSStatus lookupNode(AudioObjectID id, NodeInfo* out) override {
        if (OSStatus st = ensureConnected()) return st;
        std::lock_guard lk(stateMutex_);
        auto it = nodes_.find(id);
        if (it == nodes_.end()) return kAudioHardwareBadObjectError;
        *out = it->second;
        return kAudioHardwareNoError;
    }

    // 0 and whether the node is a plug-in device, or the lookupNode errors.
    OSStatus nodeKind(AudioObjectID id, bool* plugIn) {
        if (OSStatus st = ensureConnected()) return st;
        std::lock_guard lk(stateMutex_);
        auto it = nodes_.find(id);
        if (it == nodes_.end()) return kAudioHardwareBadObjectError;
        *plugIn = it->second.plugIn;
        return kAudioHardwareNoError;
    }

    std::vector<AudioObjectID> deviceIDs() {
        std::lock_guard lk(stateMutex_);
        return publishedDevices_;
    }

    AudioObjectID defaultInput() {
        std::lock_guard lk(stateMutex_);
        return defaultInputLocked();
    }

    AudioObjectID deviceForName(const std::string& name) {
        std::lock_guard lk(stateMutex_);
        for (const auto& [id, node] : nodes_) {
            if (node.name == name) return id;
        }
        return kAudioObjectUnknown;
    }

    std::shared_ptr<HostClient> hostClient() {
        std::lock_guard lk(hostMutex_);
        if (!host_) host_ = std::make_shared<HostClient>();
        return host_;
    }

    OSStatus setDefaultInput(AudioObjectID device) {
        NodeInfo node;
        if (OSStatus st = lookupNode(device, &node)) {
            return st == kAudioHardwareBadObjectError ? kAudioHardwareBadDeviceError : st;
        }
        if (!node.hasInput()) return kAudioHardwareBadDeviceError;
        if (loop_->inLoopThread()) return kAudioHardwareIllegalOperationError;
        LoopGuard lg(*loop_);
        if (!metadata_ || !connected_.load(std::memory_order_acquire)) return kAudioHardwareNotRunningError;
        const std::string value = "{\"name\":" + jsonString(node.name) + "}";
        pw_metadata_set_property(reinterpret_cast<pw_metadata*>(metadata_), PW_ID_CORE, kConfiguredSourceKey,
                                 "Spa:String:JSON", value.c_str());
        // The session manager turns the configured default into the effective
        // one; wait (bounded) so that a read right after this call sees it.
        loop_->waitLocked(std::chrono::steady_clock::now(), std::min(timeout_, std::chrono::milliseconds(3000)),
                          [&] {
                              if (!connected_.load(std::memory_order_acquire)) return true;
                              std::lock_guard lk(stateMutex_);
                              return defaultSourceName_ == node.name;
                          });
        return connected_.load(std::memory_order_acquire) ? kAudioHardwareNoError : kAudioHardwareNotRunningError;
    }

    // --- listeners ------------------------------------------------------------------

    ListenerID addListener(Listener l) {
        std::lock_guard lk(listenerMutex_);
        ListenerID id = nextListenerID_++;
        listeners_.emplace(id, std::move(l));
        return id;
    }

    bool takeListener(AudioObjectID object, const AudioObjectPropertyAddress& address, ListenerID id, Listener* out) {
        std::lock_guard lk(listenerMutex_);
        auto it = listeners_.find(id);
        if (it == listeners_.end() || it->second.object != object || !(it->second.address == address)) return false;
        it->second.active->store(false, std::memory_order_release);
        *out = std::move(it->second);
        listeners_.erase(it);
        return true;
    }

private:
    std::shared_ptr<Loop> loop_;
    std::mutex hostMutex_;
    std::shared_ptr<HostClient> host_;
    const std::chrono::milliseconds timeout_;

    // Held by whoever connects: the first caller, later the dispatch thread.
    std::mutex connectMutex_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> firstConnectDone_{false};

    // Guarded by the loop lock.
    pw_core* core_ = nullptr;
    spa_hook coreListener_{};
    pw_registry* registry_ = nullptr;
    spa_hook registryListener_{};
    pw_proxy* metadata_ = nullptr;
    spa_hook metadataListener_{};
    uint32_t metadataID_ = SPA_ID_INVALID;
    std::map<uint32_t, std::unique_ptr<BoundNode>> bound_;
    int syncSeq_ = 0;
    bool syncDone_ = false;
    bool coreFailed_ = false;

    // The snapshot property calls read. Lock order: loop lock, stateMutex_,
    // queueMutex_.
    std::mutex stateMutex_;
    std::map<AudioObjectID, NodeInfo> nodes_;
    std::string defaultSourceName_;
    std::vector<AudioObjectID> publishedDevices_;
    AudioObjectID publishedDefault_ = kAudioObjectUnknown;

    std::mutex listenerMutex_;
    std::map<ListenerID, Listener> listeners_;
    ListenerID nextListenerID_ = 1;

    std::mutex queueMutex_;
    std::condition_variable queueCv_;
    std::vector<AudioObjectPropertySelector> pending_;
    bool reconnectRequested_ = false;
    bool stopping_ = false;
    std::thread dispatcher_;
};

// -----------------------------------------------------------------------------

PipeWireAudioSystem::PipeWireAudioSystem() : PipeWireAudioSystem(nullptr) {}

PipeWireAudioSystem::PipeWireAudioSystem(std::shared_ptr<HostClient> hostClient, std::chrono::milliseconds timeout)
    : impl_(std::make_shared<Impl>(std::move(hostClient), timeout)) {}

PipeWireAudioSystem::~PipeWireAudioSystem() = default;

bool PipeWireAudioSystem::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    if (impl_->ensureConnected()) return false;
    if (object == kAudioObjectSystemObject) {
        return address.mSelector == kAudioHardwarePropertyDevices ||
               address.mSelector == kAudioHardwarePropertyDefaultInputDevice ||
               address.mSelector == kAudioHardwarePropertyTranslateUIDToDevice;
    }
    NodeInfo node;
    if (impl_->lookupNode(object, &node)) return false;
    if (isRegistryAnswered(address.mSelector)) return true;
    return node.plugIn && impl_->hostClient()->hasProperty(object, address);
}

OSStatus PipeWireAudioSystem::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                  UInt32 qualifierSize, const void* qualifier, UInt32* outSize) {
    if (!outSize) return kAudioHardwareIllegalOperationError;
    if (OSStatus st = impl_->ensureConnected()) return st;
    if (object == kAudioObjectSystemObject) {
        switch (address.mSelector) {
            case kAudioHardwarePropertyDevices:
                *outSize = UInt32(impl_->deviceIDs().size() * sizeof(AudioObjectID));
                return kAudioHardwareNoError;
            case kAudioHardwarePropertyDefaultInputDevice:
            case kAudioHardwarePropertyTranslateUIDToDevice:
                *outSize = sizeof(AudioObjectID);
                return kAudioHardwareNoError;
            default: return kAudioHardwareUnknownPropertyError;
        }
    }
    NodeInfo node;
    if (OSStatus st = impl_->lookupNode(object, &node)) return st;
    switch (address.mSelector) {
        case kAudioObjectPropertyName:
        case kAudioDevicePropertyDeviceUID: *outSize = sizeof(CFStringRef); return kAudioHardwareNoError;
        case kAudioDevicePropertyStreams:
            *outSize = streamCount(node, address.mScope) * UInt32(sizeof(AudioObjectID));
            return kAudioHardwareNoError;
        default:
            if (node.plugIn)
                return impl_->hostClient()->getPropertyDataSize(object, address, qualifierSize, qualifier, outSize);
            return kAudioHardwareUnknownPropertyError;
    }
}

OSStatus PipeWireAudioSystem::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                              UInt32 qualifierSize, const void* qualifier, UInt32* ioSize,
                                              void* outData) {
    if (!ioSize || (!outData && *ioSize > 0)) return kAudioHardwareIllegalOperationError;
    if (OSStatus st = impl_->ensureConnected()) return st;
    auto putID = [&](AudioObjectID id) {
        if (*ioSize < sizeof(AudioObjectID)) return kAudioHardwareBadPropertySizeError;
        std::memcpy(outData, &id, sizeof id);
        *ioSize = sizeof id;
        return kAudioHardwareNoError;
    };
    // Arrays answer as many entries as fit, like a list read while it grows.
    auto putIDs = [&](const std::vector<AudioObjectID>& ids) {
        std::size_t n = std::min<std::size_t>(ids.size(), *ioSize / sizeof(AudioObjectID));
        if (n) std::memcpy(outData, ids.data(), n * sizeof(AudioObjectID));
        *ioSize = UInt32(n * sizeof(AudioObjectID));
        return kAudioHardwareNoError;
    };
    auto putString = [&](const std::string& text) {
        if (*ioSize < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
        CFStringRef s = CFStringCreateWithCString(text.c_str());
        if (!s) return kAudioHardwareUnspecifiedError;
        std::memcpy(outData, &s, sizeof s);
        *ioSize = sizeof s;
        return kAudioHardwareNoError;
    };

    if (object == kAudioObjectSystemObject) {
        switch (address.mSelector) {
            case kAudioHardwarePropertyDevices: return putIDs(impl_->deviceIDs());
            case kAudioHardwarePropertyDefaultInputDevice: return putID(impl_->defaultInput());
            case kAudioHardwarePropertyTranslateUIDToDevice: {
                if (qualifierSize != sizeof(CFStringRef) || !qualifier) return kAudioHardwareBadPropertySizeError;
                CFStringRef uid = nullptr;
                std::memcpy(&uid, qualifier, sizeof uid);
                if (!CFIsObjectOfType(uid, CFStringGetTypeID())) return kAudioHardwareIllegalOperationError;
                return putID(impl_->deviceForName(CFStringGetCStringPtr(uid)));
            }
            default: return kAudioHardwareUnknownPropertyError;
        }
    }
    NodeInfo node;
    if (OSStatus st = impl_->lookupNode(object, &node)) return st;
    switch (address.mSelector) {
        case kAudioObjectPropertyName: return putString(node.displayName());
        case kAudioDevicePropertyDeviceUID: return putString(node.name);
        case kAudioDevicePropertyStreams: {
            std::vector<AudioObjectID> streams;
            const bool input = address.mScope == kAudioObjectPropertyScopeInput;
            const bool output = address.mScope == kAudioObjectPropertyScopeOutput;
            const bool any = address.mScope == kAudioObjectPropertyScopeGlobal ||
                             address.mScope == kAudioObjectPropertyScopeWildcard;
            if (node.hasInput() && (input || any)) streams.push_back(object | kInputStreamTag);
            if (node.hasOutput() && (output || any)) streams.push_back(object | kOutputStreamTag);
            return putIDs(streams);
        }
        default:
            if (node.plugIn)
                return impl_->hostClient()->getPropertyData(object, address, qualifierSize, qualifier, ioSize,
                                                            outData);
            return kAudioHardwareUnknownPropertyError;
    }
}

OSStatus PipeWireAudioSystem::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                              UInt32 qualifierSize, const void* qualifier, UInt32 dataSize,
                                              const void* data) {
    if (!data && dataSize > 0) return kAudioHardwareIllegalOperationError;
    if (OSStatus st = impl_->ensureConnected()) return st;
    if (object == kAudioObjectSystemObject) {
        switch (address.mSelector) {
            case kAudioHardwarePropertyDefaultInputDevice: {
                if (dataSize != sizeof(AudioObjectID)) return kAudioHardwareBadPropertySizeError;
                AudioObjectID device = 0;
                std::memcpy(&device, data, sizeof device);
                return impl_->setDefaultInput(device);
            }
            case kAudioHardwarePropertyDevices:
            case kAudioHardwarePropertyTranslateUIDToDevice: return kAudioHardwareIllegalOperationError;
            default: return kAudioHardwareUnknownPropertyError;
        }
    }
    // The push path comes through here for every packet: look the device up
    // without copying its description.
    bool plugIn = false;
    if (OSStatus st = impl_->nodeKind(object, &plugIn)) return st;
    if (isRegistryAnswered(address.mSelector)) return kAudioHardwareIllegalOperationError;
    if (plugIn) return impl_->hostClient()->setPropertyData(object, address, qualifierSize, qualifier, dataSize, data);
    return kAudioHardwareUnknownPropertyError;
}

OSStatus PipeWireAudioSystem::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                  std::shared_ptr<Executor> executor, PropertyListener listener,
                                                  ListenerID* outID) {
    if (!executor || !listener || !outID) return kAudioHardwareIllegalOperationError;
    if (OSStatus st = impl_->ensureConnected()) return st;
    Impl::Listener entry{object, address, std::move(executor), std::move(listener),
                         std::make_shared<std::atomic<bool>>(true)};
    if (object == kAudioObjectSystemObject) {
        if (address.mSelector != kAudioHardwarePropertyDevices &&
            address.mSelector != kAudioHardwarePropertyDefaultInputDevice &&
            address.mSelector != kAudioObjectPropertySelectorWildcard)
            return kAudioHardwareUnknownPropertyError;
        *outID = impl_->addListener(std::move(entry));
        return kAudioHardwareNoError;
    }
    NodeInfo node;
    if (OSStatus st = impl_->lookupNode(object, &node)) return st;
    if (!node.plugIn) return kAudioHardwareUnknownPropertyError;
    ListenerID hostID = 0;
    if (OSStatus st = impl_->hostClient()->addPropertyListener(object, address, entry.executor, entry.fn, &hostID))
        return st;
    entry.forwarded = true;
    entry.hostID = hostID;
    *outID = impl_->addListener(std::move(entry));
    return kAudioHardwareNoError;
}

OSStatus PipeWireAudioSystem::removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                     ListenerID id) {
    Impl::Listener entry;
    if (!impl_->takeListener(object, address, id, &entry)) return kAudioHardwareIllegalOperationError;
    if (entry.forwarded) return impl_->hostClient()->removePropertyListener(object, address, entry.hostID);
    return kAudioHardwareNoError;
}

std::unique_ptr<PlaybackUnit> PipeWireAudioSystem::makePlaybackUnit() {
    auto loop = impl_->loop();
    if (!loop) return nullptr;
    return pwimpl::makePlaybackUnit(std::move(loop), impl_, impl_->timeout());
}

std::unique_ptr<CaptureUnit> PipeWireAudioSystem::makeCaptureUnit() {
    auto loop = impl_->loop();
    if (!loop) return nullptr;
    return pwimpl::makeCaptureUnit(std::move(loop), impl_, impl_->timeout());
}

}  // namespace velmora::hal
