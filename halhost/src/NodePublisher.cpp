// Per plug-in device a source that outlives this process and the host's own
// stream that feeds it, whose process callback runs the plug-in's IO cycle
// (the PipeWire side of both is hal::pwhost::SourceFeed); which source a
// device adopts, which are removed; the connection kept and made again after
// PipeWire restarts; configuration changes the plug-ins ask for.
#include "HostCore.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace velmora::halhost {

void Device::feedStreaming(bool streaming) {
    auto* iface = plugin->iface();
    auto driver = plugin->driver();
    if (streaming) {
        if (!ioRunning && iface->StartIO && iface->StartIO(driver, pluginID, kHostClientID) == kAudioHardwareNoError)
            ioRunning = true;
    } else {
        // Paused, disconnected or failed: the plug-in's IO stops with it.
        stopIO();
    }
}

void Device::stopIO() {
    if (!ioRunning) return;
    if (plugin->iface()->StopIO) plugin->iface()->StopIO(plugin->driver(), pluginID, kHostClientID);
    ioRunning = false;
    Host::logReadCounters(*this, "when its IO stopped");
}

// PipeWire's data thread: one IO cycle. No allocation, no waiting: the IO
// state is only tried, and a busy or paused device gives silence.
void Device::feedCycle(float* dst, std::uint32_t frames, double sampleTime) {
    int expected = ioIdle;
    if (!ioState.compare_exchange_strong(expected, ioBusy, std::memory_order_acquire)) {
        std::memset(dst, 0, frames * sizeof(float));
        return;
    }
    auto* iface = plugin->iface();
    auto driver = plugin->driver();
    AudioServerPlugInIOCycleInfo info{};
    info.mIOCycleCounter = ++cycle;
    info.mNominalIOBufferFrameSize = frames;
    // The graph's position in device frames, so the plug-in can tell a
    // cycle that never reached it (an xrun) from one that did.
    if (sampleTime >= 0) {
        info.mInputTime.mSampleTime = sampleTime;
        info.mInputTime.mFlags = kAudioTimeStampSampleTimeValid;
    }
    const UInt32 op = kAudioServerPlugInIOOperationReadInput;
    if (iface->BeginIOOperation) iface->BeginIOOperation(driver, pluginID, kHostClientID, op, frames, &info);
    OSStatus st = iface->DoIOOperation ? iface->DoIOOperation(driver, pluginID, inputStreamID, kHostClientID, op,
                                                              frames, &info, dst, nullptr)
                                       : kAudioHardwareUnsupportedOperationError;
    if (iface->EndIOOperation) iface->EndIOOperation(driver, pluginID, kHostClientID, op, frames, &info);
    ioState.store(ioIdle, std::memory_order_release);
    if (st != kAudioHardwareNoError) std::memset(dst, 0, frames * sizeof(float));
}

// With the loop lock held: adopts the source an earlier run left for this
// device, or asks PipeWire for a new one under a fresh ID.
void Host::makeSourceLocked(Device& d) {
    if (!pw->connected() || d.feed->hasSourceLocked()) return;
    const auto rate = std::uint32_t(d.rate + 0.5);
    auto taken = [&](std::uint32_t id) {
        for (auto& p : plugins)
            for (auto& other : p->devices)
                if (other.get() != &d && other->nodeID() == id) return true;
        return false;
    };
    if (d.feed->adoptSourceLocked(rate, taken)) return;
    reserveFreshIDLocked(d);
    d.feed->createSourceLocked(rate);
}

void Host::destroyFeedLocked(Device& d) {
    d.feed->destroyFeedLocked();
    d.stopIO();
}

void Host::releaseSourceLocked(Device& d, bool destroy) {
    d.feed->releaseSourceLocked(destroy);
    d.id = kNoID;
    d.expectedID = kNoID;
}

// Control thread: publishes one device under an ID no device had before, or
// under the ID of the source an earlier run left for it.
void Host::publishDevice(Device& d) {
    d.idRetries = 0;
    publishNode(d);
    adoptNodeIDs();
}

void Host::publishNode(Device& d) {
    pwhost::Session::Guard g(*pw);
    if (!pw->connected()) return;
    if (!d.feed->hasSourceLocked()) {
        // Whether an earlier run left a source is known only once the
        // registry has listed what exists.
        pw->waitLocked([&] { return pw->sourcesKnownLocked() || pw->lost(); });
        makeSourceLocked(d);
        pw->waitLocked([&] { return d.nodeID() != kNoID || d.feed->sourceFailed() || pw->lost(); });
    }
    if (d.nodeID() != kNoID && !d.feed->hasFeedLocked()) {
        d.feed->startFeedLocked(d.rate);
        pw->waitLocked([&] { return d.feed->feedID() != kNoID || !d.feed->hasFeedLocked() || pw->lost(); });
    }
    d.feed->linkLocked();
}

void Host::maintainSources() {
    if (!pw->connected()) return;
    std::vector<Device*> again;
    auto now = Clock::now();
    sourcesAt = Clock::time_point::max();
    {
        pwhost::Session::Guard g(*pw);
        std::vector<std::uint32_t> removed = pw->takeRemovedSourcesLocked();
        for (auto& p : plugins) {
            for (auto& dp : p->devices) {
                Device& d = *dp;
                std::uint32_t node = d.nodeID();
                if (node != kNoID && std::find(removed.begin(), removed.end(), node) != removed.end()) {
                    std::fprintf(stderr, "velmora-halhost: the source of %s was removed; making it again\n",
                                 d.uid.c_str());
                    destroyFeedLocked(d);
                    releaseSourceLocked(d, false);
                    again.push_back(&d);
                    continue;
                }
                sourcesAt = std::min(sourcesAt, d.feed->maintainLinkLocked(now));
            }
        }
    }
    for (Device* d : again) publishDevice(*d);
}

void Host::destroyOrphanSources() {
    if (!scanned || !pw->connected()) return;
    pwhost::Session::Guard g(*pw);
    // Right after connecting, what exists is not listed yet.
    pw->waitLocked([&] { return pw->sourcesKnownLocked() || pw->lost(); });
    if (!pw->sourcesKnownLocked()) return;
    std::set<std::uint32_t> inUse;
    std::set<std::string> pending;               // devices whose source is not settled yet
    std::map<std::string, std::uint32_t> rates;  // device -> the rate of its source
    for (auto& p : plugins) {
        for (auto& d : p->devices) {
            rates[d->uid] = std::uint32_t(d->rate + 0.5);
            if (d->nodeID() != kNoID)
                inUse.insert(d->nodeID());
            else
                pending.insert(d->uid);
        }
    }
    std::vector<std::pair<std::uint32_t, std::string>> doomed;
    for (const auto& [id, source] : pw->sourcesLocked()) {
        if (inUse.count(id) || pending.count(source.name)) continue;
        // One in another format than the device's is not one this host
        // made for it now, so not its to take away.
        if (auto r = rates.find(source.name); r != rates.end() && r->second != source.rate) continue;
        doomed.emplace_back(id, source.name);
    }
    for (const auto& [id, name] : doomed) {
        std::fprintf(stderr, "velmora-halhost: removing the source %u (%s) of a device no longer here\n", id,
                     name.c_str());
        pw->destroySourceLocked(id);
    }
    pw->removeUnservedStraysLocked();
}

// Control thread: (re)connects with a growing pause after each failure.
void Host::maintainConnection() {
    bool connected = pw->maintain([this] {
        for (auto& p : plugins) {
            for (auto& d : p->devices) {
                destroyFeedLocked(*d);
                releaseSourceLocked(*d, false);
            }
        }
    });
    if (!connected) return;
    std::fprintf(stderr, "velmora-halhost: connected to PipeWire\n");
    for (auto& p : plugins)
        for (auto& d : p->devices) publishDevice(*d);
    destroyOrphanSources();
}

void Host::performChange(const PendingChange& c) {
    Device* d = deviceFor(c.generation, c.device);
    PlugIn* p = nullptr;
    for (auto& pl : plugins)
        if (pl->context->generation == c.generation) p = pl.get();
    if (!p) return;
    auto* iface = p->iface();
    pw->lock();
    // Pause IO: wait for a cycle in progress to end, then keep the data
    // thread out (it outputs silence meanwhile).
    bool paused = false;
    if (d) {
        for (int i = 0; i < 2000; ++i) {
            int expected = ioIdle;
            if (d->ioState.compare_exchange_strong(expected, ioPaused)) {
                paused = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    bool restart = d && d->ioRunning;
    if (restart) iface->StopIO(p->driver(), d->pluginID, kHostClientID);
    OSStatus st = iface->PerformDeviceConfigurationChange
                      ? iface->PerformDeviceConfigurationChange(p->driver(), c.device, c.action, nullptr)
                      : kAudioHardwareUnsupportedOperationError;
    if (restart) iface->StartIO(p->driver(), d->pluginID, kHostClientID);
    if (d && st == kAudioHardwareNoError) {
        double rate = readRate(*p, d->pluginID);
        if (rate > 0 && rate != d->rate) {
            d->rate = rate;
            d->feed->setRateLocked(rate);
        }
    }
    if (paused) d->ioState.store(ioIdle);
    pw->unlock();
    if (st != kAudioHardwareNoError)
        std::fprintf(stderr, "velmora-halhost: configuration change %llu refused (%d)\n",
                     static_cast<unsigned long long>(c.action), int(st));
}

}  // namespace velmora::halhost
