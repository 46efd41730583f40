// The delay the latency controller steers to, sized from the arrival jitter
// measured on the receiver's side.
//
// Every packet's lateness is measured against the packets that came on time:
// its arrival (the receiver's monotonic clock) less the media time it ends at
// (the samples received so far, at 16 kHz) gives a relative delay, and the
// smallest relative delay of the last few seconds is "on time". A histogram of
// those latenesses, with older packets forgotten, gives a high quantile: the
// lateness that only a small share of packets exceeds (interpolated within its
// bin). The target is that quantile above a floor, below a ceiling. It rises as soon as the quantile
// does and falls at a bounded pace, so a few calm seconds do not undo the
// cover a jittery link needs.
//
// A Wi-Fi stall delays one packet by hundreds of milliseconds and the ones
// queued behind it arrive in a burst. Only the first packet of a burst is a
// new observation (the rest are held behind it, not late on their own), and
// a lateness far beyond the quantile (three times it, and 100 ms more than
// it) counts a tenth: the concealment covers stalls, the target covers
// jitter. Should such lateness become common it still raises the quantile,
// a tenth at a time. The histogram starts as if a few seconds of packets had
// come on time, so the first stall of a session weighs no more than a later
// one.
//
// Allocation-free (fixed arrays); one call per packet, O(histogram bins).
// Not thread-safe: the latency controller calls it under its own lock.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

namespace velmora::delivery {

struct DelayTargetConfig {
    double sampleRate = 16000;
    // The margin above the lateness quantile (2 ms): the backlog is read a
    // moment before the packet goes in, and the steering sits at the edge of
    // its dead band now and then. Kept small because the sinks fill in at the
    // read: a packet later than the quantile costs a few ms of fill-in, not a
    // hole, and every ms here is a ms of delay on every link. The latency
    // controller adds one read of the sink's consumer and a few ms more when
    // the sink cannot fill in at the read.
    double floorSeconds = 0.003;
    // The ceiling: 300 ms. A delay beyond it hurts a conversation more than
    // an occasional concealed late packet does, and it stays well inside the
    // plug-in's ring (16384 samples, about one second).
    double ceilingSeconds = 0.3;
    // The share of packets the target covers. At 100 ms packets this leaves
    // about one packet in fifty to the concealment.
    double quantile = 0.98;
    // Packets this old weigh 1/e in the histogram. Long enough that one stall
    // (one observation) stays below the quantile's share.
    double memorySeconds = 10;
    // How fast the target may fall, in seconds of delay per second.
    double fallPerSecond = 0.005;
    // "On time" is the smallest relative delay over this much of the past.
    // Short enough that a phone clock 300 ppm slow adds little (1.2 ms).
    double referenceSeconds = 4;
    // Histogram resolution.
    double binSeconds = 0.001;
    // A packet arriving sooner than this share of the previous packet's
    // length after it is part of a burst.
    double burstFraction = 0.25;
    // Packets' worth of "on time" the histogram starts with.
    double priorPackets = 50;
    // Weight of a lateness far beyond the quantile (a stall).
    double outlierWeight = 0.1;
    // Moves of the wanted target smaller than this are ignored: a target that
    // followed every packet's share of the histogram would make the steering
    // chase it. A fall, once begun, goes on to where it is wanted.
    double holdSeconds = 0.003;
};

class DelayTarget {
public:
    static constexpr std::size_t kMaxBins = 512;

    // Throws std::invalid_argument for a configuration outside its bounds
    // (a ceiling below the floor, more than kMaxBins bins, ...).
    explicit DelayTarget(DelayTargetConfig config = {});

    // A packet of `samples` samples arrived at `now` (seconds on a monotonic
    // clock). Returns the lateness it was counted with, or none when it was
    // not counted (the first packet, one inside a burst, or the first after a
    // gap in the stream long enough to start the measurement afresh).
    std::optional<double> arrival(double now, std::size_t samples);

    // The latest packet's lateness, counted or not (0 for the first, and for
    // the first after a gap in the stream).
    double lateness() const { return lateness_; }
    // Seconds of delay to steer to: floor plus quantile, within the ceiling,
    // held against small moves.
    double target() const { return target_; }
    // The quantile of lateness the histogram holds now (no floor, no pacing).
    double quantileLateness() const { return quantile_; }
    const DelayTargetConfig& config() const { return config_; }

    // Forgets everything: back to the floor.
    void reset();

private:
    double computeQuantile() const;

    DelayTargetConfig config_;
    std::size_t bins_ = 0;
    std::array<double, kMaxBins> histogram_{};
    double total_ = 0;

    // Smallest relative delay per time bucket, over a ring of buckets that
    // together span the reference window.
    static constexpr int kBuckets = 8;
    struct Bucket {
        long long index = -1;
        double minimum = 0;
    };
    std::array<Bucket, kBuckets> buckets_{};

    bool started_ = false;
    double origin_ = 0;        // arrival time of the first packet
    double mediaSeconds_ = 0;  // media time at the end of the last packet
    double lastArrival_ = 0;
    double lastPacketSeconds_ = 0;
    double lastCounted_ = 0;  // arrival of the last packet counted
    double lateness_ = 0;
    double quantile_ = 0;
    double target_ = 0;
    bool falling_ = false;
    bool draining_ = false;  // the last packet was late, or held behind one
};

}  // namespace velmora::delivery
