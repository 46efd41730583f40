// Chooses the time-scale modification that drains a backlog after a stall:
// libsonic against SoundTouch (with its automatic settings and with settings
// for speech), both speeding 100 ms packets up by 1.25 the way the latency
// controller would. For each, on a 440 Hz tone and on speech rendered by
// espeak-ng:
//   cpu_us_per_s       thread CPU per second of input audio
//   vs_resampler       that CPU as a ratio against the controller's fine
//                      resampler (libsamplerate, 3 % slower) in the same run
//   speed              input length over output length (asked: 1.25)
//   held_ms            input held back inside the stretcher, mean over the run
//   tone: cents        pitch change of the tone (autocorrelation)
//         thdn_db      what is not the tone, against the tone (lower is cleaner)
//   speech: f0_ratio   median pitch of voiced frames, out over in
//           lsd_db     log-spectral distance of 32 ms frames against the input
//                      at the same point of the text (lower is closer)
#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <sndfile.h>
#include <sonic.h>
#include <soundtouch/SoundTouch.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 16000;
constexpr std::size_t kPacket = 1600;
constexpr double kSpeed = 1.25;

double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// ---------------------------------------------------------------------------
// The candidates, streamed packet by packet.

class Stretcher {
public:
    virtual ~Stretcher() = default;
    virtual void put(const float* in, std::size_t n) = 0;
    virtual std::size_t take(float* out, std::size_t room) = 0;
};

class Sonic final : public Stretcher {
public:
    Sonic() : stream_(sonicCreateStream(kRate, 1)) {
        if (!stream_) throw std::runtime_error("sonicCreateStream failed");
        sonicSetSpeed(stream_, float(kSpeed));
        scratch_.resize(8192);
    }
    ~Sonic() override { sonicDestroyStream(stream_); }
    void put(const float* in, std::size_t n) override {
        // Sonic converts to 16-bit: keep the input within range.
        for (std::size_t i = 0; i < n; ++i) scratch_[i] = std::clamp(in[i], -1.0f, 1.0f);
        sonicWriteFloatToStream(stream_, scratch_.data(), int(n));
    }
    std::size_t take(float* out, std::size_t room) override {
        return std::size_t(sonicReadFloatFromStream(stream_, out, int(room)));
    }

private:
    sonicStream stream_;
    std::vector<float> scratch_;
};

class Touch final : public Stretcher {
public:
    explicit Touch(bool speechSettings) {
        st_.setSampleRate(kRate);
        st_.setChannels(1);
        st_.setTempo(kSpeed);
        if (speechSettings) {
            // SoundTouch's own advice for speech: shorter sequences.
            st_.setSetting(SETTING_SEQUENCE_MS, 40);
            st_.setSetting(SETTING_SEEKWINDOW_MS, 15);
            st_.setSetting(SETTING_OVERLAP_MS, 8);
        }
    }
    void put(const float* in, std::size_t n) override { st_.putSamples(in, unsigned(n)); }
    std::size_t take(float* out, std::size_t room) override { return st_.receiveSamples(out, unsigned(room)); }

private:
    soundtouch::SoundTouch st_;
};

// The baseline: the fine resampler the controller already runs.
class Resampler final : public Stretcher {
public:
    Resampler() {
        int error = 0;
        state_ = src_new(SRC_SINC_FASTEST, 1, &error);
        if (!state_) throw std::runtime_error(src_strerror(error));
    }
    ~Resampler() override { src_delete(state_); }
    void put(const float* in, std::size_t n) override {
        in_ = in;
        left_ = n;
    }
    std::size_t take(float* out, std::size_t room) override {
        SRC_DATA d{};
        d.data_in = in_;
        d.input_frames = long(left_);
        d.data_out = out;
        d.output_frames = long(room);
        d.src_ratio = 0.97;
        src_process(state_, &d);
        in_ += d.input_frames_used;
        left_ -= std::size_t(d.input_frames_used);
        return std::size_t(d.output_frames_gen);
    }

private:
    SRC_STATE* state_ = nullptr;
    const float* in_ = nullptr;
    std::size_t left_ = 0;
};

enum class Kind { sonic, soundTouch, soundTouchSpeech, resampler };

std::unique_ptr<Stretcher> make(Kind k) {
    switch (k) {
        case Kind::sonic: return std::make_unique<Sonic>();
        case Kind::soundTouch: return std::make_unique<Touch>(false);
        case Kind::soundTouchSpeech: return std::make_unique<Touch>(true);
        case Kind::resampler: return std::make_unique<Resampler>();
    }
    return nullptr;
}

struct Run {
    std::vector<float> out;
    double heldMs = 0;  // mean input held back, after each packet
};

Run stretch(Kind kind, const std::vector<float>& in) {
    auto s = make(kind);
    Run r;
    std::vector<float> buf(16384);
    double held = 0;
    int packets = 0;
    const double speed = kind == Kind::resampler ? 1 / 0.97 : kSpeed;
    for (std::size_t at = 0; at + kPacket <= in.size(); at += kPacket) {
        s->put(in.data() + at, kPacket);
        for (std::size_t n; (n = s->take(buf.data(), buf.size())) > 0;)
            r.out.insert(r.out.end(), buf.begin(), buf.begin() + long(n));
        held += double(at + kPacket) - double(r.out.size()) * speed;
        ++packets;
    }
    r.heldMs = held / packets / kRate * 1000;
    return r;
}

// ---------------------------------------------------------------------------
// Signals.

std::vector<float> tone(double seconds) {
    std::vector<float> x(std::size_t(seconds * kRate));
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = float(0.5 * std::sin(2 * std::numbers::pi * 440.0 * double(i) / kRate));
    return x;
}

const std::vector<float>& speech() {
    static const std::vector<float> samples = [] {
        SF_INFO info{};
        SNDFILE* f = sf_open(VELMORA_BENCH_SPEECH_WAV, SFM_READ, &info);
        if (!f || info.channels != 1 || info.samplerate != kRate)
            throw std::runtime_error("cannot read the rendered speech " VELMORA_BENCH_SPEECH_WAV);
        std::vector<float> x(std::size_t(info.frames));
        sf_readf_float(f, x.data(), info.frames);
        sf_close(f);
        return x;
    }();
    return samples;
}

// ---------------------------------------------------------------------------
// Measures.

// The period of a steady tone by autocorrelation over [from, from + n), with
// parabolic interpolation of the peak.
double tonePeriod(const std::vector<float>& x, std::size_t from, std::size_t n) {
    auto corr = [&](int lag) {
        double s = 0;
        for (std::size_t i = from; i < from + n; ++i) s += double(x[i]) * x[i + std::size_t(lag)];
        return s;
    };
    int best = 20;
    double bestValue = -1e300;
    for (int lag = 20; lag <= 60; ++lag) {
        const double c = corr(lag);
        if (c > bestValue) bestValue = c, best = lag;
    }
    const double a = corr(best - 1), b = bestValue, c = corr(best + 1);
    return best + 0.5 * (a - c) / (a - 2 * b + c);
}

// Residual after fitting a sinusoid at frequency f (with DC) to each 20 ms
// window, against the fitted tone, in dB.
double thdn(const std::vector<float>& x, double f, std::size_t from, std::size_t to) {
    double residual = 0, signal = 0;
    const std::size_t w = 320;
    for (std::size_t s = from; s + w <= to; s += w) {
        // Least squares on [sin, cos, 1] (the normal equations, 3x3).
        double A[3][3] = {}, B[3] = {};
        for (std::size_t i = s; i < s + w; ++i) {
            const double ph = 2 * std::numbers::pi * f * double(i) / kRate;
            const double v[3] = {std::sin(ph), std::cos(ph), 1.0};
            for (int r = 0; r < 3; ++r) {
                B[r] += v[r] * x[i];
                for (int c = 0; c < 3; ++c) A[r][c] += v[r] * v[c];
            }
        }
        // Gaussian elimination.
        for (int p = 0; p < 3; ++p)
            for (int r = p + 1; r < 3; ++r) {
                const double m = A[r][p] / A[p][p];
                for (int c = p; c < 3; ++c) A[r][c] -= m * A[p][c];
                B[r] -= m * B[p];
            }
        double k[3];
        for (int r = 2; r >= 0; --r) {
            double v = B[r];
            for (int c = r + 1; c < 3; ++c) v -= A[r][c] * k[c];
            k[r] = v / A[r][r];
        }
        for (std::size_t i = s; i < s + w; ++i) {
            const double ph = 2 * std::numbers::pi * f * double(i) / kRate;
            const double fit = k[0] * std::sin(ph) + k[1] * std::cos(ph);
            residual += std::pow(x[i] - fit - k[2], 2);
            signal += fit * fit;
        }
    }
    return 10 * std::log10(residual / signal);
}

// Median pitch of voiced 40 ms frames (normalised autocorrelation above 0.7
// for a lag of 70 to 400 Hz), in Hz.
double medianF0(const std::vector<float>& x) {
    std::vector<double> f0;
    const std::size_t w = 640;
    for (std::size_t s = 0; s + w + 230 <= x.size(); s += 160) {
        double energy = 0;
        for (std::size_t i = s; i < s + w; ++i) energy += double(x[i]) * x[i];
        if (energy / w < 1e-4) continue;
        double best = 0;
        int bestLag = 0;
        for (int lag = kRate / 400; lag <= kRate / 70; ++lag) {
            double c = 0, e1 = 0, e2 = 0;
            for (std::size_t i = s; i < s + w; ++i) {
                c += double(x[i]) * x[i + std::size_t(lag)];
                e1 += double(x[i]) * x[i];
                e2 += double(x[i + std::size_t(lag)]) * x[i + std::size_t(lag)];
            }
            const double r = c / std::sqrt(e1 * e2 + 1e-12);
            if (r > best) best = r, bestLag = lag;
        }
        if (best > 0.7) f0.push_back(double(kRate) / bestLag);
    }
    if (f0.empty()) return 0;
    std::nth_element(f0.begin(), f0.begin() + long(f0.size() / 2), f0.end());
    return f0[f0.size() / 2];
}

// Magnitude spectrum (dB) of a Hann-windowed 512-sample frame, bins 4..223
// (125 Hz to 7 kHz), by direct DFT.
void frameSpectrum(const std::vector<float>& x, std::size_t at, std::vector<double>& db) {
    const std::size_t n = 512;
    db.assign(220, 0);
    for (std::size_t k = 4; k < 224; ++k) {
        double re = 0, im = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(n));
            const double ph = 2 * std::numbers::pi * double(k * i) / double(n);
            re += w * x[at + i] * std::cos(ph);
            im -= w * x[at + i] * std::sin(ph);
        }
        db[k - 4] = 10 * std::log10(re * re + im * im + 1e-10);
    }
}

// Mean log-spectral distance between output frames and the input frames at
// the same point of the text (output time times the speed), over frames
// that carry speech.
double lsd(const std::vector<float>& in, const std::vector<float>& out, double speed) {
    std::vector<double> a, b;
    double sum = 0;
    int frames = 0;
    for (std::size_t t = 1600; t + 512 < out.size(); t += 400) {
        const auto s = std::size_t(double(t) * speed);
        if (s + 512 >= in.size()) break;
        double energy = 0;
        for (std::size_t i = s; i < s + 512; ++i) energy += double(in[i]) * in[i];
        if (energy / 512 < 1e-4) continue;
        frameSpectrum(in, s, a);
        frameSpectrum(out, t, b);
        double d = 0;
        for (std::size_t k = 0; k < a.size(); ++k) d += (a[k] - b[k]) * (a[k] - b[k]);
        sum += std::sqrt(d / double(a.size()));
        ++frames;
    }
    return frames ? sum / frames : 0;
}

// ---------------------------------------------------------------------------

double cpuPerSecond(Kind kind, const std::vector<float>& in, int rounds) {
    double total = 0;
    std::vector<float> buf(16384);
    for (int r = 0; r < rounds; ++r) {
        auto s = make(kind);
        const double t0 = threadSeconds();
        for (std::size_t at = 0; at + kPacket <= in.size(); at += kPacket) {
            s->put(in.data() + at, kPacket);
            while (s->take(buf.data(), buf.size()) > 0) benchmark::DoNotOptimize(buf.data());
        }
        total += threadSeconds() - t0;
    }
    return total / rounds / (double(in.size()) / kRate);
}

void BM_Tone(benchmark::State& state) {
    const auto kind = Kind(state.range(0));
    const std::vector<float> in = tone(10);
    double cpu = 0, base = 0;
    for (auto _ : state) {
        cpu = cpuPerSecond(kind, in, 3);
        base = cpuPerSecond(Kind::resampler, in, 3);
        state.SetIterationTime(cpu);
    }
    const Run r = stretch(kind, in);
    const std::size_t from = kRate, n = 4 * kRate;
    const double pIn = tonePeriod(in, from, n);
    const double pOut = tonePeriod(r.out, from, n);
    state.counters["cpu_us_per_s"] = cpu * 1e6;
    state.counters["vs_resampler"] = cpu / base;
    state.counters["speed"] = double(in.size()) / double(r.out.size());
    state.counters["held_ms"] = r.heldMs;
    state.counters["cents"] = 1200 * std::log2(pIn / pOut);
    state.counters["thdn_db"] = thdn(r.out, double(kRate) / pOut, from, from + n);
}

void BM_Speech(benchmark::State& state) {
    const auto kind = Kind(state.range(0));
    const std::vector<float>& in = speech();
    double cpu = 0, base = 0;
    for (auto _ : state) {
        cpu = cpuPerSecond(kind, in, 3);
        base = cpuPerSecond(Kind::resampler, in, 3);
        state.SetIterationTime(cpu);
    }
    const Run r = stretch(kind, in);
    const double speed = double(in.size()) / double(r.out.size());
    state.counters["cpu_us_per_s"] = cpu * 1e6;
    state.counters["vs_resampler"] = cpu / base;
    state.counters["speed"] = speed;
    state.counters["held_ms"] = r.heldMs;
    state.counters["f0_ratio"] = medianF0(r.out) / medianF0(in);
    state.counters["lsd_db"] = lsd(in, r.out, speed);
}

// 0 sonic, 1 SoundTouch (automatic), 2 SoundTouch (speech settings).
BENCHMARK(BM_Tone)->DenseRange(0, 2)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Speech)->DenseRange(0, 2)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
