// The state of one velmora-halhost process and the parts that work on it.
// One control thread (the event loop in Host.cpp) owns everything here; the
// PipeWire loop thread and its data thread touch only what is marked so,
// under the loop lock or through atomics. Each part lives in its own file:
//
//   Host.cpp              set-up, the event loop, shut-down
//   BundleWatcher.cpp     loading, watching and unloading bundles; the host
//                         table the plug-ins call back through
//   NodePublisher.cpp     the PipeWire connection, one source per device
//                         (a node that outlives this process, fed by the
//                         host's own stream), its IO cycle and configuration
//                         changes
//   LingeringSources.cpp  the sources of this host that exist in PipeWire
//   RecorderTargets.cpp   recorders that named a source return to it when it
//                         is made anew
//   DeviceIDRegistry.cpp  device IDs no earlier device had
//   ClientServer.cpp      the client socket: requests, replies, notifications
#pragma once

#include <pipewire/filter.h>
#include <pipewire/pipewire.h>
#include <spa/pod/builder.h>
#include <sys/epoll.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "Host.h"
#include "LingeringSources.h"
#include "RecorderTargets.h"
#include "velmora/hal/AudioServerPlugIn.h"
#include "velmora/hal/CoreFoundation.h"
#include "velmora/hal/HostProtocol.h"
#include "velmora/hal/PlugInBundle.h"

namespace velmora::halhost {

namespace proto = velmora::hal::proto;
using Clock = std::chrono::steady_clock;

// The client ID the host presents to plug-ins for its own IO.
inline constexpr UInt32 kHostClientID = 1;

// How the data thread and a configuration change share a device's IO:
// the process callback only moves idle -> busy with a compare-exchange (a
// try-lock that never waits); a change moves idle -> paused.
enum IOState : int { ioIdle = 0, ioBusy = 1, ioPaused = 2 };

inline std::string errnoText() { return std::strerror(errno); }

// Whether a host serves the socket at `path`: something listens there. A
// path that is not a socket of this user's is taken as served, so a node
// whose owner is not ours to judge is left alone.
bool socketServed(const std::string& path);

struct Host;
struct PlugIn;

struct Device {
    Host* host = nullptr;
    PlugIn* plugin = nullptr;
    AudioObjectID pluginID = 0;       // the device's ID inside the plug-in
    AudioObjectID inputStreamID = 0;  // its first input stream
    std::string uid;
    std::string name;
    double rate = 48000;
    std::map<AudioObjectPropertySelector, UInt32> customTypes;  // custom selector -> data type
    std::map<AudioObjectPropertySelector, UInt32> customQualifiers;

    // PipeWire side (touched on the PipeWire thread, or with its lock held).
    //
    // The source recorders link to: a node the PipeWire daemon keeps after
    // this process ends, made by this host or adopted from an earlier one
    // (LingeringSources.h). Its ID is the device's node ID.
    std::atomic<std::uint32_t> nodeID{SPA_ID_INVALID};
    pw_proxy* sourceProxy = nullptr;  // while this connection is the one that made it
    spa_hook sourceListener{};
    std::atomic<bool> sourceFailed{false};  // the daemon refused to make it
    bool sourceAdopted = false;             // it was there before this device was published
    // The feed: the host's own stream, which runs the plug-in's IO cycle,
    // and a link from it into the source, and the clock that drives both
    // (NodePublisher.cpp says why). All end with this process.
    pw_proxy* clock = nullptr;
    pw_stream* stream = nullptr;
    spa_hook streamListener{};
    std::atomic<std::uint32_t> feedID{SPA_ID_INVALID};
    pw_proxy* link = nullptr;
    spa_hook linkListener{};
    std::atomic<bool> linkFailed{false};
    std::atomic<bool> linkWarned{false};  // a failure reported since the last link made
    Clock::time_point relinkAt = Clock::time_point::max();
    std::chrono::milliseconds relinkDelay{100};  // grows while the source has no port yet
    bool ioRunning = false;
    std::atomic<int> ioState{ioIdle};
    std::uint64_t cycle = 0;

    // Control thread: the ID clients reach the device by. It is the source
    // node's ID, given out only once it is known to be one no earlier device
    // had and is recorded as used (DeviceIDRegistry.cpp), or the ID of the
    // source an earlier run of the host made for this device (the same
    // device, not one published again); until then the device is not listed
    // and calls to the node's ID answer "bad object".
    AudioObjectID id = SPA_ID_INVALID;
    AudioObjectID expectedID = SPA_ID_INVALID;  // the fresh ID freed for the node
    int idRetries = 0;                          // nodes made again for landing on a used ID
};

// The host table the plug-in gets. It is the first member, so the host
// reference the plug-in passes back leads to this record.
struct HostContext {
    AudioServerPlugInHostInterface table;
    Host* host;
    std::uint64_t generation;  // identifies the load this context belongs to
};

struct PlugIn {
    std::string bundlePath;
    std::string signature;  // changes when the bundle's files change
    std::unique_ptr<hal::LoadedPlugIn> loaded;
    std::unique_ptr<HostContext> context;
    std::vector<std::unique_ptr<Device>> devices;

    AudioServerPlugInDriverInterface* iface() const { return loaded->interface(); }
    AudioServerPlugInDriverRef driver() const { return loaded->driver(); }
};

struct Client {
    int fd = -1;
    pid_t pid = 0;
    proto::FrameReader reader;
    std::vector<std::uint8_t> out;
    std::size_t outOffset = 0;
    std::set<std::pair<AudioObjectID, std::tuple<UInt32, UInt32, UInt32>>> subscriptions;
    std::uint32_t events = EPOLLIN;  // what epoll watches for
    Clock::time_point lastRequest;   // connected, or last complete request
};

struct PendingNotification {
    std::uint64_t generation;
    AudioObjectID object;
    std::vector<AudioObjectPropertyAddress> addresses;
};

struct PendingChange {
    std::uint64_t generation;
    AudioObjectID device;
    UInt64 action;
};

struct Host {
    HostOptions options;
    std::string pluginDirReal;

    int epollFd = -1;
    int listenFd = -1;
    int signalFd = -1;
    int wakeFd = -1;  // eventfd: work queued by other threads
    int inotifyFd = -1;

    // ---- Host.cpp: set-up and the event loop ----------------------------------
    int run();
    // Removes this host's sources from PipeWire and returns the exit status;
    // leaves them while a host serves the socket.
    int removeSources();
    // The PipeWire loop and context; false (and said so) when they fail.
    bool startPipeWire();
    void stopPipeWire();
    void addFd(int fd);
    // Wakes the event loop from any thread.
    void wake();
    // Runs queued configuration changes, then sends queued notifications.
    void drainQueues();

    // ---- BundleWatcher.cpp -------------------------------------------------
    std::map<int, std::string> watches;
    Clock::time_point rescanAt = Clock::time_point::max();
    std::map<std::string, std::string> failedSignatures;  // bundles that failed, by signature
    std::vector<std::unique_ptr<PlugIn>> plugins;
    std::uint64_t nextGeneration = 1;

    // Queues filled by plug-in callbacks on any thread.
    std::mutex queueMutex;
    std::deque<PendingNotification> notifications;
    std::deque<PendingChange> changes;

    // The host table.
    static OSStatus propertiesChanged(AudioServerPlugInHostRef hostRef, AudioObjectID object, UInt32 count,
                                      const AudioObjectPropertyAddress* addresses);
    static OSStatus requestConfigurationChange(AudioServerPlugInHostRef hostRef, AudioObjectID device, UInt64 action,
                                               void*);
    static OSStatus copyFromStorage(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef* out);
    static OSStatus writeToStorage(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef);
    static OSStatus deleteFromStorage(AudioServerPlugInHostRef, CFStringRef);

    OSStatus readString(PlugIn& p, AudioObjectID obj, AudioObjectPropertySelector sel, std::string* out);
    double readRate(PlugIn& p, AudioObjectID device);
    void runAtPushRate(PlugIn& p, Device& d);
    std::unique_ptr<PlugIn> load(const std::string& bundle, const std::string& signature, std::string* error);
    void unload(PlugIn& p);
    void watchPath(const std::string& path);
    void rescan();
    void onInotify();
    Device* deviceFor(std::uint64_t generation, AudioObjectID pluginID);

    // ---- NodePublisher.cpp -------------------------------------------------
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    spa_hook coreListener{};
    std::atomic<bool> coreLost{false};
    Clock::time_point reconnectAt = Clock::time_point::min();
    std::chrono::milliseconds reconnectDelay{100};
    bool connected = false;
    std::unique_ptr<RecorderTargets> recorderTargets;  // while connected
    std::unique_ptr<LingeringSources> lingering;       // while connected
    // The plug-in directory was scanned since start: until then a source of
    // a device not loaded yet is not an orphan.
    bool scanned = false;
    // Sources of ours that vanished (destroyed by someone else): added on
    // the loop thread, handled by the control thread (maintainSources).
    std::vector<std::uint32_t> removedSources;  // under the loop lock
    Clock::time_point sourcesAt = Clock::time_point::max();  // a feed to link again
    std::atomic<bool> strayCheck{false};  // a source of another owner appeared

    std::atomic<int> doneSeq{-1};
    static void onCoreError(void* data, uint32_t id, int, int res, const char* message);
    static void onCoreDone(void* data, uint32_t id, int seq);
    // With the loop lock held: waits until PipeWire has handled everything
    // sent so far (bounded).
    void roundTripLocked();
    static void onStreamState(void* data, pw_stream_state, pw_stream_state state, const char* error);
    static void onStreamProcess(void* data);
    static void onSourceBound(void* data, uint32_t id);
    static void onSourceError(void* data, int seq, int res, const char* message);
    static void onLinkError(void* data, int seq, int res, const char* message);
    static void onLinkBound(void* data, uint32_t id);
    static void onLinkRemoved(void* data);
    static const spa_pod* buildFormat(spa_pod_builder* b, double rate);
    // With the loop lock held: the device's source (adopted, or asked for
    // under a fresh ID), its feed stream, and the link between them.
    void makeSourceLocked(Device& d);
    void feedLocked(Device& d);
    void linkLocked(Device& d);
    // Ends the feed (link, stream, the plug-in's IO); the source stays.
    void destroyFeedLocked(Device& d);
    // Logs the read counters of a device whose plug-in answers them (its
    // status property), once its IO stops or the host does.
    static void logReadCounters(const Device& d, const char* when);
    // Lets go of the source: with `destroy`, PipeWire removes it (the device
    // is gone); without, it stays for the next host to adopt.
    void releaseSourceLocked(Device& d, bool destroy);
    // Control thread: makes the device's node under a fresh ID, then gives
    // the ID out (adoptNodeIDs).
    void publishDevice(Device& d);
    void publishNode(Device& d);
    bool connectCoreLocked();
    void dropCoreLocked();
    void maintainConnection();
    // Control thread: links again a feed whose link failed, publishes again
    // a device whose source someone destroyed.
    void maintainSources();
    // Control thread: destroys our sources of devices this host no longer
    // has (and duplicates), and sources of our kind whose owner no host
    // serves, once the plug-in directory was scanned.
    void destroyOrphanSources();
    void performChange(const PendingChange& c);

    // Waits (loop lock held) until `done` or a few seconds passed.
    template <typename F>
    void waitLocked(F done) {
        auto end = Clock::now() + std::chrono::seconds(5);
        while (!done() && Clock::now() < end) pw_thread_loop_timed_wait(loop, 1);
    }

    // ---- DeviceIDRegistry.cpp ----------------------------------------------
    std::set<std::uint32_t> retiredIDs;
    std::deque<std::uint32_t> retiredOrder;
    std::string retiredFile;
    bool retiredSaveFailed = false;  // reported once

    // A placeholder: a node without ports or media class, which recorders
    // and session managers leave alone.
    struct Probe {
        pw_filter* filter = nullptr;
        spa_hook listener{};
        std::uint32_t id = SPA_ID_INVALID;
        bool failed = false;
        pw_thread_loop* loop = nullptr;
    };
    std::vector<std::unique_ptr<Probe>> placeholders;

    void loadRetiredIDs();
    // Adds `id` to the used IDs; with `save`, writes them to retiredFile
    // (replaced atomically) before returning.
    void rememberID(std::uint32_t id, bool save);
    void saveRetiredIDs();
    static void onProbeState(void* data, pw_filter_state, pw_filter_state state, const char*);
    std::unique_ptr<Probe> makeProbeLocked();
    void destroyProbeLocked(Probe& p);
    // With the loop lock held: occupies the used IDs PipeWire would hand out
    // next, then frees the first fresh one right before the node is made.
    void reserveFreshIDLocked(Device& d);
    // Control thread: gives out the node's ID once it is known to be fresh,
    // or makes the node again under another one.
    void adoptNodeIDs();

    // ---- ClientServer.cpp --------------------------------------------------
    std::map<int, std::unique_ptr<Client>> clients;

    enum class Carry { plain, string, object };

    std::string openSocket();
    void acceptClients();
    bool serveClient(int fd, std::uint32_t events);
    void closeClient(int fd);
    void closeIdleClients();
    // Frees the slot of a connection that has long completed no request;
    // false when there is none.
    bool reclaimSlot();
    // `value`: the bytes of a setData's value (decodeRequest's view of them).
    proto::Reply handle(const proto::Request& r, std::span<const std::uint8_t> value, pid_t pid, Client& c);
    void deliverNotifications();
    Device* resolve(AudioObjectID id);
    static Carry carryFor(const Device& d, AudioObjectPropertySelector sel);
    static CFTypeRef makeRef(const proto::Value& v);
    static CFTypeRef makeRef(proto::ValueKind kind, std::span<const std::uint8_t> bytes);
    static bool isRefKind(proto::ValueKind k);
    static OSStatus localQualifier(const Device& d, const proto::Request& r, cf::Owned<CFTypeRef>* holder,
                                   CFTypeRef* refSlot, UInt32* size, const void** ptr);
    void queueOutput(Client& c, std::vector<std::uint8_t> frame);
    bool flush(Client& c);
    void updateInterest(Client& c);
    static std::size_t pending(const Client& c) { return c.out.size() - c.outOffset; }
};

}  // namespace velmora::halhost
