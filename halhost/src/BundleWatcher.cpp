// Bundles: loading every *.driver bundle of the plug-in directory, following
// the directory with inotify (bundles added, replaced or removed), unloading,
// and the host table through which plug-ins call back.
#include "HostCore.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace velmora::halhost {

namespace {

// The rate of the samples Velmora pushes into its virtual microphone
// (kVelmoraPushPropertySelector), whatever the device's nominal rate.
constexpr Float64 kVelmoraPushSampleRate = 16000.0;

// Joins device, inode, size and modification time, as in "2049:77:512:1000.5". A path that cannot
// be read gives "-", so a file that appears later changes the signature.
std::string fileIdentity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "-";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// What identifies one version of a bundle: its directory, its dictionary and
// its shared object (whatever name the dictionary gives it).
std::string bundleSignature(const std::string& bundle) {
    // The dictionary is included by path, so rewriting it in place changes the signature even
    // though the bundle directory's own entry stays the same.
    std::string sig = fileIdentity(bundle) + "|" + fileIdentity(bundle + "/Contents/Info.json");
    std::string linuxDir = bundle + "/Contents/Linux";
    if (DIR* d = ::opendir(linuxDir.c_str())) {
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
        ::closedir(d);
        // readdir promises no order; without sorting, an unchanged bundle could yield a different
        // signature and be reloaded for nothing.
        std::sort(names.begin(), names.end());
        for (const auto& n : names)
            if (n != "." && n != "..") sig += "|" + n + "=" + fileIdentity(linuxDir + "/" + n);
    }
    return sig;
}

// Compares real paths, so links and ".." are resolved first. A path that cannot be resolved counts
// as outside, and so does the directory itself.
bool isUnder(const std::string& path, const std::string& dir) {
    char real[PATH_MAX];
    char realDir[PATH_MAX];
    if (!::realpath(path.c_str(), real) || !::realpath(dir.c_str(), realDir)) return false;
    std::string p(real), d(realDir);
    // The closing slash makes the prefix end at a whole name: without it "/plug/ab/x" would count
    // as under "/plug/a". The root already ends in one.
    if (d != "/") d += "/";
    return p.compare(0, d.size(), d) == 0;
}

// Reads an array property in two steps, size and then data. Any failure gives an empty list, so
// callers cannot tell an error from a property with no elements.
template <typename T>
std::vector<T> readList(PlugIn& p, AudioObjectID obj, AudioObjectPropertySelector sel, UInt32 scope) {
    AudioObjectPropertyAddress a{sel, scope, kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    auto* iface = p.iface();
    if (iface->GetPropertyDataSize(p.driver(), obj, ::getpid(), &a, 0, nullptr, &size) != kAudioHardwareNoError)
        return {};
    // The size comes from the plug-in, so it is bounded before memory is allocated for it.
    if (size > proto::kMaxValueSize) return {};
    // Rounds down to whole elements: 10 bytes of 4-byte IDs make room for 2.
    std::vector<T> v(size / sizeof(T));
    UInt32 got = 0;
    if (v.empty() || iface->GetPropertyData(p.driver(), obj, ::getpid(), &a, 0, nullptr, UInt32(v.size() * sizeof(T)),
                                            &got, v.data()) != kAudioHardwareNoError)
        return {};
    // The plug-in may return less than it announced. The minimum keeps an overlarge count from
    // growing the list with elements nobody wrote.
    v.resize(std::min<std::size_t>(v.size(), got / sizeof(T)));
    return v;
}

}  // namespace

// Called by plug-ins, from whatever thread they use, so it only queues and wakes the host. The
// entry carries the generation and not a pointer, because the plug-in may be gone when it is
// handled.
OSStatus Host::propertiesChanged(AudioServerPlugInHostRef hostRef, AudioObjectID object, UInt32 count,
                                 const AudioObjectPropertyAddress* addresses) {
    if (!hostRef || (count && !addresses)) return kAudioHardwareIllegalOperationError;
    // Valid because load() gives the plug-in the address of the context's table, which must
    // therefore stay the first member of HostContext.
    auto* ctx = reinterpret_cast<const HostContext*>(hostRef);
    PendingNotification n{ctx->generation, object, {addresses, addresses + count}};
    {
        std::lock_guard<std::mutex> g(ctx->host->queueMutex);
        ctx->host->notifications.push_back(std::move(n));
    }
    // Waking after the lock is released spares the woken thread from waiting on it.
    ctx->host->wake();
    return kAudioHardwareNoError;
}

// Queues the request instead of performing it, so the plug-in is not re-entered from inside its
// own call. runAtPushRate takes such requests out itself for a plug-in still being loaded.
OSStatus Host::requestConfigurationChange(AudioServerPlugInHostRef hostRef, AudioObjectID device, UInt64 action,
                                          void*) {
    if (!hostRef) return kAudioHardwareIllegalOperationError;
    auto* ctx = reinterpret_cast<const HostContext*>(hostRef);
    {
        std::lock_guard<std::mutex> g(ctx->host->queueMutex);
        ctx->host->changes.push_back({ctx->generation, device, action});
    }
    ctx->host->wake();
    return kAudioHardwareNoError;
}

OSStatus Host::copyFromStorage(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef* out) {
    // Cleared so that a plug-in ignoring the status finds null and not a stray pointer.
    if (out) *out = nullptr;
    return kAudioHardwareUnsupportedOperationError;
}

OSStatus Host::writeToStorage(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef) {
    return kAudioHardwareUnsupportedOperationError;
}

OSStatus Host::deleteFromStorage(AudioServerPlugInHostRef, CFStringRef) {
    return kAudioHardwareUnsupportedOperationError;
}

OSStatus Host::readString(PlugIn& p, AudioObjectID obj, AudioObjectPropertySelector sel, std::string* out) {
    AudioObjectPropertyAddress a{sel, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    CFStringRef s = nullptr;
    UInt32 size = 0;
    OSStatus st = p.iface()->GetPropertyData(p.driver(), obj, ::getpid(), &a, 0, nullptr, sizeof(s), &size, &s);
    if (st != kAudioHardwareNoError) return st;
    // The type is checked before any string function sees the object.
    if (size != sizeof(s) || !CFIsObjectOfType(s, kCFStringTypeID)) return kAudioHardwareUnspecifiedError;
    out->assign(CFStringGetCStringPtr(s), std::size_t(CFStringGetLength(s)));
    // The plug-in hands over a reference with the value; it is given back once the text is in out.
    CFRelease(s);
    return kAudioHardwareNoError;
}

// Returns 0 for a rate that cannot be read or used, which callers test for. The range is written
// as a negated condition so that NaN, for which both comparisons are false, is refused too.
double Host::readRate(PlugIn& p, AudioObjectID device) {
    AudioObjectPropertyAddress a{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                 kAudioObjectPropertyElementMain};
    Float64 rate = 0;
    UInt32 size = 0;
    if (p.iface()->GetPropertyData(p.driver(), device, ::getpid(), &a, 0, nullptr, sizeof(rate), &size, &rate) !=
            kAudioHardwareNoError ||
        size != sizeof(rate) || !(rate >= 1000 && rate <= 768000))
        return 0;
    return rate;
}

// Returns null with the reason in error. The plug-in is not yet in plugins and its devices are not
// published; rescan() does both after success.
std::unique_ptr<PlugIn> Host::load(const std::string& bundle, const std::string& signature, std::string* error) {
    auto p = std::make_unique<PlugIn>();
    p->bundlePath = bundle;
    p->signature = signature;
    hal::PlugInBundleInfo info;
    if (!hal::readPlugInBundleInfo(bundle, &info, error)) return nullptr;
    // Code is loaded only from inside the configured directory, never
    // through a link that leads elsewhere.
    if (!isUnder(info.executablePath, pluginDirReal)) {
        *error = "its shared object lies outside the plug-in directory";
        return nullptr;
    }
    // Must follow the location check, since loading a shared object can already run its
    // initializers.
    p->loaded = hal::loadPlugInBundle(bundle, error);
    if (!p->loaded) return nullptr;
    auto* iface = p->iface();
    // AddDeviceClient, RemoveDeviceClient and PerformDeviceConfigurationChange are not demanded
    // here; they are optional and tested where they are called.
    if (!iface || !iface->Initialize || !iface->HasProperty || !iface->IsPropertySettable ||
        !iface->GetPropertyDataSize || !iface->GetPropertyData || !iface->SetPropertyData || !iface->StartIO ||
        !iface->StopIO || !iface->DoIOOperation) {
        *error = "its driver interface lacks required operations";
        return nullptr;
    }
    // Allocated separately so that the table's address, which the plug-in is given, holds while
    // the PlugIn changes hands.
    p->context = std::make_unique<HostContext>();
    p->context->table.PropertiesChanged = &Host::propertiesChanged;
    p->context->table.CopyFromStorage = &Host::copyFromStorage;
    p->context->table.WriteToStorage = &Host::writeToStorage;
    p->context->table.DeleteFromStorage = &Host::deleteFromStorage;
    p->context->table.RequestDeviceConfigurationChange = &Host::requestConfigurationChange;
    p->context->host = this;
    // Set before Initialize, during which the plug-in may already call back. A bundle loaded again
    // gets a new number, so entries queued by its former instance no longer match.
    p->context->generation = nextGeneration++;
    if (OSStatus st = iface->Initialize(p->driver(), &p->context->table)) {
        *error = "Initialize failed with status " + std::to_string(st);
        return nullptr;
    }
    for (AudioObjectID devID : readList<AudioObjectID>(*p, kAudioObjectPlugInObject, kAudioPlugInPropertyDeviceList,
                                                       kAudioObjectPropertyScopeGlobal)) {
        auto streams = readList<AudioObjectID>(*p, devID, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput);
        if (streams.empty()) continue;  // only devices with input are published
        // On the heap, so the address given to the feed below stays good when the pointer moves
        // into p->devices.
        auto d = std::make_unique<Device>();
        d->plugin = p.get();
        d->host = this;
        d->pluginID = devID;
        // Only the first input stream is used, even if the device has several.
        d->inputStreamID = streams[0];
        if (readString(*p, devID, kAudioDevicePropertyDeviceUID, &d->uid) != kAudioHardwareNoError || d->uid.empty()) {
            std::fprintf(stderr, "velmora-halhost: %s: device %u has no UID; skipped\n", bundle.c_str(), devID);
            continue;
        }
        // A missing name is no reason to skip the device, unlike a missing UID: the UID stands in
        // for it.
        if (readString(*p, devID, kAudioObjectPropertyName, &d->name) != kAudioHardwareNoError) d->name = d->uid;
        d->feed = std::make_unique<pwhost::SourceFeed>(*pw, *d, d->uid, d->name);
        d->rate = readRate(*p, devID);
        if (d->rate == 0) {
            std::fprintf(stderr, "velmora-halhost: %s: device %s has no usable rate; skipped\n", bundle.c_str(),
                         d->uid.c_str());
            continue;
        }
        // Records the value and qualifier types by selector; if a selector is listed twice, the
        // last entry wins.
        for (const auto& c : readList<AudioServerPlugInCustomPropertyInfo>(
                 *p, devID, kAudioObjectPropertyCustomPropertyInfoList, kAudioObjectPropertyScopeGlobal)) {
            d->customTypes[c.mSelector] = c.mPropertyDataType;
            d->customQualifiers[c.mSelector] = c.mQualifierDataType;
        }
        if (iface->AddDeviceClient) {
            AudioServerPlugInClientInfo ci{};
            ci.mClientID = kHostClientID;
            ci.mProcessID = ::getpid();
            ci.mIsNativeEndian = 1;
            iface->AddDeviceClient(p->driver(), devID, &ci);
        }
        p->devices.push_back(std::move(d));
    }
    for (auto& d : p->devices) runAtPushRate(*p, *d);
    return p;
}

// A device that offers the rate Velmora's samples arrive at runs at it: the
// plug-in then hands over one frame per pushed sample, and PipeWire's
// resampler converts for recorders at other rates. At any other rate the
// plug-in's linear interpolation leaves images of the pushed sound around
// the push rate and dulls its top octave. Only before the device is
// published: nothing runs its IO yet, so the change the plug-in asks for
// is performed at once.
void Host::runAtPushRate(PlugIn& p, Device& d) {
    if (d.rate == kVelmoraPushSampleRate) return;
    bool offered = false;
    // Any range containing the push rate will do: 16000 to 16000 or 8000 to 48000 qualifies, 44100
    // to 48000 does not.
    for (const auto& r : readList<AudioValueRange>(p, d.pluginID, kAudioDevicePropertyAvailableNominalSampleRates,
                                                   kAudioObjectPropertyScopeGlobal))
        offered |= r.mMinimum <= kVelmoraPushSampleRate && kVelmoraPushSampleRate <= r.mMaximum;
    if (!offered) return;
    AudioObjectPropertyAddress a{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                 kAudioObjectPropertyElementMain};
    Float64 rate = kVelmoraPushSampleRate;
    // A refusal is not a load failure; the device simply keeps the rate it had.
    if (p.iface()->SetPropertyData(p.driver(), d.pluginID, ::getpid(), &a, 0, nullptr, sizeof(rate), &rate) !=
        kAudioHardwareNoError)
        return;
    std::deque<PendingChange> asked;
    {
        std::lock_guard<std::mutex> g(queueMutex);
        // Matches by generation, so it takes all requests of this plug-in, including any queued
        // during Initialize, and leaves those of other plug-ins in order.
        auto mine = [&](const PendingChange& c) { return c.generation == p.context->generation; };
        std::copy_if(changes.begin(), changes.end(), std::back_inserter(asked), mine);
        changes.erase(std::remove_if(changes.begin(), changes.end(), mine), changes.end());
    }
    // Runs after queueMutex is released: the plug-in may call the host table from here, and those
    // functions lock the same mutex.
    if (p.iface()->PerformDeviceConfigurationChange)
        for (const auto& c : asked)
            p.iface()->PerformDeviceConfigurationChange(p.driver(), c.device, c.action, nullptr);
    // Asks the plug-in for the rate it ended up with instead of assuming the change took hold. If
    // the reading fails, the earlier rate stands.
    if (double now = readRate(p, d.pluginID); now > 0) d.rate = now;
}

void Host::unload(PlugIn& p) {
    // The sources stay: a device that comes back with the bundle's next
    // version adopts its source, and destroyOrphanSources removes the
    // others.
    {
        // Feeds and sources are dealt with first, under the session's guard, which ends before the
        // plug-in is called below.
        pwhost::Session::Guard g(*pw);
        for (auto& d : p.devices) {
            destroyFeedLocked(*d);
            releaseSourceLocked(*d, false);
        }
    }
    auto* iface = p.iface();
    for (auto& d : p.devices) {
        if (iface->RemoveDeviceClient) {
            AudioServerPlugInClientInfo ci{};
            ci.mClientID = kHostClientID;
            ci.mProcessID = ::getpid();
            ci.mIsNativeEndian = 1;
            iface->RemoveDeviceClient(p.driver(), d->pluginID, &ci);
        }
    }
    // The devices go while the plug-in's code is still loaded; after the next line its interface
    // must not be called.
    p.devices.clear();
    p.loaded->unload();
    std::fprintf(stderr, "velmora-halhost: unloaded %s\n", p.bundlePath.c_str());
}

// Adding a path already watched returns its existing descriptor, so repeated rescans do not pile
// up watches. A missing path is passed over, as a bundle may not have all its directories yet.
void Host::watchPath(const std::string& path) {
    int wd = ::inotify_add_watch(inotifyFd, path.c_str(),
                                 IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_ATTRIB |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (wd >= 0) watches[wd] = path;
}

// Brings the loaded set in line with the directory.
void Host::rescan() {
    // Disarmed before the work starts; the next inotify event sets it again.
    rescanAt = Clock::time_point::max();
    std::map<std::string, std::string> present;  // bundle path -> signature
    if (DIR* d = ::opendir(options.pluginDir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            // 7 is the length of ".driver": "a.driver" passes, while a bare ".driver" has no name
            // before the suffix and is skipped.
            if (n.size() <= 7 || n.compare(n.size() - 7, 7, ".driver") != 0) continue;
            std::string path = options.pluginDir + "/" + n;
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
            present[path] = bundleSignature(path);
            // inotify does not look into subdirectories, so each level that matters needs its own
            // watch.
            watchPath(path);
            watchPath(path + "/Contents");
            watchPath(path + "/Contents/Linux");
        }
        ::closedir(d);
    }
    // Unload what is gone or changed.
    for (auto it = plugins.begin(); it != plugins.end();) {
        auto found = present.find((*it)->bundlePath);
        // A changed bundle is unloaded here but remains in present, so the loop further down loads
        // its new version in the same pass.
        if (found == present.end() || found->second != (*it)->signature) {
            unload(**it);
            it = plugins.erase(it);
        } else {
            ++it;
        }
    }
    // Forgets a failure once the bundle is gone or its signature differs. Until then a broken
    // bundle is not tried again at each rescan.
    for (auto it = failedSignatures.begin(); it != failedSignatures.end();) {
        auto found = present.find(it->first);
        it = (found == present.end() || found->second != it->second) ? failedSignatures.erase(it) : std::next(it);
    }
    // Load what is new.
    for (const auto& [path, sig] : present) {
        bool have = false;
        for (auto& p : plugins) have |= p->bundlePath == path;
        if (have || failedSignatures.count(path)) continue;
        std::string error;
        auto p = load(path, sig, &error);
        if (!p) {
            std::fprintf(stderr, "velmora-halhost: skipping %s: %s\n", path.c_str(), error.c_str());
            // Remembers which version failed, so replacing any file in the signature earns the
            // bundle another attempt.
            failedSignatures[path] = sig;
            continue;
        }
        for (auto& d : p->devices) publishDevice(*d);
        for (auto& d : p->devices)
            std::fprintf(stderr, "velmora-halhost: loaded %s: device %s (%s) at %.0f Hz\n", path.c_str(),
                         d->uid.c_str(), d->name.c_str(), d->rate);
        // Moves only the owning pointer; the PlugIn and its devices keep their addresses after
        // publishing.
        plugins.push_back(std::move(p));
    }
    scanned = true;
    // Comes after the loads, so a device returning with a replaced bundle can adopt its source
    // before the unclaimed ones are removed.
    destroyOrphanSources();
}

// Empties the queue without looking at what changed, since rescan() compares everything anyway.
// Each call moves the deadline back, so a steady run of events postpones the rescan until they
// pause.
void Host::onInotify() {
    // Aligned because the bytes are read in place as inotify_event records.
    alignas(inotify_event) char buf[8192];
    for (;;) {
        ssize_t n = ::read(inotifyFd, buf, sizeof(buf));
        // The loop ends when a read yields nothing or fails, so inotifyFd has to be non-blocking.
        if (n <= 0) break;
        for (char* p = buf; p < buf + n;) {
            auto* ev = reinterpret_cast<inotify_event*>(p);
            // The kernel has dropped this watch, for example because its directory was deleted, so
            // its descriptor is no longer valid.
            if (ev->mask & IN_IGNORED) watches.erase(ev->wd);
            // Records vary in length: ev->len counts the name bytes that follow the fixed part,
            // padding included.
            p += sizeof(inotify_event) + ev->len;
        }
    }
    // Installers write a bundle in several steps; act once they settle.
    rescanAt = Clock::now() + std::chrono::milliseconds(250);
}

// Returns null if the plug-in has since been unloaded or reloaded, which is how outdated queue
// entries can be recognised. The device ID alone would not do, as two plug-ins may use the same
// number.
Device* Host::deviceFor(std::uint64_t generation, AudioObjectID pluginID) {
    for (auto& p : plugins)
        if (p->context->generation == generation)
            for (auto& d : p->devices)
                if (d->pluginID == pluginID) return d.get();
    return nullptr;
}

}  // namespace velmora::halhost
