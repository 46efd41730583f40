#include "velmora/delivery/LatencyController.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora {

namespace {

constexpr double kSampleRate = 16000.0;

void storeMax(std::atomic<double>& target, double value) {
    double seen = target.load(std::memory_order_relaxed);
    while (value > seen && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

}  // namespace

// The band-limited resampler. libsamplerate's sinc converters take a new
// ratio on every call and glide to it across that call's output, and they
// carry their filter history and the fractional read position from call to
// call: packets join without a seam and no rounding builds up over a long run.
struct LatencyController::Resampler {
    SRC_STATE* state = nullptr;
    std::vector<float> out;

    explicit Resampler(double maxDeviation) {
        int error = 0;
        // The fastest sinc converter keeps 80 % of the band at 97 dB: more
        // than speech at 16 kHz needs, at a fraction of a stream's CPU.
        state = src_new(SRC_SINC_FASTEST, 1, &error);
        if (!state) throw std::runtime_error(std::string("cannot create the resampler: ") + src_strerror(error));
        // One block at the largest ratio, plus what the converter may still
        // hold back from earlier blocks.
        out.resize(std::size_t(std::ceil(double(kMaxBlock) * (1.0 + maxDeviation))) + 512);
    }
    ~Resampler() { src_delete(state); }
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;
};

LatencyController::LatencyController(LatencySink& sink, LatencyControlConfig config)
    : sink_(sink), config_(config), resampler_(std::make_unique<Resampler>(config.maxDeviation)) {
    if (!(config_.maxDeviation > 0 && config_.maxDeviation < 0.5) || !(config_.windowSeconds > 0) ||
        !(config_.responseSeconds > 0) || config_.smoothingSeconds < 0 || config_.maxSlewPerSecond <= 0 ||
        config_.targetSamples < 0 || config_.deadbandSamples < 0) {
        throw std::invalid_argument("invalid latency control configuration");
    }
}

LatencyController::~LatencyController() = default;

void LatencyController::reset() {
    src_reset(resampler_->state);
    for (Bucket& b : buckets_) b = Bucket{};
    epoch_.reset();
    smoothed_.reset();
    lastTime_ = 0;
    deviation_ = 0;
    ratio_.store(1.0, std::memory_order_relaxed);
}

double LatencyController::lowWaterMark(double now) const {
    const double bucketSeconds = config_.windowSeconds / kBuckets;
    const auto current = std::int64_t(std::floor((now - *epoch_) / bucketSeconds));
    std::int64_t low = std::numeric_limits<std::int64_t>::max();
    for (const Bucket& b : buckets_) {
        if (b.index >= 0 && b.index > current - kBuckets) low = std::min(low, b.minimum);
    }
    return double(low);
}

void LatencyController::observe(std::optional<std::int64_t> backlog, double now, double packetSeconds) {
    if (!backlog) {
        // Without a measurement there is nothing to steer by: play at the
        // nominal rate, and start the window afresh once readings return.
        unreadable_.fetch_add(1, std::memory_order_relaxed);
        lastBacklog_.store(-1, std::memory_order_relaxed);
        for (Bucket& b : buckets_) b = Bucket{};
        epoch_.reset();
        smoothed_.reset();
        deviation_ = 0;
        return;
    }
    lastBacklog_.store(*backlog, std::memory_order_relaxed);
    if (!epoch_) {
        epoch_ = now;
        lastTime_ = now;
    }
    // A clock that steps back (a simulated one) counts as no time passing.
    now = std::max(now, lastTime_);
    const double bucketSeconds = config_.windowSeconds / kBuckets;
    const auto index = std::int64_t(std::floor((now - *epoch_) / bucketSeconds));
    Bucket& bucket = buckets_[index % kBuckets];
    if (bucket.index != index) {
        bucket = Bucket{index, *backlog};
    } else {
        bucket.minimum = std::min(bucket.minimum, *backlog);
    }
    const double low = lowWaterMark(now);

    const double dt = now - lastTime_;
    lastTime_ = now;
    if (!smoothed_ || config_.smoothingSeconds == 0) {
        smoothed_ = low;
    } else {
        const double alpha = 1.0 - std::exp(-dt / config_.smoothingSeconds);
        *smoothed_ += alpha * (low - *smoothed_);
    }
    lowWater_.store(*smoothed_, std::memory_order_relaxed);

    // Proportional control outside a dead band: the backlog integrates the
    // ratio's deviation, so a proportional law already holds a constant
    // clock offset at a constant (small) error, with no slope.
    double error = *smoothed_ - double(config_.targetSamples);
    const double band = double(config_.deadbandSamples);
    error = error > band ? error - band : (error < -band ? error + band : 0.0);
    double wanted = -error / (config_.responseSeconds * kSampleRate);
    wanted = std::clamp(wanted, -config_.maxDeviation, config_.maxDeviation);
    // Glide towards it, so pitch never jumps (paced by audio time, so a
    // burst of packets after a stall glides like a steady stream would).
    const double step = config_.maxSlewPerSecond * packetSeconds;
    deviation_ += std::clamp(wanted - deviation_, -step, step);
}

OSStatus LatencyController::deliver(std::span<const float> samples, Clock::time_point now) {
    if (samples.empty()) return kAudioHardwareNoError;
    const double seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
    observe(sink_.backlog(), seconds, double(samples.size()) / kSampleRate);

    const double ratio = 1.0 + deviation_;
    ratio_.store(ratio, std::memory_order_relaxed);
    storeMax(largestDeviation_, std::fabs(deviation_));
    packets_.fetch_add(1, std::memory_order_relaxed);
    samplesIn_.fetch_add(samples.size(), std::memory_order_relaxed);

    OSStatus result = kAudioHardwareNoError;
    Resampler& r = *resampler_;
    const float* in = samples.data();
    std::size_t left = samples.size();
    while (left > 0) {
        // One block in, one sink write out (the push is a round trip).
        const std::size_t block = std::min(left, kMaxBlock);
        std::size_t used = 0;
        std::size_t produced = 0;
        bool first = true;
        while (used < block && produced < r.out.size()) {
            SRC_DATA data{};
            data.data_in = in + used;
            data.input_frames = long(block - used);
            data.data_out = r.out.data() + produced;
            // The converter glides to a new ratio across the output room it
            // is given: give the first call about one block's worth, so the
            // glide completes within this packet.
            std::size_t room = r.out.size() - produced;
            if (first) room = std::min(room, std::size_t(std::ceil(double(block) * ratio)) + 1);
            data.output_frames = long(room);
            data.src_ratio = ratio;
            data.end_of_input = 0;
            if (src_process(r.state, &data) != 0) {
                // Only a bad ratio or buffer can fail here, and the bounds
                // checked at construction rule both out. Deliver the rest
                // unchanged rather than lose it.
                src_reset(r.state);
                const std::size_t n = std::min(block - used, r.out.size() - produced);
                std::copy_n(in + used, n, r.out.data() + produced);
                data.input_frames_used = long(n);
                data.output_frames_gen = long(n);
            }
            used += std::size_t(data.input_frames_used);
            produced += std::size_t(data.output_frames_gen);
            if (!first && data.input_frames_used == 0 && data.output_frames_gen == 0) break;  // no progress
            first = false;
        }
        if (produced > 0) {
            OSStatus status = sink_.write(r.out.data(), produced);
            if (result == kAudioHardwareNoError) result = status;
            samplesOut_.fetch_add(produced, std::memory_order_relaxed);
        }
        in += used;
        left -= used;
        if (used == 0) break;  // cannot progress (never expected)
    }
    return result;
}

LatencyStats LatencyController::stats() const {
    LatencyStats s;
    s.packets = packets_.load(std::memory_order_relaxed);
    s.samplesIn = samplesIn_.load(std::memory_order_relaxed);
    s.samplesOut = samplesOut_.load(std::memory_order_relaxed);
    s.unreadableBacklogs = unreadable_.load(std::memory_order_relaxed);
    s.largestDeviation = largestDeviation_.load(std::memory_order_relaxed);
    s.lastBacklog = lastBacklog_.load(std::memory_order_relaxed);
    s.lowWater = lowWater_.load(std::memory_order_relaxed);
    return s;
}

}  // namespace velmora
