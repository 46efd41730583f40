// Device IDs. PipeWire hands a freed global ID to the next object, so a
// device that is published again (host restarted, bundle reloaded, PipeWire
// reconnected) could get back the ID its previous incarnation had, and a
// client holding the old ID would reach the new device unawares. IDs once
// used for a device are remembered (in the socket's directory, across host
// restarts) and kept occupied by placeholder objects while a device is
// published (NodePublisher.cpp), so that it gets an ID no device had before.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "HostCore.h"

namespace velmora::halhost {

void Host::loadRetiredIDs() {
    std::string dir = options.socketPath.substr(0, options.socketPath.find_last_of('/'));
    retiredFile = dir + "/halhost.ids";
    if (FILE* f = std::fopen(retiredFile.c_str(), "r")) {
        unsigned id;
        while (std::fscanf(f, "%u", &id) == 1) rememberID(id, false);
        std::fclose(f);
    }
}

void Host::rememberID(std::uint32_t id, bool save) {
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

void Host::onProbeState(void* data, pw_filter_state, pw_filter_state state, const char*) {
    auto* p = static_cast<Probe*>(data);
    std::uint32_t id = pw_filter_get_node_id(p->filter);
    if (id != SPA_ID_INVALID) p->id = id;
    if (state == PW_FILTER_STATE_ERROR || state == PW_FILTER_STATE_UNCONNECTED) p->failed = true;
    pw_thread_loop_signal(p->loop, false);
}

// With the loop lock held: a placeholder and, once known, its ID.
std::unique_ptr<Host::Probe> Host::makeProbeLocked() {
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

void Host::destroyProbeLocked(Probe& p) {
    spa_hook_remove(&p.listener);
    pw_filter_destroy(p.filter);
    p.filter = nullptr;
}

}  // namespace velmora::halhost
