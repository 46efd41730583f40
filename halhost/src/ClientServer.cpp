// The client socket: accepting same-user clients, reading framed requests,
// carrying property calls to plug-in objects, queueing replies and change
// notifications, and the limits that keep one client from taking the host
// down or locking others out.
#include "HostCore.h"

#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

namespace velmora::halhost {

namespace {

// A client that does not read its replies or notifications is dropped once
// this much is waiting for it, so it cannot make the host hold memory.
constexpr std::size_t kMaxPendingOutput = 1 << 20;
// Above this much unsent output, a client's requests wait.
constexpr std::size_t kReadPauseThreshold = 64 * 1024;
// Client slots. Once kClientSlots connections are open, a new one takes the
// slot of the connection that has gone longest without completing a request,
// if that was more than kSlotReclaimAge ago; only when every connection is
// that busy do the slots grow, up to kMaxClients. So a burst of same-user
// connections that hold a subscription or ask something every few seconds
// cannot shut the application out: its new connection always gets in, and
// HostClient makes a new connection by itself when the host closed its old
// one (a call is sent again, listeners subscribe again).
constexpr std::size_t kClientSlots = 64;
constexpr std::size_t kMaxClients = 256;
constexpr std::chrono::seconds kSlotReclaimAge{2};
// A connection that has not completed a request for this long, and listens
// for nothing, is closed even while slots are free. HostClient reconnects on
// its own after idling longer than this.
constexpr std::chrono::seconds kClientIdleTimeout{10};
// Subscriptions one connection may hold; each costs memory and a match on
// every notification.
constexpr std::size_t kMaxSubscriptionsPerClient = 256;
// Frames handled per client per wake-up, so one busy client cannot starve the
// others.
constexpr int kFramesPerTurn = 32;
constexpr UInt32 kCustomTypeCFString = FourCC("cfst");

bool addressMatches(const AudioObjectPropertyAddress& want, const AudioObjectPropertyAddress& got) {
    auto match = [](UInt32 a, UInt32 b, UInt32 wild) { return a == wild || b == wild || a == b; };
    return match(want.mSelector, got.mSelector, kAudioObjectPropertySelectorWildcard) &&
           match(want.mScope, got.mScope, kAudioObjectPropertyScopeWildcard) &&
           match(want.mElement, got.mElement, kAudioObjectPropertyElementWildcard);
}

}  // namespace

void Host::deliverNotifications() {
    std::deque<PendingNotification> notes;
    {
        std::lock_guard<std::mutex> g(queueMutex);
        notes.swap(notifications);
    }
    for (const auto& n : notes) {
        Device* d = deviceFor(n.generation, n.object);
        if (!d) continue;  // only devices are addressed by clients
        std::uint32_t id = d->id;
        if (id == kNoID) continue;
        for (auto& [fd, c] : clients) {
            proto::Notification out{id, {}};
            for (const auto& a : n.addresses) {
                for (const auto& [obj, addr] : c->subscriptions) {
                    AudioObjectPropertyAddress want{std::get<0>(addr), std::get<1>(addr), std::get<2>(addr)};
                    if (obj == id && addressMatches(want, a)) {
                        out.addresses.push_back(a);
                        break;
                    }
                }
            }
            if (!out.addresses.empty()) queueOutput(*c, proto::encodeNotification(out));
        }
    }
}

Device* Host::resolve(AudioObjectID id) {
    if (id == kNoID) return nullptr;
    for (auto& p : plugins)
        for (auto& d : p->devices)
            if (d->id == id) return d.get();
    return nullptr;
}

Host::Carry Host::carryFor(const Device& d, AudioObjectPropertySelector sel) {
    if (proto::isStringSelector(sel)) return Carry::string;
    auto it = d.customTypes.find(sel);
    if (it == d.customTypes.end()) return Carry::plain;
    if (it->second == kAudioServerPlugInCustomPropertyDataTypeCFPropertyList) return Carry::object;
    if (it->second == kCustomTypeCFString) return Carry::string;
    return Carry::plain;
}

// A CF object made from a value received by value, or null for nullRef.
CFTypeRef Host::makeRef(const proto::Value& v) { return makeRef(v.kind, v.bytes); }

CFTypeRef Host::makeRef(proto::ValueKind kind, std::span<const std::uint8_t> bytes) {
    if (kind == proto::ValueKind::string)
        return CFStringCreateWithUTF8(reinterpret_cast<const char*>(bytes.data()), CFIndex(bytes.size()));
    if (kind == proto::ValueKind::data) return CFDataCreate(bytes.data(), CFIndex(bytes.size()));
    return nullptr;
}

bool Host::isRefKind(proto::ValueKind k) {
    return k == proto::ValueKind::string || k == proto::ValueKind::data || k == proto::ValueKind::nullRef;
}

// Local form of a qualifier: a CF qualifier becomes a new object (owned by
// `holder`); plain bytes are passed as they are. Plain bytes are never
// accepted where the plug-in expects a reference: they would be taken for
// a pointer.
OSStatus Host::localQualifier(const Device& d, const proto::Request& r, cf::Owned<CFTypeRef>* holder,
                              CFTypeRef* refSlot, UInt32* size, const void** ptr) {
    auto q = d.customQualifiers.find(r.address.mSelector);
    bool wantsRef = proto::isStringQualifier(r.address.mSelector) ||
                    (q != d.customQualifiers.end() && q->second != kAudioServerPlugInCustomPropertyDataTypeNone);
    if (r.qualifier.kind == proto::ValueKind::none) {
        *size = 0;
        *ptr = nullptr;
        return kAudioHardwareNoError;
    }
    if (isRefKind(r.qualifier.kind)) {
        if (!wantsRef) return kAudioHardwareIllegalOperationError;
        holder->reset(makeRef(r.qualifier));
        if (r.qualifier.kind != proto::ValueKind::nullRef && !*holder) return kAudioHardwareUnspecifiedError;
        *refSlot = holder->get();
        *size = sizeof(CFTypeRef);
        *ptr = refSlot;
        return kAudioHardwareNoError;
    }
    if (wantsRef) return kAudioHardwareIllegalOperationError;
    *size = UInt32(r.qualifier.bytes.size());
    *ptr = r.qualifier.bytes.empty() ? nullptr : r.qualifier.bytes.data();
    return kAudioHardwareNoError;
}

proto::Reply Host::handle(const proto::Request& r, std::span<const std::uint8_t> value, pid_t pid, Client& c) {
    proto::Reply reply;
    reply.id = r.id;
    if (r.op == proto::Op::deviceList) {
        for (auto& p : plugins)
            for (auto& d : p->devices)
                if (d->id != kNoID) reply.objects.push_back(d->id);
        return reply;
    }
    if (r.op == proto::Op::translateUID) {
        for (auto& p : plugins)
            for (auto& d : p->devices)
                if (d->uid == r.uid && d->id != kNoID) reply.number = d->id;
        return reply;
    }
    Device* d = resolve(r.object);
    if (!d) {
        reply.status = kAudioHardwareBadObjectError;
        return reply;
    }
    auto* iface = d->plugin->iface();
    auto driver = d->plugin->driver();
    const AudioObjectPropertyAddress& addr = r.address;
    switch (r.op) {
        case proto::Op::hasProperty: reply.number = iface->HasProperty(driver, d->pluginID, pid, &addr) ? 1 : 0; break;
        case proto::Op::isSettable: {
            Boolean settable = 0;
            reply.status = iface->IsPropertySettable(driver, d->pluginID, pid, &addr, &settable);
            reply.number = settable ? 1 : 0;
            break;
        }
        case proto::Op::getSize: {
            cf::Owned<CFTypeRef> qHolder;
            CFTypeRef qRef = nullptr;
            UInt32 qSize = 0;
            const void* qPtr = nullptr;
            if ((reply.status = localQualifier(*d, r, &qHolder, &qRef, &qSize, &qPtr))) break;
            UInt32 size = 0;
            reply.status = iface->GetPropertyDataSize(driver, d->pluginID, pid, &addr, qSize, qPtr, &size);
            reply.number = size;
            break;
        }
        case proto::Op::getData: {
            cf::Owned<CFTypeRef> qHolder;
            CFTypeRef qRef = nullptr;
            UInt32 qSize = 0;
            const void* qPtr = nullptr;
            if ((reply.status = localQualifier(*d, r, &qHolder, &qRef, &qSize, &qPtr))) break;
            UInt32 capacity = UInt32(std::min<std::size_t>(r.capacity, proto::kMaxValueSize));
            Carry carry = carryFor(*d, addr.mSelector);
            if (carry != Carry::plain) {
                CFTypeRef ref = nullptr;
                UInt32 got = 0;
                UInt32 passSize = std::min<UInt32>(capacity, sizeof(ref));
                reply.status =
                    iface->GetPropertyData(driver, d->pluginID, pid, &addr, qSize, qPtr, passSize, &got, &ref);
                if (reply.status != kAudioHardwareNoError) break;
                if (got != sizeof(ref)) {
                    reply.status = kAudioHardwareUnspecifiedError;
                    break;
                }
                cf::Owned<CFTypeRef> owned(ref);  // the caller of a get owns the value
                if (!ref) {
                    reply.data = proto::Value::null();
                } else if (CFIsObjectOfType(ref, kCFDataTypeID)) {
                    auto data = static_cast<CFDataRef>(ref);
                    reply.data = proto::Value::data(CFDataGetBytePtr(data), std::size_t(CFDataGetLength(data)));
                } else if (CFIsObjectOfType(ref, kCFStringTypeID)) {
                    auto s = static_cast<CFStringRef>(ref);
                    reply.data.kind = proto::ValueKind::string;
                    reply.data.bytes.assign(CFStringGetCStringPtr(s), CFStringGetCStringPtr(s) + CFStringGetLength(s));
                } else {
                    owned.release();  // not an object of ours: leave it alone
                    reply.status = kAudioHardwareUnspecifiedError;
                }
                if (reply.data.bytes.size() > proto::kMaxValueSize) {
                    reply.data = proto::Value{};
                    reply.status = kAudioHardwareBadPropertySizeError;
                }
                break;
            }
            std::vector<std::uint8_t> buf(capacity, 0);
            if (r.data.kind == proto::ValueKind::bytes && !r.data.bytes.empty())
                std::memcpy(buf.data(), r.data.bytes.data(), std::min<std::size_t>(buf.size(), r.data.bytes.size()));
            UInt32 got = 0;
            std::uint8_t dummy[8];
            reply.status = iface->GetPropertyData(driver, d->pluginID, pid, &addr, qSize, qPtr, capacity, &got,
                                                  buf.empty() ? dummy : buf.data());
            if (reply.status == kAudioHardwareNoError) {
                got = std::min(got, capacity);
                reply.data = proto::Value::raw(buf.data(), got);
            }
            break;
        }
        case proto::Op::setData: {
            cf::Owned<CFTypeRef> qHolder;
            CFTypeRef qRef = nullptr;
            UInt32 qSize = 0;
            const void* qPtr = nullptr;
            if ((reply.status = localQualifier(*d, r, &qHolder, &qRef, &qSize, &qPtr))) break;
            Carry carry = carryFor(*d, addr.mSelector);
            if (isRefKind(r.data.kind)) {
                if (carry == Carry::plain) {
                    reply.status = kAudioHardwareIllegalOperationError;
                    break;
                }
                // The host's own object for the call, released after it.
                cf::Owned<CFTypeRef> object(makeRef(r.data.kind, value));
                if (r.data.kind != proto::ValueKind::nullRef && !object) {
                    reply.status = kAudioHardwareUnspecifiedError;
                    break;
                }
                CFTypeRef ref = object.get();
                reply.status = iface->SetPropertyData(driver, d->pluginID, pid, &addr, qSize, qPtr, sizeof(ref), &ref);
            } else if (r.data.kind == proto::ValueKind::bytes || r.data.kind == proto::ValueKind::none) {
                if (carry != Carry::plain && value.size() >= sizeof(CFTypeRef)) {
                    reply.status = kAudioHardwareIllegalOperationError;
                    break;
                }
                // The plug-in gets its own aligned copy of plain bytes.
                std::vector<std::uint8_t> bytes(value.begin(), value.end());
                std::uint8_t empty = 0;
                reply.status = iface->SetPropertyData(driver, d->pluginID, pid, &addr, qSize, qPtr,
                                                      UInt32(bytes.size()), bytes.empty() ? &empty : bytes.data());
            }
            break;
        }
        case proto::Op::subscribe: {
            std::pair<AudioObjectID, std::tuple<UInt32, UInt32, UInt32>> key{
                r.object, {addr.mSelector, addr.mScope, addr.mElement}};
            if (!c.subscriptions.count(key) && c.subscriptions.size() >= kMaxSubscriptionsPerClient) {
                reply.status = kAudioHardwareIllegalOperationError;
                break;
            }
            c.subscriptions.insert(key);
            break;
        }
        case proto::Op::unsubscribe:
            c.subscriptions.erase({r.object, {addr.mSelector, addr.mScope, addr.mElement}});
            break;
        default: reply.status = kAudioHardwareUnsupportedOperationError; break;
    }
    return reply;
}

void Host::queueOutput(Client& c, std::vector<std::uint8_t> frame) {
    if (c.out.size() - c.outOffset + frame.size() > kMaxPendingOutput) {
        c.out.clear();
        c.outOffset = 0;
        ::shutdown(c.fd, SHUT_RDWR);  // dropped on the next event
        return;
    }
    if (c.outOffset == c.out.size()) {
        c.out.clear();
        c.outOffset = 0;
    }
    c.out.insert(c.out.end(), frame.begin(), frame.end());
    flush(c);
}

// Returns false when the connection is broken.
bool Host::flush(Client& c) {
    while (c.outOffset < c.out.size()) {
        ssize_t n = ::send(c.fd, c.out.data() + c.outOffset, c.out.size() - c.outOffset, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.outOffset += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return false;
    }
    updateInterest(c);
    return true;
}

void Host::updateInterest(Client& c) {
    std::uint32_t want = (pending(c) < kReadPauseThreshold ? EPOLLIN : 0u) | (pending(c) > 0 ? EPOLLOUT : 0u);
    if (want != c.events) {
        epoll_event ev{};
        ev.events = want;
        ev.data.fd = c.fd;
        ::epoll_ctl(epollFd, EPOLL_CTL_MOD, c.fd, &ev);
        c.events = want;
    }
}

void Host::closeClient(int fd) {
    ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    clients.erase(fd);
}

void Host::acceptClients() {
    for (;;) {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        ucred cred{};
        socklen_t len = sizeof(cred);
        // Only this user (or root) may talk to the plug-ins.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || (cred.uid != ::geteuid() && cred.uid != 0) ||
            (clients.size() >= kClientSlots && !reclaimSlot() && clients.size() >= kMaxClients)) {
            ::close(fd);
            continue;
        }
        auto c = std::make_unique<Client>();
        c->fd = fd;
        c->pid = cred.pid;
        c->lastRequest = Clock::now();
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
            ::close(fd);
            continue;
        }
        clients[fd] = std::move(c);
    }
}

// Closes the connection that has gone longest without completing a request,
// if that is long enough ago. One whose request is waiting to be read is
// spared: it is about to complete one.
bool Host::reclaimSlot() {
    auto limit = Clock::now() - kSlotReclaimAge;
    int victim = -1;
    Clock::time_point oldest = Clock::time_point::max();
    for (const auto& [fd, c] : clients) {
        if (c->lastRequest >= limit || c->lastRequest >= oldest) continue;
        int unread = 0;
        if ((c->events & EPOLLIN) && ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0) continue;
        victim = fd;
        oldest = c->lastRequest;
    }
    if (victim < 0) return false;
    closeClient(victim);
    return true;
}

// Closes connections that neither ask nor listen any more.
void Host::closeIdleClients() {
    auto now = Clock::now();
    std::vector<int> idle;
    for (const auto& [fd, c] : clients)
        if (c->subscriptions.empty() && now - c->lastRequest > kClientIdleTimeout) idle.push_back(fd);
    for (int fd : idle) closeClient(fd);
}

// Returns true when complete requests may still be waiting in the
// client's buffer (its turn ended early).
bool Host::serveClient(int fd, std::uint32_t events) {
    auto it = clients.find(fd);
    if (it == clients.end()) return false;
    Client& c = *it->second;
    if ((events & EPOLLOUT) && !flush(c)) {
        closeClient(fd);
        return false;
    }
    if (pending(c) < kReadPauseThreshold && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
        // Straight into the reader's buffer: a push is 32 KB, not worth a
        // copy on every packet.
        constexpr std::size_t kReceiveChunk = 65536;
        ssize_t n = ::recv(fd, c.reader.prepare(kReceiveChunk), kReceiveChunk, MSG_DONTWAIT);
        if (n > 0) {
            c.reader.commit(std::size_t(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            // Hung up, possibly in the middle of a message.
            closeClient(fd);
            return false;
        }
    }
    std::span<const std::uint8_t> payload;  // a view into the reader, valid until it is read again
    int handled = 0;
    // A client that does not read its replies is not read either until
    // they drain: its own socket then pushes back on it.
    while (handled < kFramesPerTurn && pending(c) < kReadPauseThreshold) {
        auto res = c.reader.next(&payload);
        if (res == proto::FrameReader::Result::needMore) break;
        if (res == proto::FrameReader::Result::oversized) {
            closeClient(fd);
            return false;
        }
        proto::Request req;
        std::span<const std::uint8_t> value;  // a setData's value, inside the payload
        if (!proto::decodeRequest(payload.data(), payload.size(), &req, &value)) {
            closeClient(fd);  // a peer that sends garbage is not served further
            return false;
        }
        proto::Reply reply = handle(req, value, c.pid, c);
        c.lastRequest = Clock::now();
        queueOutput(c, proto::encodeReply(req.op, reply));
        ++handled;
    }
    updateInterest(c);
    return handled >= kFramesPerTurn && pending(c) < kReadPauseThreshold;
}

std::string Host::openSocket() {
    sockaddr_un addr{};
    if (options.socketPath.size() >= sizeof(addr.sun_path)) return "socket path too long";
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, options.socketPath.data(), options.socketPath.size());
    // Another host already serving this path keeps it.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        bool busy = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        ::close(probe);
        if (busy) return "another velmora-halhost is serving " + options.socketPath;
    }
    struct stat st {};
    if (::lstat(options.socketPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return options.socketPath + " exists and is not a socket";
        ::unlink(options.socketPath.c_str());
    }
    listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd < 0) return "socket: " + errnoText();
    mode_t old = ::umask(0177);
    int r = ::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::umask(old);
    if (r != 0) return "bind " + options.socketPath + ": " + errnoText();
    if (::listen(listenFd, 64) != 0) return "listen: " + errnoText();
    return {};
}

}  // namespace velmora::halhost
