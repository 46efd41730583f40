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
// Over a lossy link three more things keep voice whole at a small delay
// (each can be turned off in the configuration):
//   - the target follows the arrival jitter measured here (DelayTarget):
//     one device cycle and a margin on a clean link, more as soon as packets
//     come late, less again slowly once they come on time. Each reading is
//     then taken as if its packet had come on time (its measured lateness
//     added), so what is steered is the playout delay, and the jitter's
//     margin is counted once, in the target;
//   - after a stall's burst, while the backlog is well above the target,
//     the speech is played up to 1.25 times faster without changing its pitch
//     (SpeechStretcher: whole pitch periods removed), which drains half a
//     second in under three; near the target the fine resampling takes over;
//   - when the sink is about to run dry and no packet has come, tick()
//     writes concealment (Concealer: the last sound continued and faded into
//     comfort noise at the stream's noise floor) instead of letting the sink
//     play silence. The late packets play when they come, their start
//     crossfaded from the concealment, and the catch-up drains the extra.
//     Nothing received is ever dropped. Concealment needs tick() to be
//     called; SinkDelivery runs a timer for it.
//
// Threads: deliver(), tick() and reset() may be called from different
// threads (the receiver's, and a timer on the receiver's side for tick());
// they take one internal lock, tick() only if it is free (a packet being
// delivered makes a tick needless), so the sink is called by one thread at
// a time, though not always the same one. Never from a real-time thread:
// a backlog read may be a round trip. ratio() and stats() from any thread,
// lock-free. Allocation-free after construction; each packet costs one
// backlog read, O(packet) processing and one write; a tick costs nothing
// until the backlog predicted from the last reading comes near one device
// cycle, then at most one read per tickSeconds and a write when it is
// below.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "velmora/delivery/Concealer.h"
#include "velmora/delivery/DelayTarget.h"
#include "velmora/delivery/LatencySink.h"
#include "velmora/delivery/SpeechStretcher.h"
#include "velmora/hal/CoreAudioTypes.h"

namespace velmora {

struct LatencyControlConfig {
    // Where the low-water mark of the backlog is steered when adaptiveTarget
    // is off, in samples at 16000 Hz (50 ms). 40 ms is the smallest that kept a stream with 20 ms of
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

    // --- Adaptive target, catch-up, concealment -------------------------------
    // Steer to the target measured from arrival jitter (`delay`) rather than
    // to targetSamples. The dead band then follows the jitter too: an eighth
    // of the measured lateness quantile, between adaptiveDeadbandMinSamples
    // (0.5 ms) and adaptiveDeadbandSamples (3 ms). With jitter the readings
    // move with it, and a narrow band would make the ratio chase that noise
    // (and the concealment step in more often); on a steady link a phone
    // clock 300 ppm off moves the backlog 0.3 ms a second, and a wide band
    // would let the delay wander across it for ten seconds before the ratio
    // took up the clock offset.
    bool adaptiveTarget = true;
    delivery::DelayTargetConfig delay{};
    std::int64_t adaptiveDeadbandSamples = 48;
    std::int64_t adaptiveDeadbandMinSamples = 8;
    // Speed speech up without changing its pitch while the low-water mark is
    // more than catchUpAboveSamples above the target (60 ms), until it is
    // within catchUpUntilSamples (15 ms: inside the 20 ms a listener counts
    // as "back", so the fine resampling's slower drain of the rest no longer
    // decides how long the recovery takes); the speed rises with the excess
    // from 1.05 there to maxSpeed at fullSpeedSamples (100 ms) above.
    bool catchUp = true;
    std::int64_t catchUpAboveSamples = 960;
    std::int64_t catchUpUntilSamples = 240;
    std::int64_t fullSpeedSamples = 1600;
    double maxSpeed = 1.25;
    // Conceal from tick() when a reading finds less than one device cycle
    // (the most the sink's reader takes at once: 1024 frames at 48 kHz) plus
    // concealMarginSamples, topping the backlog up by one more cycle and one
    // tick's worth (so a tick a cycle late still finds audio in the sink).
    bool conceal = true;
    std::int64_t deviceCycleSamples = 342;
    std::int64_t concealMarginSamples = 16;
    // Shortest spacing of tick()'s backlog reads, and the period SinkDelivery
    // ticks at (about four reads per device cycle at most).
    double tickSeconds = 0.005;
    delivery::ConcealerConfig concealer{};
    // At the start of a stream (the first packet, or the first after a
    // concealment ran out) put silence ahead of it up to the target and one
    // device cycle, so it starts with its margin instead of building one.
    bool primeOnStart = true;
};

struct LatencyStats {
    std::uint64_t packets = 0;
    std::uint64_t samplesIn = 0;
    std::uint64_t samplesOut = 0;
    std::uint64_t unreadableBacklogs = 0;
    double largestDeviation = 0;  // max |ratio - 1| used so far
    std::int64_t lastBacklog = -1;  // last reading, -1 when unreadable
    double lowWater = 0;           // smoothed low-water mark, samples

    double targetSamples = 0;      // where the low-water mark is steered now
    double speed = 1;              // catch-up speed of the latest packet
    std::uint64_t catchUpSamples = 0;    // input played faster than real time
    std::uint64_t concealedSamples = 0;  // concealment written to the sink
    std::uint64_t concealments = 0;      // stalls concealed
    std::uint64_t tickReads = 0;         // backlog reads made by tick()
    std::uint64_t primedSamples = 0;     // silence put ahead of a stream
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

    // Between packets, from a timer on the receiver's side (a few times per
    // device cycle): when the backlog is about to run dry and the next
    // packet has not come, writes concealment to the sink. Reads the backlog
    // only when the one predicted from the last reading is near one device
    // cycle, and at most once per tickSeconds; does nothing before the first
    // packet, with concealment off, or while deliver() holds the lock.
    void tick(Clock::time_point now);

    // Forgets the measurements and the resampler's history (a new session:
    // the sink was emptied). Ratio back to 1.
    void reset();

    // Output samples per input sample used for the latest packet.
    double ratio() const { return ratio_.load(std::memory_order_relaxed); }
    LatencyStats stats() const;
    const LatencyControlConfig& config() const { return config_; }

private:
    struct Resampler;
    // Takes one reading into the low-water window (when it is a low point of
    // the saw-tooth) and smooths the mark; an unreadable backlog clears it.
    // `lateSamples` is how late the packet came, in samples: the window
    // holds what the sink would have held had it come on time.
    void observe(std::optional<std::int64_t> backlog, double now, bool lowPoint, std::int64_t lateSamples);
    // The ratio's law: moves deviation_ towards correcting the error.
    void steer(double target, double packetSeconds);
    double lowWaterMark(double now) const;
    void clearWindow();
    // The catch-up speed for the packet at hand (1 when not catching up).
    double chooseSpeed(bool readable, double now, double target);
    // Resamples `in` at `ratio` and writes it to the sink, joining it to a
    // concealment that ran before it.
    OSStatus writeBlock(std::span<const float> in, double ratio);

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

    // --- Adaptive target, catch-up, concealment (under lock_) -------------------
    std::mutex lock_;
    delivery::DelayTarget delay_;
    delivery::SpeechStretcher stretcher_;
    delivery::Concealer concealer_;
    std::vector<float> concealBuffer_;
    bool started_ = false;        // a packet has come since construction or reset
    bool catchingUp_ = false;
    double lastDelivery_ = 0;     // arrival of the last packet
    double lastPacketSeconds_ = 0;
    // The last backlog reading, when, and what was written since: the
    // backlog tick() predicts before deciding to read.
    std::optional<std::int64_t> lastReading_;
    double lastReadingTime_ = 0;
    std::int64_t writtenSinceReading_ = 0;
    double lastTickRead_ = -1e300;

    std::atomic<double> target_{0};
    std::atomic<double> speed_{1.0};
    std::atomic<std::uint64_t> catchUpSamples_{0};
    std::atomic<std::uint64_t> concealedSamples_{0};
    std::atomic<std::uint64_t> concealments_{0};
    std::atomic<std::uint64_t> tickReads_{0};
    std::atomic<std::uint64_t> primedSamples_{0};
};

}  // namespace velmora
