// The hand-over buffer between the network side and the monitor output: a
// fixed ring of float samples behind one lock. The writer never waits for the
// reader (a block that does not fit drops everything buffered, so latency never
// exceeds one ring), and the reader never waits at all (a busy lock or an empty
// ring plays silence).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace velmora {

class AudioFIFO {
public:
    // Allocates the ring (all zeros). Throws std::invalid_argument when
    // `capacity` is not positive: an empty ring has no valid index.
    explicit AudioFIFO(std::int64_t capacity);
    AudioFIFO(const AudioFIFO&) = delete;
    AudioFIFO& operator=(const AudioFIFO&) = delete;

    // Adds a block, waiting for the lock. When the block does not fit beside
    // what is buffered, everything buffered is dropped first; of a block longer
    // than the ring only its newest `capacity` samples are kept.
    void append(std::span<const float> block);

    // Fills exactly `frames` values of `into` and never waits: buffered samples
    // first, then zeros. When the lock is busy it writes zeros and consumes
    // nothing. Safe on a real-time thread (no allocation, no system call other
    // than the lock's try and release).
    void render(float* into, std::int64_t frames) noexcept;

    // Drops every buffered sample, waiting for the lock.
    void reset();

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
};

}  // namespace velmora
