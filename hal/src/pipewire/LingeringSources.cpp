#include "LingeringSources.h"

#include <spa/param/audio/raw.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace velmora::hal::pwimpl {

namespace {

constexpr const char* kFactory = "support.null-audio-sink";

bool is(const spa_dict* props, const char* key, const char* value) {
    const char* v = spa_dict_lookup(props, key);
    return v && std::strcmp(v, value) == 0;
}

}  // namespace

LingeringSources::LingeringSources(pw_core* core, std::string owner, std::function<void(std::uint32_t)> removed,
                                   std::function<void()> strayAdded)
    : RegistryWatcher(core),
      owner_(std::move(owner)),
      removed_(std::move(removed)),
      strayAdded_(std::move(strayAdded)) {
    firstSeq_ = sync();
}

LingeringSources::~LingeringSources() {
    for (auto& [id, n] : candidates_) {
        spa_hook_remove(&n->listener);
        pw_proxy_destroy(n->proxy);
    }
    candidates_.clear();
}

std::vector<std::uint32_t> LingeringSources::named(const std::string& nodeName, std::uint32_t rate) const {
    std::vector<std::uint32_t> ids;
    for (const auto& [id, source] : nodes_)
        if (source.name == nodeName && source.rate == rate) ids.push_back(id);
    return ids;
}

pw_proxy* LingeringSources::create(const std::string& nodeName, const std::string& description, std::uint32_t rate) {
    pw_properties* props = pw_properties_new(
        PW_KEY_FACTORY_NAME, kFactory, PW_KEY_NODE_NAME, nodeName.c_str(), PW_KEY_NODE_DESCRIPTION, description.c_str(),
        // A virtual source: recorders and the session manager treat it as a
        // microphone that can be the default input, and unlike a plain
        // Audio/Source made by this factory it has an input to feed it by.
        PW_KEY_MEDIA_CLASS, kVirtualSourceClass, PW_KEY_OBJECT_LINGER, "true", PW_KEY_AUDIO_CHANNELS, "1",
        SPA_KEY_AUDIO_POSITION, "[ MONO ]",
        // Selectable like any microphone, but never made the default input
        // behind the user's back: the application has its own command for
        // that.
        PW_KEY_PRIORITY_SESSION, "-1000", kPlugInDeviceKey, "true", kPlugInOwnerKey, owner_.c_str(),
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
        pw_core_create_object(core(), "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0));
    pw_properties_free(props);
    return proxy;
}

void LingeringSources::destroy(std::uint32_t id) {
    if (!registry() || (!nodes_.count(id) && !strays_.count(id))) return;
    pw_registry_destroy(registry(), id);
}

void LingeringSources::globalAdded(std::uint32_t id, const char* type, const spa_dict* props) {
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || candidates_.count(id)) return;
    const char* mediaClass = props ? spa_dict_lookup(props, PW_KEY_MEDIA_CLASS) : nullptr;
    if (!mediaClass || std::strcmp(mediaClass, kVirtualSourceClass) != 0) return;
    // The marker and owner are only in the node's full properties.
    auto n = std::make_unique<Node>();
    n->owner = this;
    n->id = id;
    n->proxy = bindNode<&LingeringSources::onNodeInfo>(id, type, n->listener, n.get());
    if (!n->proxy) return;
    candidates_.emplace(id, std::move(n));
}

void LingeringSources::globalRemoved(std::uint32_t id) {
    if (auto it = candidates_.find(id); it != candidates_.end()) {
        spa_hook_remove(&it->second->listener);
        pw_proxy_destroy(it->second->proxy);
        candidates_.erase(it);
    }
    strays_.erase(id);
    if (nodes_.erase(id) && removed_) removed_(id);
}

void LingeringSources::onNodeInfo(void* data, const pw_node_info* info) {
    auto* n = static_cast<Node*>(data);
    if (!(info->change_mask & PW_NODE_CHANGE_MASK_PROPS) || !info->props || n->seen) return;
    n->seen = true;
    const spa_dict* props = info->props;
    const char* owner = spa_dict_lookup(props, kPlugInOwnerKey);
    const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
    // Only the kind of node create() makes: a node in another format (more
    // channels, another factory) is someone else's, whatever it claims.
    if (!is(props, kPlugInDeviceKey, "true") || !owner || !*owner || !name ||
        !is(props, PW_KEY_FACTORY_NAME, kFactory) || !is(props, PW_KEY_AUDIO_CHANNELS, "1"))
        return;
    LingeringSources* self = n->owner;
    if (self->owner_ != owner) {
        self->strays_[n->id] = owner;
        if (self->strayAdded_) self->strayAdded_();
        return;
    }
    const char* rate = spa_dict_lookup(props, PW_KEY_AUDIO_RATE);
    self->nodes_[n->id] = {name, rate ? std::uint32_t(std::strtoul(rate, nullptr, 10)) : 0};
}

void LingeringSources::syncDone(int seq) {
    if (seq == firstSeq_) {
        firstSeq_ = -1;
        secondSeq_ = sync();
    } else if (seq == secondSeq_) {
        secondSeq_ = -1;
        known_ = true;
    }
}

}  // namespace velmora::hal::pwimpl
