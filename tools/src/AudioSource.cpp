/*
 * Supplies the 16-bit mono samples to upload, from a calculated tone, a sound file held in memory
 * or a file descriptor. Each source fills the caller's span and returns how many samples it wrote;
 * fewer than asked for means that it has run out. Sound files are decoded, mixed to one channel
 * and resampled to the upload rate by loadSoundFile beforehand, so a BufferSource only has to
 * copy.
 */
#include "velmora/tools/AudioSource.h"

#include "velmora/tools/ToolTexts.h"
#include "velmora/tools/UploadClient.h"

#include <samplerate.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <numbers>

namespace velmora::tools {

// Full scale is 32768: 0.5 becomes 16384, while 1.0 would become 32768, which does not fit, and is
// held at 32767. The range is checked before the cast because converting an out-of-range float to
// an integer is undefined.
std::int16_t toPcm16(float sample) {
    float scaled = std::nearbyint(sample * 32768.0f);
    if (!(scaled >= -32768.0f)) return scaled > 0 ? 32767 : -32768;  // NaN counts as low
    if (scaled > 32767.0f) return 32767;
    return static_cast<std::int16_t>(scaled);
}

ToneSource::ToneSource(double hz, double amplitude) : cyclesPerSample_(hz / kUploadSampleRate), amplitude_(amplitude) {}

// At a quarter of the sample rate cyclesPerSample_ is 0.25, so index 5 lies at 1.25 cycles and the
// remaining 0.25 gives the sine's peak. The tone has no end: the span is filled on every call.
std::size_t ToneSource::read(std::span<std::int16_t> out) {
    for (auto& s : out) {
        // From the index, not an accumulated phase, so long runs do not drift;
        // only the fraction of a cycle goes into sin for its precision.
        double cycles = cyclesPerSample_ * static_cast<double>(index_);
        double v = amplitude_ * std::sin(2.0 * std::numbers::pi * (cycles - std::floor(cycles)));
        s = toPcm16(static_cast<float>(v));
        ++index_;
    }
    return out.size();
}

BufferSource::BufferSource(std::shared_ptr<const std::vector<std::int16_t>> samples) : samples_(std::move(samples)) {}

// pos_ cannot pass the end, since n is at most what is left, so the subtraction does not wrap.
// Once everything is copied, each call returns 0.
std::size_t BufferSource::read(std::span<std::int16_t> out) {
    std::size_t n = std::min(out.size(), samples_->size() - pos_);
    std::copy_n(samples_->begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    return n;
}

FdSource::FdSource(int fd) : fd_(fd) {}

std::size_t FdSource::read(std::span<std::int16_t> out) {
    std::size_t want = out.size() * 2;
    bytes_.resize(want);
    std::size_t have = 0;
    // A pipe may hand over less than asked for, even half a sample, so this reads on until the
    // span is full or the input ends. eof_ outlives the call, so nothing is read after the end was
    // seen.
    while (have < want && !eof_) {
        ssize_t n = ::read(fd_, bytes_.data() + have, want - have);
        if (n > 0) {
            have += static_cast<std::size_t>(n);
        } else if (n == 0) {
            eof_ = true;
        } else if (errno != EINTR) {
            throw SourceError(texts::cannotReadStdin(std::strerror(errno)));
        }
    }
    // Samples come low byte first: 0x34 0x12 becomes 0x1234. An odd last byte is dropped, so 5
    // bytes give 2 samples.
    std::size_t samples = have / 2;
    for (std::size_t i = 0; i < samples; ++i) {
        out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes_[2 * i] | (bytes_[2 * i + 1] << 8)));
    }
    return samples;
}

namespace {

struct SndFileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
struct SrcDeleter {
    void operator()(SRC_STATE* s) const { src_delete(s); }
};

SourceError fileError(const std::string& path, const std::string& why) {
    return SourceError(texts::cannotReadSoundFile(path, why));
}

}  // namespace

std::vector<std::int16_t> loadSoundFile(const std::string& path, std::size_t maxSamples) {
    SF_INFO info{};
    std::unique_ptr<SNDFILE, SndFileCloser> file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) throw fileError(path, sf_strerror(nullptr));
    if (info.channels < 1 || info.samplerate < 1) {
        throw fileError(path, texts::noChannelsOrRate());
    }
    // Keep the file's own values when it already is what we send.
    const bool native = info.samplerate == static_cast<int>(kUploadSampleRate) && info.channels == 1;
    const double ratio = static_cast<double>(kUploadSampleRate) / info.samplerate;
    if (!native && src_is_valid_ratio(ratio) == 0) {
        throw fileError(path, texts::unsupportedRate(std::to_string(info.samplerate)));
    }
    // libsndfile's own float scaling for integer formats is 1/32768, which
    // toPcm16 undoes exactly.
    sf_command(file.get(), SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);

    std::unique_ptr<SRC_STATE, SrcDeleter> converter;
    if (!native) {
        int err = 0;
        // One channel is enough, because the blocks are mixed to mono before they reach the
        // converter.
        converter.reset(src_new(SRC_SINC_MEDIUM_QUALITY, 1, &err));
        if (!converter) throw fileError(path, src_strerror(err));
    }

    constexpr sf_count_t kFrames = 4096;
    const auto channels = static_cast<std::size_t>(info.channels);
    std::vector<float> interleaved(static_cast<std::size_t>(kFrames) * channels);
    std::vector<float> mono(kFrames);
    // Room for one block's output and a little more: a file at twice the upload rate has the ratio
    // 0.5, which makes 2048 + 64 samples.
    std::vector<float> converted(static_cast<std::size_t>(std::ceil(kFrames * ratio)) + 64);
    std::vector<std::int16_t> result;

    bool endOfFile = false;
    while (result.size() < maxSamples) {
        sf_count_t got = 0;
        if (!endOfFile) {
            got = sf_readf_float(file.get(), interleaved.data(), kFrames);
            if (got < 0) throw fileError(path, sf_strerror(file.get()));
            // A short read means the end or an error, and sf_error tells which. A file of exactly
            // 8192 frames takes a third read, which gets 0 frames and sets endOfFile.
            if (got < kFrames) {
                if (sf_error(file.get()) != SF_ERR_NO_ERROR) throw fileError(path, sf_strerror(file.get()));
                endOfFile = true;
            }
        }
        for (sf_count_t f = 0; f < got; ++f) {
            // The channels are averaged, not just added, so that values within full scale stay
            // within it: 0.8 and 0.6 give 0.7, not 1.4.
            float sum = 0;
            for (std::size_t c = 0; c < channels; ++c) sum += interleaved[static_cast<std::size_t>(f) * channels + c];
            mono[static_cast<std::size_t>(f)] = sum / static_cast<float>(channels);
        }
        if (native) {
            for (sf_count_t f = 0; f < got && result.size() < maxSamples; ++f) {
                result.push_back(toPcm16(mono[static_cast<std::size_t>(f)]));
            }
            if (endOfFile) break;
            continue;
        }
        // Feed this block, then drain the converter; at the end keep calling
        // with end_of_input until it has nothing left.
        SRC_DATA data{};
        data.data_in = mono.data();
        data.input_frames = got;
        data.src_ratio = ratio;
        data.end_of_input = endOfFile ? 1 : 0;
        for (;;) {
            data.data_out = converted.data();
            data.output_frames = static_cast<long>(converted.size());
            int err = src_process(converter.get(), &data);
            if (err != 0) throw fileError(path, src_strerror(err));
            for (long i = 0; i < data.output_frames_gen && result.size() < maxSamples; ++i) {
                result.push_back(toPcm16(converted[static_cast<std::size_t>(i)]));
            }
            // The converter may use only part of the block, so the next call starts at the first
            // unused frame.
            data.data_in += data.input_frames_used;
            data.input_frames -= data.input_frames_used;
            if (data.input_frames > 0) continue;
            if (!endOfFile || data.output_frames_gen == 0) break;
        }
        if (endOfFile) break;
    }
    // A caller that gets a vector back can rely on it holding at least one sample.
    if (result.empty()) throw fileError(path, texts::fileHoldsNoAudio());
    return result;
}

}  // namespace velmora::tools
