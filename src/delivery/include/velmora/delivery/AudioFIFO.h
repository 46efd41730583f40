// The hand-over buffer between the network side and the monitor output: a
// fixed ring of float samples behind one lock. The writer never waits for the
// reader (a block that does not fit drops everything buffered, so latency never
// exceeds one ring), and the reader never waits at all (a busy lock or an empty
// ring plays silence).
//
// Behind the ring it may keep a provisional tail, the continuation the writer
// expects after its last block: render plays it only when the ring runs dry,
// never plays a sample of it twice, and the next append drops what is left of
// it (blending its own start in from the tail when part of it was played).
#pragma once

#include "velmora/delivery/Sink.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace velmora::delivery {

class AudioFIFO {
public:
    // Allocates the ring (all zeros). Throws std::invalid_argument when
    // `capacity` is not positive: an empty ring has no valid index.
    explicit AudioFIFO(std::int64_t capacity);
    AudioFIFO(const AudioFIFO&) = delete;
    AudioFIFO& operator=(const AudioFIFO&) = delete;

    // How much provisional tail is kept (512 ms at 16000 Hz); a longer one
    // keeps its first part.
    static constexpr std::int64_t kTailCapacity = std::int64_t(kMaxProvisionalSamples);

    // Adds a block, waiting for the lock. When the block does not fit beside
    // what is buffered, everything buffered is dropped first; of a block longer
    // than the ring only its newest `capacity` samples are kept. The tail is
    // over: what is left of it is dropped.
    void append(std::span<const float> block);

    // Replaces the provisional tail with `tail` (empty: none), waiting for
    // the lock. What of the tail was played since the last append is skipped
    // in the new one too.
    void setProvisional(std::span<const float> tail);

    // Fills exactly `frames` values of `into` and never waits: buffered samples
    // first, then the tail, then zeros. When the lock is busy it writes zeros
    // and consumes nothing. Safe on a real-time thread (no allocation, no
    // system call other than the lock's try and release).
    void render(float* into, std::int64_t frames) noexcept;

    // Drops every buffered sample and the tail, waiting for the lock.
    void reset();

    // What the FIFO holds and what its renders got, read in one go.
    struct Level {
        std::int64_t queued = 0;            // buffered samples
        std::int64_t provisional = 0;       // tail samples not yet played
        std::int64_t lastRenderFrames = 0;  // frames of the last render (0 before the first)
        // Since construction; skippedCycles stays 0 (a render carries no time).
        SinkCounters counters;
    };
    Level level() const;

    std::int64_t capacity() const noexcept { return capacity_; }
    // Samples buffered and not yet played (waits for the lock).
    std::int64_t count() const;

    // Holds the ring's lock for as long as the returned guard lives, so tests
    // can show what a render does while a writer holds it.
    [[nodiscard]] std::unique_lock<std::mutex> holdLockForTesting() const;

private:
    mutable std::mutex lock_;
    const std::int64_t capacity_;
    std::unique_ptr<float[]> samples_;
    std::int64_t readIndex_ = 0;
    std::int64_t writeIndex_ = 0;
    std::int64_t count_ = 0;
    // The tail; tailPlayed_ counts its samples played since the last append
    // and survives a new tail, so nothing is played twice.
    std::unique_ptr<float[]> tail_;
    std::int64_t tailCount_ = 0;
    std::int64_t tailPlayed_ = 0;
    std::uint64_t zeroFramesEmpty_ = 0;
    std::uint64_t fillInSamples_ = 0;
    // Written by render without the lock.
    std::atomic<std::uint64_t> zeroFramesBusy_{0};
    std::atomic<std::int64_t> lastRenderFrames_{0};
};

}  // namespace velmora::delivery
