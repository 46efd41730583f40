/*
 * Copies the target a capture stream names in its own properties into PipeWire's default metadata,
 * at most once per stream, when that target is a registered source and the metadata has no target
 * for the stream yet. Registry events bind the streams and the metadata object; stream info, the
 * end of the metadata sync and addSource() each lead to check(), so the conditions may come true
 * in any order. The callbacks share the maps without locking, so calls must not overlap.
 */
#include "RecorderTargets.h"

#include <cstring>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <pipewire/extensions/metadata.h>
#pragma GCC diagnostic pop

namespace velmora::halhost {

namespace {

constexpr const char* kTargetKey = "target.object";
constexpr const char* kCaptureStreamClass = "Stream/Input/Audio";

}  // namespace

// The core is borrowed and must outlive this object, whose destructor only removes its hook. The
// event tables are static because PipeWire keeps the pointer to them, not a copy.
RecorderTargets::RecorderTargets(pw_core* core) : core_(core) {
    static const pw_core_events coreEvents = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.done = &RecorderTargets::onCoreDone;
        return e;
    }();
    pw_core_add_listener(core_, &coreListener_, &coreEvents, this);
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    if (!registry_) return;
    static const pw_registry_events registryEvents = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = &RecorderTargets::onGlobal;
        e.global_remove = &RecorderTargets::onGlobalRemove;
        return e;
    }();
    pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);
}

// Each hook is removed before its proxy is destroyed, and the registry goes after the proxies
// bound through it, so no callback can reach a freed Stream.
RecorderTargets::~RecorderTargets() {
    for (auto& [id, s] : streams_) {
        spa_hook_remove(&s->listener);
        pw_proxy_destroy(s->proxy);
    }
    streams_.clear();
    dropMetadata();
    if (registry_) {
        spa_hook_remove(&registryListener_);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    }
    spa_hook_remove(&coreListener_);
}

void RecorderTargets::addSource(const std::string& nodeName) {
    // A name that is already present causes no rescan; a new one may be what waiting streams
    // lacked.
    if (sources_.insert(nodeName).second) checkAll();
}

void RecorderTargets::removeSource(const std::string& nodeName) { sources_.erase(nodeName); }

// Goes back to the unbound state, so onGlobal() can take a new default metadata object and sync
// again. Until that sync ends, the cleared metadataKnown_ keeps check() from writing through a
// null proxy.
void RecorderTargets::dropMetadata() {
    if (!metadata_) return;
    spa_hook_remove(&metadataListener_);
    pw_proxy_destroy(metadata_);
    metadata_ = nullptr;
    metadataID_ = SPA_ID_INVALID;
    metadataKnown_ = false;
    targetObjects_.clear();
}

void RecorderTargets::onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
    auto* self = static_cast<RecorderTargets*>(data);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        const char* mediaClass = props ? spa_dict_lookup(props, PW_KEY_MEDIA_CLASS) : nullptr;
        if (!mediaClass || std::strcmp(mediaClass, kCaptureStreamClass) != 0 || self->streams_.count(id)) return;
        // The target a stream names is only in its full properties, which
        // come with its info once bound.
        auto s = std::make_unique<Stream>();
        s->owner = self;
        s->id = id;
        s->proxy = static_cast<pw_proxy*>(pw_registry_bind(self->registry_, id, type, PW_VERSION_NODE, 0));
        if (!s->proxy) return;
        static const pw_node_events nodeEvents = [] {
            pw_node_events e{};
            e.version = PW_VERSION_NODE_EVENTS;
            e.info = &RecorderTargets::onStreamInfo;
            return e;
        }();
        // The listener holds the bare Stream pointer. It stays valid after the move below, because
        // the map takes over the unique_ptr and the object itself does not move.
        pw_proxy_add_object_listener(s->proxy, &s->listener, &nodeEvents, s.get());
        self->streams_.emplace(id, std::move(s));
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
        const char* name = props ? spa_dict_lookup(props, PW_KEY_METADATA_NAME) : nullptr;
        if (!name || std::strcmp(name, "default") != 0 || self->metadata_) return;
        self->metadata_ = static_cast<pw_proxy*>(pw_registry_bind(self->registry_, id, type, PW_VERSION_METADATA, 0));
        if (!self->metadata_) return;
        self->metadataID_ = id;
        static const pw_metadata_events metadataEvents = [] {
            pw_metadata_events e{};
            e.version = PW_VERSION_METADATA_EVENTS;
            e.property = &RecorderTargets::onMetadataProperty;
            return e;
        }();
        pw_proxy_add_object_listener(self->metadata_, &self->metadataListener_, &metadataEvents, self);
        // Binding makes the metadata send its present entries. The done event for this sync
        // follows them, which tells onCoreDone() that targetObjects_ is filled.
        self->metadataSeq_ = pw_core_sync(self->core_, PW_ID_CORE, 0);
    }
}

void RecorderTargets::onGlobalRemove(void* data, uint32_t id) {
    auto* self = static_cast<RecorderTargets*>(data);
    if (auto it = self->streams_.find(id); it != self->streams_.end()) {
        spa_hook_remove(&it->second->listener);
        pw_proxy_destroy(it->second->proxy);
        self->streams_.erase(it);
        // PipeWire reuses ids, so a leftover entry could make a later stream look already moved.
        self->targetObjects_.erase(id);
    } else if (id == self->metadataID_) {
        self->dropMetadata();
    }
}

void RecorderTargets::onStreamInfo(void* data, const pw_node_info* info) {
    auto* s = static_cast<Stream*>(data);
    if (!(info->change_mask & PW_NODE_CHANGE_MASK_PROPS) || !info->props) return;
    const char* target = spa_dict_lookup(info->props, PW_KEY_TARGET_OBJECT);
    if (!target) target = spa_dict_lookup(info->props, PW_KEY_NODE_TARGET);
    s->target = target ? target : "";
    s->owner->check(*s);
}

int RecorderTargets::onMetadataProperty(void* data, uint32_t subject, const char* key, const char*,
                                        const char* value) {
    auto* self = static_cast<RecorderTargets*>(data);
    // A null key clears every entry.
    if (!key) {
        self->targetObjects_.clear();
    } else if (std::strcmp(key, kTargetKey) == 0) {
        if (value)
            self->targetObjects_[subject] = value;
        else
            self->targetObjects_.erase(subject);
    }
    return 0;
}

void RecorderTargets::onCoreDone(void* data, uint32_t id, int seq) {
    auto* self = static_cast<RecorderTargets*>(data);
    // Only the number returned by the latest metadata sync counts; other syncs on the same core
    // also end in done events.
    if (id != PW_ID_CORE || !self->metadata_ || self->metadataKnown_ || seq != self->metadataSeq_) return;
    self->metadataKnown_ = true;
    self->checkAll();
}

void RecorderTargets::checkAll() {
    for (auto& [id, s] : streams_) check(*s);
}

void RecorderTargets::check(Stream& s) {
    // A stream stays unmarked while something is missing, so a later event tries again. With
    // target "mic" and no such source, nothing happens until addSource("mic") runs checkAll().
    if (s.marked || s.target.empty() || !metadataKnown_ || !sources_.count(s.target)) return;
    // Set before the lookup below, so a stream that already has an entry is settled too, and
    // removing that entry later causes no write.
    s.marked = true;
    // Whatever the metadata already says for this stream was someone's move.
    if (targetObjects_.count(s.id)) return;
    pw_metadata_set_property(reinterpret_cast<pw_metadata*>(metadata_), s.id, kTargetKey, "Spa:String",
                             s.target.c_str());
}

}  // namespace velmora::halhost
