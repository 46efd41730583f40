// The plug-in host's side of PipeWire: what velmora-halhost needs to publish
// its plug-ins' input devices, with no PipeWire type in sight.
//
//   Session     the thread loop and its context (real-time client
//               configuration), the connection (made again after PipeWire
//               restarts, with a growing pause), the registry watchers that
//               know this host's lingering sources and bring recorders back
//               to them, and the placeholders that keep used node IDs taken
//   SourceFeed  one device's source, a node the PipeWire daemon keeps after
//               this process ends (object.linger), adopted from an earlier
//               run or made anew; the host's own stream that feeds it, whose
//               process callback runs the device's IO on PipeWire's
//               real-time data thread; the link between them and the clock
//               that drives both
//
// The host decides which device gets which source and ID; this layer does
// what PipeWire is asked for. Both classes live on the host's control thread
// and the PipeWire loop: a member named ...Locked is called with the loop lock
// held (Session::Guard), every other one on the control thread without it,
// unless it says otherwise.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velmora::hal::pwhost {

// No node (PipeWire's invalid ID).
inline constexpr std::uint32_t kNoID = 0xffffffffu;

// Whether a host serves the socket at `path`: something listens there. A
// path that is not a socket of this user's is taken as served, so a node
// whose owner is not ours to judge is left alone.
bool socketServed(const std::string& path);

// What a feed does with its cycles; the device behind a SourceFeed.
class FeedIO {
public:
    // PipeWire's loop thread, loop lock held: the feed's stream changed
    // state; `streaming` while PipeWire runs its cycles.
    virtual void feedStreaming(bool streaming) = 0;
    // PipeWire's real-time data thread: one cycle. Writes `frames` mono
    // float32 samples to `samples`. `sampleTime` is the graph's position in
    // device frames, negative when PipeWire does not tell it. Must never
    // allocate or wait.
    virtual void feedCycle(float* samples, std::uint32_t frames, double sampleTime) = 0;

protected:
    ~FeedIO() = default;
};

class SourceFeed;

class Session {
public:
    using Clock = std::chrono::steady_clock;

    // `owner`: the socket the host serves, which marks its sources as its
    // own. `logName` prefixes every line this layer writes to standard error.
    // `wake` is called on PipeWire's loop thread when the control thread has
    // something to look at (a source's or feed's node ID known, a link lost,
    // a source of ours removed, a stray source appeared, the connection
    // lost).
    Session(std::string owner, std::string logName, std::function<void()> wake);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The loop and its context; false (and said so) when PipeWire's library
    // cannot start them.
    bool start();
    // Disconnects (every SourceFeed must be released) and stops the loop.
    void stop();

    void lock();
    void unlock();
    class Guard {
    public:
        explicit Guard(Session& s) : s_(s) { s_.lock(); }
        ~Guard() { s_.unlock(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        Session& s_;
    };
    // Waits until `done` or a few seconds passed.
    void waitLocked(const std::function<bool()>& done);

    // ---- the connection --------------------------------------------------
    bool connected() const;
    // The daemon went away (or refused the connection); a connection lost
    // stays until maintain() drops it.
    bool lost() const;
    // Connects, with the watchers of this host's sources and of recorders.
    bool connectLocked();
    // Lets go of the connection; every SourceFeed must be released first.
    void disconnectLocked();
    // Waits until PipeWire has handled everything sent so far (bounded).
    void roundTripLocked();
    // Drops a lost connection (first calling `releaseLocked`, with the lock
    // held, so the host lets go of its nodes) and connects again once due,
    // with a growing pause after each failure. True when this call
    // connected.
    bool maintain(const std::function<void()>& releaseLocked);
    // When maintain() next tries to connect.
    Clock::time_point reconnectAt() const;

    // ---- this host's sources, while connected ----------------------------
    struct Source {
        std::string name;
        std::uint32_t rate = 0;  // 0: the graph's
    };
    // Every node that existed when the connection was made is known (its
    // properties have arrived), so one not listed does not exist.
    bool sourcesKnownLocked() const;
    // Every source of ours: ID -> name and rate.
    std::map<std::uint32_t, Source> sourcesLocked() const;
    // Asks the daemon to destroy one of our sources (no-op for another ID).
    void destroySourceLocked(std::uint32_t id);
    // Removes the sources of our kind that a host of another socket left,
    // when nobody serves that socket any more (it is gone for good): they
    // would linger for the session's life, and an application might take
    // one for the device.
    void removeUnservedStraysLocked();
    // Sources of ours destroyed by someone else since the last call.
    std::vector<std::uint32_t> takeRemovedSourcesLocked();
    // A source of another owner appeared since the last call (any thread).
    bool takeStrayAppeared();

    // ---- placeholders ----------------------------------------------------
    // A node without ports or media class (recorders and session managers
    // leave it alone) that takes the next ID PipeWire hands out; kept until
    // dropped or the connection ends. Its ID, or kNoID when none could be
    // made.
    std::uint32_t makePlaceholderLocked();
    // Destroys a placeholder: PipeWire handles one client's messages in order
    // and gives the freed ID to the next object this connection makes.
    void dropPlaceholderLocked(std::uint32_t id);
    std::size_t placeholderCountLocked() const;

    struct Impl;

private:
    friend class SourceFeed;
    std::unique_ptr<Impl> impl_;
};

class SourceFeed {
public:
    using Clock = std::chrono::steady_clock;

    // `uid` names the source (node.name), `name` describes it.
    SourceFeed(Session& session, FeedIO& io, std::string uid, std::string name);
    // The feed and the source must have been let go (destroyFeedLocked,
    // releaseSourceLocked).
    ~SourceFeed();
    SourceFeed(const SourceFeed&) = delete;
    SourceFeed& operator=(const SourceFeed&) = delete;

    // Any thread. The source's node ID once known (kNoID before).
    std::uint32_t sourceID() const { return sourceID_.load(); }
    // The daemon refused to make the source.
    bool sourceFailed() const { return sourceFailed_.load(); }
    // The feed's node ID once known.
    std::uint32_t feedID() const { return feedID_.load(); }

    // Control thread.
    // The source was there before (made by an earlier run of the host).
    bool adopted() const { return adopted_; }
    // A source is adopted or asked for.
    bool hasSourceLocked() const;
    bool hasFeedLocked() const;

    // Adopts a source an earlier run left for this device: one of ours by
    // this name in exactly the kind and format the host makes now (mono, at
    // `rate`), whose ID `taken` does not refuse. False when there is none.
    bool adoptSourceLocked(std::uint32_t rate, const std::function<bool(std::uint32_t)>& taken);
    // Asks PipeWire for a new source at `rate`; its ID comes later
    // (sourceID()).
    void createSourceLocked(std::uint32_t rate);
    // The feed: the host's stream at `rate`, its clock, and (linkLocked) the
    // link into the source.
    void startFeedLocked(double rate);
    void linkLocked();
    // Drops a link PipeWire lost and links again once due (with a growing
    // pause while the source has no port yet). Returns when it is next due,
    // Clock::time_point::max() for never.
    Clock::time_point maintainLinkLocked(Clock::time_point now);
    // The feed's format follows a new device rate: its only offered format
    // is replaced, and PipeWire negotiates it again. The source keeps its own
    // (recorders linked to it stay undisturbed); the feed's converter
    // resamples.
    void setRateLocked(double rate);
    // Ends the link, the stream and the clock; the source stays.
    void destroyFeedLocked();
    // Lets go of the source: with `destroy`, PipeWire removes it (the device
    // is gone); without, it stays for the next host to adopt.
    void releaseSourceLocked(bool destroy);

    struct Impl;

private:
    Session& session_;
    std::unique_ptr<Impl> impl_;
    std::atomic<std::uint32_t> sourceID_{kNoID};
    std::atomic<bool> sourceFailed_{false};
    std::atomic<std::uint32_t> feedID_{kNoID};
    bool adopted_ = false;
};

}  // namespace velmora::hal::pwhost
