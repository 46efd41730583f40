// Where a session's received samples go: the one interface of a sink. The
// virtual microphone (DriverBridge) and the monitor output (AudioOutput with
// its AudioFIFO) are the two real ones; SinkChoice.h says which one a session
// uses and makes it. A session starts its sink on a device, feeds it through
// SampleDelivery (straight in, or through the latency controller, which also
// reads its level and counters), and stops it.
//
// Threads. start() and stop() run on one control thread (the model's audio
// control queue, velmora-receive's main thread). The feeding calls (write,
// backlog, level, fillsInAtRead, writeProvisional, counters) come from the
// delivering thread and from the latency controller's ticker, one at a time:
// the controller serialises them. stop() may overlap a tick (velmora-receive
// stops its sink before its delivery, and with it the ticker, ends), so a sink
// guards its state against that. Neither side runs on a real-time thread; the
// real-time read of what a sink holds (the plug-in's, the monitor's render) is
// the sink's own business and must never wait for these calls.
//
// A sink may also play fill-ins at the read: besides the real samples it
// keeps a provisional tail, the continuation the writer expects to follow
// them (the last sound continued and faded). Its reader plays real samples
// first and provisional ones only when the real ones run out, so a packet
// that comes late by less than the tail leaves no hole, and the writer no
// longer has to keep a whole read of the consumer in reserve. The next real
// write drops whatever of the tail is unplayed; when part of it was played,
// the new samples' start is crossfaded from the tail at that point, and
// nothing of the tail is ever played twice.
#pragma once

#include "velmora/hal/CoreAudioTypes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace velmora::delivery {

// The longest provisional tail a sink keeps: the plug-in's, which the monitor
// output's FIFO keeps too.
inline constexpr std::size_t kMaxProvisionalSamples = kVelmoraProvisionalCapacity;

// What a sink holds, read in one go.
struct SinkLevel {
    // Real samples queued and not yet read, at 16000 Hz.
    std::int64_t queued = 0;
    // Provisional samples not yet played behind them (0 for a sink without
    // fill-ins at the read).
    std::int64_t provisional = 0;
    // What one read of the consumer takes, in samples at 16000 Hz (1024
    // frames at 48 kHz: 342; 256 frames at 16 kHz: 256). 0 when no read has
    // come yet, or the sink cannot tell.
    std::int64_t readSamples = 0;
};

// Why the consumer got something other than real samples, counted by the
// sink since it was last reset, so that a hole in a recording can be
// explained. Frames are at the consumer's rate, samples at 16000 Hz.
struct SinkCounters {
    std::uint64_t zeroFramesEmpty = 0;  // neither real nor provisional samples left
    std::uint64_t zeroFramesBusy = 0;   // the sink's lock was taken by a writer
    std::uint64_t fillInSamples = 0;    // provisional samples played
    std::uint64_t skippedCycles = 0;    // reads the machine skipped (a gap in the read timeline)
};

class Sink {
public:
    virtual ~Sink() = default;

    // --- The session's control thread ---------------------------------------
    // Starts playing to `device` (what was there before is emptied). Throws
    // velmora::Error when it cannot; nothing keeps running then.
    virtual void start(AudioObjectID device) = 0;
    // Stops and empties whatever was queued; harmless when not started.
    virtual void stop() = 0;

    // Whether write() can refuse a packet. A session reports the status of
    // each packet written to such a sink (and shows failureText() for a
    // refused one); a packet that comes when the sink is gone is dropped
    // without being measured or reported. A sink that cannot refuse reports
    // every packet as delivered, also one that comes after it has gone.
    virtual bool canRefuse() const { return true; }
    // The user's text for a write refused with `status`; any thread.
    virtual std::string failureText(OSStatus status) const { return "OSStatus error " + std::to_string(status); }

    // --- Feeding: the delivering thread and the controller's ticker -----------
    // Delivers one block at 16000 Hz. Returns the sink's status (0 on success).
    virtual OSStatus write(const float* samples, std::size_t count) = 0;
    // Samples queued in the sink and not yet played, or none when that
    // cannot be read right now.
    virtual std::optional<std::int64_t> backlog() = 0;
    // The backlog with what stands behind it; one read, like backlog().
    virtual std::optional<SinkLevel> level() {
        if (auto queued = backlog()) return SinkLevel{*queued, 0, 0};
        return std::nullopt;
    }
    // Whether writeProvisional() is taken: the sink plays fill-ins at the read.
    virtual bool fillsInAtRead() const { return false; }
    // Sets the provisional tail: the whole continuation expected right after
    // the last real sample written so far, replacing any tail set before. The
    // sink skips what of it has already been played since that sample.
    virtual OSStatus writeProvisional(const float* /*samples*/, std::size_t /*count*/) {
        return kAudioHardwareUnsupportedOperationError;
    }
    // The sink's hole counters, or none when it keeps none.
    virtual std::optional<SinkCounters> counters() { return std::nullopt; }
};

}  // namespace velmora::delivery
