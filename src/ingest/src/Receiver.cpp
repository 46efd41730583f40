#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#include "velmora/ingest/Receiver.h"

#include "velmora/ingest/HTTPPeer.h"

#include <asio.hpp>
#include <pthread.h>

#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace velmora::ingest {

namespace {

using asio::ip::tcp;

// A peer's transport: an accepted TCP socket on the receiver's io_context.
class SocketConnection final : public PeerConnection {
public:
    explicit SocketConnection(tcp::socket socket)
        : socket_(std::move(socket)),
          readBuffer_(std::make_shared<std::vector<std::uint8_t>>()) {}

    void receive(std::size_t maxLength, ReadCompletion completion) override {
        readBuffer_->resize(maxLength);
        // The buffer travels with the operation, so it outlives a peer that
        // is dropped while the read is outstanding.
        socket_.async_read_some(asio::buffer(*readBuffer_), [buffer = readBuffer_, completion = std::move(completion)](
                                                                const std::error_code& error, std::size_t length) {
            if (error == asio::error::eof)
                completion({}, true, {});
            else if (error)
                completion({}, false, error);
            else
                completion(std::span(buffer->data(), length), false, {});
        });
    }

    void send(std::string message, SendCompletion completion) override {
        auto bytes = std::make_shared<std::string>(std::move(message));
        asio::async_write(socket_, asio::buffer(*bytes),
                          [bytes, completion = std::move(completion)](const std::error_code& error, std::size_t) {
                              completion(error);
                          });
    }

    void cancel() override {
        std::error_code ignored;
        socket_.close(ignored);
    }

private:
    tcp::socket socket_;
    std::shared_ptr<std::vector<std::uint8_t>> readBuffer_;
};

bool isResourceShortage(const std::error_code& error) {
    return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
           error == asio::error::no_memory || error == std::errc::too_many_files_open_in_system;
}

}  // namespace

// Everything the queue works on. Handlers hold it weakly: a handler that runs
// after the receiver is gone, or after stop, finds nothing to do.
struct Receiver::Core : std::enable_shared_from_this<Receiver::Core> {
    explicit Core(ReceiverTiming timing) : timing(timing), work(asio::make_work_guard(io)) {}

    // Declared first, destroyed last: every socket and timer below uses it.
    asio::io_context io;
    const ReceiverTiming timing;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread thread;
    std::atomic<std::uint16_t> port{0};
    bool started = false;  // owner's thread only
    // Set only when the receiver is destroyed from its own queue: the thread
    // then ends the core itself once its current handler has returned.
    std::shared_ptr<Core> orphan;

    // Touched only on the queue (or before the queue first sees them).
    std::optional<tcp::acceptor> listener;
    std::optional<asio::steady_timer> timer;
    std::optional<asio::steady_timer> acceptRetry;
    std::map<std::uint64_t, std::shared_ptr<HTTPPeer>> peers;
    std::uint64_t nextPeerKey = 0;
    std::string token;
    SamplesHandler onSamples;
    ReadyHandler onReady;
    FailureHandler onFailure;

    bool onQueue() const { return std::this_thread::get_id() == thread.get_id(); }

    template <typename Work>
    auto runOnQueue(Work work) -> decltype(work()) {
        if (onQueue()) return work();
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto result = task.get_future();
        asio::post(io, [&task] { task(); });
        return result.get();
    }

    void acceptNext() {
        if (!listener) return;
        listener->async_accept([weak = weak_from_this()](std::error_code error, tcp::socket socket) {
            auto self = weak.lock();
            if (!self || !self->listener) return;  // gone or stopped: the socket closes with this handler
            if (error) {
                if (error == asio::error::operation_aborted) return;
                self->retryAccept(error);
                return;
            }
            self->adopt(std::move(socket));
            self->acceptNext();
        });
    }

    // A failed accept (the client gave up, or descriptors ran out) is not
    // the listener's failure; accepting goes on, after a pause when the
    // system is short of resources so the loop does not spin.
    void retryAccept(const std::error_code& error) {
        if (!isResourceShortage(error)) {
            acceptNext();
            return;
        }
        acceptRetry.emplace(io, std::chrono::milliseconds(100));
        acceptRetry->async_wait([weak = weak_from_this()](std::error_code waitError) {
            auto self = weak.lock();
            if (!self || waitError) return;
            self->acceptNext();
        });
    }

    void adopt(tcp::socket socket) {
        if (peers.size() >= maxPeers) {
            std::error_code ignored;
            socket.close(ignored);
            return;
        }
        const std::uint64_t key = nextPeerKey++;
        auto peer = std::make_shared<HTTPPeer>(std::make_unique<SocketConnection>(std::move(socket)), token);
        peer->onSamples = onSamples;
        peer->onClose = [weak = weak_from_this(), key] {
            if (auto self = weak.lock()) self->peers.erase(key);
        };
        peers.emplace(key, peer);
        peer->start();
    }

    void scheduleSweep(asio::steady_timer::time_point when) {
        timer->expires_at(when);
        timer->async_wait([weak = weak_from_this()](std::error_code error) {
            auto self = weak.lock();
            if (!self || error || !self->timer) return;
            self->sweep();
            // Fixed period from the first deadline, so late runs do not drift.
            self->scheduleSweep(self->timer->expiry() + self->timing.sweepPeriod);
        });
    }

    void sweep() {
        const auto now = HTTPPeer::Clock::now();
        std::vector<std::shared_ptr<HTTPPeer>> snapshot;
        for (auto& entry : peers) snapshot.push_back(entry.second);
        for (auto& peer : snapshot) {
            const auto headStarted = peer->headStarted();
            if (now - peer->lastActivity() > timing.idleLimit || (headStarted && now - *headStarted > timing.headLimit))
                peer->close();
        }
    }

    void shutDown() {
        if (listener) {
            // The owner hears nothing more from the listener.
            onReady = nullptr;
            onFailure = nullptr;
            std::error_code ignored;
            listener->close(ignored);
            listener.reset();
        }
        acceptRetry.reset();
        if (timer) {
            timer->cancel();
            timer.reset();
        }
        std::vector<std::shared_ptr<HTTPPeer>> snapshot;
        for (auto& entry : peers) snapshot.push_back(entry.second);
        for (auto& peer : snapshot) peer->close();
        peers.clear();
    }
};

Receiver::Receiver(ReceiverTiming timing) : core_(std::make_shared<Core>(timing)) {
    core_->thread = std::thread([core = core_.get()] {
        pthread_setname_np(pthread_self(), std::string(queueLabel).substr(0, 15).c_str());
        for (;;) {
            try {
                core->io.run();
                break;
            } catch (...) {
                // A callback that throws must not take the queue down with it.
            }
        }
        std::shared_ptr<Core> last = std::move(core->orphan);
    });
}

Receiver::~Receiver() {
    if (core_->onQueue()) {
        // Destroyed from one of its own callbacks: everything is closed now,
        // so nothing more reaches the owner, but the thread cannot join
        // itself. It is let go and releases the core when the running
        // handler has returned.
        core_->shutDown();
        core_->work.reset();
        core_->io.stop();
        core_->thread.detach();
        Core* core = core_.get();
        core->orphan = std::move(core_);
        return;
    }
    stop();
    core_->work.reset();
    core_->io.stop();
    core_->thread.join();
}

void Receiver::start(std::uint16_t port, std::string token) {
    // The receiver thread may run the posted start job, and an owner's
    // callback may drop this Receiver, before asio::post has returned here;
    // holding the core keeps its io_context alive until post is done with it.
    const std::shared_ptr<Core> keepAlive = core_;
    Core& core = *keepAlive;
    if (core.started) throw std::logic_error("Receiver::start: already started");

    // The system's text alone, also when Asio's reactor fails to set itself
    // up on the first socket: the owner shows the text as it is, in either
    // language, so no English words go in front of it.
    std::optional<tcp::acceptor> opened;
    bool isV6 = true;
    try {
        opened.emplace(core.io);
        tcp::acceptor& acceptor = *opened;
        std::error_code error;
        // One dual-stack socket takes IPv4 and IPv6 clients; where IPv6 is not
        // available, an IPv4 socket does.
        acceptor.open(tcp::v6(), error);
        if (!error) {
            acceptor.set_option(asio::ip::v6_only(false), error);
            if (error) acceptor.close();
        }
        if (error) {
            isV6 = false;
            error.clear();
            acceptor.open(tcp::v4(), error);
            if (error) throw std::system_error(error);
        }
    } catch (const std::system_error& e) {
        throw std::system_error(e.code());
    }
    tcp::acceptor& acceptor = *opened;

    // Address reuse, bind and listen failures are the listener's failure,
    // reported through onFailure after start has returned.
    std::error_code listenError;
    acceptor.set_option(tcp::acceptor::reuse_address(true), listenError);
    if (!listenError) acceptor.bind(tcp::endpoint(isV6 ? tcp::v6() : tcp::v4(), port), listenError);
    if (!listenError) acceptor.listen(asio::socket_base::max_listen_connections, listenError);
    if (!listenError) {
        std::error_code probe;
        core.port = acceptor.local_endpoint(probe).port();
    }

    core.started = true;
    core.listener.emplace(std::move(acceptor));
    core.token = std::move(token);
    core.onSamples = onSamples;
    core.onReady = onReady;
    core.onFailure = onFailure;
    const auto firstSweep = asio::steady_timer::clock_type::now() + core.timing.sweepPeriod;

    asio::post(core.io, [weak = std::weak_ptr<Core>(keepAlive), listenError, firstSweep] {
        auto self = weak.lock();
        if (!self) return;
        if (!self->listener) return;  // stopped before the queue got here
        self->timer.emplace(self->io);
        self->scheduleSweep(firstSweep);
        // The callbacks are copied before the call: the owner may stop or
        // drop the receiver from inside them.
        if (listenError) {
            if (auto failure = self->onFailure) failure(listenError.message());
            return;
        }
        self->acceptNext();
        if (auto ready = self->onReady) ready();
    });
}

void Receiver::stop() {
    core_->runOnQueue([core = core_.get()] { core->shutDown(); });
}

std::uint16_t Receiver::port() const noexcept { return core_->port; }

std::size_t Receiver::peerCount() {
    return core_->runOnQueue([core = core_.get()] { return core->peers.size(); });
}

}  // namespace velmora::ingest
