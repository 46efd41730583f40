// Keeps the delay of a sink bounded when packets arrive with network jitter,
// after Wi-Fi stalls and from a phone whose clock runs fast or slow: once per
// packet it reads how much the sink holds, sizes the delay it aims for from
// the measured jitter, resamples the packet by at most +-3 % to settle the
// sink's low point on that target, plays speech faster (same pitch) to drain
// a stall's backlog, and fills in for packets that come late. The README's
// "Keep the delay steady over Wi-Fi" section says how and why.
//
// Threads: deliver(), tick() and reset() may be called from different
// threads (the receiver's, and a timer on the receiver's side for tick());
// they take one internal lock, tick() only if it is free (a packet being
// delivered makes a tick needless), so the sink is called by one thread at
// a time, though not always the same one. Never from a real-time thread:
// a level read may be a round trip. ratio() and stats() from any thread,
// lock-free. Allocation-free after construction; each packet costs one
// level read, O(packet) processing, one write and, for a sink that fills in
// at the read, one provisional write; a tick costs nothing until the level
// predicted from the last reading comes near running out, then at most one
// read per tickSeconds and a write when it is low.
#pragma once

#include "velmora/delivery/Concealer.h"
#include "velmora/delivery/DelayTarget.h"
#include "velmora/delivery/Sink.h"
#include "velmora/delivery/SpeechStretcher.h"
#include "velmora/hal/CoreAudioTypes.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace velmora::delivery {

struct LatencyControlConfig {
    // --- Steering: the resampler's ratio ---------------------------------------
    // Where the low-water mark of the backlog is steered when adaptiveTarget
    // is off, in samples at 16000 Hz (50 ms; velmora-receive's
    // --latency-target sets it for measurements).
    std::int64_t targetSamples = 800;
    // The low-water mark is the lowest reading over this much of the recent
    // past (the low points predict an underrun; the raw count saw-tooths with
    // every read of the consumer). Packets land at a phase of the consumer's
    // cycle that repeats only after many packets (16 packets of 100 ms
    // against reads of 1024 frames at 48 kHz, 1.6 s; 32 at 2048 frames): a
    // window shorter than that misses the lowest phase, and a margin would
    // have to make up for it on every link...
    double windowSeconds = 2.0;
    // ...smoothed with this time constant.
    double smoothingSeconds = 0.5;
    // Errors within this band around the fixed target leave the proportional
    // term alone (with adaptiveTarget, see adaptiveDeadbandSamples).
    std::int64_t deadbandSamples = 160;
    // Outside the band the proportional term corrects the error with this
    // time constant (until the ratio hits its bound).
    double responseSeconds = 2.5;
    // With the measured target, the integral term takes up a steady clock
    // offset (the phone's against the device's) with this time constant on
    // top of responseSeconds (slower as the dead band widens with jitter), so
    // the error, not just its growth, goes to zero and a settled stream plays
    // at exactly the rate that matches the clocks. Four times responseSeconds
    // or more keeps the loop from overshooting; 0 turns it off.
    double integralSeconds = 12;
    // It takes only errors within twice the dead band and this much more
    // (5 ms): a clock offset moves the backlog by a fraction of a millisecond
    // a second, so a larger error is not one, and would wind the term up.
    std::int64_t integralBandSamples = 80;
    // Most the integral term may carry: far beyond any real clock offset, so
    // a long excess cannot wind it up.
    double maxIntegral = 0.003;
    // Largest deviation of the ratio from 1 (speech keeps its pitch and
    // rhythm within it).
    double maxDeviation = 0.03;
    // Largest change of the ratio per second of audio.
    double maxSlewPerSecond = 0.02;

    // --- Measured target -------------------------------------------------------
    // Steer to the target measured from arrival jitter (`delay`) rather than
    // to targetSamples. Readings are then taken as if their packet had come
    // on time (its lateness added), so what is steered is the playout delay
    // and the jitter's margin is counted once, in the target.
    bool adaptiveTarget = true;
    // The measured target's quantile, margin (its floor), ceiling and pace.
    DelayTargetConfig delay{};
    // With the measured target the dead band is an eighth of the lateness
    // quantile, between adaptiveDeadbandMinSamples (0.5 ms) and
    // adaptiveDeadbandSamples (3 ms): with jitter the readings move with it
    // and a narrow band would chase that noise; on a steady link a narrow
    // band keeps the delay where it was put.
    std::int64_t adaptiveDeadbandSamples = 48;
    std::int64_t adaptiveDeadbandMinSamples = 8;

    // --- Catch-up after a stall -------------------------------------------------
    // Speed speech up without changing its pitch while the low-water mark is
    // more than catchUpAboveSamples above the target (60 ms), until it is
    // within catchUpUntilSamples (10 ms: inside the 20 ms a listener counts
    // as "back", with room for what the stretcher still holds when it lets
    // go); the speed rises with the excess from 1.05 there to
    // maxSpeed at fullSpeedSamples (50 ms) above. At 1.4 the backlog of a
    // half-second stall is gone about a second and a half after the link
    // comes back; libsonic keeps the pitch, and speech at that pace is still
    // easy to follow for the moment it lasts (listeners of recorded talks
    // choose 1.5 and more).
    bool catchUp = true;
    // The catch-up judges the excess by the lowest reading of this much of
    // the past (within windowSeconds), so it starts within a second of a
    // burst instead of waiting for the whole window to forget the level
    // before it.
    double catchUpWindowSeconds = 1.0;
    std::int64_t catchUpAboveSamples = 960;
    std::int64_t catchUpUntilSamples = 160;
    std::int64_t fullSpeedSamples = 800;
    double maxSpeed = 1.4;

    // --- Fill-ins for late packets ----------------------------------------------
    // Fill in for late packets: through the sink's provisional tail when it
    // plays fill-ins at the read, else from tick(), written as concealment.
    bool conceal = true;
    // The consumer's read, in samples at 16000 Hz, when the sink cannot tell
    // (1024 frames at 48 kHz). A sink's SinkLevel::readSamples replaces it.
    std::int64_t deviceCycleSamples = 342;
    // A sink without fill-ins at the read: tick() conceals when a reading
    // finds less than one read plus this, topping the backlog up by one more
    // read and one tick's worth (so a tick a read late still finds audio).
    std::int64_t concealMarginSamples = 16;
    // ...and its target holds one read of the consumer and this much (3 ms)
    // above the measured one, so that a reading taken a moment before the
    // packet goes in, or the steering at the edge of its dead band, does not
    // leave a read to run the sink dry before a tick can step in. A sink that
    // fills in at the read needs neither: a packet a little late costs a few
    // ms of fill-in there, not a hole.
    double timerReserveSeconds = 0.003;
    // A sink with fill-ins at the read: the provisional tail handed over with
    // each packet (the last sound continued and faded, then comfort noise),
    // long enough to cover a typical late packet; tick() extends it by as
    // much again when a reading finds less than two reads, a tick and
    // concealMarginSamples of it left.
    double fillInSeconds = 0.15;
    // A fill-in at the read up to this long (20 ms) is jitter the target did
    // not cover, and the reading after it still measures the sink: as the
    // samples filled in, below zero. A longer one is a stall, after which the
    // level was made, not measured, and the measurement starts afresh.
    double shortFillInSeconds = 0.02;
    // Shortest spacing of tick()'s level reads, and the period SampleDelivery
    // ticks at (about four reads per device cycle at most).
    double tickSeconds = 0.005;
    // How the fill-in sounds: the last pitch period continued and faded,
    // comfort noise at the stream's floor, for two seconds at most.
    ConcealerConfig concealer{};

    // --- Stream start ------------------------------------------------------------
    // At the start of a stream (the first packet with a readable level, or
    // the first after a fill-in ran out) put silence ahead of it up to the
    // target and one read, so it starts with its margin instead of building
    // one. For the stream's first primeCheckSeconds tick() reads the level
    // every tick, so a start the level read at the first packet got wrong is
    // found and filled in before the sink runs dry.
    bool primeOnStart = true;
    double primeCheckSeconds = 0.5;
};

struct LatencyStats {
    std::uint64_t packets = 0;
    std::uint64_t samplesIn = 0;
    std::uint64_t samplesOut = 0;
    std::uint64_t unreadableBacklogs = 0;
    double largestDeviation = 0;    // max |ratio - 1| used so far
    std::int64_t lastBacklog = -1;  // last reading, -1 when unreadable
    double lowWater = 0;            // smoothed low-water mark, samples

    double targetSamples = 0;             // where the low-water mark is steered now
    double integral = 0;                  // the ratio's integral term (the clock offset taken up)
    std::int64_t readSamples = 0;         // the consumer's read the controller works with
    double speed = 1;                     // catch-up speed of the latest packet
    std::uint64_t catchUpSamples = 0;     // input played faster than real time
    std::uint64_t concealedSamples = 0;   // concealment written by tick(), or fill-in added to a tail
    std::uint64_t concealments = 0;       // stalls concealed (by tick(), or a tail extended)
    std::uint64_t provisionalWrites = 0;  // provisional tails handed to the sink
    std::uint64_t tickReads = 0;          // level reads made by tick()
    std::uint64_t primedSamples = 0;      // silence put ahead of a stream
};

// One step of the controller as it saw and decided it, for studying its law
// on a recorded run (velmora-receive writes them with
// VELMORA_LATENCY_TRACE=FILE, bench/latency_replay plays them back): a
// packet, with the level read for it, or a level read by tick().
struct LatencyTraceRecord {
    enum Kind : std::uint8_t { packet, tickRead };
    Kind kind = packet;
    std::chrono::steady_clock::time_point time{};  // the arrival or tick, as passed in
    std::uint32_t samples = 0;                     // the packet's (0 for a tick)
    bool readable = false;                         // the level could be read
    SinkLevel level{};
    // What the packet's measurement and the law made of it (packets only).
    std::int64_t lateSamples = 0;
    bool lowPoint = false;
    bool afterFillIn = false;
    std::int64_t deficit = 0;
    double lowWater = 0;  // smoothed low-water mark, samples
    double target = 0;
    double band = 0;          // the dead band, samples
    bool integrated = false;  // the integral term took this error
    double integral = 0;
    double ratio = 1;
    double speed = 1;
};

// Takes trace records; called under the controller's lock, from the threads
// that call deliver() and tick() (never a real-time one), so it must be quick
// and must not call back into the controller.
class LatencyTraceSink {
public:
    virtual ~LatencyTraceSink() = default;
    virtual void record(const LatencyTraceRecord& r) noexcept = 0;
};

class LatencyController {
public:
    using Clock = std::chrono::steady_clock;

    // Largest block resampled in one go; longer deliveries are split (one
    // sink write each). A packet holds at most 8000 samples.
    static constexpr std::size_t kMaxBlock = 8000;

    // Allocates the resampler and its buffers. Throws std::runtime_error when
    // the resampler cannot be made. `sink` must outlive the controller.
    LatencyController(Sink& sink, LatencyControlConfig config = {});
    ~LatencyController();
    LatencyController(const LatencyController&) = delete;
    LatencyController& operator=(const LatencyController&) = delete;

    // Reads the sink's level once, updates the target, the ratio and the
    // speed, and writes the resampled packet to the sink (with silence ahead
    // of it at a stream's start, and a provisional tail behind it for a sink
    // that fills in at the read). Returns the first failing write status,
    // else 0.
    // `now` is when the packet arrived (tests pass a simulated clock).
    OSStatus deliver(std::span<const float> samples, Clock::time_point now);
    OSStatus deliver(std::span<const float> samples) { return deliver(samples, Clock::now()); }

    // Between packets, from a timer on the receiver's side (a few times per
    // device cycle): when the sink is about to run dry and the next packet
    // has not come, writes concealment to it, or extends its provisional
    // tail. Reads the level only when the one predicted from the last reading
    // is near running out (or early in a stream), and at most once per
    // tickSeconds; does nothing before the first packet, with concealment
    // off, or while deliver() holds the lock.
    void tick(Clock::time_point now);

    // Hands every packet's and tick read's record to `trace` (null: none).
    // `trace` must outlive the controller or be replaced first.
    void setTrace(LatencyTraceSink* trace);

    // Forgets the measurements and the resampler's history (a new session:
    // the sink was emptied). Ratio back to 1.
    void reset();

    // Output samples per input sample used for the latest packet.
    double ratio() const { return ratio_.load(std::memory_order_relaxed); }
    LatencyStats stats() const;
    const LatencyControlConfig& config() const { return config_; }

private:
    struct Resampler;
    // What deliver() measured before writing: the sink's level and how the
    // packet stands in the stream.
    struct Measurement {
        std::optional<SinkLevel> level;
        double seconds = 0;  // arrival
        double packetSeconds = 0;
        bool lowPoint = false;     // a low point of the backlog's saw-tooth
        bool afterFillIn = false;  // the sink played a fill-in since the last packet (not a short one)
        std::int64_t deficit = 0;  // samples of a short fill-in played since the last packet
        bool streamStart = false;
        std::int64_t lateSamples = 0;
    };
    // What deliver() decided for the packet.
    struct Decision {
        double target = 0;
        double ratio = 1;
        double speed = 1;
    };

    // deliver()'s stages, in order, under lock_.
    Measurement measure(std::size_t samples, double seconds);
    Decision decide(const Measurement& m);
    OSStatus prime(const Measurement& m, const Decision& d);
    OSStatus write(std::span<const float> samples, const Decision& d);

    // Reads the sink's level, and the consumer's read size when it tells.
    std::optional<SinkLevel> readLevel();
    // Where the low-water mark is steered now.
    double currentTarget() const;
    // Takes one reading into the low-water window (when it is a low point of
    // the saw-tooth) and smooths the mark; an unreadable backlog clears it.
    // `lateSamples` is how late the packet came, in samples: the window
    // holds what the sink would have held had it come on time.
    void observe(std::optional<std::int64_t> backlog, double now, bool lowPoint, std::int64_t lateSamples);
    // The ratio's law: moves deviation_ towards correcting the error.
    void steer(double target, double packetSeconds);
    // The lowest low point of the last `seconds` (at most windowSeconds).
    double lowWaterMark(double now, double seconds) const;
    void clearWindow();
    // The catch-up speed for the packet at hand (1 when not catching up).
    double chooseSpeed(bool readable, double now, double target);
    // Resamples `in` at `ratio` and writes it to the sink, joining it to a
    // concealment that ran before it.
    OSStatus writeBlock(std::span<const float> in, double ratio);
    // Hands the sink a fresh provisional tail after the real samples.
    void writeTail();
    // tick()'s work for each kind of sink, once a reading is due.
    void concealFromTick(const SinkLevel& level, double tickSamples);
    void extendTail(const SinkLevel& level, double tickSamples);
    // Provisional samples left below which tick() extends the tail.
    double tailLowMark(double tickSamples) const;

    Sink& sink_;
    const LatencyControlConfig config_;
    LatencyTraceSink* trace_ = nullptr;  // under lock_
    double lastBand_ = 0;                // steer()'s dead band and integral gate, for the trace
    bool lastIntegrated_ = false;
    bool fillsInAtRead_ = false;  // the sink said so at the latest packet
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
    double observedSeconds_ = 0;  // since the previous low point, for the integral
    double deviation_ = 0;        // ratio - 1
    double integral_ = 0;         // the part of deviation_ that carries the clock offset

    std::atomic<double> ratio_{1.0};
    std::atomic<std::uint64_t> packets_{0};
    std::atomic<std::uint64_t> samplesIn_{0};
    std::atomic<std::uint64_t> samplesOut_{0};
    std::atomic<std::uint64_t> unreadable_{0};
    std::atomic<double> largestDeviation_{0};
    std::atomic<std::int64_t> lastBacklog_{-1};
    std::atomic<double> lowWater_{0};

    // --- Target, catch-up, fill-ins (under lock_) -----------------------------
    std::mutex lock_;
    DelayTarget delay_;
    SpeechStretcher stretcher_;
    Concealer concealer_;
    std::vector<float> concealBuffer_;
    // The provisional tail as handed to the sink, from the last real sample.
    std::vector<float> tail_;
    std::size_t tailLength_ = 0;
    bool tailRunning_ = false;      // the concealer's running concealment is that tail
    bool tailExtended_ = false;     // tick() has extended it since the last packet
    std::int64_t readSamples_ = 0;  // the consumer's read, from the sink or the configuration
    bool started_ = false;          // a packet has come since construction or reset
    bool primed_ = false;           // the stream has been primed (or needed none)
    double streamStartTime_ = 0;    // when it was
    bool catchingUp_ = false;
    double lastDelivery_ = 0;  // arrival of the last packet
    double lastPacketSeconds_ = 0;
    // The last level reading (real and provisional samples), when, and what
    // was written since: the level tick() predicts before deciding to read.
    std::optional<std::int64_t> lastReading_;
    double lastReadingTime_ = 0;
    std::int64_t writtenSinceReading_ = 0;
    double lastTickRead_ = -1e300;

    std::atomic<double> target_{0};
    std::atomic<double> integralStat_{0};
    std::atomic<std::int64_t> readSamplesStat_{0};
    std::atomic<double> speed_{1.0};
    std::atomic<std::uint64_t> catchUpSamples_{0};
    std::atomic<std::uint64_t> concealedSamples_{0};
    std::atomic<std::uint64_t> concealments_{0};
    std::atomic<std::uint64_t> provisionalWrites_{0};
    std::atomic<std::uint64_t> tickReads_{0};
    std::atomic<std::uint64_t> primedSamples_{0};
};

}  // namespace velmora::delivery
