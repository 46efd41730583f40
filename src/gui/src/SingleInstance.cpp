#include "velmora/gui/SingleInstance.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "velmora/core/AppLocale.h"

namespace velmora::gui {
namespace {

constexpr int kReplyTimeoutMs = 3000;
constexpr char kShowRequest[] = "show\n";
constexpr char kPingRequest[] = "ping\n";
constexpr char kShownReply[] = "shown\n";
constexpr char kHeadlessReply[] = "headless\n";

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

// A directory only this user can write, or empty when there is none.
std::filesystem::path privateDirectory(std::filesystem::path dir) {
    if (dir.empty()) {
        if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) dir = runtime;
    }
    if (dir.empty()) {
        std::error_code ec;
        dir = std::filesystem::temp_directory_path(ec) / ("velmora-" + std::to_string(::getuid()));
        ::mkdir(dir.c_str(), 0700);
    }
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0) return {};
    // Someone else's directory could hold a socket that impersonates us.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 0022) != 0) return {};
    return dir;
}

bool makeAddress(const std::filesystem::path& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// One line (without the newline), at most 64 bytes, within the timeout.
std::optional<std::string> readLine(int fd, int timeoutMs) {
    std::string line;
    while (line.size() < 64) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char c = 0;
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        if (c == '\n') return line;
        line.push_back(c);
    }
    return std::nullopt;
}

enum class Contact { none, shown, running };

// Asks a running instance; none when nobody listens on the socket.
Contact contact(const std::filesystem::path& path, SingleInstance::Mode mode) {
    sockaddr_un address{};
    if (!makeAddress(path, address)) return Contact::none;
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) return Contact::none;
    if (::connect(fd.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return Contact::none;
    const char* request = mode == SingleInstance::Mode::windowed ? kShowRequest : kPingRequest;
    writeAll(fd.fd, request, std::strlen(request));
    const auto reply = readLine(fd.fd, kReplyTimeoutMs);
    // Someone holds the socket even if the reply was lost: never run twice.
    return reply && *reply + "\n" == kShownReply ? Contact::shown : Contact::running;
}

}  // namespace

SingleInstance::SingleInstance(Mode mode, std::filesystem::path directory)
    : mode_(mode), directory_(std::move(directory)) {}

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

std::string SingleInstance::alreadyRunningMessage() {
    return AppLocale::text("Velmora 已在运行。", "Velmora is already running.");
}

void SingleInstance::setShowHandler(std::function<void()> handler) {
    std::lock_guard lock(handlerMutex_);
    showHandler_ = std::move(handler);
}

SingleInstance::Result SingleInstance::claim() {
    if (listenFd_ >= 0) return Result::primary;
    const auto dir = privateDirectory(directory_);
    if (dir.empty()) return Result::primary;
    socketPath_ = dir / "velmora-instance.sock";

    auto answer = [](Contact c) { return c == Contact::shown ? Result::shownExisting : Result::alreadyRunning; };
    if (Contact c = contact(socketPath_, mode_); c != Contact::none) return answer(c);

    // Two launches at once: the lock makes the check and the bind one step,
    // so neither removes the socket the other has just made.
    const auto lockPath = dir / "velmora-instance.lock";
    Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.fd < 0 || ::flock(lock.fd, LOCK_EX) != 0) return Result::primary;
    if (Contact c = contact(socketPath_, mode_); c != Contact::none) return answer(c);

    sockaddr_un address{};
    if (!makeAddress(socketPath_, address)) return Result::primary;
    ::unlink(socketPath_.c_str());  // left behind by an instance that crashed
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) return Result::primary;
    if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.fd, 8) != 0)
        return Result::primary;
    ::chmod(socketPath_.c_str(), 0600);
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) {
        ::unlink(socketPath_.c_str());
        return Result::primary;
    }
    listenFd_ = fd.release();
    thread_ = std::thread([this] { serve(); });
    return Result::primary;
}

void SingleInstance::serve() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        Fd client(::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC));
        if (client.fd < 0) continue;
        // Only this user's processes may ask.
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(client.fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) continue;
        const auto request = readLine(client.fd, 1000);
        bool shown = false;
        if (request && *request + "\n" == kShowRequest) {
            std::lock_guard lock(handlerMutex_);
            if (showHandler_) {
                showHandler_();
                shown = true;
            }
        }
        const char* reply = shown ? kShownReply : kHeadlessReply;
        writeAll(client.fd, reply, std::strlen(reply));
    }
}

namespace {
std::mutex gInstanceMutex;
std::unique_ptr<SingleInstance> gInstance;
}  // namespace

std::optional<int> claimSingleInstance(bool headless) {
    std::lock_guard lock(gInstanceMutex);
    if (gInstance) return std::nullopt;
    auto instance = std::make_unique<SingleInstance>(headless ? SingleInstance::Mode::headless
                                                              : SingleInstance::Mode::windowed);
    switch (instance->claim()) {
        case SingleInstance::Result::primary:
            gInstance = std::move(instance);
            return std::nullopt;
        case SingleInstance::Result::shownExisting: return 0;
        case SingleInstance::Result::alreadyRunning: break;
    }
    std::fprintf(stderr, "velmora: %s\n", SingleInstance::alreadyRunningMessage().c_str());
    return 1;
}

void setShowWindowHandler(std::function<void()> handler) {
    std::lock_guard lock(gInstanceMutex);
    if (gInstance) gInstance->setShowHandler(std::move(handler));
}

}  // namespace velmora::gui
