// What every PipeWire observer of this layer shares (the audio system's device
// registry, and for velmora-halhost the lingering sources and the recorder
// targets): a listener on one core's registry (globals announced and
// removed), on the core's sync replies, and the binding of a node to read its
// full properties, which the registry does not announce (they arrive with the
// node's info).
//
// Lives on the PipeWire loop like its subclasses: it is made, used and
// destroyed with the loop lock held (or on the loop thread), so no event is
// dispatched to a subclass that is not fully made or already partly gone.
#pragma once

#include "PipeWireInternal.h"

#include <pipewire/pipewire.h>

#include <cstdint>
#include <cstring>

namespace velmora::hal::pwimpl {

class RegistryWatcher {
public:
    RegistryWatcher(const RegistryWatcher&) = delete;
    RegistryWatcher& operator=(const RegistryWatcher&) = delete;

protected:
    explicit RegistryWatcher(pw_core* core);
    virtual ~RegistryWatcher();

    // A global appeared; `props` are the few the registry announces.
    virtual void globalAdded(std::uint32_t id, const char* type, const spa_dict* props) = 0;
    virtual void globalRemoved(std::uint32_t id) = 0;
    // The core answered the sync that returned `seq`.
    virtual void syncDone(int seq) = 0;

    pw_core* core() const { return core_; }
    // Null when the core could not give one (nothing is then announced).
    pw_registry* registry() const { return registry_; }
    int sync() { return pw_core_sync(core_, PW_ID_CORE, 0); }

    // Binds node `id` and sends its events to `events` with `data`; null when
    // it cannot be bound. The caller owns the proxy and the hook
    // (spa_hook_remove, then pw_proxy_destroy).
    pw_proxy* bindNode(std::uint32_t id, const char* type, spa_hook& listener, const pw_node_events& events,
                       void* data) {
        auto* proxy =
            registry_ ? static_cast<pw_proxy*>(pw_registry_bind(registry_, id, type, PW_VERSION_NODE, 0)) : nullptr;
        if (proxy) pw_proxy_add_object_listener(proxy, &listener, &events, data);
        return proxy;
    }
    // The same for a listener of info events alone: OnInfo(data, info).
    template <void (*OnInfo)(void*, const pw_node_info*)>
    pw_proxy* bindNode(std::uint32_t id, const char* type, spa_hook& listener, void* data) {
        static const pw_node_events events = [] {
            pw_node_events e{};
            e.version = PW_VERSION_NODE_EVENTS;
            e.info = OnInfo;
            return e;
        }();
        return bindNode(id, type, listener, events, data);
    }

    // Binds the global `id` when it is the "default" metadata (the default
    // devices, and streams' targets) and sends its events to `events` with
    // `data`; null for any other global or when it cannot be bound.
    pw_proxy* bindDefaultMetadata(std::uint32_t id, const char* type, const spa_dict* props, spa_hook& listener,
                                  const pw_metadata_events& events, void* data) {
        const char* name = props ? spa_dict_lookup(props, PW_KEY_METADATA_NAME) : nullptr;
        if (!name || std::strcmp(name, "default") != 0) return nullptr;
        return bindMetadata(id, type, listener, events, data);
    }
    // Binds the metadata global `id` the same way, whatever its name. Each
    // bind is sent every entry the metadata holds, so binding it again reads
    // it afresh.
    pw_proxy* bindMetadata(std::uint32_t id, const char* type, spa_hook& listener, const pw_metadata_events& events,
                           void* data) {
        auto* proxy =
            registry_ ? static_cast<pw_proxy*>(pw_registry_bind(registry_, id, type, PW_VERSION_METADATA, 0)) : nullptr;
        if (proxy) pw_proxy_add_object_listener(proxy, &listener, &events, data);
        return proxy;
    }

private:
    static void onGlobal(void* data, uint32_t id, uint32_t permissions, const char* type, uint32_t version,
                         const spa_dict* props);
    static void onGlobalRemove(void* data, uint32_t id);
    static void onCoreDone(void* data, uint32_t id, int seq);

    pw_core* core_;
    spa_hook coreListener_{};
    pw_registry* registry_ = nullptr;
    spa_hook registryListener_{};
};

}  // namespace velmora::hal::pwimpl
