// Plays speech faster without changing its pitch, to drain a backlog after a
// stall: libsonic removes whole pitch periods where the sound is periodic
// (and stretches of the same length elsewhere), crossfading each cut, so the
// voice keeps its pitch and every word is still there, only shorter.
//
// At speed 1 with nothing held back the input is passed through untouched
// (no copy, no 16-bit rounding). While speeding up, libsonic holds back up
// to two of its longest pitch periods (about 31 ms at 16 kHz); they come out
// with the next block, whatever its speed.
//
// All buffers are made at construction (libsonic's own are grown to the
// largest block once), so process() does not allocate. Not thread-safe: the
// latency controller calls it under its own lock.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

struct sonicStreamStruct;

namespace velmora::delivery {

class SpeechStretcher {
public:
    static constexpr double kMaxSpeed = 1.5;
    // Most input libsonic holds back, at any sample rate Velmora uses
    // (two periods of its lowest pitch, 65 Hz, at 16 kHz, and some room).
    static constexpr std::size_t kMaxHeld = 1024;

    // Throws std::runtime_error when libsonic cannot make its stream, and
    // std::invalid_argument for a rate outside 8 to 48 kHz or no block.
    SpeechStretcher(int sampleRate, std::size_t maxBlock);
    ~SpeechStretcher();
    SpeechStretcher(const SpeechStretcher&) = delete;
    SpeechStretcher& operator=(const SpeechStretcher&) = delete;

    // Feeds `in` (at most maxBlock samples) at `speed` (clamped to 1 to
    // kMaxSpeed) and returns the output ready so far. The returned span is
    // `in` itself when it passed through, else the stretcher's buffer, valid
    // until the next call.
    std::span<const float> process(std::span<const float> in, double speed);

    // Whether samples are held back inside (they come out with the next
    // process(), even at speed 1).
    bool holding() const { return holding_; }
    std::size_t maxBlock() const { return maxBlock_; }

    // Drops whatever is held back (a new session).
    void reset();

private:
    // Reads what libsonic has ready into out_ from `at`; returns the new end.
    std::size_t drain(std::size_t at);

    sonicStreamStruct* stream_ = nullptr;
    std::size_t maxBlock_;
    std::vector<float> scratch_;  // the clamped input
    std::vector<float> out_;
    bool holding_ = false;
};

}  // namespace velmora::delivery
