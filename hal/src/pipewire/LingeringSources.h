// The Velmora sources in PipeWire that outlive velmora-halhost (the host).
//
// Each device's source is a node the PipeWire daemon keeps after the client
// that made it is gone (object.linger): a virtual source that gives silence
// while nothing feeds it. So when this host stops (crash, kill -9, SIGTERM,
// an upgrade), recorders stay linked to the source instead of being moved by
// the session manager to another microphone, and the host that comes next
// adopts the node and feeds it again.
//
// This part knows which such nodes exist: it lists the nodes of the kind
// this host makes (a mono virtual source of the null sink factory) that
// carry this host's marker (velmora.halhost.device) and owner (the host's
// socket path), and only ever destroys those, or a stray of that kind whose
// owner no host serves. The marker alone is not enough, since another host
// (another socket, another plug-in directory) in the same PipeWire session
// has nodes of its own; and marker and owner are only properties any client
// may set, so a node in another format is never taken for one of ours.
//
// Lives on the PipeWire loop: every member is called with the loop lock held
// (or from the loop thread), and it is destroyed before its core disconnects.
#pragma once

#include "PipeWireInternal.h"
#include "RegistryWatcher.h"

#include <pipewire/pipewire.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velmora::hal::pwimpl {

class LingeringSources final : public RegistryWatcher {
public:
    // `removed` is called on the loop thread when a node of ours goes away,
    // `strayAdded` when a stray appears.
    LingeringSources(pw_core* core, std::string owner, std::function<void(std::uint32_t)> removed,
                     std::function<void()> strayAdded = {});
    ~LingeringSources() override;

    // The nodes that existed when this connection was made are all known
    // (their properties have arrived), so one not listed does not exist.
    bool known() const { return known_; }
    // IDs of our nodes named `nodeName` at `rate`, lowest first: the ones a
    // device at that rate may adopt.
    std::vector<std::uint32_t> named(const std::string& nodeName, std::uint32_t rate) const;
    struct Source {
        std::string name;
        std::uint32_t rate = 0;  // 0: the graph's
    };
    // Every node of ours.
    const std::map<std::uint32_t, Source>& all() const { return nodes_; }
    bool exists(std::uint32_t id) const { return nodes_.count(id) > 0; }
    // Nodes of our kind that carry another owner: ID -> owner.
    const std::map<std::uint32_t, std::string>& strays() const { return strays_; }

    // Asks the daemon to make a source; its ID comes with the proxy's bound
    // event. Destroying the proxy leaves the node in place.
    pw_proxy* create(const std::string& nodeName, const std::string& description, std::uint32_t rate);
    // Asks the daemon to destroy one of our nodes or a stray (no-op for any
    // other ID).
    void destroy(std::uint32_t id);

private:
    struct Node {
        LingeringSources* owner = nullptr;
        std::uint32_t id = 0;
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
        bool seen = false;  // its properties were read
    };

    void globalAdded(std::uint32_t id, const char* type, const spa_dict* props) override;
    void globalRemoved(std::uint32_t id) override;
    void syncDone(int seq) override;
    static void onNodeInfo(void* data, const pw_node_info* info);

    std::string owner_;
    std::function<void(std::uint32_t)> removed_;
    std::function<void()> strayAdded_;
    // Two round trips: the first announces every global (and sends the
    // binds), the second brings the bound nodes' properties.
    int firstSeq_ = -1;
    int secondSeq_ = -1;
    bool known_ = false;
    std::map<std::uint32_t, std::unique_ptr<Node>> candidates_;  // virtual sources, bound to read their properties
    std::map<std::uint32_t, Source> nodes_;                      // ours
    std::map<std::uint32_t, std::string> strays_;
};

}  // namespace velmora::hal::pwimpl
