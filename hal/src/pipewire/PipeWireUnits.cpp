// Playback, capture and sound units: one PipeWire stream each, on a core of
// its own so that a unit's life does not depend on the system's registry
// connection.
#include "velmora/hal/AudioSystem.h"
#include "velmora/hal/PipeWireAudioSystem.h"
#include "PipeWireInternal.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace velmora::hal::pwimpl {

namespace {

// start() also spells this rate into its latency string: 320/16000 asks for 320 frames at 16000
// Hz, which is 20 ms. A new rate has to be changed in both places.
constexpr UInt32 kPlaybackRate = 16000;

// One connected stream and the core it lives on. Created and destroyed with
// the loop lock held; `process` runs on PipeWire's data thread.
class StreamHost {
public:
    StreamHost(std::shared_ptr<Loop> loop, std::chrono::milliseconds timeout)
        : loop_(std::move(loop)),
          timeout_(timeout) {}
    // Closes nothing itself. Each unit calls close() in its own destructor instead, because
    // process() and drained() are virtual: a stream still running by the time this destructor runs
    // would call into a derived part that is already gone. A new unit class must do the same.
    virtual ~StreamHost() = default;

    // Connects a stream with `props` (consumed) and one EnumFormat param.
    // Returns 0 once PipeWire has accepted the stream (paused or streaming).
    OSStatus open(pw_properties* props, spa_direction direction, const spa_pod* format) {
        // The wait further down is ended by a state change delivered on the loop thread, so
        // waiting on that very thread would block the event it waits for. The properties are freed
        // by hand here because open() owns them on every path, including the early failures.
        if (loop_->inLoopThread()) {
            pw_properties_free(props);
            return kAudioHardwareIllegalOperationError;
        }
        LoopGuard lg(*loop_);
        // Makes open() usable as a restart: whatever stream and core an earlier call left behind
        // are released before the fields are overwritten.
        closeLocked();
        core_ = pw_context_connect(loop_->context(), nullptr, 0);
        if (!core_) {
            pw_properties_free(props);
            return kAudioHardwareNotRunningError;
        }
        // pw_stream_new takes over the properties even when it fails, so from here on no error
        // path may free them again.
        stream_ = pw_stream_new(core_, "velmora", props);
        if (!stream_) {
            closeLocked();
            return kAudioHardwareUnspecifiedError;
        }
        // The listener keeps a pointer to this table for as long as it is hooked up, hence static
        // storage. One table serves all units, since the object is passed separately as the
        // listener's data.
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = &StreamHost::onStateChanged;
            e.process = &StreamHost::onProcess;
            e.drained = &StreamHost::onDrained;
            return e;
        }();
        // Both stores must come before the connect. The data thread may call process as soon as
        // the stream is connected, and onProcess skips the cycle while rtStream_ is null. state_
        // needs a fresh value because closeLocked() leaves it alone: an old STREAMING would end
        // the wait below at once as a success, and the initial UNCONNECTED as a failure.
        rtStream_.store(stream_, std::memory_order_release);
        state_ = PW_STREAM_STATE_CONNECTING;
        pw_stream_add_listener(stream_, &listener_, &events, this);
        listening_ = true;
        const spa_pod* params[] = {format};
        // MAP_BUFFERS makes the buffer memory reachable through datas[0].data, which the process
        // methods read and write. RT_PROCESS moves those calls to the data thread, which is why
        // they share only atomics and fields of their own with the rest. The device is chosen
        // through the target property, so the connect call itself gets PW_ID_ANY.
        const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                        PW_STREAM_FLAG_RT_PROCESS);
        if (pw_stream_connect(stream_, direction, PW_ID_ANY, flags, params, 1) < 0) {
            closeLocked();
            return kAudioHardwareUnspecifiedError;
        }
        // onStateChanged stores each new state and signals the loop, which lets this condition be
        // checked again. Failure states are part of the condition so that a refused stream returns
        // at once instead of using up the whole timeout.
        const bool settled = loop_->waitLocked(std::chrono::steady_clock::now(), timeout_, [this] {
            return state_ == PW_STREAM_STATE_PAUSED || state_ == PW_STREAM_STATE_STREAMING ||
                   state_ == PW_STREAM_STATE_ERROR || state_ == PW_STREAM_STATE_UNCONNECTED;
        });
        if (!settled || state_ == PW_STREAM_STATE_ERROR || state_ == PW_STREAM_STATE_UNCONNECTED) {
            // Separates a lost connection from the other failures: UNCONNECTED is reported as not
            // running, while an error state or a timeout that expired in CONNECTING becomes the
            // unspecified error.
            const bool gone = state_ == PW_STREAM_STATE_UNCONNECTED;
            closeLocked();
            return gone ? kAudioHardwareNotRunningError : kAudioHardwareUnspecifiedError;
        }
        return kAudioHardwareNoError;
    }

    void close() {
        if (loop_->inLoopThread()) return;
        LoopGuard lg(*loop_);
        closeLocked();
    }

    // Tells whether a stream exists, not whether it is healthy: one that fails after open() has
    // returned still counts as open until close() or the next open(). The capture unit uses this
    // to refuse changes while a stream exists.
    bool isOpen() {
        LoopGuard lg(*loop_);
        return stream_ != nullptr;
    }

protected:
    // Data thread.
    virtual void process(pw_stream* stream) = 0;
    // Loop thread: a drain the unit asked for (pw_stream_flush) is done.
    virtual void drained(pw_stream*) {}

private:
    void closeLocked() {
        if (stream_) {
            // Unhooked before the destroy, so that the state changes of the teardown do not reach
            // this object.
            if (listening_) spa_hook_remove(&listener_);
            listening_ = false;
            // Destroying the stream detaches it from the data thread first, so
            // no process call runs after this returns.
            pw_stream_destroy(stream_);
            stream_ = nullptr;
            rtStream_.store(nullptr, std::memory_order_release);
        }
        // The core goes last because the stream lives on it.
        if (core_) {
            pw_core_disconnect(core_);
            core_ = nullptr;
        }
    }

    static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
        auto* self = static_cast<StreamHost*>(data);
        self->state_ = state;
        self->loop_->signal();
    }

    static void onProcess(void* data) {
        auto* self = static_cast<StreamHost*>(data);
        // Reads the atomic copy because the data thread does not hold the loop lock that guards
        // stream_. A null pointer means the stream is not published, and the cycle is skipped.
        if (pw_stream* stream = self->rtStream_.load(std::memory_order_acquire)) self->process(stream);
    }

    static void onDrained(void* data) {
        auto* self = static_cast<StreamHost*>(data);
        if (self->stream_) self->drained(self->stream_);
    }

    std::shared_ptr<Loop> loop_;
    std::chrono::milliseconds timeout_;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    std::atomic<pw_stream*> rtStream_{nullptr};  // stream_, for the data thread
    spa_hook listener_{};
    bool listening_ = false;
    pw_stream_state state_ = PW_STREAM_STATE_UNCONNECTED;
};

// The session manager matches a target given by name only against nodes of
// the stream's opposite direction as it classifies them, which leaves out a
// duplex device's capture side; a serial selects the node itself.
std::string targetOf(const NodeInfo& node) { return node.serial.empty() ? node.name : node.serial; }

// ---------------------------------------------------------------------------

class PipeWirePlaybackUnit final : public PlaybackUnit, private StreamHost {
public:
    PipeWirePlaybackUnit(std::shared_ptr<Loop> loop, std::shared_ptr<NodeDirectory> directory,
                         std::chrono::milliseconds timeout)
        : StreamHost(std::move(loop), timeout),
          directory_(std::move(directory)) {}
    ~PipeWirePlaybackUnit() override { close(); }

    // Allowed while playing: only target_ changes, and the next start() picks it up. A node
    // without an output is reported as a bad device, just like an unknown ID; other look-up errors
    // pass through unchanged. On any failure the earlier target stays.
    OSStatus setCurrentDevice(AudioObjectID device) override {
        NodeInfo node;
        OSStatus st = directory_->lookupNode(device, &node);
        if (st == kAudioHardwareBadObjectError || (st == kAudioHardwareNoError && !node.hasOutput()))
            return kAudioHardwareBadDeviceError;
        if (st) return st;
        target_ = targetOf(node);
        return kAudioHardwareNoError;
    }

    void setRenderCallback(RenderProc proc, void* context) override {
        // Published together with the stream: start() reads them into the
        // fields the data thread uses before it connects.
        proc_ = proc;
        context_ = context;
    }

    OSStatus start() override {
        activeProc_.store(proc_, std::memory_order_release);
        activeContext_.store(context_, std::memory_order_release);
        pw_properties* props =
            pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE, "Music",
                              PW_KEY_NODE_NAME, "velmora-monitor", PW_KEY_NODE_DESCRIPTION, "Velmora monitor",
                              PW_KEY_APP_NAME, "Velmora", PW_KEY_NODE_LATENCY, "320/16000", nullptr);
        // With no device chosen the property is left out, and the session manager links the stream
        // to the default output.
        if (!target_.empty()) {
            pw_properties_set(props, PW_KEY_TARGET_OBJECT, target_.c_str());
            // Monitoring goes to the chosen device or nowhere, never
            // silently to another one.
            pw_properties_set(props, PW_KEY_NODE_DONT_RECONNECT, "true");
        }
        // The format is built inside this stack buffer, so the buffer has to stay in scope until
        // open() has handed the format to PipeWire.
        uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        return open(props, PW_DIRECTION_OUTPUT, buildFloatFormat(&b, kPlaybackRate, 1));
    }

    void stop() override { close(); }

private:
    void process(pw_stream* stream) override {
        renderMono(stream, [this](float* dst, UInt32 frames) {
            RenderProc proc = activeProc_.load(std::memory_order_acquire);
            void* context = activeContext_.load(std::memory_order_acquire);
            // Without a callback the block is zeroed, so the stream plays silence rather than
            // whatever the buffer held before.
            if (proc)
                proc(context, dst, frames);
            else
                std::memset(dst, 0, frames * sizeof(float));
        });
    }

    std::shared_ptr<NodeDirectory> directory_;
    std::string target_;
    RenderProc proc_ = nullptr;
    void* context_ = nullptr;
    // The data thread's copies, written by start(). setRenderCallback() touches only the plain
    // pair above, so a new callback takes effect with the next start().
    std::atomic<RenderProc> activeProc_{nullptr};
    std::atomic<void*> activeContext_{nullptr};
};

// ---------------------------------------------------------------------------

class PipeWireCaptureUnit final : public CaptureUnit, private StreamHost {
public:
    PipeWireCaptureUnit(std::shared_ptr<Loop> loop, std::shared_ptr<NodeDirectory> directory,
                        std::chrono::milliseconds timeout)
        : StreamHost(std::move(loop), timeout),
          directory_(std::move(directory)) {}
    ~PipeWireCaptureUnit() override { close(); }

    OSStatus setCurrentDevice(AudioObjectID device) override {
        if (isOpen()) return kAudioUnitErr_CannotDoInCurrentContext;
        NodeInfo node;
        OSStatus st = directory_->lookupNode(device, &node);
        if (st == kAudioHardwareBadObjectError || (st == kAudioHardwareNoError && !node.hasInput()))
            return kAudioHardwareBadDeviceError;
        if (st) return st;
        target_ = targetOf(node);
        rate_ = node.captureRate();
        // The lower bound keeps the frame size in process() from becoming zero: a node that
        // reports 0 channels is captured as mono, 4 bytes per frame. The upper bound is the most
        // channels a PipeWire raw audio format can describe.
        channels_ = std::clamp<UInt32>(node.captureChannels(), 1, SPA_AUDIO_MAX_CHANNELS);
        return kAudioHardwareNoError;
    }

    OSStatus getDeviceFormat(AudioStreamBasicDescription* outFormat) override {
        if (!outFormat) return kAudioUnitErr_InvalidParameter;
        if (target_.empty()) return kAudioHardwareBadDeviceError;
        *outFormat = planarFloat(rate_, channels_);
        return kAudioHardwareNoError;
    }

    OSStatus getMaximumFramesPerSlice(UInt32* outFrames) override {
        if (!outFrames) return kAudioUnitErr_InvalidParameter;
        *outFrames = PipeWireAudioSystem::kMaximumFramesPerSlice;
        return kAudioHardwareNoError;
    }

    // Needs a device first, since the rate is compared with that device's: at 44100 Hz a request
    // for 48000 is refused. The channel count may differ from the device's, because render() goes
    // by the buffers it is given, zeroing surplus channels and leaving out those not asked for.
    OSStatus setClientFormat(const AudioStreamBasicDescription& format) override {
        if (target_.empty()) return kAudioHardwareBadDeviceError;
        // The stream delivers float32 at the device's rate; other client
        // formats would need a converter this unit does not have.
        if (format.mFormatID != kAudioFormatLinearPCM || !(format.mFormatFlags & kAudioFormatFlagIsFloat) ||
            format.mBitsPerChannel != 32 || format.mSampleRate != double(rate_) || format.mChannelsPerFrame == 0)
            return kAudioDeviceUnsupportedFormatError;
        clientChannels_ = format.mChannelsPerFrame;
        return kAudioHardwareNoError;
    }

    OSStatus setInputCallback(InputProc proc, void* context) override {
        if (isOpen()) return kAudioUnitErr_CannotDoInCurrentContext;
        proc_ = proc;
        context_ = context;
        return kAudioHardwareNoError;
    }

    // Opens no stream; it only unlocks start(). The order is therefore setCurrentDevice(),
    // initialize(), start(). uninitialize() closes the stream but keeps the target, so the unit
    // can be initialized again without choosing the device anew.
    OSStatus initialize() override {
        if (target_.empty()) return kAudioHardwareBadDeviceError;
        initialized_ = true;
        return kAudioHardwareNoError;
    }

    OSStatus start() override {
        if (!initialized_) return kAudioUnitErr_Uninitialized;
        // The channel count stored here must be the one put into the format below, because
        // process() uses it to cut the interleaved data into frames.
        activeProc_.store(proc_, std::memory_order_release);
        activeContext_.store(context_, std::memory_order_release);
        activeChannels_.store(channels_, std::memory_order_release);
        char latency[32];
        // Asks for cycles of 1024 frames at the device's own rate; at 48000 Hz the string is
        // 1024/48000, about 21 ms.
        std::snprintf(latency, sizeof latency, "1024/%u", rate_);
        pw_properties* props =
            pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE,
                              "Production", PW_KEY_NODE_NAME, "velmora-capture", PW_KEY_NODE_DESCRIPTION,
                              "Velmora loopback test", PW_KEY_APP_NAME, "Velmora", PW_KEY_NODE_LATENCY, latency,
                              PW_KEY_TARGET_OBJECT, target_.c_str(), PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
        uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        return open(props, PW_DIRECTION_INPUT, buildFloatFormat(&b, rate_, channels_));
    }

    OSStatus stop() override {
        close();
        return kAudioHardwareNoError;
    }

    OSStatus uninitialize() override {
        close();
        initialized_ = false;
        return kAudioHardwareNoError;
    }

    // Keeps no read position: each call starts at the first frame of the current slice, so two
    // calls within one callback return the same frames, and frames not fetched before the callback
    // returns are lost.
    OSStatus render(UInt32 frames, const CaptureBufferList& buffers) override {
        // Only meaningful inside the input callback, on the data thread that
        // set slice_.
        if (!slice_) return kAudioUnitErr_CannotDoInCurrentContext;
        if (frames > sliceFrames_) return kAudioUnitErr_TooManyFramesToProcess;
        if (buffers.channelCount > 0 && !buffers.channels) return kAudioUnitErr_InvalidParameter;
        const UInt32 channels = sliceChannels_;
        for (UInt32 c = 0; c < buffers.channelCount; ++c) {
            float* out = buffers.channels[c];
            // A null entry lets the caller leave out a channel. A channel the device does not have
            // is filled with silence, such as the second one when a mono device is read into two
            // buffers.
            if (!out) continue;
            if (c >= channels) {
                std::memset(out, 0, frames * sizeof(float));
                continue;
            }
            // Picks one channel out of the interleaved slice. With 2 channels and c = 1, out[0] is
            // slice_[1] and out[1] is slice_[3]. The index is widened before the multiplication so
            // that it cannot overflow 32 bits.
            const float* in = slice_ + c;
            for (UInt32 i = 0; i < frames; ++i) out[i] = in[std::size_t(i) * channels];
        }
        return kAudioHardwareNoError;
    }

private:
    static AudioStreamBasicDescription planarFloat(UInt32 rate, UInt32 channels) {
        AudioStreamBasicDescription d{};
        d.mSampleRate = rate;
        d.mFormatID = kAudioFormatLinearPCM;
        d.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
        d.mBytesPerPacket = sizeof(float);
        d.mFramesPerPacket = 1;
        // In a non-interleaved format the byte counts describe a single channel, so a stereo
        // device also reports 4 bytes per frame, not 8.
        d.mBytesPerFrame = sizeof(float);
        d.mChannelsPerFrame = channels;
        d.mBitsPerChannel = 32;
        return d;
    }

    void process(pw_stream* stream) override {
        pw_buffer* b = pw_stream_dequeue_buffer(stream);
        if (!b) return;
        spa_data& d = b->buffer->datas[0];
        InputProc proc = activeProc_.load(std::memory_order_acquire);
        void* context = activeContext_.load(std::memory_order_acquire);
        const UInt32 channels = activeChannels_.load(std::memory_order_acquire);
        // Without a callback the audio is dropped, yet the buffer still goes back to the stream
        // below.
        if (d.data && d.chunk && proc && channels) {
            // Keeps the read inside the mapped memory. With maxsize 8192, offset 4096 and size
            // 8192, size is cut to 4096; the subtraction cannot wrap because offset was limited
            // first.
            const UInt32 offset = std::min(d.chunk->offset, d.maxsize);
            const UInt32 size = std::min(d.chunk->size, d.maxsize - offset);
            const UInt32 frameBytes = channels * sizeof(float);
            // Rounds down, dropping an incomplete last frame: 1028 bytes of stereo give 128 frames
            // and leave 4 bytes unused.
            UInt32 frames = size / frameBytes;
            const float* data = reinterpret_cast<const float*>(static_cast<const uint8_t*>(d.data) + offset);
            sliceChannels_ = channels;
            // Callers size their buffers for the announced maximum; a larger
            // cycle is handed over in slices.
            while (frames > 0) {
                // If the maximum were 4096, a cycle of 10000 frames would reach the callback as
                // 4096, 4096 and 1808. The slice fields are set before each call because render()
                // reads them from inside it.
                const UInt32 n = std::min(frames, PipeWireAudioSystem::kMaximumFramesPerSlice);
                slice_ = data;
                sliceFrames_ = n;
                proc(context, n);
                data += std::size_t(n) * channels;
                frames -= n;
            }
            // The memory goes back to PipeWire next, so the pointer must not outlive the
            // callbacks. Being null again also makes render() refuse calls from outside one.
            slice_ = nullptr;
            sliceFrames_ = 0;
        }
        // Reached on every path after a successful dequeue; a buffer kept back would be missing
        // from the stream's pool.
        pw_stream_queue_buffer(stream, b);
    }

    std::shared_ptr<NodeDirectory> directory_;
    std::string target_;
    UInt32 rate_ = kGraphDefaultRate;
    UInt32 channels_ = 1;
    UInt32 clientChannels_ = 0;
    bool initialized_ = false;
    InputProc proc_ = nullptr;
    void* context_ = nullptr;
    std::atomic<InputProc> activeProc_{nullptr};
    std::atomic<void*> activeContext_{nullptr};
    std::atomic<UInt32> activeChannels_{0};
    // Data thread only.
    const float* slice_ = nullptr;
    UInt32 sliceFrames_ = 0;
    UInt32 sliceChannels_ = 0;
};

// ---------------------------------------------------------------------------

static_assert(Sound::kMaximumChannels <= SPA_AUDIO_MAX_CHANNELS);

// No target: the session manager links the stream to the default output. The
// data thread only copies from samples already in memory; once they are all
// out it asks for a drain, and the drained stream goes inactive.
class PipeWireSoundUnit final : public SoundPlaybackUnit, private StreamHost {
public:
    // Relies on the checks in makeSoundPlaybackUnit(): samples must not be null and channels not
    // zero. Leftover samples that do not fill a frame are ignored, so 7 stereo samples make 3
    // frames.
    PipeWireSoundUnit(std::shared_ptr<Loop> loop, Sound sound, std::chrono::milliseconds timeout)
        : StreamHost(std::move(loop), timeout),
          sound_(std::move(sound)),
          frames_(sound_.samples->size() / sound_.channels) {}
    ~PipeWireSoundUnit() override { close(); }

    OSStatus start() override {
        // Closed here although open() would do it too: the two fields reset next belong to the
        // data thread while a stream runs. This also makes start() play from the beginning,
        // whether the last run was cut short or has drained and left its stream open but inactive.
        close();
        // No process call runs while the stream is closed.
        position_.store(0, std::memory_order_relaxed);
        drainRequested_ = false;
        pw_properties* props =
            pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE, "Music",
                              PW_KEY_NODE_NAME, "velmora-test-playback", PW_KEY_NODE_DESCRIPTION,
                              "Velmora test recording", PW_KEY_APP_NAME, "Velmora", nullptr);
        uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        return open(props, PW_DIRECTION_OUTPUT, buildFloatFormat(&b, sound_.rate, sound_.channels));
    }

    void stop() override { close(); }

private:
    void process(pw_stream* stream) override {
        pw_buffer* b = pw_stream_dequeue_buffer(stream);
        if (!b) return;
        spa_buffer* buf = b->buffer;
        auto* dst = static_cast<float*>(buf->datas[0].data);
        const std::uint32_t stride = sizeof(float) * sound_.channels;
        if (dst) {
            // Counts whole frames that fit into the buffer. PipeWire's requested is a hint in
            // frames, with 0 meaning none, so it can only lower the amount.
            std::size_t wanted = buf->datas[0].maxsize / stride;
            if (b->requested > 0) wanted = std::min<std::size_t>(wanted, b->requested);
            const std::size_t pos = position_.load(std::memory_order_relaxed);
            // With 1000 frames and 480 wanted per cycle, the cycles take 480, 480 and 40, then 0.
            // Since take never exceeds what is left, the position cannot pass frames_ and the
            // subtraction cannot wrap.
            const std::size_t take = std::min(wanted, frames_ - pos);
            if (take > 0) std::memcpy(dst, sound_.samples->data() + pos * sound_.channels, take * stride);
            position_.store(pos + take, std::memory_order_relaxed);
            buf->datas[0].chunk->offset = 0;
            buf->datas[0].chunk->stride = static_cast<std::int32_t>(stride);
            buf->datas[0].chunk->size = static_cast<std::uint32_t>(take * stride);
        }
        pw_stream_queue_buffer(stream, b);
        // Comes after the queueing so that the drain includes the last samples. The flag stops
        // later cycles from asking again while the drain is under way. A sound with no frames gets
        // here in its first cycle.
        if (position_.load(std::memory_order_relaxed) >= frames_ && !drainRequested_) {
            drainRequested_ = true;
            pw_stream_flush(stream, true);
        }
    }

    // Everything has been played; the stream stops asking for data.
    void drained(pw_stream* stream) override { pw_stream_set_active(stream, false); }

    const Sound sound_;
    // Must stay declared after sound_: members are initialized in declaration order, and the
    // constructor computes this one from sound_.
    const std::size_t frames_;
    std::atomic<std::size_t> position_{0};  // frames played; data thread while playing
    bool drainRequested_ = false;           // data thread while playing
};

}  // namespace

// Making a unit does not contact PipeWire; that happens in start(). The unit shares ownership of
// the directory, so its device look-ups stay valid for as long as the unit lives.
std::unique_ptr<PlaybackUnit> makePlaybackUnit(std::shared_ptr<Loop> loop, std::shared_ptr<NodeDirectory> directory,
                                               std::chrono::milliseconds timeout) {
    return std::make_unique<PipeWirePlaybackUnit>(std::move(loop), std::move(directory), timeout);
}

std::unique_ptr<CaptureUnit> makeCaptureUnit(std::shared_ptr<Loop> loop, std::shared_ptr<NodeDirectory> directory,
                                             std::chrono::milliseconds timeout) {
    return std::make_unique<PipeWireCaptureUnit>(std::move(loop), std::move(directory), timeout);
}

std::unique_ptr<SoundPlaybackUnit> makeSoundPlaybackUnit(std::shared_ptr<Loop> loop, Sound sound,
                                                         std::chrono::milliseconds timeout) {
    // Null tells the caller the sound cannot be played. The zero channel check also protects the
    // division in the constructor, and the upper limit, together with the static_assert above,
    // keeps the count within what a PipeWire format can hold. An empty but non-null sample list is
    // accepted.
    if (!sound.samples || sound.rate == 0 || sound.channels == 0 || sound.channels > Sound::kMaximumChannels)
        return nullptr;
    return std::make_unique<PipeWireSoundUnit>(std::move(loop), std::move(sound), timeout);
}

}  // namespace velmora::hal::pwimpl
