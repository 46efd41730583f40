// The state of one velmora-halhost process and the parts that work on it.
// One control thread (the event loop in Host.cpp) owns everything here; the
// PipeWire loop thread and its data thread touch only what is marked so,
// under the loop lock or through atomics. Each part lives in its own file:
//
//   Host.cpp              set-up, the event loop, shut-down
//   BundleWatcher.cpp     loading, watching and unloading bundles; the host
//                         table the plug-ins call back through
//   NodePublisher.cpp     one source per device (a node that outlives this
//                         process, fed by the host's own stream): which
//                         source a device adopts or gets anew, which are
//                         removed; its IO cycle and configuration changes
//   DeviceIDRegistry.cpp  device IDs no earlier device had
//   ClientServer.cpp      the client socket: requests, replies, notifications
//
// Every PipeWire call is made in hal/ (velmora/hal/PipeWireHost.h): the
// connection and its reconnection, the registry watchers, the sources, feeds,
// clocks, links and placeholders.
#pragma once

#include "velmora/hal/AudioServerPlugIn.h"
#include "velmora/hal/CoreFoundation.h"
#include "velmora/hal/HostProtocol.h"
#include "velmora/hal/PipeWireHost.h"
#include "velmora/hal/PlugInBundle.h"
#include "Host.h"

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

namespace velmora::halhost {

namespace proto = velmora::hal::proto;
namespace pwhost = velmora::hal::pwhost;
using Clock = std::chrono::steady_clock;
using pwhost::kNoID;
using pwhost::socketServed;

// The client ID the host presents to plug-ins for its own IO.
inline constexpr UInt32 kHostClientID = 1;

// How the data thread and a configuration change share a device's IO:
// the process callback only moves idle -> busy with a compare-exchange (a
// try-lock that never waits); a change moves idle -> paused.
enum IOState : int { ioIdle = 0, ioBusy = 1, ioPaused = 2 };

inline std::string errnoText() { return std::strerror(errno); }

struct Host;
struct PlugIn;

// A device is what its feed runs the IO of (FeedIO: on PipeWire's threads).
struct Device final : pwhost::FeedIO {
    Host* host = nullptr;
    PlugIn* plugin = nullptr;
    AudioObjectID pluginID = 0;       // the device's ID inside the plug-in
    AudioObjectID inputStreamID = 0;  // its first input stream
    std::string uid;
    std::string name;
    double rate = 48000;
    std::map<AudioObjectPropertySelector, UInt32> customTypes;  // custom selector -> data type
    std::map<AudioObjectPropertySelector, UInt32> customQualifiers;

    // The source recorders link to: a node the PipeWire daemon keeps after
    // this process ends, made by this host or adopted from an earlier one.
    // Its ID is the device's node ID. And the feed: the host's own stream,
    // which runs the plug-in's IO cycle, the link from it into the source,
    // and the clock that drives both; all end with this process.
    std::unique_ptr<pwhost::SourceFeed> feed;
    // The plug-in's IO runs (PipeWire's loop thread, or the loop lock held).
    bool ioRunning = false;
    std::atomic<int> ioState{ioIdle};
    std::uint64_t cycle = 0;  // data thread

    // Control thread: the ID clients reach the device by. It is the source
    // node's ID, given out only once it is known to be one no earlier device
    // had and is recorded as used (DeviceIDRegistry.cpp), or the ID of the
    // source an earlier run of the host made for this device (the same
    // device, not one published again); until then the device is not listed
    // and calls to the node's ID answer "bad object".
    AudioObjectID id = kNoID;
    AudioObjectID expectedID = kNoID;  // the fresh ID freed for the node
    int idRetries = 0;                 // nodes made again for landing on a used ID

    std::uint32_t nodeID() const { return feed->sourceID(); }

    // FeedIO: starts and stops the plug-in's IO with the feed, and runs one
    // IO cycle per graph cycle.
    void feedStreaming(bool streaming) override;
    void feedCycle(float* samples, std::uint32_t frames, double sampleTime) override;
    // With the loop lock held: stops the plug-in's IO if it runs.
    void stopIO();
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
    // The PipeWire session (pw); false (and said so) when it cannot start.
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
    // The connection to PipeWire and everything made on it (from start).
    std::unique_ptr<pwhost::Session> pw;
    // The plug-in directory was scanned since start: until then a source of
    // a device not loaded yet is not an orphan.
    bool scanned = false;
    Clock::time_point sourcesAt = Clock::time_point::max();  // a feed to link again

    // With the loop lock held: the device's source (adopted, or asked for
    // under a fresh ID), its feed, and the link between them.
    void makeSourceLocked(Device& d);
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
    void maintainConnection();
    // Control thread: links again a feed whose link failed, publishes again
    // a device whose source someone destroyed.
    void maintainSources();
    // Control thread: destroys our sources of devices this host no longer
    // has (and duplicates), and sources of our kind whose owner no host
    // serves, once the plug-in directory was scanned.
    void destroyOrphanSources();
    void performChange(const PendingChange& c);

    // ---- DeviceIDRegistry.cpp ----------------------------------------------
    std::set<std::uint32_t> retiredIDs;
    std::deque<std::uint32_t> retiredOrder;
    std::string retiredFile;
    bool retiredSaveFailed = false;  // reported once

    void loadRetiredIDs();
    // Adds `id` to the used IDs; with `save`, writes them to retiredFile
    // (replaced atomically) before returning.
    void rememberID(std::uint32_t id, bool save);
    void saveRetiredIDs();
    // With the loop lock held: occupies the used IDs PipeWire would hand out
    // next with placeholders, then frees the first fresh one right before
    // the node is made.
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
