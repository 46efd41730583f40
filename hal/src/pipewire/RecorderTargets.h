// Recorders that named a Velmora source return to it when the source is
// made anew.
//
// The source outlives velmora-halhost (LingeringSources.h), so a host restart no
// longer takes it away. It is still made anew when it was gone: someone
// destroyed it, the device came back after its bundle was removed, or a
// host of an earlier version (whose source ended with it) is replaced. When
// a node goes away, WirePlumber moves the streams linked to it to the
// default source. A stream that named its target in its own properties
// (pw-record --target, a Pulse client opening a source by name) and lands on
// the default is then marked in the "default" metadata as following the
// default (target.node = -1), so when the source appears again the recorder
// would stay on the other microphone for good.
//
// A target given in the metadata by node name (target.object = "<node.name>")
// is what WirePlumber honours over that mark: it is taken as the user's
// choice, it names no ID or serial that dies with one incarnation of the node,
// and WirePlumber links the recorder to the node of that name as soon as one
// appears. So each capture stream whose own properties name one of the
// sources published here gets that entry once, unless the metadata already
// holds a target.object for it (the user moved it somewhere: their word wins).
//
// Lives on the PipeWire loop: every member is called with the loop lock held
// (or from the loop thread), and it is destroyed before its core disconnects.
#pragma once

#include "RegistryWatcher.h"

#include <pipewire/pipewire.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace velmora::hal::pwimpl {

class RecorderTargets final : public RegistryWatcher {
public:
    explicit RecorderTargets(pw_core* core);
    ~RecorderTargets() override;

    // A node of this name is published (again) / withdrawn.
    void addSource(const std::string& nodeName);
    void removeSource(const std::string& nodeName);

private:
    struct Stream {
        RecorderTargets* owner = nullptr;
        std::uint32_t id = 0;
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
        std::string target;  // the node its own properties name, if any
        bool marked = false;
    };

    void globalAdded(std::uint32_t id, const char* type, const spa_dict* props) override;
    void globalRemoved(std::uint32_t id) override;
    void syncDone(int seq) override;
    static void onStreamInfo(void* data, const pw_node_info* info);
    static int onMetadataProperty(void* data, uint32_t subject, const char* key, const char* type, const char* value);

    void check(Stream& s);
    void checkAll();
    void dropMetadata();

    pw_proxy* metadata_ = nullptr;
    spa_hook metadataListener_{};
    std::uint32_t metadataID_ = SPA_ID_INVALID;
    // The metadata's existing entries have arrived (a round trip after
    // binding it), so a missing target.object really is missing.
    bool metadataKnown_ = false;
    int metadataSeq_ = -1;
    std::map<std::uint32_t, std::unique_ptr<Stream>> streams_;
    std::map<std::uint32_t, std::string> targetObjects_;  // subject -> the metadata's target.object
    std::set<std::string> sources_;
};

}  // namespace velmora::hal::pwimpl
