/*
 * Finds capture streams and the default metadata among the registry's globals, and gives a stream
 * its target entry once enough is known about it. That takes the target from the stream's own
 * info, a source of that name in sources_, and the metadata's existing entries. These arrive in no
 * fixed order, so onStreamInfo, addSource and syncDone each lead to check(), which does nothing
 * until the last of them is there.
 */
#include "RecorderTargets.h"

#include <cstring>

namespace velmora::hal::pwimpl {

namespace {

constexpr const char* kTargetKey = "target.object";
constexpr const char* kCaptureStreamClass = "Stream/Input/Audio";

}  // namespace

RecorderTargets::RecorderTargets(pw_core* core) : RegistryWatcher(core) {}

RecorderTargets::~RecorderTargets() {
    // Each listener holds a raw pointer to its Stream, so the hooks come off before clear() frees
    // the streams, and all of it before the base destroys the registry.
    for (auto& [id, s] : streams_) {
        spa_hook_remove(&s->listener);
        pw_proxy_destroy(s->proxy);
    }
    streams_.clear();
    dropMetadata();
}

void RecorderTargets::addSource(const std::string& nodeName) {
    if (sources_.insert(nodeName).second) checkAll();
}

// Streams keep their mark, so a source that comes back under this name causes no second write for
// them.
void RecorderTargets::removeSource(const std::string& nodeName) { sources_.erase(nodeName); }

void RecorderTargets::dropMetadata() {
    if (!metadata_) return;
    spa_hook_remove(&metadataListener_);
    pw_proxy_destroy(metadata_);
    metadata_ = nullptr;
    metadataID_ = SPA_ID_INVALID;
    metadataKnown_ = false;
    // The mirror belongs to the metadata just dropped; a later one fills it anew before
    // metadataKnown_ is set again.
    targetObjects_.clear();
}

void RecorderTargets::globalAdded(std::uint32_t id, const char* type, const spa_dict* props) {
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        const char* mediaClass = props ? spa_dict_lookup(props, PW_KEY_MEDIA_CLASS) : nullptr;
        if (!mediaClass || std::strcmp(mediaClass, kCaptureStreamClass) != 0 || streams_.count(id)) return;
        // The target a stream names is only in its full properties, which
        // come with its info once bound.
        auto s = std::make_unique<Stream>();
        s->owner = this;
        s->id = id;
        // The listener's data is the heap Stream itself, whose address stays the same when the
        // unique_ptr moves into the map.
        s->proxy = bindNode<&RecorderTargets::onStreamInfo>(id, type, s->listener, s.get());
        if (!s->proxy) return;
        streams_.emplace(id, std::move(s));
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
        if (metadata_) return;
        static const pw_metadata_events metadataEvents = [] {
            pw_metadata_events e{};
            e.version = PW_VERSION_METADATA_EVENTS;
            e.property = &RecorderTargets::onMetadataProperty;
            return e;
        }();
        metadata_ = bindDefaultMetadata(id, type, props, metadataListener_, metadataEvents, this);
        if (!metadata_) return;
        metadataID_ = id;
        // Requested after the bind, so the reply with this number follows the entries that the
        // bind is sent.
        metadataSeq_ = sync();
    }
}

void RecorderTargets::globalRemoved(std::uint32_t id) {
    if (auto it = streams_.find(id); it != streams_.end()) {
        spa_hook_remove(&it->second->listener);
        pw_proxy_destroy(it->second->proxy);
        streams_.erase(it);
        // PipeWire reuses global IDs, so a leftover entry would look like a user's move of a later
        // stream.
        targetObjects_.erase(id);
    } else if (id == metadataID_) {
        dropMetadata();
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

int RecorderTargets::onMetadataProperty(void* data, uint32_t subject, const char* key, const char*, const char* value) {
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

void RecorderTargets::syncDone(int seq) {
    if (!metadata_ || metadataKnown_ || seq != metadataSeq_) return;
    metadataKnown_ = true;
    checkAll();
}

void RecorderTargets::checkAll() {
    for (auto& [id, s] : streams_) check(*s);
}

void RecorderTargets::check(Stream& s) {
    if (s.marked || s.target.empty() || !metadataKnown_ || !sources_.count(s.target)) return;
    // Set before the metadata is consulted, so a stream found already moved is not tried again if
    // its entry is later removed.
    s.marked = true;
    // Whatever the metadata already says for this stream was someone's move.
    if (targetObjects_.count(s.id)) return;
    pw_metadata_set_property(reinterpret_cast<pw_metadata*>(metadata_), s.id, kTargetKey, "Spa:String",
                             s.target.c_str());
}

}  // namespace velmora::hal::pwimpl
