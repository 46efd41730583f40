// The player of the test recording: the whole file is read into memory at
// construction (libsndfile), and play() feeds it to a PipeWire playback
// stream of its own (own thread loop, own core connection) with no target, so
// the session manager links it to the default sink. The data thread only
// copies from the samples already in memory; it neither allocates nor locks.
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include <pipewire/pipewire.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#pragma GCC diagnostic pop

#include "velmora/core/AppLocale.h"
#include "velmora/core/Error.h"
#include "velmora/services/PlatformServices.h"

namespace velmora::services {

namespace {

// Upper bound on how long play() may block its caller while the stream connects, when the factory
// is made without a timeout of its own.
constexpr std::chrono::milliseconds kDefaultConnectTimeout{3000};
// A test recording is ten seconds; anything beyond ~11 minutes of 48 kHz
// stereo is not one, and would only exhaust memory.
constexpr sf_count_t kMaxSamples = sf_count_t(1) << 25;
// What a PipeWire raw audio format can describe.
constexpr int kMaxChannels = SPA_AUDIO_MAX_CHANNELS;

// The status codes the platform's own player reports for these failures.
constexpr std::int64_t kUnsupportedFileTypeError = 0x7479703f;    // 'typ?'
constexpr std::int64_t kUnsupportedDataFormatError = 0x666d743f;  // 'fmt?'

[[noreturn]] void throwCannotOpen(int error) {
    const std::string reason = std::generic_category().message(error);
    throw Error(kPOSIXErrorDomain, error,
                AppLocale::text("无法打开测试录音：" + reason, "Cannot open the test recording: " + reason));
}

[[noreturn]] void throwCannotRead(const std::string& reason) {
    throw Error(kOSStatusErrorDomain, kUnsupportedFileTypeError,
                AppLocale::text("无法读取测试录音：" + reason, "Cannot read the test recording: " + reason));
}

// Result of decodeFile(), which guarantees at least one channel, a positive rate and a sample
// count that is a whole multiple of the channels. The player divides by channels and relies on
// this.
struct DecodedFile {
    std::vector<float> samples;  // interleaved
    int rate = 0;
    int channels = 0;
};

// Reads the whole recording as interleaved floats, or throws an Error. The descriptor is opened
// and checked here rather than by libsndfile, so a missing file, a directory or a special file is
// reported with its POSIX code, and only undecodable content gets a format code.
DecodedFile decodeFile(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the S_ISREG
    // check below then rejects it. It makes no difference to reading a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throwCannotOpen(errno);
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        // Saved first, because close() may overwrite errno.
        const int error = errno;
        ::close(fd);
        throwCannotOpen(error);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throwCannotOpen(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    }
    SF_INFO info{};
    SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);  // closes fd, even on failure
    // Without a handle, libsndfile keeps the reason for a failed open in its global error state,
    // which a null argument selects.
    if (!file) throwCannotRead(sf_strerror(nullptr));
    // Closes the handle, and the descriptor with it, on each later return or throw.
    struct Closer {
        SNDFILE* f;
        ~Closer() { sf_close(f); }
    } closer{file};

    if (info.channels < 1 || info.channels > kMaxChannels || info.samplerate < 1)
        throw Error(kOSStatusErrorDomain, kUnsupportedDataFormatError,
                    AppLocale::text("测试录音的格式无法播放。", "The test recording's format cannot be played."));
    // Dividing the limit instead of multiplying the frames cannot overflow, whatever the header
    // claims. For stereo the limit is 33554432 / 2 = 16777216 frames.
    if (info.frames < 0 || info.frames > kMaxSamples / info.channels)
        throw Error(kOSStatusErrorDomain, kUnsupportedDataFormatError,
                    AppLocale::text("测试录音太长，无法播放。", "The test recording is too long to play."));

    DecodedFile decoded;
    decoded.rate = info.samplerate;
    decoded.channels = info.channels;
    decoded.samples.resize(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    const sf_count_t got = info.frames > 0 ? sf_readf_float(file, decoded.samples.data(), info.frames) : 0;
    // Zero frames from a file that announces some is a failure, while a file that announces none
    // is accepted and gives an empty recording.
    if (got < 0 || (got == 0 && info.frames > 0)) throwCannotRead(sf_strerror(file));
    // A truncated file plays what it holds.
    decoded.samples.resize(static_cast<std::size_t>(got) * static_cast<std::size_t>(info.channels));
    return decoded;
}

// Owns one loop, context, core connection and stream per playback: play() builds them and stop()
// takes them down. The control methods share state_ with the loop thread under the loop lock,
// while the data thread reads the immutable samples and reaches the stream through rtStream_.
class PipeWirePlayer final : public AudioPlayer {
public:
    PipeWirePlayer(DecodedFile file, std::chrono::milliseconds connectTimeout)
        : samples_(std::move(file.samples)),
          rate_(static_cast<std::uint32_t>(file.rate)),
          channels_(static_cast<std::uint32_t>(file.channels)),
          frames_(samples_.size() / channels_),
          timeout_(connectTimeout) {}

    // The body runs before the members are destroyed, so the data thread is detached while
    // samples_ still exists.
    ~PipeWirePlayer() override { stop(); }

    // The stream's listener holds this object's address and the raw handles have a single owner,
    // so a copy would release them twice.
    PipeWirePlayer(const PipeWirePlayer&) = delete;
    PipeWirePlayer& operator=(const PipeWirePlayer&) = delete;

    // Starts from the first frame each time, ending a playback still in progress. Returns true
    // once the stream is paused or streaming, not when the sound has finished; false means that
    // PipeWire could not be reached, refused the stream or did not answer in time.
    bool play() override {
        stop();
        static std::once_flag initOnce;
        std::call_once(initOnce, [] { pw_init(nullptr, nullptr); });

        // Plain resets are enough here: stop() has removed the old stream, so no data thread is
        // using these two fields.
        position_.store(0, std::memory_order_relaxed);
        drainRequested_ = false;
        loop_ = pw_thread_loop_new("velmora-player", nullptr);
        if (!loop_) return false;
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        if (!context_ || pw_thread_loop_start(loop_) < 0) {
            stop();
            return false;
        }
        pw_thread_loop_lock(loop_);
        const bool opened = openLocked();
        pw_thread_loop_unlock(loop_);
        if (!opened) stop();
        return opened;
    }

    // Releases in reverse order of creation: stream, core, loop thread, context, loop. Each handle
    // is tested and nulled, so it can be called repeatedly and also cleans up after a play() that
    // failed halfway.
    void stop() override {
        if (loop_) {
            pw_thread_loop_lock(loop_);
            if (stream_) {
                // Removed before the destroy, so the state change that destroying causes no longer
                // calls back into this object.
                spa_hook_remove(&streamListener_);
                // Detaches the stream from the data thread: no process call
                // runs after this, so the samples may go.
                pw_stream_destroy(stream_);
                stream_ = nullptr;
                rtStream_.store(nullptr, std::memory_order_release);
            }
            if (core_) {
                pw_core_disconnect(core_);
                core_ = nullptr;
            }
            // Must be unlocked before the stop, which joins the loop thread; that thread may need
            // the lock to finish.
            pw_thread_loop_unlock(loop_);
            pw_thread_loop_stop(loop_);
        }
        if (context_) {
            pw_context_destroy(context_);
            context_ = nullptr;
        }
        if (loop_) {
            pw_thread_loop_destroy(loop_);
            loop_ = nullptr;
        }
        state_ = PW_STREAM_STATE_UNCONNECTED;
    }

private:
    // Connects and waits for the outcome; the caller holds the loop lock. On false it leaves
    // whatever it created in the members, for play() to release through stop().
    bool openLocked() {
        core_ = pw_context_connect(context_, nullptr, 0);
        if (!core_) return false;  // no PipeWire to talk to
        pw_properties* props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE, "Music",
            PW_KEY_NODE_NAME, "velmora-test-playback", PW_KEY_NODE_DESCRIPTION, "Velmora test recording",
            PW_KEY_APP_NAME, "Velmora", nullptr);
        stream_ = pw_stream_new(core_, "velmora-test-playback", props);  // takes props
        if (!stream_) return false;
        // Static because the listener keeps a pointer to this table for as long as it is
        // registered, beyond this call.
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = &PipeWirePlayer::onStateChanged;
            e.process = &PipeWirePlayer::onProcess;
            e.drained = &PipeWirePlayer::onDrained;
            return e;
        }();
        rtStream_.store(stream_, std::memory_order_release);
        // Set before connecting because the wait below takes UNCONNECTED as a failure and would
        // otherwise end at once if no state change had arrived yet.
        state_ = PW_STREAM_STATE_CONNECTING;
        pw_stream_add_listener(stream_, &streamListener_, &events, this);

        std::uint8_t buffer[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = rate_;
        info.channels = channels_;
        if (channels_ == 1) {
            info.position[0] = SPA_AUDIO_CHANNEL_MONO;
        } else if (channels_ == 2) {
            info.position[0] = SPA_AUDIO_CHANNEL_FL;
            info.position[1] = SPA_AUDIO_CHANNEL_FR;
        } else {
            // Beyond two channels the file's speaker layout is not known here, so the channels are
            // passed on without positions.
            info.flags |= SPA_AUDIO_FLAG_UNPOSITIONED;
        }
        const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        const auto flags =
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
        if (pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0) return false;

        timespec deadline{};
        // An absolute deadline, so wakeups for intermediate states do not extend the total wait.
        pw_thread_loop_get_time(loop_, &deadline, std::chrono::nanoseconds(timeout_).count());
        while (state_ != PW_STREAM_STATE_PAUSED && state_ != PW_STREAM_STATE_STREAMING &&
               state_ != PW_STREAM_STATE_ERROR && state_ != PW_STREAM_STATE_UNCONNECTED) {
            // Waiting releases the loop lock, which lets the loop thread deliver onStateChanged()
            // and signal this thread.
            if (pw_thread_loop_timed_wait_full(loop_, &deadline) != 0) break;  // timed out
        }
        return state_ == PW_STREAM_STATE_PAUSED || state_ == PW_STREAM_STATE_STREAMING;
    }

    // Loop thread, lock held.
    static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
        auto* self = static_cast<PipeWirePlayer*>(data);
        self->state_ = state;
        // Wakes openLocked() to test the new state; with nobody waiting it has no effect.
        pw_thread_loop_signal(self->loop_, false);
    }

    // Loop thread: everything has been played; the stream stops asking for data.
    static void onDrained(void* data) {
        auto* self = static_cast<PipeWirePlayer*>(data);
        if (self->stream_) pw_stream_set_active(self->stream_, false);
    }

    // Data thread: copy the next frames, then ask for a drain once the file is
    // exhausted.
    static void onProcess(void* data) {
        auto* self = static_cast<PipeWirePlayer*>(data);
        pw_stream* stream = self->rtStream_.load(std::memory_order_acquire);
        if (!stream) return;
        pw_buffer* b = pw_stream_dequeue_buffer(stream);
        if (!b) return;
        spa_buffer* buf = b->buffer;
        auto* dst = static_cast<float*>(buf->datas[0].data);
        const std::uint32_t stride = sizeof(float) * self->channels_;
        std::size_t take = 0;
        if (dst) {
            std::size_t wanted = buf->datas[0].maxsize / stride;
            // A request of zero means no preference, so the buffer is filled as far as it goes.
            if (b->requested > 0) wanted = std::min<std::size_t>(wanted, b->requested);
            const std::size_t pos = self->position_.load(std::memory_order_relaxed);
            // For stereo the stride is 8 bytes, so an 8192-byte buffer holds 1024 frames. If 480
            // are requested at position 47900 of 48000, take is min(480, 100) = 100 frames, or 800
            // bytes.
            take = std::min(wanted, self->frames_ - pos);
            if (take > 0)
                std::memcpy(dst, self->samples_.data() + pos * self->channels_, take * stride);
            self->position_.store(pos + take, std::memory_order_relaxed);
            buf->datas[0].chunk->offset = 0;
            buf->datas[0].chunk->stride = static_cast<std::int32_t>(stride);
            buf->datas[0].chunk->size = static_cast<std::uint32_t>(take * stride);
        }
        // Queued even when empty, since a dequeued buffer has to go back to the stream. It also
        // precedes the flush, so the drain covers the last frames.
        pw_stream_queue_buffer(stream, b);
        // The flag limits the drain to one request per playback, though process calls may continue
        // after the end. An empty recording gets here on its first call.
        if (self->position_.load(std::memory_order_relaxed) >= self->frames_ && !self->drainRequested_) {
            self->drainRequested_ = true;
            pw_stream_flush(stream, true);
        }
    }

    const std::vector<float> samples_;
    const std::uint32_t rate_;
    const std::uint32_t channels_;
    // Declared after samples_ and channels_, because members are initialized in declaration order
    // and this one is computed from both.
    const std::size_t frames_;
    const std::chrono::milliseconds timeout_;

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;  // set before connect, cleared with the loop lock after destroy
    std::atomic<pw_stream*> rtStream_{nullptr};  // stream_, for the data thread
    spa_hook streamListener_{};
    pw_stream_state state_ = PW_STREAM_STATE_UNCONNECTED;  // loop lock
    std::atomic<std::size_t> position_{0};                 // frames played; data thread while playing
    bool drainRequested_ = false;                          // data thread while playing
};

}  // namespace

AudioPlayerFactory makeAudioPlayerFactory() { return makeAudioPlayerFactory(kDefaultConnectTimeout); }

// The file is decoded when the returned factory is called, so decoding errors are thrown there,
// before any playback; connection failures show up later as false from play().
AudioPlayerFactory makeAudioPlayerFactory(std::chrono::milliseconds connectTimeout) {
    return [connectTimeout](const std::filesystem::path& path) -> std::unique_ptr<AudioPlayer> {
        return std::make_unique<PipeWirePlayer>(decodeFile(path), connectTimeout);
    };
}

}  // namespace velmora::services
