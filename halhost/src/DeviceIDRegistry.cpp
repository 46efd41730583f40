// Device IDs. A device's ID is its source's PipeWire node ID, and PipeWire
// hands the most recently freed global ID to the next object. A device
// published again (its bundle removed and back, PipeWire restarted, its
// source destroyed by someone) would often get back the ID its previous
// incarnation had, and a client still holding that ID would reach the new
// device unawares. A host restart or a bundle replaced in place does not
// publish the device again: its source outlives the host and is adopted, and
// the ID stays (hal/src/pipewire/LingeringSources.h).
//
// So the IDs once used for a device are remembered, in the socket's private
// directory so that they outlive the host process (the IDs mean something
// only as long as the user's audio session and its clients live, which is
// also the runtime directory's life). Before a node is made, placeholder
// objects take the IDs PipeWire would hand out next for as long as those are
// used ones; the first fresh one is recorded as used, on disk, and only then
// freed again, right before the node asks for an ID, so that the node takes
// it. Recording before the node exists means even a kill -9 at any moment
// cannot lose the record of an ID a client may have seen. Should another
// client's object slip in between and the node end up on a used ID, the node
// is made again; clients reach a device through the host only once its ID
// was checked (Device::id).
#include "HostCore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace velmora::halhost {

namespace {

// Used IDs remembered; the oldest are forgotten beyond this.
constexpr std::size_t kRememberedIDs = 4096;
// Placeholders held per PipeWire connection. Each is a node without ports in
// PipeWire; a connection needs one per used ID it would otherwise be handed.
constexpr std::size_t kMaxPlaceholders = 256;
// Times a device is made again after its node landed on a used ID before it
// is kept on that ID (with a warning) rather than leaving it unpublished.
constexpr int kMaxIDRetries = 4;
// Upper bound of the file read at start (4096 IDs of 10 digits and a newline).
constexpr std::size_t kMaxFileSize = kRememberedIDs * 11;

}  // namespace

void Host::loadRetiredIDs() {
    std::string dir = options.socketPath.substr(0, options.socketPath.find_last_of('/'));
    retiredFile = dir + "/halhost.ids";
    // Only a regular file is read: never wait on a FIFO or follow a link.
    int fd = ::open(retiredFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        text.resize(kMaxFileSize);
        std::size_t got = 0;
        while (got < text.size()) {
            ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n <= 0) break;
            got += std::size_t(n);
        }
        text.resize(got);
    }
    ::close(fd);
    std::uint64_t value = 0;
    bool inNumber = false;
    for (char ch : text + "\n") {
        if (ch >= '0' && ch <= '9') {
            value = value * 10 + std::uint64_t(ch - '0');
            if (value > 0xFFFFFFFFu) value = kNoID;  // rejected below
            inNumber = true;
        } else {
            if (inNumber && value < kNoID) rememberID(std::uint32_t(value), false);
            value = 0;
            inNumber = false;
        }
    }
}

void Host::rememberID(std::uint32_t id, bool save) {
    if (id == kNoID || !retiredIDs.insert(id).second) return;
    retiredOrder.push_back(id);
    while (retiredOrder.size() > kRememberedIDs) {
        retiredIDs.erase(retiredOrder.front());
        retiredOrder.pop_front();
    }
    if (save) saveRetiredIDs();
}

// Written to a new file, flushed to disk and renamed over the old one, so a
// crash at any point leaves either the old list or the new one.
void Host::saveRetiredIDs() {
    if (retiredFile.empty()) return;
    std::string tmp = retiredFile + ".tmp";
    std::string text;
    for (auto v : retiredOrder) text += std::to_string(v) + "\n";
    bool ok = false;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        std::size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += std::size_t(n);
        }
        ok = done == text.size() && ::fsync(fd) == 0;
        ok = ::close(fd) == 0 && ok;
        ok = ok && ::rename(tmp.c_str(), retiredFile.c_str()) == 0;
        if (!ok) ::unlink(tmp.c_str());
    }
    if (ok) {
        std::string dir = retiredFile.substr(0, retiredFile.find_last_of('/'));
        int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
        retiredSaveFailed = false;
    } else if (!retiredSaveFailed) {
        // The IDs stay fresh while this host runs; a restarted one may
        // hand out an ID used before.
        std::fprintf(stderr, "velmora-halhost: cannot record used device IDs in %s: %s\n", retiredFile.c_str(),
                     errnoText().c_str());
        retiredSaveFailed = true;
    }
}

// Placeholders that landed on used IDs are kept until the connection ends:
// destroying a node while another client (the Pulse server, the session
// manager) is still asking it for its parameters can leave that client
// waiting for ever, and a kept one also keeps its ID from the next device.
// The fresh one is destroyed at once, before the node is made on the same
// connection: PipeWire handles one client's messages in order and gives the
// freed ID to the next object.
void Host::reserveFreshIDLocked(Device& d) {
    d.expectedID = kNoID;
    while (pw->placeholderCountLocked() < kMaxPlaceholders) {
        std::uint32_t id = pw->makePlaceholderLocked();
        if (id == kNoID) return;
        if (retiredIDs.count(id)) continue;  // kept
        d.expectedID = id;
        rememberID(id, true);
        pw->dropPlaceholderLocked(id);
        return;
    }
}

void Host::adoptNodeIDs() {
    for (int round = 0; round <= kMaxIDRetries; ++round) {
        std::vector<Device*> again;
        for (auto& p : plugins) {
            for (auto& dp : p->devices) {
                Device& d = *dp;
                std::uint32_t node = d.nodeID();
                if (d.id != kNoID || node == kNoID) continue;
                // An adopted source is this same device's, made by an
                // earlier run under an ID that was fresh then.
                if (d.feed->adopted() || node == d.expectedID || !retiredIDs.count(node) ||
                    d.idRetries >= kMaxIDRetries) {
                    if (!d.feed->adopted() && node != d.expectedID && retiredIDs.count(node))
                        std::fprintf(stderr, "velmora-halhost: %s keeps ID %u, which an earlier device had\n",
                                     d.uid.c_str(), node);
                    rememberID(node, true);
                    d.id = node;
                    d.idRetries = 0;
                } else {
                    again.push_back(&d);
                }
            }
        }
        if (again.empty()) return;
        for (Device* d : again) {
            std::fprintf(stderr,
                         "velmora-halhost: the node for %s got ID %u, which an earlier device had; "
                         "making it again\n",
                         d->uid.c_str(), d->nodeID());
            ++d->idRetries;
            {
                pwhost::Session::Guard g(*pw);
                destroyFeedLocked(*d);
                releaseSourceLocked(*d, true);
            }
            publishNode(*d);
        }
    }
}

}  // namespace velmora::halhost
