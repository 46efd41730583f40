// velmora-halhost's set-up, event loop and shut-down. The loop is the one
// control thread: it accepts and serves clients, follows the plug-in
// directory, keeps the PipeWire connection and runs queued plug-in requests.
#include "velmora/hal/CoreFoundation.h"
#include "HostCore.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace velmora::halhost {

// Adds one to the eventfd counter, which ends the loop's epoll_wait. Wakes that come before the
// loop reads it merge into one, so the work itself has to be in a queue or flag first. A failed
// write on a full counter loses nothing, because the fd is readable then anyway.
void Host::wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof(one));
}

// Level-triggered: the loop is woken again until the fd is drained. The fd stored in the event is
// what run() compares to pick a handler.
void Host::addFd(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev);
}

bool Host::startPipeWire() {
    pw = std::make_unique<pwhost::Session>(options.socketPath, "velmora-halhost", [this] { wake(); });
    return pw->start();
}

void Host::stopPipeWire() { pw->stop(); }

// Returns the exit status: 0 also when there was nothing to do, 1 when PipeWire could not be
// started or did not list its nodes.
int Host::removeSources() {
    if (socketServed(options.socketPath)) {
        std::fprintf(stderr, "velmora-halhost: a host serves %s; its sources stay\n", options.socketPath.c_str());
        return 0;
    }
    if (!startPipeWire()) return 1;
    int status = 0;
    {
        pwhost::Session::Guard g(*pw);
        if (!pw->connectLocked()) {
            // No PipeWire session: nothing of it is left to remove.
            std::fprintf(stderr, "velmora-halhost: PipeWire is not running; no sources to remove\n");
        } else {
            // A lost connection also ends the wait, since the list would never arrive; hence the
            // second look at sourcesKnownLocked() below.
            pw->waitLocked([&] { return pw->sourcesKnownLocked() || pw->lost(); });
            if (!pw->sourcesKnownLocked()) {
                std::fprintf(stderr, "velmora-halhost: PipeWire did not list its nodes\n");
                status = 1;
            }
            // Runs even after a failed listing, so sources known by then still go while the status
            // stays 1.
            for (const auto& [id, source] : pw->sourcesLocked()) {
                std::fprintf(stderr, "velmora-halhost: removing the source %u (%s)\n", id, source.name.c_str());
                pw->destroySourceLocked(id);
            }
            // The removals have to reach PipeWire before stopPipeWire() closes the connection.
            pw->roundTripLocked();
        }
    }
    stopPipeWire();
    return status;
}

int Host::run() {
    char real[PATH_MAX];
    if (!::realpath(options.pluginDir.c_str(), real)) {
        // A directory that does not exist yet is watched once it appears:
        // until then nothing is loaded.
        pluginDirReal = options.pluginDir;
    } else {
        pluginDirReal = real;
    }
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    signalFd = ::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (signalFd < 0 || wakeFd < 0 || inotifyFd < 0 || epollFd < 0) {
        std::fprintf(stderr, "velmora-halhost: setup failed: %s\n", errnoText().c_str());
        return 1;
    }
    // Comes before any PipeWire work, so a second host on the same path ends here without touching
    // the first one's sources.
    if (std::string err = openSocket(); !err.empty()) {
        std::fprintf(stderr, "velmora-halhost: %s\n", err.c_str());
        return 1;
    }
    addFd(listenFd);
    addFd(signalFd);
    addFd(wakeFd);
    addFd(inotifyFd);

    if (!startPipeWire()) return 1;
    // The used IDs must be known before the first connection can lead to a node, or an ID from an
    // earlier run would pass as fresh.
    loadRetiredIDs();
    maintainConnection();
    if (!pw->connected()) std::fprintf(stderr, "velmora-halhost: PipeWire is not reachable yet; retrying\n");

    // Watch first, then scan: a bundle added between the two still raises an inotify event.
    watchPath(options.pluginDir);
    rescan();
    std::fprintf(stderr, "velmora-halhost: serving %s, plug-ins from %s\n", options.socketPath.c_str(),
                 options.pluginDir.c_str());

    bool running = true;
    // Clients whose last turn ended at the frame limit. Their remaining requests are already in
    // the reader's buffer, so epoll would not report them.
    std::set<int> busyClients;
    while (running) {
        int timeout = -1;
        auto now = Clock::now();
        // The next deadline; time_point::max() stands for none. Without a connection the reconnect
        // time counts instead of the source upkeep.
        auto nextAt = std::min({rescanAt, pw->connected() ? sourcesAt : pw->reconnectAt()});
        if (!busyClients.empty()) {
            timeout = 0;
        } else if (nextAt != Clock::time_point::max()) {
            // The cast cuts off fractions, so one is added: 2.7 ms left gives 2 + 1 = 3. Without
            // it, 0.4 ms would become 0 and the loop would spin until the deadline.
            timeout = nextAt <= now
                          ? 0
                          : int(std::chrono::duration_cast<std::chrono::milliseconds>(nextAt - now).count()) + 1;
        }
        // The plug-in directory may appear after start, and idle clients
        // are looked for every second.
        if ((watches.empty() || !clients.empty()) && (timeout < 0 || timeout > 1000)) timeout = 1000;
        epoll_event events[32];
        int n = ::epoll_wait(epollFd, events, 32, timeout);
        // After EINTR n is -1: no event is handled, but the upkeep below still runs.
        if (n < 0 && errno != EINTR) break;
        std::set<int> stillBusy;
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == signalFd) {
                running = false;
            } else if (fd == listenFd) {
                acceptClients();
            } else if (fd == wakeFd) {
                // Reading resets the counter; left unread, it would end every later wait at once.
                // The queued work is picked up by drainQueues() below.
                std::uint64_t v;
                [[maybe_unused]] ssize_t r = ::read(wakeFd, &v, sizeof(v));
            } else if (fd == inotifyFd) {
                onInotify();
            } else {
                // Served here, so it must not get a second turn in the loop over busyClients.
                busyClients.erase(fd);
                if (serveClient(fd, events[i].events)) stillBusy.insert(fd);
            }
        }
        // EPOLLIN is only assumed here; serveClient() accepts that nothing new can be read and
        // goes on with its buffer.
        for (int fd : busyClients)
            if (serveClient(fd, EPOLLIN)) stillBusy.insert(fd);
        busyClients.swap(stillBusy);
        closeIdleClients();
        // Forgets connections closed since their turn, whose numbers a new client may get.
        for (auto it = busyClients.begin(); it != busyClients.end();)
            it = clients.count(*it) ? std::next(it) : busyClients.erase(it);
        drainQueues();
        maintainConnection();
        maintainSources();
        if (pw->takeStrayAppeared()) destroyOrphanSources();
        adoptNodeIDs();
        if (watches.empty() && ::access(options.pluginDir.c_str(), F_OK) == 0) {
            watchPath(options.pluginDir);
            if (::realpath(options.pluginDir.c_str(), real)) pluginDirReal = real;
            // Due at once, so the check below scans the new directory in this same pass.
            rescanAt = Clock::now();
        }
        if (Clock::now() >= rescanAt) rescan();
    }

    std::fprintf(stderr, "velmora-halhost: stopping\n");
    // The counters are asked of the plug-in itself, so this has to precede unload().
    for (auto& p : plugins)
        for (auto& d : p->devices)
            if (d->ioRunning) logReadCounters(*d, "at the host's stop");
    // Sources of devices whose bundle is gone (the driver was removed, and
    // the host is stopped before it noticed) go with this host; the others
    // stay for the next one, so recorders stay on them.
    {
        pwhost::Session::Guard g(*pw);
        for (auto& p : plugins) {
            struct stat st {};
            if (::stat(p->bundlePath.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            for (auto& d : p->devices) {
                destroyFeedLocked(*d);
                releaseSourceLocked(*d, true);
            }
        }
        // Done before the connection closes.
        pw->roundTripLocked();
    }
    for (auto& p : plugins) unload(*p);
    plugins.clear();
    stopPipeWire();
    while (!clients.empty()) closeClient(clients.begin()->first);
    ::close(listenFd);
    ::unlink(options.socketPath.c_str());
    // epollFd is needed until here because closeClient() takes each client out of it, and wakeFd
    // because the session's callback writes to it.
    for (int fd : {signalFd, wakeFd, inotifyFd, epollFd}) ::close(fd);
    return 0;
}

// Takes the whole queue under the lock but performs it unlocked, so a change may queue further
// ones; the loop repeats until none are left. Notifications go out last, after the changes queued
// before them have been made.
void Host::drainQueues() {
    for (;;) {
        std::deque<PendingChange> todo;
        {
            std::lock_guard<std::mutex> g(queueMutex);
            todo.swap(changes);
        }
        if (todo.empty()) break;
        for (const auto& c : todo) performChange(c);
    }
    deliverNotifications();
}

// Returns an empty string on success, otherwise the message to show. A directory that already
// exists passes through the same checks as a new one.
std::string prepareSocketDirectory(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "cannot create " + dir + ": " + errnoText();
    struct stat st {};
    // lstat does not follow a symbolic link, so a link to a directory is refused below.
    if (::lstat(dir.c_str(), &st) != 0) return "cannot inspect " + dir + ": " + errnoText();
    if (!S_ISDIR(st.st_mode)) return dir + " is not a directory";
    if (st.st_uid != ::geteuid()) return dir + " belongs to another user";
    // An existing directory with mode 0755, say, is narrowed to 0700.
    if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
        return "cannot restrict " + dir + ": " + errnoText();
    return {};
}

int runHost(const HostOptions& options) {
    auto host = std::make_unique<Host>();
    host->options = options;
    return options.removeSources ? host->removeSources() : host->run();
}

// Does nothing for a device that does not declare the status property. The host asks as a client
// would, under its own pid.
void Host::logReadCounters(const Device& d, const char* when) {
    if (d.customTypes.count(kVelmoraStatusPropertySelector) == 0) return;
    const AudioObjectPropertyAddress address{kVelmoraStatusPropertySelector, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    CFTypeRef ref = nullptr;
    UInt32 got = 0;
    OSStatus st = d.plugin->iface()->GetPropertyData(d.plugin->driver(), d.pluginID, ::getpid(), &address, 0, nullptr,
                                                     sizeof ref, &got, &ref);
    if (st != kAudioHardwareNoError || got != sizeof ref) return;
    cf::Owned<CFTypeRef> owned(ref);
    VelmoraSinkStatus s{};
    if (!CFIsObjectOfType(ref, kCFDataTypeID)) {
        owned.release();  // not an object of ours: leave it alone
        return;
    }
    auto data = static_cast<CFDataRef>(ref);
    // A longer block is accepted and only its first sizeof s bytes are used; a shorter one would
    // make the copy read past its end.
    if (CFDataGetLength(data) < CFIndex(sizeof s)) return;
    std::memcpy(&s, CFDataGetBytePtr(data), sizeof s);
    std::fprintf(stderr,
                 "velmora-halhost: %s read counters %s: %llu frames silent (nothing queued), %llu frames silent "
                 "(lock busy), %llu fill-in samples played, %llu cycles skipped\n",
                 d.uid.c_str(), when, (unsigned long long)s.mZeroFramesEmpty, (unsigned long long)s.mZeroFramesBusy,
                 (unsigned long long)s.mFillInSamples, (unsigned long long)s.mSkippedCycles);
}

}  // namespace velmora::halhost
