/*
 * Mirrors PipeWire's audio nodes and default source as audio devices and tells listeners when they
 * change. Registry, node and metadata events arrive on the loop thread, which collects them in
 * bound_ and publishes finished nodes to nodes_ under stateMutex_. commitStateLocked compares that
 * state with what was last published and queues the differences for the dispatcher thread, which
 * notifies listeners, reconnects and reads stale metadata again. Where locks nest, the order is
 * connectMutex_, the loop lock, stateMutex_, then queueMutex_.
 */
#include "PipeWireRegistry.h"

#include "velmora/hal/HostClient.h"
#include "PipeWireParsers.h"
#include "RegistryWatcher.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace velmora::hal {

using pwimpl::countPositions;
using pwimpl::isAudioDeviceClass;
using pwimpl::jsonName;
using pwimpl::jsonString;
using pwimpl::kPlugInDeviceKey;
using pwimpl::kPlugInOwnerKey;
using pwimpl::LoopGuard;
using pwimpl::parseAudioFormat;
using pwimpl::parsePositiveInt;

namespace {

constexpr const char* kDefaultSourceKey = "default.audio.source";
constexpr const char* kConfiguredSourceKey = "default.configured.audio.source";
// A missing default is read again after 1 s, 2 s, 4 s, ... since the last
// bind, a few times: each bind briefly keeps the metadata's changes from the
// other clients bound to it, so it is not done without end.
constexpr auto kFirstReread = std::chrono::seconds(1);
// The waits before the five rereads are 1, 2, 4, 8 and 16 s, so they end after about 31 s. The
// count starts again once a default input is found or a newly announced metadata object is bound.
constexpr int kMaxRereads = 5;
// How long the session manager may take to follow a request for another
// default input before its answer counts as lost.
constexpr auto kAnswerWait = std::chrono::seconds(1);

}  // namespace

// The registry of one connection; its events go to the system.
struct PipeWireAudioSystem::Impl::Watcher final : pwimpl::RegistryWatcher {
    Watcher(Impl& impl, pw_core* core) : RegistryWatcher(core), impl_(impl) {}

    using RegistryWatcher::bindDefaultMetadata;
    using RegistryWatcher::bindMetadata;
    using RegistryWatcher::bindNode;

private:
    void globalAdded(std::uint32_t id, const char* type, const spa_dict* props) override {
        impl_.globalAdded(id, type, props);
    }
    void globalRemoved(std::uint32_t id) override { impl_.globalRemoved(id); }
    void syncDone(int seq) override { impl_.syncDone(seq); }

    Impl& impl_;
};

PipeWireAudioSystem::Impl::Impl(std::shared_ptr<HostClient> hostClient, std::chrono::milliseconds timeout)
    : host_(std::move(hostClient)),
      timeout_(timeout) {
    loop_ = Loop::create();
    // Started after loop_ is set, because the dispatcher thread reads loop_ without a lock.
    dispatcher_ = std::thread([this] { dispatchLoop(); });
}

PipeWireAudioSystem::Impl::~Impl() {
    {
        std::lock_guard lk(queueMutex_);
        // Set under the mutex, so that the dispatcher cannot check its condition, miss the change
        // and then go to sleep. Selectors still queued at this point are dropped.
        stopping_ = true;
    }
    queueCv_.notify_all();
    // Joined before the teardown, because the dispatcher may be connecting, and with no lock held,
    // because it may need any of them to finish.
    dispatcher_.join();
    if (loop_) {
        std::lock_guard g(connectMutex_);
        LoopGuard lg(*loop_);
        teardownLocked();
    }
}

// Only the first connect runs on the caller's thread and may block it, for up to timeout_. After
// that a caller who finds the connection down gets an error at once, and the dispatcher thread
// reconnects in the background.
OSStatus PipeWireAudioSystem::Impl::ensureConnected() {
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
    // Set after a failure too, so that later callers do not each wait out the timeout on a daemon
    // that is not there.
    firstConnectDone_.store(true, std::memory_order_release);
    return st;
}

void PipeWireAudioSystem::Impl::requestReconnect() {
    {
        std::lock_guard lk(queueMutex_);
        if (reconnectRequested_) return;
        reconnectRequested_ = true;
    }
    queueCv_.notify_all();
}

OSStatus PipeWireAudioSystem::Impl::connectLocked() {
    if (connected_.load(std::memory_order_acquire)) return kAudioHardwareNoError;
    LoopGuard lg(*loop_);
    // After a lost connection the old core and its proxies are still here, since onCoreError does
    // not release them.
    teardownLocked();
    core_ = pw_context_connect(loop_->context(), nullptr, 0);
    if (!core_) return kAudioHardwareNotRunningError;
    coreFailed_ = false;
    // Static because the listener keeps a pointer to this table for as long as it is attached.
    static const pw_core_events coreEvents = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.error = &Impl::onCoreError;
        return e;
    }();
    pw_core_add_listener(core_, &coreListener_, &coreEvents, this);
    watcher_ = std::make_unique<Watcher>(*this, core_);
    // First round trip: every global is announced and bound. Second: the
    // bound nodes' info, params and the default metadata have arrived.
    const auto start = std::chrono::steady_clock::now();
    // Both trips count from the same start, so timeout_ limits them together: with 5 s allowed, a
    // first trip of 2 s leaves 3 s for the second.
    if (!roundTripLocked(start) || !roundTripLocked(start)) {
        teardownLocked();
        return kAudioHardwareNotRunningError;
    }
    connected_.store(true, std::memory_order_release);
    return kAudioHardwareNoError;
}

bool PipeWireAudioSystem::Impl::roundTripLocked(std::chrono::steady_clock::time_point start) {
    syncDone_ = false;
    // The loop lock is held from here until the wait begins, so the reply cannot be handled before
    // its number is in syncSeq_. The wait then releases the lock, which lets the loop thread run
    // syncDone.
    syncSeq_ = pw_core_sync(core_, PW_ID_CORE, syncSeq_);
    return loop_->waitLocked(start, timeout_, [this] { return syncDone_ || coreFailed_; }) && !coreFailed_;
}

// Needs the loop lock and takes stateMutex_ itself. It also works on a connection that is only
// partly set up. The order matters: each hook is removed before its proxy is destroyed and its
// memory freed, and the proxies go before the core whose connection they use.
void PipeWireAudioSystem::Impl::teardownLocked() {
    connected_.store(false, std::memory_order_release);
    for (auto& [id, node] : bound_) {
        spa_hook_remove(&node->listener);
        pw_proxy_destroy(node->proxy);
    }
    bound_.clear();
    destroyMetadataLocked();
    watcher_.reset();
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

void PipeWireAudioSystem::Impl::destroyMetadataLocked() {
    if (!metadata_) return;
    spa_hook_remove(&metadataListener_);
    pw_proxy_destroy(metadata_);
    metadata_ = nullptr;
    // Reset so that a later globalRemoved for the old ID is not taken for the metadata in use.
    metadataID_ = SPA_ID_INVALID;
}

void PipeWireAudioSystem::Impl::syncDone(int seq) {
    // The number does not say whose sync it answers, so every waiting node is checked. A node that
    // has no info yet is only marked ready, and onNodeInfo publishes it when the info comes.
    for (auto& [nodeID, node] : bound_) {
        if (!node->ready && node->readySeq == seq) {
            node->ready = true;
            if (node->haveInfo) publishNode(*node);
        }
    }
    if (seq == syncSeq_) {
        syncDone_ = true;
        loop_->signal();
    }
}

void PipeWireAudioSystem::Impl::onCoreError(void* data, uint32_t id, int, int res, const char*) {
    auto* self = static_cast<Impl*>(data);
    // An error on a single proxy, or one with another code, leaves the connection up.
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

void PipeWireAudioSystem::Impl::globalAdded(uint32_t id, const char* type, const spa_dict* props) {
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        const char* mediaClass = props ? spa_dict_lookup(props, PW_KEY_MEDIA_CLASS) : nullptr;
        // A node already bound keeps its entry; a second bind would create a proxy that no entry
        // in bound_ owns.
        if (!isAudioDeviceClass(mediaClass) || bound_.count(id)) return;
        auto node = std::make_unique<BoundNode>();
        node->owner = this;
        node->id = id;
        node->info.id = id;
        node->info.mediaClass = mediaClass;
        static const pw_node_events nodeEvents = [] {
            pw_node_events e{};
            e.version = PW_VERSION_NODE_EVENTS;
            e.info = &Impl::onNodeInfo;
            e.param = &Impl::onNodeParam;
            return e;
        }();
        // The proxy's listener holds the address of this BoundNode and of the hook inside it. The
        // node is on the heap, so both addresses stay valid when the pointer moves into bound_.
        node->proxy = watcher_->bindNode(id, type, node->listener, nodeEvents, node.get());
        if (!node->proxy) return;
        uint32_t ids[] = {SPA_PARAM_EnumFormat, SPA_PARAM_Format};
        pw_node_subscribe_params(reinterpret_cast<pw_node*>(node->proxy), ids, SPA_N_ELEMENTS(ids));
        // The daemon answers in order, so this reply comes after the answers to the bind and the
        // subscription, and the node is not published half filled. The second round trip in
        // connectLocked is sent later still, so nodes found during the first are ready when it
        // ends.
        node->readySeq = pw_core_sync(core_, PW_ID_CORE, 0);
        bound_.emplace(id, std::move(node));
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
        if (metadata_) return;
        metadata_ = watcher_->bindDefaultMetadata(id, type, props, metadataListener_, metadataEvents(), this);
        if (!metadata_) return;
        metadataID_ = id;
        metadataBoundAt_ = std::chrono::steady_clock::now();
        metadataRereads_ = 0;
    }
}

const pw_metadata_events& PipeWireAudioSystem::Impl::metadataEvents() {
    static const pw_metadata_events events = [] {
        pw_metadata_events e{};
        e.version = PW_VERSION_METADATA_EVENTS;
        e.property = &Impl::onMetadataProperty;
        return e;
    }();
    return events;
}

// Runs on the dispatcher thread at each wake while connected. The first check needs only
// stateMutex_, so the usual case does not touch the loop lock; it is repeated further down because
// the state may change before that lock is held.
void PipeWireAudioSystem::Impl::rereadMissingDefault() {
    {
        std::lock_guard lk(stateMutex_);
        if (!defaultInputMissingLocked()) return;
    }
    LoopGuard lg(*loop_);
    if (!connected_.load(std::memory_order_acquire) || !metadata_ || !watcher_ || metadataRereads_ >= kMaxRereads)
        return;
    // The shift doubles the wait with each reread: after two of them it is 1 s * 4, so 4 s since
    // the last bind.
    if (std::chrono::steady_clock::now() - metadataBoundAt_ < kFirstReread * (1 << metadataRereads_)) return;
    {
        std::lock_guard lk(stateMutex_);
        if (!defaultInputMissingLocked()) return;
        // A name that matches no device may be one whose replacement was
        // missed; the fresh bind says what holds now. Nothing callers see
        // changes: there is no default input either way.
        defaultSourceName_.clear();
    }
    if (rebindMetadataLocked()) ++metadataRereads_;
}

// Covers a request for another default input that the effective default has not followed within
// kAnswerWait. A fresh bind makes the daemon send the entries again, which brings in an answer
// that was missed.
void PipeWireAudioSystem::Impl::rereadLaggingDefault() {
    // Reads shared state, so it must be called with stateMutex_ held. A request that names no
    // present input device does not count, since the default cannot follow it.
    const auto lagging = [this] {
        if (configuredReread_ || configuredSourceName_.empty() || configuredSourceName_ == defaultSourceName_)
            return false;
        if (std::chrono::steady_clock::now() - configuredChangedAt_ < kAnswerWait) return false;
        return std::any_of(nodes_.begin(), nodes_.end(), [&](const auto& entry) {
            return entry.second.name == configuredSourceName_ && entry.second.hasInput();
        });
    };
    {
        std::lock_guard lk(stateMutex_);
        if (!lagging()) return;
    }
    LoopGuard lg(*loop_);
    if (!connected_.load(std::memory_order_acquire)) return;
    {
        std::lock_guard lk(stateMutex_);
        if (!lagging()) return;
        // Marked before the bind, which sends the same request again. onMetadataProperty clears
        // the mark only when the name differs, so one request causes one reread.
        configuredReread_ = true;
    }
    rebindMetadataLocked();
}

bool PipeWireAudioSystem::Impl::rebindMetadataLocked() {
    if (!watcher_ || !metadata_) return false;
    // Copied first, because destroyMetadataLocked resets metadataID_.
    const uint32_t id = metadataID_;
    destroyMetadataLocked();
    metadata_ = watcher_->bindMetadata(id, PW_TYPE_INTERFACE_Metadata, metadataListener_, metadataEvents(), this);
    if (!metadata_) return false;
    metadataID_ = id;
    metadataBoundAt_ = std::chrono::steady_clock::now();
    return true;
}

void PipeWireAudioSystem::Impl::globalRemoved(uint32_t id) {
    if (auto it = bound_.find(id); it != bound_.end()) {
        spa_hook_remove(&it->second->listener);
        pw_proxy_destroy(it->second->proxy);
        bound_.erase(it);
        std::lock_guard lk(stateMutex_);
        // A node removed before it was published has no entry here; the erase does nothing and the
        // commit finds no change.
        nodes_.erase(id);
        commitStateLocked();
    } else if (id == metadataID_) {
        destroyMetadataLocked();
        std::lock_guard lk(stateMutex_);
        defaultSourceName_.clear();
        commitStateLocked();
    }
    loop_->signal();
}

void PipeWireAudioSystem::Impl::onNodeInfo(void* data, const pw_node_info* info) {
    auto* node = static_cast<BoundNode*>(data);
    // Info events also come for changes other than properties; the fields read earlier then stay
    // as they are.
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
        n.owner = str(kPlugInOwnerKey);
        n.propRate = parsePositiveInt(spa_dict_lookup(props, PW_KEY_AUDIO_RATE));
        n.propChannels = parsePositiveInt(spa_dict_lookup(props, PW_KEY_AUDIO_CHANNELS));
        const char* nodeRate = spa_dict_lookup(props, PW_KEY_NODE_RATE);
        // A node.rate of "1/44100" gives 44100; any other numerator gives 0, which means unknown.
        n.nodeRate = nodeRate && std::strncmp(nodeRate, "1/", 2) == 0 ? parsePositiveInt(nodeRate + 2) : 0;
        n.positionChannels = countPositions(spa_dict_lookup(props, SPA_KEY_AUDIO_POSITION));
    }
    node->haveInfo = true;
    if (node->ready) node->owner->publishNode(*node);
}

void PipeWireAudioSystem::Impl::onNodeParam(void* data, int, uint32_t id, uint32_t index, uint32_t,
                                            const spa_pod* param) {
    auto* node = static_cast<BoundNode*>(data);
    UInt32 rate = 0, channels = 0;
    // A param that is null or not raw audio leaves the last known rate and channels in place.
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

int PipeWireAudioSystem::Impl::onMetadataProperty(void* data, uint32_t subject, const char* key, const char*,
                                                  const char* value) {
    auto* self = static_cast<Impl*>(data);
    // The default entries belong to the core's ID; entries about other objects are skipped.
    if (subject != PW_ID_CORE) return 0;
    if (key && std::strcmp(key, kConfiguredSourceKey) == 0) {
        std::lock_guard lk(self->stateMutex_);
        std::string name = jsonName(value);
        // Only a new request starts the clock: a bind sends every entry
        // again, the same request among them.
        if (name != self->configuredSourceName_) {
            self->configuredSourceName_ = std::move(name);
            self->configuredChangedAt_ = std::chrono::steady_clock::now();
            self->configuredReread_ = false;
        }
        // The configured name is not part of what listeners see, so there is nothing to commit or
        // signal.
        return 0;
    }
    if (key && std::strcmp(key, kDefaultSourceKey) != 0) return 0;
    {
        std::lock_guard lk(self->stateMutex_);
        // A null key clears every entry.
        self->defaultSourceName_ = key ? jsonName(value) : std::string();
        if (!key) self->configuredSourceName_.clear();
        self->commitStateLocked();
    }
    self->loop_->signal();
    return 0;
}

void PipeWireAudioSystem::Impl::publishNode(const BoundNode& node) {
    {
        std::lock_guard lk(stateMutex_);
        // Copies the whole record, so that other threads can read it under stateMutex_ alone while
        // the loop thread goes on changing the bound node's own info.
        nodes_[node.id] = node.info;
        commitStateLocked();
    }
    loop_->signal();
}

// Call with stateMutex_ held after each change to nodes_ or defaultSourceName_. Only differences
// in the ID list or the default input are queued, so a node whose description changes causes no
// notification. If the metadata names a source before its node is published, the default stays
// unknown, and publishing the node then queues both selectors.
void PipeWireAudioSystem::Impl::commitStateLocked() {
    std::vector<AudioObjectID> devices;
    devices.reserve(nodes_.size());
    for (const auto& [id, node] : nodes_) devices.push_back(id);
    AudioObjectID defaultInput = defaultInputLocked();
    // Every caller also holds the loop lock, which guards the count.
    if (defaultInput != kAudioObjectUnknown) metadataRereads_ = 0;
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

AudioObjectID PipeWireAudioSystem::Impl::defaultInputLocked() const {
    if (defaultSourceName_.empty()) return kAudioObjectUnknown;
    for (const auto& [id, node] : nodes_) {
        if (node.name == defaultSourceName_) return id;
    }
    return kAudioObjectUnknown;
}

// With no input device present, having no default is the expected state and not a reason to read
// again.
bool PipeWireAudioSystem::Impl::defaultInputMissingLocked() const {
    return defaultInputLocked() == kAudioObjectUnknown &&
           std::any_of(nodes_.begin(), nodes_.end(), [](const auto& entry) { return entry.second.hasInput(); });
}

void PipeWireAudioSystem::Impl::dispatchLoop() {
    using Clock = std::chrono::steady_clock;
    // A caller's request is served at once unless an attempt has just
    // failed; observers of the system object expect to hear when the
    // audio system comes back, so while any are registered the system
    // also tries by itself.
    constexpr auto kRequestedRetry = std::chrono::milliseconds(100);
    constexpr auto kListenerRetry = std::chrono::seconds(1);
    // Set one interval back, so that the first attempt need not wait.
    auto lastAttempt = Clock::now() - kListenerRetry;
    std::unique_lock lk(queueMutex_);
    while (!stopping_) {
        // A request still waiting for its turn is not a reason to wake.
        const bool waiting = reconnectRequested_;
        // The time limit also acts as the timer for retries and rereads. A request 30 ms after a
        // failed attempt is put back below; the next wait lasts up to 100 ms, and by about 130 ms
        // the attempt is allowed. If such a request counted as a reason to wake, the loop would
        // spin until then.
        queueCv_.wait_for(lk, waiting ? kRequestedRetry : kListenerRetry,
                          [&] { return stopping_ || !pending_.empty() || (reconnectRequested_ && !waiting); });
        if (stopping_) break;
        std::vector<AudioObjectPropertySelector> events;
        events.swap(pending_);
        const bool requested = std::exchange(reconnectRequested_, false);
        // Released because the work below can block for a whole connect, and because
        // commitStateLocked takes this mutex itself.
        lk.unlock();
        for (AudioObjectPropertySelector selector : events) deliver(selector);
        bool stillWanted = false;
        if (!connected_.load(std::memory_order_acquire)) {
            const auto sinceLast = Clock::now() - lastAttempt;
            if ((requested && sinceLast >= kRequestedRetry) || (sinceLast >= kListenerRetry && hasSystemListeners())) {
                lastAttempt = Clock::now();
                std::lock_guard g(connectMutex_);
                // The result is not needed: after a failure connected_ stays false, and a later
                // pass tries again.
                connectLocked();
            } else {
                stillWanted = requested;
            }
        } else {
            rereadMissingDefault();
            rereadLaggingDefault();
        }
        lk.lock();
        if (stillWanted) reconnectRequested_ = true;
    }
}

bool PipeWireAudioSystem::Impl::hasSystemListeners() {
    std::lock_guard lk(listenerMutex_);
    return std::any_of(listeners_.begin(), listeners_.end(),
                       [](const auto& entry) { return entry.second.object == kAudioObjectSystemObject; });
}

// Matching listeners are copied first, so that listenerMutex_ is not held while their executors
// are called.
void PipeWireAudioSystem::Impl::deliver(AudioObjectPropertySelector selector) {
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
        AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
        l.executor->post([fn = l.fn, active = l.active, address] {
            // Checked when the callback runs, not when it is posted, so a listener removed in
            // between is not called.
            if (active->load(std::memory_order_acquire)) fn(1, &address);
        });
    }
}

OSStatus PipeWireAudioSystem::Impl::lookupNode(AudioObjectID id, NodeInfo* out) {
    if (OSStatus st = ensureConnected()) return st;
    std::lock_guard lk(stateMutex_);
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return kAudioHardwareBadObjectError;
    *out = it->second;
    return kAudioHardwareNoError;
}

OSStatus PipeWireAudioSystem::Impl::nodeKind(AudioObjectID id, bool* plugIn) {
    if (OSStatus st = ensureConnected()) return st;
    std::lock_guard lk(stateMutex_);
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return kAudioHardwareBadObjectError;
    *plugIn = it->second.plugIn;
    return kAudioHardwareNoError;
}

// Returns the list as last published and does not connect, so it is empty until a connection has
// been made.
std::vector<AudioObjectID> PipeWireAudioSystem::Impl::deviceIDs() {
    std::lock_guard lk(stateMutex_);
    return publishedDevices_;
}

AudioObjectID PipeWireAudioSystem::Impl::defaultInput() {
    std::lock_guard lk(stateMutex_);
    return defaultInputLocked();
}

AudioObjectID PipeWireAudioSystem::Impl::deviceForName(const std::string& name) {
    AudioObjectID first = kAudioObjectUnknown;
    std::vector<std::pair<AudioObjectID, std::string>> plugIns;  // ID, owner
    {
        std::lock_guard lk(stateMutex_);
        for (const auto& [id, node] : nodes_) {
            if (node.name != name) continue;
            if (first == kAudioObjectUnknown) first = id;
            if (node.plugIn) plugIns.emplace_back(id, node.owner);
        }
    }
    // One marked node is enough to decide, even against an unmarked one of the same name: with 40
    // unmarked and 52 marked, the result is 52. Only two or more marked nodes need the host's
    // answer, which is asked for after stateMutex_ is released.
    if (plugIns.size() < 2) return plugIns.empty() ? first : plugIns.front().first;
    // Any client can make a node of that name and mark it as a host's (a
    // host that served another socket leaves its own behind): the device is
    // the node our host feeds. It says which; while it does not answer, the
    // node that names it as owner.
    auto host = hostClient();
    AudioObjectID hosted = kAudioObjectUnknown;
    if (host->translateUID(name, &hosted) == kAudioHardwareNoError)
        for (const auto& [id, owner] : plugIns)
            if (id == hosted) return id;
    const std::string ours = host->socketPath();
    for (const auto& [id, owner] : plugIns)
        if (owner == ours) return id;
    // Neither the host nor the owner property settled it, so the first node of that name is used.
    return first;
}

std::shared_ptr<HostClient> PipeWireAudioSystem::Impl::hostClient() {
    std::lock_guard lk(hostMutex_);
    if (!host_) host_ = std::make_shared<HostClient>();
    return host_;
}

OSStatus PipeWireAudioSystem::Impl::setDefaultInput(AudioObjectID device) {
    NodeInfo node;
    if (OSStatus st = lookupNode(device, &node)) {
        // The caller passed a device, so an unknown ID is reported as a bad device and not as a
        // bad object.
        return st == kAudioHardwareBadObjectError ? kAudioHardwareBadDeviceError : st;
    }
    if (!node.hasInput()) return kAudioHardwareBadDeviceError;
    // The wait below needs the loop thread to handle the answer, so it cannot happen on that
    // thread.
    if (loop_->inLoopThread()) return kAudioHardwareIllegalOperationError;
    LoopGuard lg(*loop_);
    if (!metadata_ || !connected_.load(std::memory_order_acquire)) return kAudioHardwareNotRunningError;
    // The name is escaped because a quote or backslash in it would otherwise break the JSON value.
    const std::string value = "{\"name\":" + jsonString(node.name) + "}";
    pw_metadata_set_property(reinterpret_cast<pw_metadata*>(metadata_), PW_ID_CORE, kConfiguredSourceKey,
                             "Spa:String:JSON", value.c_str());
    {
        // Our own request, noted at once rather than from its echo (which
        // could be lost too): if the session manager's answer is late, the
        // dispatch thread reads the metadata again (rereadLaggingDefault).
        std::lock_guard lk(stateMutex_);
        configuredSourceName_ = node.name;
        configuredChangedAt_ = std::chrono::steady_clock::now();
        configuredReread_ = false;
    }
    // The session manager turns the configured default into the effective
    // one; wait (bounded) so that a read right after this call sees it.
    loop_->waitLocked(std::chrono::steady_clock::now(), std::min(timeout_, std::chrono::milliseconds(3000)), [&] {
        // onCoreError signals the loop too, so a lost connection ends the wait early.
        if (!connected_.load(std::memory_order_acquire)) return true;
        std::lock_guard lk(stateMutex_);
        return defaultSourceName_ == node.name;
    });
    // A default that has not followed in time is no error: the request was sent, and only a lost
    // connection makes the call fail.
    return connected_.load(std::memory_order_acquire) ? kAudioHardwareNoError : kAudioHardwareNotRunningError;
}

ListenerID PipeWireAudioSystem::Impl::addListener(Listener l) {
    std::lock_guard lk(listenerMutex_);
    ListenerID id = nextListenerID_++;
    listeners_.emplace(id, std::move(l));
    return id;
}

// The ID alone is not enough: object and address must match too, or nothing is changed. On success
// the listener moves to the caller.
bool PipeWireAudioSystem::Impl::takeListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             ListenerID id, Listener* out) {
    std::lock_guard lk(listenerMutex_);
    auto it = listeners_.find(id);
    if (it == listeners_.end() || it->second.object != object || !(it->second.address == address)) return false;
    // Stops callbacks that are posted but have not started. One that is already past its check is
    // not waited for and may still be running when this returns.
    it->second.active->store(false, std::memory_order_release);
    *out = std::move(it->second);
    listeners_.erase(it);
    return true;
}

}  // namespace velmora::hal
