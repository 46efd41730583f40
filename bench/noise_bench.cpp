// What noise suppression does to a voice, and what it costs. The speech is
// espeak-ng reading six sentences (rendered at build time, 34 s at 16000 Hz,
// set to -26 dBFS while speaking). The bench mixes it with noises it makes
// itself, each 10 dB below the speech:
//   clean  no noise
//   fan    steady pink noise
//   hum    mains hum: 50 Hz with its 100 and 150 Hz harmonics
//   hum60  the same at 60 Hz (120, 180 Hz)
//   keys   keyboard-like clicks, 3 to 12 a second
// and runs it through, in 100 ms packets as the phone sends them:
//   0 stage    Velmora's stage (VoiceProcessor, switch on): its mains-hum
//              notch, then WebRTC's noise suppressor (high) after its
//              high-pass filter
//   1 speex    SpeexDSP's preprocessor, denoise at -25 dB (the alternative)
//   2 agc      the stage's WebRTC settings plus WebRTC's automatic gain
//              control (adaptive digital), the library's level control
// BM_NoiseBound sets beside them what gains per STFT bin computed from the
// clean speech and the noise themselves would give (see there).
// Figures (dB unless named otherwise):
//   seg_snr_in / seg_snr_out / seg_snr_gain
//              segmental SNR: the mean over 20 ms frames of speech (clamped to
//              -10..35) of speech power against what is not speech. In the
//              input that is the noise; in the output it is the difference
//              from what the same candidate makes of the clean speech, so
//              its filter and delay count for nothing and every trace of the
//              noise, and every change it causes to the voice, counts
//   pause_snr_gain
//              speech level change minus noise level change in the pauses
//              between words: how much quieter the room is, next to the voice
//   noise_drop noise level change in the pauses
//   speech_level
//              the voice's level in the output against the clean input (its
//              share, found by projecting the output on the clean speech)
//   word_spread
//              clean case: largest minus smallest level change over the words
//              after the first half second (pumping)
//   delay_ms   the output's lag behind the input (cross-correlation)
//   level_change
//              clean case: output level over the speech against the input's
//   cpu_pct    share of one core for one stream's delivery (the candidate,
//              then the latency controller into a FIFO that a simulated
//              device drains); cpu_pct_off the same delivery with Velmora's
//              stage switched off, in the same run; cpu_vs_off their ratio
#include "velmora/delivery/AudioFIFO.h"
#include "velmora/delivery/LatencyController.h"
#include "velmora/delivery/VoiceProcessor.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <speex/speex_preprocess.h>
#include <time.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <random>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using velmora::delivery::NoiseSuppressionSwitch;
using velmora::delivery::VoiceProcessor;
using Signal = std::vector<float>;

constexpr int kRate = 16000;
constexpr std::size_t kPacket = 1600;
constexpr std::size_t kFrame = 160;
constexpr std::size_t kMeasureFrame = 320;  // 20 ms

double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double power(const float* x, std::size_t n) {
    double e = 0;
    for (std::size_t i = 0; i < n; ++i) e += double(x[i]) * x[i];
    return e / double(n);
}

double db(double p) { return 10 * std::log10(std::max(p, 1e-20)); }

// ---------------------------------------------------------------------------
// The candidates, each taking one packet at a time.

class Candidate {
public:
    virtual ~Candidate() = default;
    // Returns the processed packet (the same length: every candidate here
    // takes whole 10 ms frames).
    virtual std::span<const float> run(std::span<const float> packet) = 0;
};

class Stage final : public Candidate {
public:
    explicit Stage(bool on) : on_(std::make_shared<NoiseSuppressionSwitch>(on)), stage_(on_, kPacket) {}
    std::span<const float> run(std::span<const float> packet) override { return stage_.process(packet); }

private:
    std::shared_ptr<NoiseSuppressionSwitch> on_;
    VoiceProcessor stage_;
};

class Speex final : public Candidate {
public:
    Speex() : state_(speex_preprocess_state_init(int(kFrame), kRate)), pcm_(kFrame), out_(kPacket) {
        if (!state_) throw std::runtime_error("speex_preprocess_state_init failed");
        int on = 1, suppress = -25;
        speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DENOISE, &on);
        speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress);
    }
    ~Speex() override { speex_preprocess_state_destroy(state_); }
    std::span<const float> run(std::span<const float> packet) override {
        for (std::size_t at = 0; at < packet.size(); at += kFrame) {
            for (std::size_t i = 0; i < kFrame; ++i)
                pcm_[i] = spx_int16_t(std::lrint(std::clamp(packet[at + i], -1.0f, 1.0f) * 32767.0f));
            speex_preprocess_run(state_, pcm_.data());
            for (std::size_t i = 0; i < kFrame; ++i) out_[at + i] = float(pcm_[i]) / 32768.0f;
        }
        return {out_.data(), packet.size()};
    }

private:
    SpeexPreprocessState* state_;
    std::vector<spx_int16_t> pcm_;
    Signal out_;
};

class WebRtcWithGainControl final : public Candidate {
public:
    WebRtcWithGainControl() : apm_(webrtc::AudioProcessing::Create()), out_(kPacket) {
        apm_->high_pass_filter()->Enable(true);
        apm_->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
        apm_->noise_suppression()->Enable(true);
        apm_->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
        apm_->gain_control()->Enable(true);
    }
    std::span<const float> run(std::span<const float> packet) override {
        const webrtc::StreamConfig mono(kRate, 1);
        for (std::size_t at = 0; at < packet.size(); at += kFrame) {
            const float* src[1] = {packet.data() + at};
            float* dest[1] = {out_.data() + at};
            apm_->ProcessStream(src, mono, mono, dest);
        }
        return {out_.data(), packet.size()};
    }

private:
    std::unique_ptr<webrtc::AudioProcessing> apm_;
    Signal out_;
};

std::unique_ptr<Candidate> make(int kind) {
    if (kind == 0) return std::make_unique<Stage>(true);
    if (kind == 1) return std::make_unique<Speex>();
    return std::make_unique<WebRtcWithGainControl>();
}

Signal through(Candidate& c, const Signal& in) {
    Signal out;
    out.reserve(in.size());
    for (std::size_t at = 0; at + kPacket <= in.size(); at += kPacket) {
        const auto result = c.run({in.data() + at, kPacket});
        out.insert(out.end(), result.begin(), result.end());
    }
    return out;
}

// ---------------------------------------------------------------------------
// The speech set.

struct SpeechSet {
    Signal clean;
    // Per 20 ms frame: speech (within 30 dB of the loudest frame), and pause
    // (no speech within 100 ms either side).
    std::vector<bool> speech, pause;
    Signal fan, hum, keys, hum60;
};

const SpeechSet& speechSet() {
    static const SpeechSet set = [] {
        SpeechSet s;
        SF_INFO info{};
        SNDFILE* file = sf_open(VELMORA_BENCH_NOISE_SPEECH_WAV, SFM_READ, &info);
        if (!file || info.samplerate != kRate || info.channels != 1)
            throw std::runtime_error("cannot read " VELMORA_BENCH_NOISE_SPEECH_WAV);
        s.clean.resize(std::size_t(info.frames));
        sf_read_float(file, s.clean.data(), info.frames);
        sf_close(file);
        s.clean.resize(s.clean.size() / kPacket * kPacket);
        const std::size_t n = s.clean.size(), frames = n / kMeasureFrame;

        double loudest = 0;
        for (std::size_t k = 0; k < frames; ++k)
            loudest = std::max(loudest, power(&s.clean[k * kMeasureFrame], kMeasureFrame));
        s.speech.resize(frames);
        double active = 0;
        std::size_t count = 0;
        for (std::size_t k = 0; k < frames; ++k) {
            const double p = power(&s.clean[k * kMeasureFrame], kMeasureFrame);
            s.speech[k] = p > loudest * 1e-3;
            if (s.speech[k]) active += p, ++count;
        }
        active /= double(count);
        const double scale = std::sqrt(std::pow(10.0, -2.6) / active);  // -26 dBFS while speaking
        for (float& v : s.clean) v = float(v * scale);
        active *= scale * scale;
        s.pause.resize(frames);
        for (std::size_t k = 0; k < frames; ++k) {
            bool quiet = true;
            for (std::size_t j = k >= 5 ? k - 5 : 0; j <= std::min(frames - 1, k + 5); ++j)
                quiet = quiet && !s.speech[j];
            s.pause[k] = quiet;
        }

        std::mt19937 rng(7);
        std::normal_distribution<double> white(0, 1);
        s.fan.resize(n);
        double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
        for (std::size_t i = 0; i < n; ++i) {  // Kellet's pink filter
            const double w = white(rng);
            b0 = 0.99886 * b0 + w * 0.0555179;
            b1 = 0.99332 * b1 + w * 0.0750759;
            b2 = 0.96900 * b2 + w * 0.1538520;
            b3 = 0.86650 * b3 + w * 0.3104856;
            b4 = 0.55000 * b4 + w * 0.5329522;
            b5 = -0.7616 * b5 - w * 0.0168980;
            s.fan[i] = float(b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362);
            b6 = w * 0.115926;
        }
        for (auto [hum, hz] : {std::pair{&s.hum, 50.0}, std::pair{&s.hum60, 60.0}}) {
            hum->resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                const double t = double(i) / kRate, w = 2 * std::numbers::pi * hz * t;
                (*hum)[i] = float(std::sin(w) + 0.7 * std::sin(2 * w + 0.3) + 0.3 * std::sin(3 * w + 1.1));
            }
        }
        s.keys.assign(n, 0.0f);
        std::uniform_real_distribution<double> gap(0.08, 0.33);
        for (std::size_t i = std::size_t(gap(rng) * kRate); i < n; i += std::size_t(gap(rng) * kRate))
            for (std::size_t k = 0; k < 160 && i + k < n; ++k)
                s.keys[i + k] = float(white(rng) * std::exp(-double(k) / 25.0) * (k < 3 ? 3.0 : 1.0));
        for (Signal* noise : {&s.fan, &s.hum, &s.keys, &s.hum60}) {
            const double k = std::sqrt(active / 10.0 / power(noise->data(), n));
            for (float& v : *noise) v = float(v * k);
        }
        return s;
    }();
    return set;
}

const Signal* noiseOf(int which) {
    const SpeechSet& s = speechSet();
    const Signal* noises[] = {nullptr, &s.fan, &s.hum, &s.keys, &s.hum60};
    return noises[which];
}

// ---------------------------------------------------------------------------
// The measures.

std::size_t lagOf(const Signal& reference, const Signal& out) {
    std::size_t best = 0;
    double top = -1e300;
    const std::size_t n = std::min<std::size_t>(reference.size(), 10 * kRate);
    for (std::size_t lag = 0; lag < 400; ++lag) {
        double c = 0;
        for (std::size_t i = 0; i + lag < n; ++i) c += double(reference[i]) * out[i + lag];
        if (c > top) top = c, best = lag;
    }
    return best;
}

// Mean over speech frames of signal power against error power.
double segmentalSnr(const SpeechSet& s, const Signal& signal, const Signal& withNoise) {
    double sum = 0;
    std::size_t count = 0;
    for (std::size_t k = 0; k < s.speech.size(); ++k) {
        if (!s.speech[k]) continue;
        double e = 0, d = 0;
        for (std::size_t j = k * kMeasureFrame; j < (k + 1) * kMeasureFrame; ++j) {
            e += double(signal[j]) * signal[j];
            d += double(withNoise[j] - signal[j]) * (withNoise[j] - signal[j]);
        }
        sum += std::clamp(db(e) - db(d), -10.0, 35.0);
        ++count;
    }
    return sum / double(count);
}

// The voice's level in `out` against the clean input: projection on the
// clean speech over the speech frames, `lag` samples on.
double speechLevel(const SpeechSet& s, const Signal& out, std::size_t lag) {
    double cross = 0, self = 0;
    for (std::size_t k = 0; k < s.speech.size(); ++k) {
        if (!s.speech[k]) continue;
        for (std::size_t j = k * kMeasureFrame; j < (k + 1) * kMeasureFrame && j + lag < out.size(); ++j) {
            cross += double(s.clean[j]) * out[j + lag];
            self += double(s.clean[j]) * s.clean[j];
        }
    }
    return 20 * std::log10(std::max(cross / self, 1e-9));
}

double pausePower(const SpeechSet& s, const Signal& x, std::size_t lag) {
    double sum = 0;
    std::size_t count = 0;
    for (std::size_t k = 0; k < s.pause.size(); ++k) {
        if (!s.pause[k] || (k + 1) * kMeasureFrame + lag > x.size()) continue;
        sum += power(&x[k * kMeasureFrame + lag], kMeasureFrame);
        ++count;
    }
    return sum / double(count);
}

// Level change of each word (a run of speech frames of 100 ms or more) after
// the first half second; largest minus smallest.
double wordSpread(const SpeechSet& s, const Signal& in, const Signal& out, std::size_t lag) {
    double lo = 1e9, hi = -1e9;
    std::size_t k = kRate / 2 / kMeasureFrame;
    while (k < s.speech.size()) {
        if (!s.speech[k]) {
            ++k;
            continue;
        }
        const std::size_t first = k;
        double a = 0, b = 0;
        for (; k < s.speech.size() && s.speech[k]; ++k)
            for (std::size_t j = k * kMeasureFrame; j < (k + 1) * kMeasureFrame && j + lag < out.size(); ++j) {
                a += double(out[j + lag]) * out[j + lag];
                b += double(in[j]) * in[j];
            }
        if (k - first < 5) continue;
        lo = std::min(lo, db(a) - db(b));
        hi = std::max(hi, db(a) - db(b));
    }
    return hi - lo;
}

class FifoSink final : public velmora::delivery::Sink {
public:
    void start(AudioObjectID) override {}
    void stop() override {}
    OSStatus write(const float* samples, std::size_t count) override {
        fifo.append({samples, count});
        return kAudioHardwareNoError;
    }
    std::optional<std::int64_t> backlog() override { return fifo.count(); }
    velmora::delivery::AudioFIFO fifo{16384};
};

// One stream's delivery of `in` with the candidate ahead of the controller,
// the device draining a packet's worth after each packet; CPU per second of
// audio.
double cpuShare(Candidate& c, const Signal& in) {
    using Clock = velmora::delivery::LatencyController::Clock;
    FifoSink sink;
    velmora::delivery::LatencyController controller(sink);
    Signal drain(kPacket);
    double now = 0;
    const double start = threadSeconds();
    for (int repeat = 0; repeat < 3; ++repeat)
        for (std::size_t at = 0; at + kPacket <= in.size(); at += kPacket) {
            const auto out = c.run({in.data() + at, kPacket});
            const auto when =
                Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(now)));
            benchmark::DoNotOptimize(controller.deliver(out, when));
            sink.fifo.render(drain.data(), std::int64_t(drain.size()));
            now += 0.1;
        }
    return (threadSeconds() - start) / (3.0 * double(in.size()) / kRate);
}

// range(0): candidate; range(1): 0 clean, 1 fan, 2 hum, 3 keys, 4 hum at 60 Hz.
void BM_Noise(benchmark::State& state) {
    const SpeechSet& s = speechSet();
    const int kind = int(state.range(0));
    const Signal* noise = noiseOf(int(state.range(1)));
    Signal in = s.clean;
    if (noise)
        for (std::size_t i = 0; i < in.size(); ++i) in[i] += (*noise)[i];

    double cpu = 0, off = 0;
    for (auto _ : state) {
        auto on = make(kind);
        Stage stageOff(false);
        cpu = cpuShare(*on, in);
        off = cpuShare(stageOff, in);
        state.SetIterationTime(cpu);
    }
    auto candidate = make(kind), onClean = make(kind);
    const Signal out = through(*candidate, in);
    const Signal reference = through(*onClean, s.clean);
    const std::size_t lag = lagOf(s.clean, reference);

    Signal inNoise(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) inNoise[i] = in[i] - s.clean[i];
    const double level = speechLevel(s, out, lag);
    if (noise) {
        const double snrIn = segmentalSnr(s, s.clean, in), snrOut = segmentalSnr(s, reference, out);
        const double drop = db(pausePower(s, out, lag)) - db(pausePower(s, in, 0));
        state.counters["seg_snr_in"] = snrIn;
        state.counters["seg_snr_out"] = snrOut;
        state.counters["seg_snr_gain"] = snrOut - snrIn;
        state.counters["noise_drop"] = drop;
        state.counters["pause_snr_gain"] = level - drop;
    } else {
        state.counters["word_spread"] = wordSpread(s, in, out, lag);
        double a = 0, b = 0;
        for (std::size_t k = 0; k < s.speech.size(); ++k)
            if (s.speech[k] && (k + 1) * kMeasureFrame + lag <= out.size()) {
                a += power(&out[k * kMeasureFrame + lag], kMeasureFrame);
                b += power(&in[k * kMeasureFrame], kMeasureFrame);
            }
        state.counters["level_change"] = db(a) - db(b);
    }
    state.counters["speech_level"] = level;
    state.counters["delay_ms"] = double(lag) * 1000.0 / kRate;
    state.counters["cpu_pct"] = 100 * cpu;
    state.counters["cpu_pct_off"] = 100 * off;
    state.counters["cpu_vs_off"] = cpu / off;
}

BENCHMARK(BM_Noise)->ArgsProduct({{0, 1, 2}, {0, 1, 2, 3, 4}})->UseManualTime()->Iterations(1);

// ---------------------------------------------------------------------------
// What a gain-based suppressor could do at best: gains per bin of a 256-point
// STFT (16 ms, WebRTC's own transform size at 16000 Hz; half overlapping,
// square-root Hann windows, which put a signal back together exactly; range(2)
// sets another size), worked out from what no suppressor knows. range(0):
//   0 oracle Wiener   gain |S|^2 / (|S|^2 + |N|^2) from the clean speech S
//                     and the noise N of each bin and frame
//   1 best gain       the real gain in 0..1 that brings each bin closest to
//                     the clean speech (Re(S X*) / |X|^2, clamped): no gain
//                     per bin does better by squared error
//   2 known noise     a classic suppressor (decision-directed Wiener gain,
//                     0.98, floor -25 dB) told the noise's true long-term
//                     spectrum: what a perfect noise estimate would give
// The output's segmental SNR is measured against the clean speech, which is
// what each of them makes of the clean speech (all gains 1 without noise).

using Complex = std::complex<double>;

void fft(std::vector<Complex>& a, bool inverse) {
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double angle = 2 * std::numbers::pi / double(len) * (inverse ? 1 : -1);
        const Complex step(std::cos(angle), std::sin(angle));
        for (std::size_t i = 0; i < n; i += len) {
            Complex w(1);
            for (std::size_t j = 0; j < len / 2; ++j, w *= step) {
                const Complex u = a[i + j], v = a[i + j + len / 2] * w;
                a[i + j] = u + v;
                a[i + j + len / 2] = u - v;
            }
        }
    }
    if (inverse)
        for (Complex& v : a) v /= double(n);
}

std::vector<std::vector<Complex>> stft(const Signal& x, const std::vector<double>& window) {
    const std::size_t size = window.size(), hop = size / 2;
    std::vector<std::vector<Complex>> frames;
    for (std::size_t at = 0; at + size <= x.size(); at += hop) {
        std::vector<Complex> f(size);
        for (std::size_t i = 0; i < size; ++i) f[i] = double(x[at + i]) * window[i];
        fft(f, false);
        frames.push_back(std::move(f));
    }
    return frames;
}

Signal gainBound(const SpeechSet& s, const Signal& noise, int kind, std::size_t size) {
    const std::size_t hop = size / 2;
    std::vector<double> window(size);
    for (std::size_t i = 0; i < size; ++i)
        window[i] = std::sqrt(0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(size)));
    Signal in(s.clean.size());
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = s.clean[i] + noise[i];
    const auto speech = stft(s.clean, window), noisy = stft(in, window), noiseOnly = stft(noise, window);

    std::vector<double> noisePower(size, 0.0), lastSpeech(size, 0.0);
    for (const auto& f : noiseOnly)
        for (std::size_t b = 0; b < size; ++b) noisePower[b] += std::norm(f[b]) / double(noiseOnly.size());

    Signal out(in.size(), 0.0f);
    for (std::size_t k = 0; k < noisy.size(); ++k) {
        std::vector<Complex> f = noisy[k];
        for (std::size_t b = 0; b < size; ++b) {
            const double x2 = std::max(std::norm(f[b]), 1e-30);
            double gain = 1;
            if (kind == 0) {
                const double s2 = std::norm(speech[k][b]), n2 = std::norm(noiseOnly[k][b]);
                gain = s2 + n2 > 0 ? s2 / (s2 + n2) : 1;
            } else if (kind == 1) {
                gain = std::clamp((speech[k][b] * std::conj(f[b])).real() / x2, 0.0, 1.0);
            } else {
                const double posterior = x2 / noisePower[b];
                const double prior = std::max(
                    0.98 * lastSpeech[b] / noisePower[b] + 0.02 * std::max(posterior - 1, 0.0), std::pow(10.0, -2.5));
                gain = prior / (1 + prior);
                lastSpeech[b] = gain * gain * x2;
            }
            f[b] *= gain;
        }
        fft(f, true);
        for (std::size_t i = 0; i < size; ++i) out[k * hop + i] += float(f[i].real() * window[i]);
    }
    return out;
}

// range(0): the bound (above); range(1): the noise, numbered as for BM_Noise;
// range(2): the transform's size.
void BM_NoiseBound(benchmark::State& state) {
    const SpeechSet& s = speechSet();
    const int kind = int(state.range(0));
    const Signal& noise = *noiseOf(int(state.range(1)));
    const auto size = std::size_t(state.range(2));
    Signal out;
    for (auto _ : state) {
        out = gainBound(s, noise, kind, size);
        state.SetIterationTime(1);
    }
    Signal in(s.clean.size());
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = s.clean[i] + noise[i];
    const double snrIn = segmentalSnr(s, s.clean, in), snrOut = segmentalSnr(s, s.clean, out);
    const double level = speechLevel(s, out, 0);
    const double drop = db(pausePower(s, out, 0)) - db(pausePower(s, in, 0));
    state.counters["seg_snr_in"] = snrIn;
    state.counters["seg_snr_out"] = snrOut;
    state.counters["seg_snr_gain"] = snrOut - snrIn;
    state.counters["noise_drop"] = drop;
    state.counters["speech_level"] = level;
    // The transform alone, all gains 1, on the clean speech: how exactly it
    // puts the voice back together (35 is the measure's ceiling).
    if (kind == 0)
        state.counters["seg_snr_transform"] = segmentalSnr(s, s.clean, gainBound(s, Signal(in.size(), 0.0f), 0, size));
}

BENCHMARK(BM_NoiseBound)->ArgsProduct({{0, 1, 2}, {1, 2, 3, 4}, {256}})->UseManualTime()->Iterations(1);
// The fan with four times the frame (64 ms): how much a longer frame could
// add at best.
BENCHMARK(BM_NoiseBound)->ArgsProduct({{0, 1}, {1}, {1024}})->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
