// HostClient's calls: one request and one reply each on a shared connection,
// bounded by the timeout, and the probe that keeps calls from waiting on a
// host that stopped answering.
#include "velmora/hal/CoreFoundation.h"
#include "HostClientInternal.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace velmora::hal {

using hostio::connectSocket;
using hostio::IO;
using hostio::openCallSocket;
using hostio::readFrame;
using hostio::sendAll;
using hostio::ValueType;

namespace {

// Stride of one entry in the custom property info list. valueTypeLocked walks the reply in steps
// of this many bytes and reads only the first 8 of each.
constexpr UInt32 kCustomPropertyInfoSize = 12;
// How often an unanswering host is looked at again, and how long one look
// waits before checking whether the client is being destroyed.
constexpr std::chrono::milliseconds kProbeSlice{100};
// The host closes connections that sit idle (10 s without a request); one
// idle for longer than this is replaced before use rather than found closed
// in the middle of a call.
constexpr std::chrono::seconds kReuseIdleLimit{5};
// Type tags as they stand in an info entry. valueTypeLocked maps this one to cfObject and the next
// to cfString; any other tag leaves the selector plain.
constexpr UInt32 kCustomTypeCFPropertyList = FourCC("plst");
constexpr UInt32 kCustomTypeCFString = FourCC("cfst");

}  // namespace

// Resets everything tied to one connection, so the next exchange opens a new one. It may be called
// with no connection open. Bytes left in the reader belong to the old stream and would corrupt the
// framing of the next one. The learned types go too, because a restarted host may give the same
// object ID to something else. Caller holds callMutex.
void HostClient::Impl::closeCall() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    reader = proto::FrameReader();
    customTypes.clear();
}

// The returned status only says whether a reply arrived; the host's own verdict is in
// reply->status, and callers must check both. The ID is set inside the encoder, so a second
// attempt is encoded again under its own ID.
OSStatus HostClient::Impl::callLocked(proto::Request& req, proto::Reply* reply) {
    return exchangeLocked(req.op, reply, {}, [&](std::uint32_t id) {
        req.id = id;
        proto::encodeRequest(req, &frame);
    });
}

// Sends one request and waits for the reply with the same ID. Failures of the connection itself
// come back as kAudioHardwareNotRunningError and leave it closed, so a late reply cannot be taken
// for the answer to a later call.
template <typename Encode>
OSStatus HostClient::Impl::exchangeLocked(proto::Op requestOp, proto::Reply* reply, std::span<const std::uint8_t> tail,
                                          Encode encode) {
    if (unanswered.load(std::memory_order_acquire)) return kAudioHardwareNotRunningError;
    // With the limit at 5 s, a call 6 s after the previous one reconnects, while one after 4 s
    // reuses the socket.
    if (fd >= 0 && Clock::now() - lastUse > kReuseIdleLimit) closeCall();
    // At most two passes: the second happens only when a reused connection failed while sending,
    // and it then opens a fresh one, which is not retried.
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool fresh = false;
        if (fd < 0) {
            fd = openCallSocket(path, timeout);
            if (fd < 0) return kAudioHardwareNotRunningError;
            fresh = true;
        }
        lastUse = Clock::now();
        // One deadline covers both sending and reading. With a timeout of 2000 ms, a send that
        // takes 500 ms leaves 1500 ms for the reply.
        auto deadline = lastUse + timeout;
        const std::uint32_t requestID = nextID++;
        // ID 0 is skipped when the counter wraps: after 4294967295 comes 1.
        if (nextID == 0) nextID = 1;
        encode(requestID);
        if (IO sent = sendAll(fd, frame, tail, deadline); sent != IO::done) {
            closeCall();
            // A timeout is not retried even on a reused connection; it marks the host as
            // unanswering, so the calls that follow fail at the check above.
            if (sent == IO::timedOut) return hostStoppedAnswering();
            // A connection the host closed since the last call (host
            // restarted) fails on first use; try once on a new one.
            if (!fresh) continue;
            return kAudioHardwareNotRunningError;
        }
        // Only the first read may wait in recv itself. Frames skipped below have used up part of
        // the deadline, so later reads drop recvWaits.
        for (bool firstRead = true;; firstRead = false) {
            // No retry once the request went out: the host may have run it.
            if (IO got = readFrame(fd, reader, &payload, deadline, firstRead); got != IO::done) {
                closeCall();
                return got == IO::timedOut ? hostStoppedAnswering() : kAudioHardwareNotRunningError;
            }
            std::uint32_t id = 0;
            proto::Op op{};
            // A payload without a readable header means the stream can no longer be matched to
            // requests, so the connection is dropped rather than read further.
            if (!proto::peekHeader(payload.data(), payload.size(), &id, &op)) {
                closeCall();
                return kAudioHardwareNotRunningError;
            }
            if (op != proto::Op::reply || id != requestID) continue;  // not ours: skip it
            if (!proto::decodeReply(requestOp, payload.data(), payload.size(), reply)) {
                closeCall();
                return kAudioHardwareNotRunningError;
            }
            return kAudioHardwareNoError;
        }
    }
    return kAudioHardwareNotRunningError;
}

// Marks the host as unanswering and gets the probe going. The thread is started at the first
// timeout and then kept, parked in probeLoop between outages. Runs with callMutex held and takes
// probeMutex inside it; the probe never takes callMutex, so the two cannot deadlock.
OSStatus HostClient::Impl::hostStoppedAnswering() {
    // The flag is set under probeMutex so that the store cannot fall between probeLoop's check and
    // its wait, which would lose the wake-up.
    std::lock_guard<std::mutex> g(probeMutex);
    unanswered.store(true, std::memory_order_release);
    if (!probeThread.joinable() && !probeStopping) probeThread = std::thread([this] { probeLoop(); });
    probeCv.notify_all();
    return kAudioHardwareNotRunningError;
}

// Takes probeMutex itself, so it must be called without it; probeLoop releases the lock around
// probeOnce for this reason.
bool HostClient::Impl::probeStopRequested() {
    std::lock_guard<std::mutex> g(probeMutex);
    return probeStopping;
}

bool HostClient::Impl::probeOnce() {
    int pfd = connectSocket(path);
    if (pfd < 0) return false;
    // Request, reader and payload are locals, as the probe thread runs without callMutex and must
    // not touch the call connection's buffers.
    proto::Request req;
    req.op = proto::Op::deviceList;
    req.id = 1;
    bool answered = false;
    if (sendAll(pfd, proto::encodeRequest(req), Clock::now() + timeout) == IO::done) {
        proto::FrameReader rd;
        std::vector<std::uint8_t> payload;
        while (!probeStopRequested()) {
            // Each pass waits one slice of 100 ms; a timeout only leads back to the stop check,
            // while a broken connection ends the probe as unanswered.
            IO got = readFrame(pfd, rd, &payload, Clock::now() + kProbeSlice);
            if (got == IO::timedOut) continue;
            std::uint32_t id = 0;
            proto::Op op{};
            // Any reply counts, whatever its status, since the question is only whether the host
            // responds. The ID is not compared: this connection has carried a single request.
            answered = got == IO::done && proto::peekHeader(payload.data(), payload.size(), &id, &op) &&
                       op == proto::Op::reply;
            break;
        }
    }
    ::close(pfd);
    return answered;
}

// Holds probeMutex except while probing. With the host answering it sleeps until
// hostStoppedAnswering or the destructor notifies; otherwise it probes, and after a failed probe
// pauses one slice, which the destructor can cut short.
void HostClient::Impl::probeLoop() {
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

// Decides from the selector alone where it can, and otherwise from the object's custom property
// info, fetched once and cached. Caller holds callMutex, because the fetch uses the call
// connection.
OSStatus HostClient::Impl::valueTypeLocked(AudioObjectID object, AudioObjectPropertySelector selector, ValueType* out) {
    *out = ValueType::plain;
    if (proto::isStringSelector(selector)) {
        *out = ValueType::cfString;
        return kAudioHardwareNoError;
    }
    // The info list is itself an array of plain entries, so asking for it needs no look-up of its
    // own.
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
        // A host error or another kind of value leaves the map empty, and that empty map is
        // cached: the object counts as having no custom CF properties and is not asked again on
        // this connection.
        if (reply.status == kAudioHardwareNoError && reply.data.kind == proto::ValueKind::bytes) {
            const auto& b = reply.data.bytes;
            // Only whole entries are read. A 30-byte reply gives entries at 0 and 12; at 24 the
            // next would end at 36, so the last 6 bytes are ignored.
            for (std::size_t off = 0; off + kCustomPropertyInfoSize <= b.size(); off += kCustomPropertyInfoSize) {
                UInt32 sel, type;
                // The selector is at offset 0 and the type tag at offset 4. They are copied out
                // because the byte buffer promises no alignment for UInt32.
                std::memcpy(&sel, b.data() + off, 4);
                std::memcpy(&type, b.data() + off + 4, 4);
                if (type == kCustomTypeCFPropertyList) types[sel] = ValueType::cfObject;
                if (type == kCustomTypeCFString) types[sel] = ValueType::cfString;
            }
        }
        if (customTypes.size() >= 64) customTypes.clear();  // stale IDs from earlier hosts
        // Taken anew from emplace, since the iterator from the search above was end().
        it = customTypes.emplace(object, std::move(types)).first;
    }
    auto t = it->second.find(selector);
    if (t != it->second.end()) *out = t->second;
    return kAudioHardwareNoError;
}

HostClient::HostClient(std::string socketPath, std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
    impl_->path = socketPath.empty() ? defaultSocketPath() : std::move(socketPath);
    impl_->timeout = timeout;
}

// Stops the notification thread, then the probe thread, and closes the descriptors only after both
// joins, so neither thread can use a closed or reused number.
HostClient::~HostClient() {
    {
        std::lock_guard<std::mutex> g(impl_->listenMutex);
        impl_->stopping = true;
        // The byte wakes notifyLoop out of poll; the flag alone would go unseen until the host
        // sent something.
        if (impl_->wakePipe[1] >= 0) {
            char c = 1;
            [[maybe_unused]] ssize_t n = ::write(impl_->wakePipe[1], &c, 1);
        }
    }
    // Joined without listenMutex, which notifyLoop must take to see the flag.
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

// An empty XDG_RUNTIME_DIR counts as unset. For effective user 1000 the fallback gives
// /run/user/1000/velmora/halhost.sock.
std::string HostClient::defaultSocketPath() {
    const char* rt = std::getenv("XDG_RUNTIME_DIR");
    std::string dir = (rt && *rt) ? rt : ("/run/user/" + std::to_string(::geteuid()));
    return dir + "/velmora/halhost.sock";
}

std::string HostClient::socketPath() const { return impl_->path; }

// Has no way to report an error: an unreachable host and a refused request both read as false.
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
    // A missing qualifier is sent as a default Value, whether the size is 0 or the pointer is
    // null.
    if (size == 0 || !qualifier) {
        *out = proto::Value{};
        return kAudioHardwareNoError;
    }
    // Only a qualifier of exactly pointer size is read as a reference; any other size travels as
    // raw bytes below.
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
    // The qualifier is encoded before callMutex is taken, so a bad one fails without waiting for
    // another thread's call.
    if (OSStatus st = makeQualifier(address.mSelector, qualifierSize, qualifier, &req.qualifier)) return st;
    proto::Reply reply;
    std::lock_guard<std::mutex> g(impl_->callMutex);
    if (OSStatus st = impl_->callLocked(req, &reply)) return st;
    if (reply.status == kAudioHardwareNoError) *outSize = reply.number;
    return reply.status;
}

// Looks up how the value travels, asks for it, and turns the reply into plain bytes or a new CF
// object. *ioSize is the buffer's size on entry and the bytes written on success; on an error
// neither it nor the buffer is changed.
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
    // Look-up and request share one hold of callMutex. The look-up may itself cost a round trip
    // with its own timeout.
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
            // Checked against the caller's real buffer size, so a reply larger than the buffer is
            // refused instead of cut short.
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
            // The created reference is not released here; it passes to the caller with the buffer.
            std::memcpy(outData, &ref, sizeof(ref));
            *ioSize = sizeof(CFTypeRef);
            return kAudioHardwareNoError;
        }
        case proto::ValueKind::none: *ioSize = 0; return kAudioHardwareNoError;
    }
    return kAudioHardwareUnspecifiedError;
}

// References are sent as their contents, a CFData as bytes and a CFString as text, because a
// pointer means nothing in the host's process. Anything else is refused.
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
    // Data too short to hold a reference takes the raw path, so the copy below cannot read past
    // it.
    if (type != ValueType::plain && dataSize >= sizeof(CFTypeRef)) {
        CFTypeRef ref;
        std::memcpy(&ref, data, sizeof(ref));
        if (!ref) {
            req.data = proto::Value::null();
        } else if (CFIsObjectOfType(ref, kCFDataTypeID)) {
            auto d = static_cast<CFDataRef>(ref);
            const std::size_t length = std::size_t(CFDataGetLength(d));
            if (length > proto::kMaxValueSize) return kAudioHardwareBadPropertySizeError;
            // The push: the CFData's bytes go to the socket from where they
            // lie, after the rest of the request.
            proto::Reply reply;
            // The span points into the caller's CFData without a copy. The exchange finishes
            // before this returns, so the object has to stay alive only for the call.
            const std::span<const std::uint8_t> bytes(CFDataGetBytePtr(d), length);
            // The head carries the length and the tail the bytes. A second attempt writes a new
            // head with a new ID and sends the same tail from its start.
            OSStatus st = impl_->exchangeLocked(proto::Op::setData, &reply, bytes, [&](std::uint32_t id) {
                proto::encodeSetDataHead(id, object, address, req.qualifier, proto::ValueKind::data, length,
                                         &impl_->frame);
            });
            return st ? st : reply.status;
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
    // The caller's list is replaced only on success, so a failed call leaves the earlier one in
    // place.
    if (reply.status == kAudioHardwareNoError) *outDevices = std::move(reply.objects);
    return reply.status;
}

OSStatus HostClient::translateUID(const std::string& uid, AudioObjectID* outDevice) {
    if (!outDevice) return kAudioHardwareIllegalOperationError;
    // An oversized UID is refused here, before callMutex is taken or anything is sent.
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

}  // namespace velmora::hal
