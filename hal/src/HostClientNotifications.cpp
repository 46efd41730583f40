// HostClient's listeners: a second connection on which the host pushes
// notifications, read by a thread of its own that reconnects and subscribes
// the listeners again when the host comes back.
#include "HostClientInternal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::hal {

using hostio::Clock;
using hostio::connectSocket;
using hostio::IO;
using hostio::sendAll;

namespace {

// A wildcard on either side matches, field by field, and all three fields must agree. A listener
// with a wildcard selector but global scope still misses a change reported for input scope.
bool addressMatches(const AudioObjectPropertyAddress& want, const AudioObjectPropertyAddress& got) {
    return (want.mSelector == kAudioObjectPropertySelectorWildcard ||
            got.mSelector == kAudioObjectPropertySelectorWildcard || want.mSelector == got.mSelector) &&
           (want.mScope == kAudioObjectPropertyScopeWildcard || got.mScope == kAudioObjectPropertyScopeWildcard ||
            want.mScope == got.mScope) &&
           (want.mElement == kAudioObjectPropertyElementWildcard ||
            got.mElement == kAudioObjectPropertyElementWildcard || want.mElement == got.mElement);
}

}  // namespace

// Caller holds listenMutex, which guards notifyFd and the ID counter. True means only that the
// request was sent; the reply arrives in notifyLoop and is matched by the ID given in outID.
bool HostClient::Impl::sendSubscriptionLocked(proto::Op op, AudioObjectID object,
                                              const AudioObjectPropertyAddress& address, std::uint32_t* outID) {
    if (notifyFd < 0) return false;
    proto::Request req;
    req.op = op;
    req.object = object;
    req.address = address;
    req.id = nextSubscribeID++;
    if (nextSubscribeID == 0) nextSubscribeID = 1;
    if (outID) *outID = req.id;
    // Taken inside listenMutex; keep that order wherever both are needed.
    std::lock_guard<std::mutex> g(notifySendMutex);
    return sendAll(notifyFd, proto::encodeRequest(req), Clock::now() + timeout) == IO::done;
}

// Does nothing once the thread exists. If the pipe cannot be made no thread starts, which
// addPropertyListener detects by finding it not joinable.
void HostClient::Impl::startNotifyThreadLocked() {
    if (notifyThread.joinable()) return;
    // Non-blocking, so that the destructor's write cannot hang and notifyLoop's drain ends once
    // the pipe is empty.
    if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        wakePipe[0] = wakePipe[1] = -1;
        return;
    }
    notifyThread = std::thread([this] { notifyLoop(); });
}

// Picks the targets under listenMutex and calls them after releasing it, so a callback can remove
// a listener without deadlocking. A listener removed in between still gets this notification.
void HostClient::Impl::deliver(const proto::Notification& n) {
    std::vector<std::pair<std::shared_ptr<Executor>, PropertyListener>> targets;
    std::vector<std::vector<AudioObjectPropertyAddress>> addrs;
    {
        std::lock_guard<std::mutex> g(listenMutex);
        for (const auto& [id, l] : listeners) {
            if (l.object != n.object) continue;
            std::vector<AudioObjectPropertyAddress> mine;
            for (const auto& a : n.addresses)
                if (addressMatches(l.address, a)) mine.push_back(a);
            // Each listener gets one call with just its matching addresses: if two of three match,
            // the count is 2.
            if (mine.empty()) continue;
            targets.emplace_back(l.executor, l.callback);
            addrs.push_back(std::move(mine));
        }
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
        auto cb = targets[i].second;
        auto a = std::move(addrs[i]);
        // Captures copies, because an executor may run the job after this function has returned or
        // the listener is gone.
        auto job = [cb, a]() { cb(UInt32(a.size()), a.data()); };
        // Without an executor the callback runs on the notification thread, and nothing more is
        // read until it returns.
        if (targets[i].first)
            targets[i].first->post(job);
        else
            job();
    }
}

void HostClient::Impl::notifyLoop() {
    proto::FrameReader rd;
    std::chrono::milliseconds backoff(100);
    for (;;) {
        int fdNow;
        {
            std::unique_lock<std::mutex> g(listenMutex);
            if (stopping) return;
            if (notifyFd < 0) {
                int nfd = connectSocket(path);
                if (nfd >= 0) {
                    notifyFd = nfd;
                    // A partial frame from the old connection must not be joined to bytes from the
                    // new one.
                    rd = proto::FrameReader();
                    backoff = std::chrono::milliseconds(100);
                    // A new connection starts without subscriptions, so each listener is sent
                    // again. Nobody waits for these replies, hence no ID is kept.
                    for (const auto& [id, l] : listeners)
                        sendSubscriptionLocked(proto::Op::subscribe, l.object, l.address, nullptr);
                } else {
                    listenCv.notify_all();
                    // The lock is released for the pause, and polling the pipe instead of sleeping
                    // lets the destructor end it early.
                    g.unlock();
                    pollfd p{wakePipe[0], POLLIN, 0};
                    ::poll(&p, 1, int(backoff.count()));
                    // The pauses run 100, 200, 400, 800 and 1600 ms, then stay at 2000 until a
                    // connection succeeds.
                    backoff = std::min(backoff * 2, std::chrono::milliseconds(2000));
                    continue;
                }
            }
            // The copy stays valid without the lock, because only this thread replaces or closes
            // notifyFd until the destructor has joined it.
            fdNow = notifyFd;
        }
        pollfd p[2] = {{fdNow, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (p[1].revents) {
            std::lock_guard<std::mutex> g(listenMutex);
            if (stopping) return;
            char drain[16];
            while (::read(wakePipe[0], drain, sizeof(drain)) > 0) {}
            continue;
        }
        std::uint8_t buf[4096];
        ssize_t n = ::recv(fdNow, buf, sizeof(buf), MSG_DONTWAIT);
        // Zero bytes means the host closed the stream. An interrupted or empty read is no loss,
        // and the loop simply polls again.
        bool lost = n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK);
        if (n > 0) rd.append(buf, std::size_t(n));
        std::vector<std::uint8_t> payload;
        // One read may complete several frames or none, so frames are taken until the reader needs
        // more bytes.
        for (;;) {
            auto res = rd.next(&payload);
            if (res == proto::FrameReader::Result::needMore) break;
            // Past an oversized frame the start of the next one is unknown, so the connection is
            // given up.
            if (res == proto::FrameReader::Result::oversized) {
                lost = true;
                break;
            }
            std::uint32_t id = 0;
            proto::Op op{};
            if (!proto::peekHeader(payload.data(), payload.size(), &id, &op)) continue;
            if (op == proto::Op::notify) {
                proto::Notification note;
                if (proto::decodeNotification(payload.data(), payload.size(), &note)) deliver(note);
            } else if (op == proto::Op::reply) {
                proto::Reply reply;
                if (proto::decodeReply(proto::Op::subscribe, payload.data(), payload.size(), &reply)) {
                    std::lock_guard<std::mutex> g(listenMutex);
                    // Results are kept only for IDs with a waiter. Replies to unsubscribes, to
                    // subscriptions renewed after a reconnect and to waits that timed out would
                    // otherwise pile up.
                    if (pendingSubscribes.count(id)) subscribeResults[id] = reply.status;
                    listenCv.notify_all();
                }
            }
        }
        if (lost) {
            std::lock_guard<std::mutex> g(listenMutex);
            if (notifyFd >= 0) ::close(notifyFd);
            notifyFd = -1;
            listenCv.notify_all();
        }
    }
}

// Subscribes at the host and stores the listener only after the host accepts, so a refused address
// is not retried on reconnect. It can wait up to the timeout twice, for the connection and for the
// reply.
OSStatus HostClient::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         std::shared_ptr<Executor> executor, PropertyListener listener,
                                         ListenerID* outID) {
    if (!listener) return kAudioHardwareIllegalOperationError;
    std::unique_lock<std::mutex> g(impl_->listenMutex);
    impl_->startNotifyThreadLocked();
    if (!impl_->notifyThread.joinable()) return kAudioHardwareUnspecifiedError;
    if (impl_->notifyFd < 0) {
        // The reader thread connects; give it one timeout to do so.
        impl_->listenCv.wait_for(g, impl_->timeout, [&] { return impl_->notifyFd >= 0; });
        if (impl_->notifyFd < 0) return kAudioHardwareNotRunningError;
    }
    std::uint32_t reqID = 0;
    if (!impl_->sendSubscriptionLocked(proto::Op::subscribe, object, address, &reqID))
        return kAudioHardwareNotRunningError;
    // Recorded after sending without a race: listenMutex is held until the wait below, and
    // notifyLoop needs it to store a result.
    impl_->pendingSubscribes.insert(reqID);
    bool answered = impl_->listenCv.wait_for(
        g, impl_->timeout, [&] { return impl_->subscribeResults.count(reqID) != 0 || impl_->notifyFd < 0; });
    impl_->pendingSubscribes.erase(reqID);
    auto it = impl_->subscribeResults.find(reqID);
    // The wait also ends when the connection drops, so a missing result is checked separately from
    // the timeout.
    if (!answered || it == impl_->subscribeResults.end()) return kAudioHardwareNotRunningError;
    OSStatus status = it->second;
    impl_->subscribeResults.erase(it);
    if (status != kAudioHardwareNoError) return status;
    ListenerID id = impl_->nextListener++;
    impl_->listeners.emplace(id, Impl::Listener{object, address, std::move(executor), std::move(listener)});
    if (outID) *outID = id;
    return kAudioHardwareNoError;
}

OSStatus HostClient::removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            ListenerID id) {
    std::lock_guard<std::mutex> g(impl_->listenMutex);
    auto it = impl_->listeners.find(id);
    // The ID alone is not enough; object and address must be those it was added with.
    if (it == impl_->listeners.end() || it->second.object != object || !(it->second.address == address))
        return kAudioHardwareIllegalOperationError;
    impl_->listeners.erase(it);
    // Drop the host-side subscription when no other listener needs it.
    for (const auto& [other, l] : impl_->listeners)
        if (l.object == object && l.address == address) return kAudioHardwareNoError;
    // The result does not matter: if the connection is down, the reconnect subscribes only the
    // listeners still in the map.
    impl_->sendSubscriptionLocked(proto::Op::unsubscribe, object, address, nullptr);
    return kAudioHardwareNoError;
}

}  // namespace velmora::hal
