#include "velmora/hal/HostClient.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "velmora/hal/CoreFoundation.h"
#include "velmora/hal/HostProtocol.h"

namespace velmora::hal {

namespace {

using Clock = std::chrono::steady_clock;
namespace proto = velmora::hal::proto;

constexpr UInt32 kCustomPropertyInfoSize = 12;
// How often an unanswering host is looked at again, and how long one look
// waits before checking whether the client is being destroyed.
constexpr std::chrono::milliseconds kProbeSlice{100};
// The host closes connections that sit idle (10 s without a request); one
// idle for longer than this is replaced before use rather than found closed
// in the middle of a call.
constexpr std::chrono::seconds kReuseIdleLimit{5};
constexpr UInt32 kCustomTypeCFPropertyList = FourCC("plst");
constexpr UInt32 kCustomTypeCFString = FourCC("cfst");

// Connects to the host's socket and checks that the listening process runs as
// this user or as root, so property data (the microphone's samples) never goes
// to a socket someone else put in the path.
int connectSocket(const std::string& path) {
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) return -1;
    // Non-blocking from the start: a host that has stopped accepting fills
    // its backlog, and a blocking connect would then wait without bound.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        (cred.uid != ::geteuid() && cred.uid != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// How an exchange with the host ended.
enum class IO { done, timedOut, broken };

IO waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0) left = 0;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, int(left));
        if (r > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0 ? IO::done : IO::broken;
        if (r == 0) return IO::timedOut;
        if (errno != EINTR) return IO::broken;
    }
}

IO sendAll(int fd, const std::vector<std::uint8_t>& frame, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < frame.size()) {
        ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (IO r = waitFor(fd, POLLOUT, deadline); r != IO::done) return r;
            continue;
        }
        return IO::broken;
    }
    return IO::done;
}

// Reads one payload: done, timedOut when nothing complete came before the
// deadline, broken on error, end of stream or a frame the host should never
// send.
IO readFrame(int fd, proto::FrameReader& reader, std::vector<std::uint8_t>* payload, Clock::time_point deadline) {
    std::uint8_t buf[16384];
    for (;;) {
        switch (reader.next(payload)) {
            case proto::FrameReader::Result::frame:
                return IO::done;
            case proto::FrameReader::Result::oversized:
                return IO::broken;
            case proto::FrameReader::Result::needMore:
                break;
        }
        if (IO r = waitFor(fd, POLLIN, deadline); r != IO::done) return r;
        ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
            reader.append(buf, std::size_t(n));
        } else if (n == 0) {
            return IO::broken;
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return IO::broken;
        }
    }
}

bool addressMatches(const AudioObjectPropertyAddress& want, const AudioObjectPropertyAddress& got) {
    return (want.mSelector == kAudioObjectPropertySelectorWildcard || got.mSelector == kAudioObjectPropertySelectorWildcard ||
            want.mSelector == got.mSelector) &&
           (want.mScope == kAudioObjectPropertyScopeWildcard || got.mScope == kAudioObjectPropertyScopeWildcard ||
            want.mScope == got.mScope) &&
           (want.mElement == kAudioObjectPropertyElementWildcard || got.mElement == kAudioObjectPropertyElementWildcard ||
            want.mElement == got.mElement);
}

// How a property's value is carried.
enum class ValueType { plain, cfString, cfObject };

}  // namespace

struct HostClient::Impl {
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

    void closeCall() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        reader = proto::FrameReader();
        customTypes.clear();
    }

    // One request, one reply. Caller holds callMutex.
    OSStatus callLocked(proto::Request& req, proto::Reply* reply) {
        if (unanswered.load(std::memory_order_acquire)) return kAudioHardwareNotRunningError;
        if (fd >= 0 && Clock::now() - lastUse > kReuseIdleLimit) closeCall();
        for (int attempt = 0; attempt < 2; ++attempt) {
            bool fresh = false;
            if (fd < 0) {
                fd = connectSocket(path);
                if (fd < 0) return kAudioHardwareNotRunningError;
                fresh = true;
            }
            lastUse = Clock::now();
            auto deadline = lastUse + timeout;
            req.id = nextID++;
            if (nextID == 0) nextID = 1;
            if (IO sent = sendAll(fd, proto::encodeRequest(req), deadline); sent != IO::done) {
                closeCall();
                if (sent == IO::timedOut) return hostStoppedAnswering();
                // A connection the host closed since the last call (host
                // restarted) fails on first use; try once on a new one.
                if (!fresh) continue;
                return kAudioHardwareNotRunningError;
            }
            std::vector<std::uint8_t> payload;
            for (;;) {
                // No retry once the request went out: the host may have run it.
                if (IO got = readFrame(fd, reader, &payload, deadline); got != IO::done) {
                    closeCall();
                    return got == IO::timedOut ? hostStoppedAnswering() : kAudioHardwareNotRunningError;
                }
                std::uint32_t id = 0;
                proto::Op op{};
                if (!proto::peekHeader(payload.data(), payload.size(), &id, &op)) {
                    closeCall();
                    return kAudioHardwareNotRunningError;
                }
                if (op != proto::Op::reply || id != req.id) continue;  // not ours: skip it
                if (!proto::decodeReply(req.op, payload.data(), payload.size(), reply)) {
                    closeCall();
                    return kAudioHardwareNotRunningError;
                }
                return kAudioHardwareNoError;
            }
        }
        return kAudioHardwareNotRunningError;
    }

    // ---- an unanswering host ------------------------------------------------
    OSStatus hostStoppedAnswering() {
        std::lock_guard<std::mutex> g(probeMutex);
        unanswered.store(true, std::memory_order_release);
        if (!probeThread.joinable() && !probeStopping) probeThread = std::thread([this] { probeLoop(); });
        probeCv.notify_all();
        return kAudioHardwareNotRunningError;
    }

    bool probeStopRequested() {
        std::lock_guard<std::mutex> g(probeMutex);
        return probeStopping;
    }

    // One probe: a cheap request on a new connection, waited for as long as
    // it takes (in slices, to notice destruction). True once the host answers.
    bool probeOnce() {
        int pfd = connectSocket(path);
        if (pfd < 0) return false;
        proto::Request req;
        req.op = proto::Op::deviceList;
        req.id = 1;
        bool answered = false;
        if (sendAll(pfd, proto::encodeRequest(req), Clock::now() + timeout) == IO::done) {
            proto::FrameReader rd;
            std::vector<std::uint8_t> payload;
            while (!probeStopRequested()) {
                IO got = readFrame(pfd, rd, &payload, Clock::now() + kProbeSlice);
                if (got == IO::timedOut) continue;
                std::uint32_t id = 0;
                proto::Op op{};
                answered = got == IO::done && proto::peekHeader(payload.data(), payload.size(), &id, &op) &&
                           op == proto::Op::reply;
                break;
            }
        }
        ::close(pfd);
        return answered;
    }

    // Runs while the host does not answer; a host that went away entirely is
    // probed again every slice until one answers on the path.
    void probeLoop() {
        std::unique_lock<std::mutex> g(probeMutex);
        while (!probeStopping) {
            if (!unanswered.load(std::memory_order_acquire)) {
                probeCv.wait(g);
                continue;
            }
            g.unlock();
            bool answered = probeOnce();
            g.lock();
            if (answered)
                unanswered.store(false, std::memory_order_release);
            else if (!probeStopping)
                probeCv.wait_for(g, kProbeSlice);
        }
    }

    // How `selector`'s value travels. A failed look-up is the call's failure:
    // guessing "plain" would send a CF reference's pointer bytes.
    OSStatus valueTypeLocked(AudioObjectID object, AudioObjectPropertySelector selector, ValueType* out) {
        *out = ValueType::plain;
        if (proto::isStringSelector(selector)) {
            *out = ValueType::cfString;
            return kAudioHardwareNoError;
        }
        if (selector == kAudioObjectPropertyCustomPropertyInfoList) return kAudioHardwareNoError;
        auto it = customTypes.find(object);
        if (it == customTypes.end()) {
            std::map<AudioObjectPropertySelector, ValueType> types;
            proto::Request req;
            req.op = proto::Op::getData;
            req.object = object;
            req.address = {kAudioObjectPropertyCustomPropertyInfoList, kAudioObjectPropertyScopeGlobal,
                           kAudioObjectPropertyElementMain};
            req.capacity = std::uint32_t(proto::kMaxValueSize);
            proto::Reply reply;
            if (OSStatus st = callLocked(req, &reply)) return st;  // not cached: asked again next time
            if (reply.status == kAudioHardwareNoError && reply.data.kind == proto::ValueKind::bytes) {
                const auto& b = reply.data.bytes;
                for (std::size_t off = 0; off + kCustomPropertyInfoSize <= b.size(); off += kCustomPropertyInfoSize) {
                    UInt32 sel, type;
                    std::memcpy(&sel, b.data() + off, 4);
                    std::memcpy(&type, b.data() + off + 4, 4);
                    if (type == kCustomTypeCFPropertyList) types[sel] = ValueType::cfObject;
                    if (type == kCustomTypeCFString) types[sel] = ValueType::cfString;
                }
            }
            if (customTypes.size() >= 64) customTypes.clear();  // stale IDs from earlier hosts
            it = customTypes.emplace(object, std::move(types)).first;
        }
        auto t = it->second.find(selector);
        if (t != it->second.end()) *out = t->second;
        return kAudioHardwareNoError;
    }

    // ---- notifications ------------------------------------------------------
    bool sendSubscriptionLocked(proto::Op op, AudioObjectID object, const AudioObjectPropertyAddress& address,
                                std::uint32_t* outID) {
        if (notifyFd < 0) return false;
        proto::Request req;
        req.op = op;
        req.object = object;
        req.address = address;
        req.id = nextSubscribeID++;
        if (nextSubscribeID == 0) nextSubscribeID = 1;
        if (outID) *outID = req.id;
        std::lock_guard<std::mutex> g(notifySendMutex);
        return sendAll(notifyFd, proto::encodeRequest(req), Clock::now() + timeout) == IO::done;
    }

    void startNotifyThreadLocked() {
        if (notifyThread.joinable()) return;
        if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            wakePipe[0] = wakePipe[1] = -1;
            return;
        }
        notifyThread = std::thread([this] { notifyLoop(); });
    }

    void deliver(const proto::Notification& n) {
        std::vector<std::pair<std::shared_ptr<Executor>, PropertyListener>> targets;
        std::vector<std::vector<AudioObjectPropertyAddress>> addrs;
        {
            std::lock_guard<std::mutex> g(listenMutex);
            for (const auto& [id, l] : listeners) {
                if (l.object != n.object) continue;
                std::vector<AudioObjectPropertyAddress> mine;
                for (const auto& a : n.addresses)
                    if (addressMatches(l.address, a)) mine.push_back(a);
                if (mine.empty()) continue;
                targets.emplace_back(l.executor, l.callback);
                addrs.push_back(std::move(mine));
            }
        }
        for (std::size_t i = 0; i < targets.size(); ++i) {
            auto cb = targets[i].second;
            auto a = std::move(addrs[i]);
            auto job = [cb, a]() { cb(UInt32(a.size()), a.data()); };
            if (targets[i].first)
                targets[i].first->post(job);
            else
                job();
        }
    }

    // Reads notifications and subscription replies; reconnects with a growing
    // pause when the host goes away and subscribes the listeners again.
    void notifyLoop() {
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
                        rd = proto::FrameReader();
                        backoff = std::chrono::milliseconds(100);
                        for (const auto& [id, l] : listeners) sendSubscriptionLocked(proto::Op::subscribe, l.object, l.address, nullptr);
                    } else {
                        listenCv.notify_all();
                        g.unlock();
                        pollfd p{wakePipe[0], POLLIN, 0};
                        ::poll(&p, 1, int(backoff.count()));
                        backoff = std::min(backoff * 2, std::chrono::milliseconds(2000));
                        continue;
                    }
                }
                fdNow = notifyFd;
            }
            pollfd p[2] = {{fdNow, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
            int r = ::poll(p, 2, -1);
            if (r < 0 && errno == EINTR) continue;
            if (p[1].revents) {
                std::lock_guard<std::mutex> g(listenMutex);
                if (stopping) return;
                char drain[16];
                while (::read(wakePipe[0], drain, sizeof(drain)) > 0) {
                }
                continue;
            }
            std::uint8_t buf[4096];
            ssize_t n = ::recv(fdNow, buf, sizeof(buf), MSG_DONTWAIT);
            bool lost = n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK);
            if (n > 0) rd.append(buf, std::size_t(n));
            std::vector<std::uint8_t> payload;
            for (;;) {
                auto res = rd.next(&payload);
                if (res == proto::FrameReader::Result::needMore) break;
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
};

HostClient::HostClient(std::string socketPath, std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
    impl_->path = socketPath.empty() ? defaultSocketPath() : std::move(socketPath);
    impl_->timeout = timeout;
}

HostClient::~HostClient() {
    {
        std::lock_guard<std::mutex> g(impl_->listenMutex);
        impl_->stopping = true;
        if (impl_->wakePipe[1] >= 0) {
            char c = 1;
            [[maybe_unused]] ssize_t n = ::write(impl_->wakePipe[1], &c, 1);
        }
    }
    if (impl_->notifyThread.joinable()) impl_->notifyThread.join();
    {
        std::lock_guard<std::mutex> g(impl_->probeMutex);
        impl_->probeStopping = true;
        impl_->probeCv.notify_all();
    }
    if (impl_->probeThread.joinable()) impl_->probeThread.join();
    for (int fd : {impl_->notifyFd, impl_->wakePipe[0], impl_->wakePipe[1], impl_->fd})
        if (fd >= 0) ::close(fd);
}

std::string HostClient::defaultSocketPath() {
    const char* rt = std::getenv("XDG_RUNTIME_DIR");
    std::string dir = (rt && *rt) ? rt : ("/run/user/" + std::to_string(::geteuid()));
    return dir + "/velmora/halhost.sock";
}

bool HostClient::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    proto::Request req;
    req.op = proto::Op::hasProperty;
    req.object = object;
    req.address = address;
    proto::Reply reply;
    std::lock_guard<std::mutex> g(impl_->callMutex);
    return impl_->callLocked(req, &reply) == kAudioHardwareNoError && reply.status == kAudioHardwareNoError &&
           reply.number != 0;
}

OSStatus HostClient::isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                        bool* outSettable) {
    if (!outSettable) return kAudioHardwareIllegalOperationError;
    *outSettable = false;
    proto::Request req;
    req.op = proto::Op::isSettable;
    req.object = object;
    req.address = address;
    proto::Reply reply;
    std::lock_guard<std::mutex> g(impl_->callMutex);
    if (OSStatus st = impl_->callLocked(req, &reply)) return st;
    *outSettable = reply.status == kAudioHardwareNoError && reply.number != 0;
    return reply.status;
}

namespace {

// Encodes a qualifier; a CFString qualifier travels as its text.
OSStatus makeQualifier(AudioObjectPropertySelector selector, UInt32 size, const void* qualifier, proto::Value* out) {
    if (size == 0 || !qualifier) {
        *out = proto::Value{};
        return kAudioHardwareNoError;
    }
    if (proto::isStringQualifier(selector) && size == sizeof(CFStringRef)) {
        CFStringRef s;
        std::memcpy(&s, qualifier, sizeof(s));
        if (!s) {
            *out = proto::Value::null();
        } else if (CFIsObjectOfType(s, kCFStringTypeID)) {
            *out = proto::Value::string(std::string(CFStringGetCStringPtr(s), std::size_t(CFStringGetLength(s))));
        } else {
            return kAudioHardwareIllegalOperationError;
        }
        return kAudioHardwareNoError;
    }
    if (size > proto::kMaxValueSize) return kAudioHardwareBadPropertySizeError;
    *out = proto::Value::raw(qualifier, size);
    return kAudioHardwareNoError;
}

}  // namespace

OSStatus HostClient::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         UInt32 qualifierSize, const void* qualifier, UInt32* outSize) {
    if (!outSize) return kAudioHardwareIllegalOperationError;
    proto::Request req;
    req.op = proto::Op::getSize;
    req.object = object;
    req.address = address;
    if (OSStatus st = makeQualifier(address.mSelector, qualifierSize, qualifier, &req.qualifier)) return st;
    proto::Reply reply;
    std::lock_guard<std::mutex> g(impl_->callMutex);
    if (OSStatus st = impl_->callLocked(req, &reply)) return st;
    if (reply.status == kAudioHardwareNoError) *outSize = reply.number;
    return reply.status;
}

OSStatus HostClient::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     UInt32 qualifierSize, const void* qualifier, UInt32* ioSize, void* outData) {
    if (!ioSize || !outData) return kAudioHardwareIllegalOperationError;
    proto::Request req;
    req.op = proto::Op::getData;
    req.object = object;
    req.address = address;
    if (OSStatus st = makeQualifier(address.mSelector, qualifierSize, qualifier, &req.qualifier)) return st;
    std::lock_guard<std::mutex> g(impl_->callMutex);
    ValueType type = ValueType::plain;
    if (OSStatus st = impl_->valueTypeLocked(object, address.mSelector, &type)) return st;
    req.capacity = std::uint32_t(std::min<std::size_t>(*ioSize, proto::kMaxValueSize));
    if (type == ValueType::plain) {
        // Some properties convert the value the caller put in the buffer (a
        // volume in decibels to a scalar); those are scalars, so a few bytes
        // of the buffer are enough to carry.
        req.data = proto::Value::raw(outData, std::min<std::size_t>(req.capacity, 16));
    }
    proto::Reply reply;
    if (OSStatus st = impl_->callLocked(req, &reply)) return st;
    if (reply.status != kAudioHardwareNoError) return reply.status;
    switch (reply.data.kind) {
        case proto::ValueKind::bytes:
            if (reply.data.bytes.size() > *ioSize) return kAudioHardwareBadPropertySizeError;
            if (!reply.data.bytes.empty()) std::memcpy(outData, reply.data.bytes.data(), reply.data.bytes.size());
            *ioSize = UInt32(reply.data.bytes.size());
            return kAudioHardwareNoError;
        case proto::ValueKind::string:
        case proto::ValueKind::data:
        case proto::ValueKind::nullRef: {
            if (*ioSize < sizeof(CFTypeRef)) return kAudioHardwareBadPropertySizeError;
            CFTypeRef ref = nullptr;
            const auto& b = reply.data.bytes;
            if (reply.data.kind == proto::ValueKind::string)
                ref = CFStringCreateWithUTF8(reinterpret_cast<const char*>(b.data()), CFIndex(b.size()));
            else if (reply.data.kind == proto::ValueKind::data)
                ref = CFDataCreate(b.data(), CFIndex(b.size()));
            if (reply.data.kind != proto::ValueKind::nullRef && !ref) return kAudioHardwareUnspecifiedError;
            std::memcpy(outData, &ref, sizeof(ref));
            *ioSize = sizeof(CFTypeRef);
            return kAudioHardwareNoError;
        }
        case proto::ValueKind::none:
            *ioSize = 0;
            return kAudioHardwareNoError;
    }
    return kAudioHardwareUnspecifiedError;
}

OSStatus HostClient::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     UInt32 qualifierSize, const void* qualifier, UInt32 dataSize, const void* data) {
    if (!data) return kAudioHardwareIllegalOperationError;
    proto::Request req;
    req.op = proto::Op::setData;
    req.object = object;
    req.address = address;
    if (OSStatus st = makeQualifier(address.mSelector, qualifierSize, qualifier, &req.qualifier)) return st;
    std::lock_guard<std::mutex> g(impl_->callMutex);
    ValueType type = ValueType::plain;
    if (OSStatus st = impl_->valueTypeLocked(object, address.mSelector, &type)) return st;
    if (type != ValueType::plain && dataSize >= sizeof(CFTypeRef)) {
        CFTypeRef ref;
        std::memcpy(&ref, data, sizeof(ref));
        if (!ref) {
            req.data = proto::Value::null();
        } else if (CFIsObjectOfType(ref, kCFDataTypeID)) {
            auto d = static_cast<CFDataRef>(ref);
            if (std::size_t(CFDataGetLength(d)) > proto::kMaxValueSize) return kAudioHardwareBadPropertySizeError;
            req.data = proto::Value::data(CFDataGetBytePtr(d), std::size_t(CFDataGetLength(d)));
        } else if (CFIsObjectOfType(ref, kCFStringTypeID)) {
            auto s = static_cast<CFStringRef>(ref);
            if (std::size_t(CFStringGetLength(s)) > proto::kMaxValueSize) return kAudioHardwareBadPropertySizeError;
            req.data = proto::Value::string(std::string(CFStringGetCStringPtr(s), std::size_t(CFStringGetLength(s))));
        } else {
            return kAudioHardwareIllegalOperationError;
        }
    } else {
        if (dataSize > proto::kMaxValueSize) return kAudioHardwareBadPropertySizeError;
        req.data = proto::Value::raw(data, dataSize);
    }
    proto::Reply reply;
    if (OSStatus st = impl_->callLocked(req, &reply)) return st;
    return reply.status;
}

OSStatus HostClient::deviceList(std::vector<AudioObjectID>* outDevices) {
    if (!outDevices) return kAudioHardwareIllegalOperationError;
    proto::Request req;
    req.op = proto::Op::deviceList;
    proto::Reply reply;
    std::lock_guard<std::mutex> g(impl_->callMutex);
    if (OSStatus st = impl_->callLocked(req, &reply)) return st;
    if (reply.status == kAudioHardwareNoError) *outDevices = std::move(reply.objects);
    return reply.status;
}

OSStatus HostClient::translateUID(const std::string& uid, AudioObjectID* outDevice) {
    if (!outDevice) return kAudioHardwareIllegalOperationError;
    if (uid.size() > proto::kMaxValueSize) return kAudioHardwareBadPropertySizeError;
    proto::Request req;
    req.op = proto::Op::translateUID;
    req.uid = uid;
    proto::Reply reply;
    std::lock_guard<std::mutex> g(impl_->callMutex);
    if (OSStatus st = impl_->callLocked(req, &reply)) return st;
    if (reply.status == kAudioHardwareNoError) *outDevice = reply.number;
    return reply.status;
}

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
    impl_->pendingSubscribes.insert(reqID);
    bool answered = impl_->listenCv.wait_for(g, impl_->timeout, [&] {
        return impl_->subscribeResults.count(reqID) != 0 || impl_->notifyFd < 0;
    });
    impl_->pendingSubscribes.erase(reqID);
    auto it = impl_->subscribeResults.find(reqID);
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
    if (it == impl_->listeners.end() || it->second.object != object || !(it->second.address == address))
        return kAudioHardwareIllegalOperationError;
    impl_->listeners.erase(it);
    // Drop the host-side subscription when no other listener needs it.
    for (const auto& [other, l] : impl_->listeners)
        if (l.object == object && l.address == address) return kAudioHardwareNoError;
    impl_->sendSubscriptionLocked(proto::Op::unsubscribe, object, address, nullptr);
    return kAudioHardwareNoError;
}

}  // namespace velmora::hal
