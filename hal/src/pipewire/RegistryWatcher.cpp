/*
 * Turns PipeWire's C callbacks into virtual calls: the constructor registers `this` as the
 * listener data, and the static functions cast it back and forward to the subclass.
 */
#include "RegistryWatcher.h"

namespace velmora::hal::pwimpl {

RegistryWatcher::RegistryWatcher(pw_core* core) : core_(core) {
    // PipeWire keeps the pointer to the event table rather than a copy, so the table is static and
    // outlives each listener.
    static const pw_core_events coreEvents = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.done = &RegistryWatcher::onCoreDone;
        return e;
    }();
    pw_core_add_listener(core_, &coreListener_, &coreEvents, this);
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    // The core listener is already attached here, which is why the destructor removes that hook
    // even without a registry.
    if (!registry_) return;
    static const pw_registry_events registryEvents = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = &RegistryWatcher::onGlobal;
        e.global_remove = &RegistryWatcher::onGlobalRemove;
        return e;
    }();
    pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);
}

RegistryWatcher::~RegistryWatcher() {
    if (registry_) {
        spa_hook_remove(&registryListener_);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    }
    spa_hook_remove(&coreListener_);
}

void RegistryWatcher::onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
    static_cast<RegistryWatcher*>(data)->globalAdded(id, type, props);
}

void RegistryWatcher::onGlobalRemove(void* data, uint32_t id) {
    static_cast<RegistryWatcher*>(data)->globalRemoved(id);
}

void RegistryWatcher::onCoreDone(void* data, uint32_t id, int seq) {
    // Replies for other objects' IDs are dropped, since sync() asks on PW_ID_CORE.
    if (id == PW_ID_CORE) static_cast<RegistryWatcher*>(data)->syncDone(seq);
}

}  // namespace velmora::hal::pwimpl
