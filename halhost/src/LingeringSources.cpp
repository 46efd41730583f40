#include "LingeringSources.h"

#include <spa/param/audio/raw.h>

#include <cstring>
#include <string>

namespace velmora::halhost {

LingeringSources::LingeringSources(pw_core* core, std::string owner, std::function<void(std::uint32_t)> removed)
    : core_(core), owner_(std::move(owner)), removed_(std::move(removed)) {
    static const pw_core_events coreEvents = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.done = &LingeringSources::onCoreDone;
        return e;
    }();
    pw_core_add_listener(core_, &coreListener_, &coreEvents, this);
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    if (!registry_) return;
    static const pw_registry_events registryEvents = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = &LingeringSources::onGlobal;
        e.global_remove = &LingeringSources::onGlobalRemove;
        return e;
    }();
    pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);
    firstSeq_ = pw_core_sync(core_, PW_ID_CORE, 0);
}

LingeringSources::~LingeringSources() {
    for (auto& [id, n] : candidates_) {
        spa_hook_remove(&n->listener);
        pw_proxy_destroy(n->proxy);
    }
    candidates_.clear();
    if (registry_) {
        spa_hook_remove(&registryListener_);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    }
    spa_hook_remove(&coreListener_);
}

std::vector<std::uint32_t> LingeringSources::named(const std::string& nodeName) const {
    std::vector<std::uint32_t> ids;
    for (const auto& [id, name] : nodes_)
        if (name == nodeName) ids.push_back(id);
    return ids;
}

std::map<std::uint32_t, std::string> LingeringSources::all() const { return nodes_; }

pw_proxy* LingeringSources::create(const std::string& nodeName, const std::string& description, std::uint32_t rate) {
    pw_properties* props = pw_properties_new(
        PW_KEY_FACTORY_NAME, "support.null-audio-sink", PW_KEY_NODE_NAME, nodeName.c_str(), PW_KEY_NODE_DESCRIPTION,
        description.c_str(),
        // A virtual source: recorders and the session manager treat it as a
        // microphone that can be the default input, and unlike a plain
        // Audio/Source made by this factory it has an input to feed it by.
        PW_KEY_MEDIA_CLASS, kMediaClass, PW_KEY_OBJECT_LINGER, "true", PW_KEY_AUDIO_CHANNELS, "1",
        SPA_KEY_AUDIO_POSITION, "[ MONO ]",
        // Selectable like any microphone, but never made the default input
        // behind the user's back: the application has its own command for
        // that.
        PW_KEY_PRIORITY_SESSION, "-1000", kMarkerKey, "true", kOwnerKey, owner_.c_str(),
        // Never suspended when idle. There is no hardware to spare, and
        // WirePlumber 0.4.13 suspends an idle node from a 5 s timer that
        // outlives the node: a source removed within those seconds (its
        // driver removed) crashes the session manager when the timer fires.
        "session.suspend-timeout-seconds", "0", nullptr);
    if (!props) return nullptr;
    pw_properties_setf(props, PW_KEY_AUDIO_RATE, "%u", rate);
    // Its ports (an input for the feed, the output recorders read from) are
    // set up by the session manager, as for any device; until then the
    // host's link into it fails and is tried again.
    auto* proxy = static_cast<pw_proxy*>(
        pw_core_create_object(core_, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0));
    pw_properties_free(props);
    return proxy;
}

void LingeringSources::destroy(std::uint32_t id) {
    if (!registry_ || !nodes_.count(id)) return;
    pw_registry_destroy(registry_, id);
}

void LingeringSources::onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                                const spa_dict* props) {
    auto* self = static_cast<LingeringSources*>(data);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || self->candidates_.count(id)) return;
    const char* mediaClass = props ? spa_dict_lookup(props, PW_KEY_MEDIA_CLASS) : nullptr;
    if (!mediaClass || std::strcmp(mediaClass, kMediaClass) != 0) return;
    // The marker and owner are only in the node's full properties, which come
    // with its info once bound.
    auto n = std::make_unique<Node>();
    n->owner = self;
    n->id = id;
    n->proxy = static_cast<pw_proxy*>(pw_registry_bind(self->registry_, id, type, PW_VERSION_NODE, 0));
    if (!n->proxy) return;
    static const pw_node_events nodeEvents = [] {
        pw_node_events e{};
        e.version = PW_VERSION_NODE_EVENTS;
        e.info = &LingeringSources::onNodeInfo;
        return e;
    }();
    pw_proxy_add_object_listener(n->proxy, &n->listener, &nodeEvents, n.get());
    self->candidates_.emplace(id, std::move(n));
}

void LingeringSources::onGlobalRemove(void* data, uint32_t id) {
    auto* self = static_cast<LingeringSources*>(data);
    if (auto it = self->candidates_.find(id); it != self->candidates_.end()) {
        spa_hook_remove(&it->second->listener);
        pw_proxy_destroy(it->second->proxy);
        self->candidates_.erase(it);
    }
    if (self->nodes_.erase(id) && self->removed_) self->removed_(id);
}

void LingeringSources::onNodeInfo(void* data, const pw_node_info* info) {
    auto* n = static_cast<Node*>(data);
    if (!(info->change_mask & PW_NODE_CHANGE_MASK_PROPS) || !info->props || n->ours) return;
    const char* marker = spa_dict_lookup(info->props, kMarkerKey);
    const char* owner = spa_dict_lookup(info->props, kOwnerKey);
    const char* name = spa_dict_lookup(info->props, PW_KEY_NODE_NAME);
    if (!marker || std::strcmp(marker, "true") != 0 || !owner || n->owner->owner_ != owner || !name) return;
    n->ours = true;
    n->name = name;
    n->owner->nodes_[n->id] = name;
}

void LingeringSources::onCoreDone(void* data, uint32_t id, int seq) {
    auto* self = static_cast<LingeringSources*>(data);
    if (id != PW_ID_CORE) return;
    if (seq == self->firstSeq_) {
        self->firstSeq_ = -1;
        self->secondSeq_ = pw_core_sync(self->core_, PW_ID_CORE, 0);
    } else if (seq == self->secondSeq_) {
        self->secondSeq_ = -1;
        self->known_ = true;
    }
}

}  // namespace velmora::halhost
