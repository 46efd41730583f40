// Where velmora-send's samples come from: a tone, a sound file converted to
// 16 kHz mono 16-bit, or raw 16-bit PCM from a file descriptor.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::tools {

class SampleSource {
public:
    virtual ~SampleSource() = default;
    // Fills `out` as far as the source allows; returns the samples written,
    // 0 at the end. Fewer than out.size() only at the end.
    virtual std::size_t read(std::span<std::int16_t> out) = 0;
};

// An endless sine tone at 16 kHz.
class ToneSource : public SampleSource {
public:
    explicit ToneSource(double hz, double amplitude = 0.5);
    std::size_t read(std::span<std::int16_t> out) override;

private:
    double cyclesPerSample_;
    double amplitude_;
    std::uint64_t index_ = 0;
};

// Samples held in memory, shared between connections that each read them all.
class BufferSource : public SampleSource {
public:
    explicit BufferSource(std::shared_ptr<const std::vector<std::int16_t>> samples);
    std::size_t read(std::span<std::int16_t> out) override;

private:
    std::shared_ptr<const std::vector<std::int16_t>> samples_;
    std::size_t pos_ = 0;
};

// Raw signed 16-bit little-endian mono PCM from a file descriptor (stdin);
// a trailing odd byte is dropped.
class FdSource : public SampleSource {
public:
    explicit FdSource(int fd);
    std::size_t read(std::span<std::int16_t> out) override;

private:
    int fd_;
    bool eof_ = false;
    std::vector<std::uint8_t> bytes_;
};

class SourceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads a sound file of any rate, channel count and sample format that
// libsndfile understands and returns at most `maxSamples` samples of it as
// 16 kHz mono 16-bit (channels averaged, rate converted with libsamplerate).
// A 16 kHz mono 16-bit file comes back bit for bit. Throws SourceError.
std::vector<std::int16_t> loadSoundFile(const std::string& path, std::size_t maxSamples = SIZE_MAX);

// Float sample in [-1, 1) to 16-bit, rounding and clipping; the exact inverse
// of dividing by 32768.
std::int16_t toPcm16(float sample);

}  // namespace velmora::tools
