// Pieces shared by the PipeWire system object and its stream units.
#pragma once

#include <pipewire/pipewire.h>

#include <chrono>
#include <memory>
#include <string>

#include "velmora/hal/CoreAudioTypes.h"

namespace velmora::hal::pwimpl {

// One audio node as the registry and its info/params describe it.
struct NodeInfo {
    AudioObjectID id = 0;
    std::string serial;  // object.serial: unique for the daemon's life, unlike IDs
    std::string name;
    std::string description;
    std::string nick;
    std::string mediaClass;
    bool plugIn = false;  // published by velmora-halhost
    std::string owner;    // the socket of the host that marked it so
    UInt32 propRate = 0, propChannels = 0;      // audio.rate / audio.channels properties
    UInt32 nodeRate = 0;                        // the rate a node.rate of "1/N" asks the graph for
    UInt32 positionChannels = 0;                // entries of audio.position
    UInt32 formatRate = 0, formatChannels = 0;  // negotiated Format param
    UInt32 enumRate = 0, enumChannels = 0;      // first EnumFormat param (defaults of choices)

    bool hasOutput() const { return mediaClass == "Audio/Sink" || mediaClass == "Audio/Duplex"; }
    bool hasInput() const {
        return mediaClass == "Audio/Source" || mediaClass == "Audio/Source/Virtual" || mediaClass == "Audio/Duplex";
    }
    std::string displayName() const {
        if (!description.empty()) return description;
        if (!nick.empty()) return nick;
        return name;
    }
    // The rate and channel count a capture from this node delivers without
    // conversion: the properties first, then the negotiated format, then the
    // offered format, then the rate the node asks the graph for, then the
    // graph's default rate.
    UInt32 captureRate() const;
    UInt32 captureChannels() const;
};

constexpr UInt32 kGraphDefaultRate = 48000;

// The PipeWire thread loop and context every connection of one
// PipeWireAudioSystem uses (the system's registry connection and one core per
// running unit). Lives while the system or any of its units does.
class Loop {
public:
    static std::shared_ptr<Loop> create();
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    pw_thread_loop* threadLoop() const { return loop_; }
    pw_context* context() const { return context_; }
    void lock() { pw_thread_loop_lock(loop_); }
    void unlock() { pw_thread_loop_unlock(loop_); }
    bool inLoopThread() const { return pw_thread_loop_in_thread(loop_); }
    void signal() { pw_thread_loop_signal(loop_, false); }
    // With the lock held: waits until `done()` is true or `timeout` has passed
    // since `start`. Returns done(). Never call from the loop thread.
    template <typename Pred>
    bool waitLocked(std::chrono::steady_clock::time_point start, std::chrono::milliseconds timeout, Pred done);

private:
    Loop() = default;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
};

class LoopGuard {
public:
    explicit LoopGuard(Loop& loop) : loop_(loop) { loop_.lock(); }
    ~LoopGuard() { loop_.unlock(); }
    LoopGuard(const LoopGuard&) = delete;
    LoopGuard& operator=(const LoopGuard&) = delete;

private:
    Loop& loop_;
};

template <typename Pred>
bool Loop::waitLocked(std::chrono::steady_clock::time_point start, std::chrono::milliseconds timeout, Pred done) {
    const auto deadline = start + timeout;
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
        timespec abstime{};
        pw_thread_loop_get_time(loop_, &abstime, left);
        pw_thread_loop_timed_wait_full(loop_, &abstime);
    }
    return true;
}

// What the units need from the system: node look-ups (connecting when needed).
class NodeDirectory {
public:
    virtual ~NodeDirectory() = default;
    // 0 and *out filled, kAudioHardwareNotRunningError, or
    // kAudioHardwareBadObjectError when no such node exists.
    virtual OSStatus lookupNode(AudioObjectID id, NodeInfo* out) = 0;
};

}  // namespace velmora::hal::pwimpl

namespace velmora::hal {
class PlaybackUnit;
class CaptureUnit;
class SoundPlaybackUnit;
struct Sound;
}  // namespace velmora::hal

namespace velmora::hal::pwimpl {

std::unique_ptr<PlaybackUnit> makePlaybackUnit(std::shared_ptr<Loop> loop, std::shared_ptr<NodeDirectory> directory,
                                               std::chrono::milliseconds timeout);
std::unique_ptr<CaptureUnit> makeCaptureUnit(std::shared_ptr<Loop> loop, std::shared_ptr<NodeDirectory> directory,
                                             std::chrono::milliseconds timeout);
// Null when `sound` is not playable.
std::unique_ptr<SoundPlaybackUnit> makeSoundPlaybackUnit(std::shared_ptr<Loop> loop, Sound sound,
                                                       std::chrono::milliseconds timeout);

}  // namespace velmora::hal::pwimpl
