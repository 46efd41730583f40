// Monitor playback of the received audio on an ordinary output device, and the
// class-level catalogue of the system's audio devices.
//
// The catalogue reads the platform afresh on every call through
// velmora::hal::audioSystem() and degrades every failure to an absent value.
// The monitor player, one of the two sinks, owns the FIFO that the receiver
// fills; the platform's real-time thread drains it through a render callback
// that only calls AudioFIFO::render (never allocates, never waits: a busy
// lock plays silence).
//
// As a Sink: appending to the FIFO never fails; the backlog is its count. The
// FIFO plays fill-ins at the read; the monitor runs at 16000 Hz, so a render's
// frames are samples.
#pragma once

#include "velmora/delivery/AudioFIFO.h"
#include "velmora/delivery/OutputDevice.h"
#include "velmora/delivery/Sink.h"
#include "velmora/hal/AudioSystem.h"
#include "velmora/hal/CoreAudioTypes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::delivery {

// Runs its cancel action at most once: on cancel() or on destruction.
class Cancellable {
public:
    Cancellable() = default;
    explicit Cancellable(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Cancellable(Cancellable&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    Cancellable& operator=(Cancellable&& other) noexcept {
        if (this != &other) {
            cancel();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    Cancellable(const Cancellable&) = delete;
    Cancellable& operator=(const Cancellable&) = delete;
    ~Cancellable() { cancel(); }

    void cancel() {
        if (auto action = std::exchange(cancel_, nullptr)) action();
    }

private:
    std::function<void()> cancel_;
};

struct DefaultInputDevice {
    AudioObjectID id;
    std::string name;
};

class AudioOutput final : public Sink {
public:
    // Ring of half a second at 16000 Hz.
    static constexpr std::int64_t kFIFOCapacity = 8000;

    AudioOutput();
    ~AudioOutput() override;  // stops playback before the FIFO goes away
    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;

    // Stops any running playback (emptying the FIFO), then plays the FIFO on
    // `device`. Throws velmora::Error: domain "Velmora", code 1 when no output
    // unit can be made or the device cannot be selected; the platform's own
    // status (OSStatus domain) when the stream does not start. Nothing keeps
    // running after a failure. Not internally locked: callers serialise
    // start/stop on one queue.
    void start(AudioObjectID device) override;
    // Stops playback if it runs and always empties the FIFO.
    void stop() override;
    bool isPlaying() const { return engine_ != nullptr; }

    AudioFIFO& fifo() { return fifo_; }

    // --- As a Sink ----------------------------------------------------------------
    bool canRefuse() const override { return false; }
    OSStatus write(const float* samples, std::size_t count) override {
        fifo_.append({samples, count});
        return kAudioHardwareNoError;
    }
    std::optional<std::int64_t> backlog() override { return fifo_.count(); }
    std::optional<SinkLevel> level() override {
        const AudioFIFO::Level level = fifo_.level();
        return SinkLevel{level.queued, level.provisional, level.lastRenderFrames};
    }
    bool fillsInAtRead() const override { return true; }
    OSStatus writeProvisional(const float* samples, std::size_t count) override {
        fifo_.setProvisional({samples, count});
        return kAudioHardwareNoError;
    }
    std::optional<SinkCounters> counters() override { return fifo_.level().counters; }

    // --- Catalogue --------------------------------------------------------------
    // The virtual microphone first (when loaded), then every device with
    // output streams whose name can be read, in the system's order.
    static std::vector<OutputDevice> devices();
    static std::optional<DefaultInputDevice> defaultInputDevice();
    // Calls `handler` on `executor` (the main thread in the application)
    // whenever the system's default input changes. None when the
    // registration fails. Cancelling or destroying the token removes exactly
    // this registration; no handler call starts after cancel() returns when
    // both run on the executor's thread.
    static std::optional<Cancellable> observeDefaultInput(std::function<void()> handler,
                                                          std::shared_ptr<hal::Executor> executor);

private:
    static std::optional<std::string> deviceName(AudioObjectID id);
    static void render(void* context, float* out, UInt32 frames);

    AudioFIFO fifo_;
    std::unique_ptr<hal::PlaybackUnit> engine_;
};

}  // namespace velmora::delivery
