// The network front of the application: listens for upload connections on one
// TCP port, serves each accepted connection with an HTTPPeer, closes peers that
// fall silent or take too long over a request's header block, and reports the
// listener's state and every decoded packet to its owner through callbacks.
//
// All listener, connection and sweep work runs on one thread of the receiver's
// own (the serial queue "velmora.receiver"); `onReady`, `onFailure` and
// `onSamples` are called there. The owner sets the callbacks before `start`
// (they are copied when `start` runs; later changes are not seen).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora::ingest {

// How often idle and slow peers are looked for, how long a peer may stay
// silent and how long a request's header block may take from its first byte.
// Tests shorten them; the application uses the defaults.
struct ReceiverTiming {
    std::chrono::milliseconds sweepPeriod{5000};
    std::chrono::milliseconds idleLimit{10000};
    // Without it, a few clients that send a header byte every few seconds
    // would hold every peer slot for as long as they like: each byte counts
    // as activity. A phone's header block arrives in one go.
    std::chrono::milliseconds headLimit{10000};
};

class Receiver {
public:
    using SamplesHandler = std::function<void(std::vector<float> samples)>;
    using ReadyHandler = std::function<void()>;
    using FailureHandler = std::function<void(std::string description)>;

    // The port the application listens on.
    static constexpr std::uint16_t defaultPort = 8439;
    // A connection that arrives while this many peers are live is closed at
    // once, without a response.
    static constexpr std::size_t maxPeers = 8;
    // Label of the receiver's serial queue (also its thread's name).
    static constexpr const char* queueLabel = "velmora.receiver";

    // Creates the receiver's queue (its thread); nothing listens yet.
    explicit Receiver(ReceiverTiming timing = {});
    // Stops the receiver (as `stop`) and ends its thread. It may also be
    // destroyed from inside one of its own callbacks; it then closes
    // everything at once and its thread ends after the callback returns.
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Called for every accepted packet, on the receiver's queue, before the
    // 200 response is sent; must return quickly.
    SamplesHandler onSamples;
    // Called on the receiver's queue when the listener listens.
    ReadyHandler onReady;
    // Called on the receiver's queue when the listener failed (bind or listen
    // refused, e.g. the port is in use), with the system's error description.
    // The receiver does not stop itself.
    FailureHandler onFailure;

    // Opens the listener on `port` (0 picks a free port, see port()) and
    // starts the idle sweep; peers accept only the bearer token `token`.
    // Throws std::system_error when the listening socket cannot be created
    // (nothing has changed then; what() is the system's error text alone),
    // std::logic_error when already started.
    // Bind and listen failures arrive later through `onFailure`.
    // Call from the owner's thread, never from the receiver's queue.
    void start(std::uint16_t port, std::string token);

    // Closes the listener, the sweep and every connection, synchronously. When
    // it returns, no callback of this receiver reaches the owner any more.
    // Must not be called from the receiver's queue (i.e. from a callback).
    // Safe to call more than once, or without start.
    void stop();

    // The local port the listener is bound to; 0 before start, or when
    // binding failed. Valid as soon as `start` returns.
    std::uint16_t port() const noexcept;

    // The number of live peers, read synchronously on the receiver's queue.
    // Must not be called from the receiver's queue.
    std::size_t peerCount();

private:
    struct Core;
    std::shared_ptr<Core> core_;
};

}  // namespace velmora::ingest
