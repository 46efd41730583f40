// Pieces shared by the PipeWire system object, its stream units and the
// plug-in host's side of PipeWire (PipeWireHost.h).
#pragma once

#include "velmora/hal/CoreAudioTypes.h"

#include <pipewire/pipewire.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <pipewire/extensions/metadata.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>
#include <spa/utils/json.h>
#pragma GCC diagnostic pop

namespace velmora::hal::pwimpl {

// How velmora-halhost marks the sources it publishes: the marker, and the
// socket of the host that made the node (another host in the same session
// has nodes of its own). The application reads them to tell the plug-in's
// device; the host to find its own sources again.
inline constexpr const char* kPlugInDeviceKey = "velmora.halhost.device";
inline constexpr const char* kPlugInOwnerKey = "velmora.halhost.owner";
// The class of those sources: a virtual source, which recorders and the
// session manager treat as a microphone.
inline constexpr const char* kVirtualSourceClass = "Audio/Source/Virtual";

// One audio node as the registry and its info/params describe it.
struct NodeInfo {
    AudioObjectID id = 0;
    std::string serial;  // object.serial: unique for the daemon's life, unlike IDs
    std::string name;
    std::string description;
    std::string nick;
    std::string mediaClass;
    bool plugIn = false;                        // published by velmora-halhost
    std::string owner;                          // the socket of the host that marked it so
    UInt32 propRate = 0, propChannels = 0;      // audio.rate / audio.channels properties
    UInt32 nodeRate = 0;                        // the rate a node.rate of "1/N" asks the graph for
    UInt32 positionChannels = 0;                // entries of audio.position
    UInt32 formatRate = 0, formatChannels = 0;  // negotiated Format param
    UInt32 enumRate = 0, enumChannels = 0;      // first EnumFormat param (defaults of choices)

    bool hasOutput() const { return mediaClass == "Audio/Sink" || mediaClass == "Audio/Duplex"; }
    bool hasInput() const {
        return mediaClass == "Audio/Source" || mediaClass == kVirtualSourceClass || mediaClass == "Audio/Duplex";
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
// running unit), or the plug-in host's. Lives while the system or any of its
// units does.
class Loop {
public:
    enum class Scheduling {
        normal,
        // The context loads the real-time client configuration (the one
        // pw-record and other audio clients load), which gives its data
        // thread real-time scheduling where that is allowed; where it does
        // not exist (releases that put the real-time module into the default
        // one), the default configuration.
        realtime,
    };
    // Null when PipeWire's library cannot start a loop.
    static std::shared_ptr<Loop> create(const char* name = "velmora-pw", Scheduling scheduling = Scheduling::normal);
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

// A raw float32 format at `rate` with `channels` (mono, stereo, or
// unpositioned beyond), as the one EnumFormat param of a stream.
inline const spa_pod* buildFloatFormat(spa_pod_builder* b, UInt32 rate, UInt32 channels) {
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = rate;
    info.channels = channels;
    if (channels == 1) {
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    } else if (channels == 2) {
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
    } else {
        info.flags |= SPA_AUDIO_FLAG_UNPOSITIONED;
    }
    return spa_format_audio_raw_build(b, SPA_PARAM_EnumFormat, &info);
}

// Data thread: one cycle of a mono float32 output stream. Dequeues a buffer,
// lets `fill(samples, frames)` write as many frames as the graph asked for
// (at most the buffer's room) and queues it again. Allocates nothing and
// waits for nothing; `fill` must do the same.
template <typename Fill>
void renderMono(pw_stream* stream, Fill&& fill) {
    pw_buffer* b = pw_stream_dequeue_buffer(stream);
    if (!b) return;
    spa_buffer* buf = b->buffer;
    auto* dst = static_cast<float*>(buf->datas[0].data);
    if (!dst) {
        pw_stream_queue_buffer(stream, b);
        return;
    }
    UInt32 frames = buf->datas[0].maxsize / sizeof(float);
    if (b->requested && b->requested < frames) frames = UInt32(b->requested);
    fill(dst, frames);
    buf->datas[0].chunk->offset = 0;
    buf->datas[0].chunk->stride = sizeof(float);
    buf->datas[0].chunk->size = frames * sizeof(float);
    pw_stream_queue_buffer(stream, b);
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
