// Pieces shared by HostClient's calls (HostClient.cpp) and its notification
// thread (HostClientNotifications.cpp): socket I/O bounded by deadlines, and
// the client's state.
#pragma once

#include "velmora/hal/HostClient.h"
#include "velmora/hal/HostProtocol.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace velmora::hal {

namespace hostio {

using Clock = std::chrono::steady_clock;

// How an exchange with the host ended.
enum class IO { done, timedOut, broken };

// Connects to the host's socket and checks that the listening process runs as
// this user or as root, so property data (the microphone's samples) never goes
// to a socket someone else put in the path.
int connectSocket(const std::string& path);

IO waitFor(int fd, short events, Clock::time_point deadline);

// Sends `first` then `second` as one stream of bytes, in as few system calls
// as the socket allows.
IO sendAll(int fd, std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
           Clock::time_point deadline);
IO sendAll(int fd, std::span<const std::uint8_t> frame, Clock::time_point deadline);

// Reads one payload: done, timedOut when nothing complete came before the
// deadline, broken on error, end of stream or a frame the host should never
// send. On a blocking socket whose receive timeout is at most the time left
// (a call connection, see openCallSocket), the first wait is the recv itself:
// one system call per reply instead of a poll and a recv.
IO readFrame(int fd, proto::FrameReader& reader, std::vector<std::uint8_t>* payload, Clock::time_point deadline,
             bool recvWaits = false);

// A connection for calls: blocking, with `timeout` as its receive timeout,
// so that readFrame can wait in recv.
int openCallSocket(const std::string& path, std::chrono::milliseconds timeout);

// How a property's value is carried.
enum class ValueType { plain, cfString, cfObject };

}  // namespace hostio

struct HostClient::Impl {
    using Clock = hostio::Clock;
    using ValueType = hostio::ValueType;

    std::string path;
    std::chrono::milliseconds timeout;

    // Set when a call ran into its timeout: the host is there but does not
    // answer (stopped, or stuck). Until a background probe gets an answer
    // again, every call fails at once instead of each waiting out its own
    // timeout, so a stuck host costs its callers one timeout, not one per call.
    std::atomic<bool> unanswered{false};
    std::mutex probeMutex;
    std::condition_variable probeCv;
    std::thread probeThread;
    bool probeStopping = false;

    // Call connection.
    std::mutex callMutex;
    int fd = -1;
    proto::FrameReader reader;
    std::vector<std::uint8_t> frame;    // the request being sent; its buffer is kept
    std::vector<std::uint8_t> payload;  // the reply being read; likewise
    Clock::time_point lastUse;
    std::uint32_t nextID = 1;
    // Per object: custom selectors whose value is a CF reference (from the
    // object's custom property info), learned once per connection.
    std::map<AudioObjectID, std::map<AudioObjectPropertySelector, ValueType>> customTypes;

    // Notification connection.
    struct Listener {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        std::shared_ptr<Executor> executor;
        PropertyListener callback;
    };
    std::mutex listenMutex;
    std::condition_variable listenCv;
    std::map<ListenerID, Listener> listeners;
    ListenerID nextListener = 1;
    int notifyFd = -1;
    int wakePipe[2] = {-1, -1};
    std::thread notifyThread;
    bool stopping = false;
    std::set<std::uint32_t> pendingSubscribes;           // request IDs someone waits for
    std::map<std::uint32_t, OSStatus> subscribeResults;  // reply ID -> status
    std::uint32_t nextSubscribeID = 1;
    std::mutex notifySendMutex;

    void closeCall();

    // One request, one reply. Caller holds callMutex.
    OSStatus callLocked(proto::Request& req, proto::Reply* reply);

    // The same for a request that `encode(id)` writes into `frame`, followed
    // on the wire by `tail` (a value sent from where it lies).
    template <typename Encode>
    OSStatus exchangeLocked(proto::Op requestOp, proto::Reply* reply, std::span<const std::uint8_t> tail,
                            Encode encode);

    // ---- an unanswering host ------------------------------------------------
    OSStatus hostStoppedAnswering();
    bool probeStopRequested();

    // One probe: a cheap request on a new connection, waited for as long as
    // it takes (in slices, to notice destruction). True once the host answers.
    bool probeOnce();

    // Runs while the host does not answer; a host that went away entirely is
    // probed again every slice until one answers on the path.
    void probeLoop();

    // How `selector`'s value travels. A failed look-up is the call's failure:
    // guessing "plain" would send a CF reference's pointer bytes.
    OSStatus valueTypeLocked(AudioObjectID object, AudioObjectPropertySelector selector, ValueType* out);

    // ---- notifications ------------------------------------------------------
    bool sendSubscriptionLocked(proto::Op op, AudioObjectID object, const AudioObjectPropertyAddress& address,
                                std::uint32_t* outID);
    void startNotifyThreadLocked();
    void deliver(const proto::Notification& n);

    // Reads notifications and subscription replies; reconnects with a growing
    // pause when the host goes away and subscribes the listeners again.
    void notifyLoop();
};

}  // namespace velmora::hal
