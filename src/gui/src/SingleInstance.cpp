#include "velmora/gui/SingleInstance.h"

#include "velmora/core/PairingLink.h"
#include "GuiTexts.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

namespace velmora::gui {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kSocketName = "velmora-instance.sock";
constexpr const char* kLockName = "velmora-instance.lock";
constexpr char kShowRequest[] = "show";
constexpr char kShownReply[] = "shown\n";
constexpr char kHeadlessReply[] = "headless\n";

// How long a launch waits for each part of its check: the connection and
// the answer together, and the lock that makes the check and the bind one
// step. A listener that does not answer in time still counts as running.
constexpr auto kVerdictTimeout = 2s;
// How long the answering thread gives one client to send its request, from
// its acceptance on; and how many it holds at once (the oldest goes first).
constexpr auto kClientDeadline = 1s;
constexpr std::size_t kMaxClients = 32;
constexpr std::size_t kMaxLine = 64;

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int release() { return std::exchange(fd, -1); }
};

// --- Texts ---------------------------------------------------------------------------

std::string shown(const std::filesystem::path& path) { return core::text::escapedForDisplay(path.native()); }

std::string inTheWay(const std::filesystem::path& path, const struct stat& info) {
    using texts::FileKind;
    FileKind kind = FileKind::other;
    if (S_ISDIR(info.st_mode))
        kind = FileKind::directory;
    else if (S_ISREG(info.st_mode))
        kind = FileKind::regularFile;
    else if (S_ISLNK(info.st_mode))
        kind = FileKind::symbolicLink;
    else if (S_ISSOCK(info.st_mode))
        kind = FileKind::foreignSocket;
    return texts::instanceSocketInTheWay(shown(path), kind);
}

std::string noPrivateDirectory(const std::vector<std::filesystem::path>& tried) {
    std::string list;
    for (const auto& dir : tried) list += (list.empty() ? "" : ", ") + shown(dir);
    return texts::noPrivateDirectory(list);
}

std::string lockNotReleased(const std::filesystem::path& lock) { return texts::lockNotReleased(shown(lock)); }

std::string cannotListen(const std::filesystem::path& path, int error) {
    return texts::cannotListen(shown(path), std::system_category().message(error));
}

// --- Directories ---------------------------------------------------------------------

// Only this user can change what is in it.
bool isPrivateDirectory(const struct stat& info) {
    return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 0022) == 0;
}

// Nobody but this user (or root) can rename or replace what this user keeps
// in it: owned by one of them, and sticky where others may write.
bool isSafeParent(const std::filesystem::path& dir) {
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    if (info.st_uid != ::getuid() && info.st_uid != 0) return false;
    return (info.st_mode & 0022) == 0 || (info.st_mode & S_ISVTX) != 0;
}

// --- The client side -----------------------------------------------------------------

bool makeAddress(const std::filesystem::path& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// One line (without the newline) of at most kMaxLine bytes, by `deadline`.
std::optional<std::string> readLine(int fd, Clock::time_point deadline) {
    std::string line;
    while (line.size() < kMaxLine) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char c = 0;
        const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return std::nullopt;
        if (c == '\n') return line;
        line.push_back(c);
    }
    return std::nullopt;
}

enum class Contact { none, shown, running };

// Asks a running instance, by `deadline`; none when nobody listens on the
// socket. A listener too busy to take the connection or to answer in time
// counts as running: never run twice.
Contact contact(const std::filesystem::path& path, SingleInstance::Mode mode, Clock::time_point deadline) {
    sockaddr_un address{};
    if (!makeAddress(path, address)) return Contact::none;
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.fd < 0) return Contact::none;
    for (;;) {
        if (::connect(fd.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
        if (errno == EINTR) continue;
        // Refused, or gone: nobody listens.
        if (errno != EAGAIN) return Contact::none;
        // The listener's queue is full: someone is there, busy. Asked again
        // until the deadline, it may take us yet.
        if (Clock::now() >= deadline) return Contact::running;
        ::poll(nullptr, 0, 10);
    }
    const std::string request = std::string(mode == SingleInstance::Mode::windowed ? kShowRequest : "ping") + "\n";
    (void)!::send(fd.fd, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    const auto reply = readLine(fd.fd, deadline);
    return reply && *reply + "\n" == kShownReply ? Contact::shown : Contact::running;
}

// --- The answering side ------------------------------------------------------------

struct Client {
    int fd = -1;
    std::string line;
    Clock::time_point deadline;
};

enum class Progress { pending, complete, failed };

// Reads what the client has sent so far, without waiting.
Progress readRequest(Client& client) {
    for (;;) {
        char c = 0;
        const ssize_t n = ::recv(client.fd, &c, 1, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::pending;
        if (n <= 0) return Progress::failed;
        if (c == '\n') return Progress::complete;
        client.line.push_back(c);
        if (client.line.size() >= kMaxLine) return Progress::failed;
    }
}

}  // namespace

SingleInstance::SingleInstance(Mode mode, std::filesystem::path directory, std::filesystem::path fallbackParent)
    : mode_(mode),
      directory_(std::move(directory)),
      fallbackParent_(std::move(fallbackParent)) {}

SingleInstance::~SingleInstance() {
    if (thread_.joinable()) {
        const char stop = 'x';
        (void)!::write(stopPipe_[1], &stop, 1);
        thread_.join();
    }
    for (int fd : {stopPipe_[0], stopPipe_[1]})
        if (fd >= 0) ::close(fd);
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(socketPath_.c_str());
    }
}

std::string SingleInstance::alreadyRunningMessage() { return texts::alreadyRunning(); }

void SingleInstance::setShowHandler(std::function<void()> handler) {
    std::lock_guard lock(handlerMutex_);
    showHandler_ = std::move(handler);
}

// The runtime directory when only this user can write it; else this user's
// own directory in the fallback parent, made when missing. Empty, with
// problem_ set, when neither is private.
std::filesystem::path SingleInstance::instanceDirectory() {
    std::vector<std::filesystem::path> tried;
    std::filesystem::path runtime = directory_;
    if (runtime.empty()) {
        if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value && *value) runtime = value;
    }
    if (!runtime.empty()) {
        struct stat info {};
        if (::stat(runtime.c_str(), &info) == 0 && isPrivateDirectory(info)) return runtime;
        tried.push_back(runtime);
    }

    std::filesystem::path parent = fallbackParent_;
    if (parent.empty()) {
        std::error_code ec;
        parent = std::filesystem::temp_directory_path(ec);
        if (ec) parent = "/tmp";
    }
    const std::filesystem::path own = parent / ("velmora-" + std::to_string(::getuid()));
    tried.push_back(own);
    if (isSafeParent(parent)) {
        ::mkdir(own.c_str(), 0700);
        // Not followed: a link planted there would lead anywhere.
        struct stat info {};
        if (::lstat(own.c_str(), &info) == 0 && isPrivateDirectory(info)) return own;
    }
    problem_ = noPrivateDirectory(tried);
    return {};
}

// True when the socket's place is empty or holds a socket of this user (a
// live instance's, or one left behind by a crash). Anything else is left as
// it is, and problem_ says what to remove.
bool SingleInstance::socketPlaceIsFree() {
    struct stat info {};
    if (::lstat(socketPath_.c_str(), &info) != 0) {
        if (errno == ENOENT) return true;
        problem_ = cannotListen(socketPath_, errno);
        return false;
    }
    if (S_ISSOCK(info.st_mode) && info.st_uid == ::getuid()) return true;
    problem_ = inTheWay(socketPath_, info);
    return false;
}

SingleInstance::Result SingleInstance::claim() {
    if (listenFd_ >= 0) return Result::primary;
    problem_.clear();
    const auto dir = instanceDirectory();
    if (dir.empty()) return Result::refused;
    socketPath_ = dir / kSocketName;

    auto answer = [](Contact c) { return c == Contact::shown ? Result::shownExisting : Result::alreadyRunning; };
    if (!socketPlaceIsFree()) return Result::refused;
    if (Contact c = contact(socketPath_, mode_, Clock::now() + kVerdictTimeout); c != Contact::none) return answer(c);

    // Two launches at once: the lock makes the check and the bind one step,
    // so neither removes the socket the other has just made. It is waited
    // for a bounded time: a process that holds it for good must not hang us.
    const auto lockPath = dir / kLockName;
    Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.fd < 0) {
        struct stat info {};
        problem_ = ::lstat(lockPath.c_str(), &info) == 0 ? inTheWay(lockPath, info) : cannotListen(lockPath, errno);
        return Result::refused;
    }
    const auto lockDeadline = Clock::now() + kVerdictTimeout;
    while (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            problem_ = cannotListen(lockPath, errno);
            return Result::refused;
        }
        if (Clock::now() >= lockDeadline) {
            // Whoever holds it may be an instance that is just starting.
            if (Contact c = contact(socketPath_, mode_, Clock::now() + kVerdictTimeout); c != Contact::none)
                return answer(c);
            problem_ = lockNotReleased(lockPath);
            return Result::refused;
        }
        ::poll(nullptr, 0, 20);
    }
    if (!socketPlaceIsFree()) return Result::refused;
    if (Contact c = contact(socketPath_, mode_, Clock::now() + kVerdictTimeout); c != Contact::none) return answer(c);
    return listen();
}

// Under the lock, with nobody answering on the socket: takes its place.
SingleInstance::Result SingleInstance::listen() {
    sockaddr_un address{};
    if (!makeAddress(socketPath_, address)) {
        problem_ = cannotListen(socketPath_, ENAMETOOLONG);
        return Result::refused;
    }
    // Left behind by an instance that crashed: a socket of ours, checked
    // under the lock just now.
    ::unlink(socketPath_.c_str());
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.fd < 0 || ::bind(fd.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.fd, 16) != 0) {
        problem_ = cannotListen(socketPath_, errno);
        return Result::refused;
    }
    ::chmod(socketPath_.c_str(), 0600);
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) {
        problem_ = cannotListen(socketPath_, errno);
        ::unlink(socketPath_.c_str());
        return Result::refused;
    }
    listenFd_ = fd.release();
    try {
        thread_ = std::thread([this] { serve(); });
    } catch (const std::system_error& e) {
        problem_ = cannotListen(socketPath_, e.code().value());
        ::close(listenFd_);
        listenFd_ = -1;
        ::unlink(socketPath_.c_str());
        return Result::refused;
    }
    return Result::primary;
}

// Serves every client at once: each one's request is read as it arrives,
// and a client that has not sent a whole line by its deadline is dropped,
// so no client waits for another.
void SingleInstance::serve() {
    std::vector<Client> clients;
    auto drop = [&clients](std::size_t index) {
        ::close(clients[index].fd);
        clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(index));
    };
    auto reply = [this](const Client& client) {
        bool shown = false;
        if (client.line == kShowRequest) {
            std::lock_guard lock(handlerMutex_);
            if (showHandler_) {
                showHandler_();
                shown = true;
            }
        }
        const char* text = shown ? kShownReply : kHeadlessReply;
        (void)!::send(client.fd, text, std::strlen(text), MSG_NOSIGNAL | MSG_DONTWAIT);
    };

    std::vector<pollfd> fds;
    for (;;) {
        const auto now = Clock::now();
        for (std::size_t i = 0; i < clients.size();) {
            if (clients[i].deadline <= now) {
                drop(i);
            } else {
                ++i;
            }
        }
        int timeout = -1;
        if (!clients.empty()) timeout = millisecondsUntil(clients.front().deadline) + 1;

        fds.assign({{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}});
        for (const auto& client : clients) fds.push_back({client.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;

        // Backwards, so that dropping one keeps the others' indices.
        for (std::size_t i = clients.size(); i-- > 0;) {
            if (!fds[2 + i].revents) continue;
            const Progress progress = readRequest(clients[i]);
            if (progress == Progress::pending) continue;
            if (progress == Progress::complete) reply(clients[i]);
            drop(i);
        }

        if (!(fds[0].revents & POLLIN)) continue;
        // A bounded number a round, so that a flood of connections cannot
        // keep the waiting clients and the stop request from being seen.
        for (std::size_t round = 0; round < 2 * kMaxClients; ++round) {
            Fd accepted(::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (accepted.fd < 0) break;  // none left (or out of descriptors: the next round)
            // Only this user's processes may ask.
            ucred peer{};
            socklen_t length = sizeof peer;
            if (::getsockopt(accepted.fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid())
                continue;
            Client client{accepted.fd, {}, Clock::now() + kClientDeadline};
            // A launch sends its request right after connecting: it is
            // usually here already and answered at once.
            const Progress progress = readRequest(client);
            if (progress == Progress::complete) reply(client);
            if (progress != Progress::pending) continue;
            // Clients are kept in the order of their deadlines; when too
            // many wait, the one closest to its deadline goes.
            if (clients.size() >= kMaxClients) drop(0);
            clients.push_back({accepted.release(), std::move(client.line), client.deadline});
        }
    }
    for (const auto& client : clients) ::close(client.fd);
}

namespace {
std::mutex gInstanceMutex;
std::unique_ptr<SingleInstance> gInstance;
}  // namespace

std::optional<int> claimSingleInstance(bool headless) {
    std::lock_guard lock(gInstanceMutex);
    if (gInstance) return std::nullopt;
    auto instance =
        std::make_unique<SingleInstance>(headless ? SingleInstance::Mode::headless : SingleInstance::Mode::windowed);
    switch (instance->claim()) {
        case SingleInstance::Result::primary: gInstance = std::move(instance); return std::nullopt;
        case SingleInstance::Result::shownExisting: return 0;
        case SingleInstance::Result::alreadyRunning: break;
        case SingleInstance::Result::refused:
            std::fprintf(stderr, "velmora: %s\n", instance->problem().c_str());
            return 1;
    }
    std::fprintf(stderr, "velmora: %s\n", SingleInstance::alreadyRunningMessage().c_str());
    return 1;
}

void setShowWindowHandler(std::function<void()> handler) {
    std::lock_guard lock(gInstanceMutex);
    if (gInstance) gInstance->setShowHandler(std::move(handler));
}

}  // namespace velmora::gui
