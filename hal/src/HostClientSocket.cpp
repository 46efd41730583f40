/*
 * Connects to a host over a Unix-domain stream socket and moves framed messages through it.
 * connectSocket() yields a non-blocking descriptor; openCallSocket() makes one blocking with a
 * receive timeout, which readFrame() counts on when recvWaits is true. Waits for readiness go
 * through waitFor(), and results travel as IO: done, timedOut or broken. A returned descriptor
 * belongs to the caller, and the send and read functions leave it open even when it is broken.
 */
#include "HostClientInternal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::hal::hostio {

int connectSocket(const std::string& path) {
    sockaddr_un addr{};
    // The size must stay below that of sun_path so that the zeroed address keeps a terminating
    // NUL: with the 108 bytes Linux has, the longest path is 107.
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
    // The kernel reports who is at the other end; a peer that is neither our effective user nor
    // root is dropped before any byte is exchanged.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || (cred.uid != ::geteuid() && cred.uid != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

IO waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // A deadline already past still gets one poll with no wait, so a socket that is ready
        // counts as done.
        if (left < 0) left = 0;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, int(left));
        // A hang-up or error counts as ready: the send or recv that follows reports it, and bytes
        // the peer left behind can still be read.
        if (r > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0 ? IO::done : IO::broken;
        if (r == 0) return IO::timedOut;
        if (errno != EINTR) return IO::broken;
    }
}

IO sendAll(int fd, std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
           Clock::time_point deadline) {
    std::size_t done = 0;
    const std::size_t total = first.size() + second.size();
    while (done < total) {
        iovec parts[2];
        int count = 0;
        if (done < first.size()) {
            parts[count++] = {const_cast<std::uint8_t*>(first.data() + done), first.size() - done};
            if (!second.empty()) parts[count++] = {const_cast<std::uint8_t*>(second.data()), second.size()};
        } else {
            // A send may stop inside either span. With 9 bytes in first and 100 in second, 30 sent
            // puts into at 21, where the next round goes on.
            const std::size_t into = done - first.size();
            parts[count++] = {const_cast<std::uint8_t*>(second.data() + into), second.size() - into};
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = std::size_t(count);
        // MSG_NOSIGNAL turns a closed peer into an error in place of SIGPIPE, and MSG_DONTWAIT
        // keeps the deadline in force on blocking sockets too.
        ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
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

IO sendAll(int fd, std::span<const std::uint8_t> frame, Clock::time_point deadline) {
    return sendAll(fd, frame, {}, deadline);
}

IO readFrame(int fd, proto::FrameReader& reader, std::vector<std::uint8_t>* payload, Clock::time_point deadline,
             bool recvWaits) {
    constexpr std::size_t kChunk = 16384;
    for (bool first = true;; first = false) {
        switch (reader.next(payload)) {
            case proto::FrameReader::Result::frame: return IO::done;
            case proto::FrameReader::Result::oversized: return IO::broken;
            case proto::FrameReader::Result::needMore: break;
        }
        // Only the first receive may block, ended by the socket's own timeout, which saves a poll.
        // That timeout would start afresh on each call, so later rounds wait for what is left of
        // the deadline.
        const bool blockInRecv = recvWaits && first;
        if (!blockInRecv) {
            if (IO r = waitFor(fd, POLLIN, deadline); r != IO::done) return r;
        }
        ssize_t n = ::recv(fd, reader.prepare(kChunk), kChunk, blockInRecv ? 0 : MSG_DONTWAIT);
        if (n > 0) {
            reader.commit(std::size_t(n));
        } else if (n == 0) {
            return IO::broken;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (blockInRecv) return IO::timedOut;  // the receive timeout ran out
        } else if (errno != EINTR) {
            return IO::broken;
        }
    }
}

int openCallSocket(const std::string& path, std::chrono::milliseconds timeout) {
    int fd = connectSocket(path);
    if (fd < 0) return -1;
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 µs. To SO_RCVTIMEO a zero time means no limit at all.
    tv.tv_sec = timeout.count() / 1000;
    tv.tv_usec = (timeout.count() % 1000) * 1000;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace velmora::hal::hostio
