// Keeps the delay of a sink bounded when packets arrive with network jitter,
// after Wi-Fi stalls and from a phone whose clock runs fast or slow.
//
// The sinks drain at their own device clock and only shrink a backlog on
// underrun or overflow, so without help every stall leaves its length behind
// as permanent delay and a fast phone clock makes the delay grow for ever.
// The controller sits between the samples handler and the sink. Once per
// packet it reads the sink's backlog (before the packet goes in: the low point
// of the packet's saw-tooth), keeps the low-water mark of those readings over
// a short window (the low points are what predict an underrun; the raw count
// also saw-tooths with every device cycle), smooths it, and steers a
// resampler's ratio so that the low-water mark settles on a target: fewer
// samples out to drain an excess, more to build a safety margin.
//
// The ratio stays within +-3 % (speech keeps its pitch and rhythm), moves at a
// bounded pace, and inside a small band around the target it does not move
// at all, so a settled stream plays at exactly the drift-compensating rate.
// A sink whose backlog cannot be read gets ratio 1 until it can again.
//
// Threads: deliver() and reset() on one thread at a time (the receiver's);
// ratio() and stats() from any thread. Allocation-free after construction;
// each packet costs one backlog read, O(packet) resampling and one write.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "velmora/hal/CoreAudioTypes.h"

namespace velmora {

// Where the controller delivers: something that takes samples and can say
// how many of them it still holds.
class LatencySink {
public:
    virtual ~LatencySink() = default;
    // Delivers one block at 16000 Hz. Returns the sink's status (0 on success).
    virtual OSStatus write(const float* samples, std::size_t count) = 0;
    // Samples queued in the sink and not yet played, or none when that
    // cannot be read right now.
    virtual std::optional<std::int64_t> backlog() = 0;
};

struct LatencyControlConfig {
    // Where the low-water mark of the backlog is steered, in samples at
    // 16000 Hz (50 ms). 40 ms is the smallest that kept a stream with 20 ms of
    // network jitter gap-free after warm-up over ten simulated minutes; one
    // more device cycle's worth covers a loaded machine's scheduling (README).
    std::int64_t targetSamples = 800;
    // The low-water mark is taken over this much of the recent past.
    double windowSeconds = 1.0;
    // ...and smoothed with this time constant.
    double smoothingSeconds = 0.5;
    // Errors within this band around the target leave the ratio alone.
    std::int64_t deadbandSamples = 160;
    // Outside the band the ratio corrects the error with this time constant
    // (until it hits the bound).
    double responseSeconds = 2.5;
    // Largest deviation of the ratio from 1.
    double maxDeviation = 0.03;
    // Largest change of the ratio per second of audio.
    double maxSlewPerSecond = 0.02;
};

struct LatencyStats {
    std::uint64_t packets = 0;
    std::uint64_t samplesIn = 0;
    std::uint64_t samplesOut = 0;
    std::uint64_t unreadableBacklogs = 0;
    double largestDeviation = 0;  // max |ratio - 1| used so far
    std::int64_t lastBacklog = -1;  // last reading, -1 when unreadable
    double lowWater = 0;           // smoothed low-water mark, samples
};

class LatencyController {
public:
    using Clock = std::chrono::steady_clock;

    // Largest block resampled in one go; longer deliveries are split (one
    // sink write each). A packet holds at most 8000 samples.
    static constexpr std::size_t kMaxBlock = 8000;

    // Allocates the resampler and its buffers. Throws std::runtime_error when
    // the resampler cannot be made. `sink` must outlive the controller.
    LatencyController(LatencySink& sink, LatencyControlConfig config = {});
    ~LatencyController();
    LatencyController(const LatencyController&) = delete;
    LatencyController& operator=(const LatencyController&) = delete;

    // Reads the backlog once, updates the ratio and writes the resampled
    // packet to the sink. Returns the first failing write status, else 0.
    // `now` is when the packet arrived (tests pass a simulated clock).
    OSStatus deliver(std::span<const float> samples, Clock::time_point now);
    OSStatus deliver(std::span<const float> samples) { return deliver(samples, Clock::now()); }

    // Forgets the measurements and the resampler's history (a new session:
    // the sink was emptied). Ratio back to 1.
    void reset();

    // Output samples per input sample used for the latest packet.
    double ratio() const { return ratio_.load(std::memory_order_relaxed); }
    LatencyStats stats() const;
    const LatencyControlConfig& config() const { return config_; }

private:
    struct Resampler;
    void observe(std::optional<std::int64_t> backlog, double now, double packetSeconds);
    double lowWaterMark(double now) const;

    LatencySink& sink_;
    const LatencyControlConfig config_;
    std::unique_ptr<Resampler> resampler_;

    // Low-water mark: the minimum reading per time bucket, over a ring of
    // buckets that together span the window.
    static constexpr int kBuckets = 8;
    struct Bucket {
        std::int64_t index = -1;  // floor(time / bucket length); -1 when empty
        std::int64_t minimum = 0;
    };
    Bucket buckets_[kBuckets];
    std::optional<double> epoch_;  // time of the first reading, the bucket origin
    std::optional<double> smoothed_;
    double lastTime_ = 0;
    double deviation_ = 0;  // ratio - 1

    std::atomic<double> ratio_{1.0};
    std::atomic<std::uint64_t> packets_{0};
    std::atomic<std::uint64_t> samplesIn_{0};
    std::atomic<std::uint64_t> samplesOut_{0};
    std::atomic<std::uint64_t> unreadable_{0};
    std::atomic<double> largestDeviation_{0};
    std::atomic<std::int64_t> lastBacklog_{-1};
    std::atomic<double> lowWater_{0};
};

}  // namespace velmora
