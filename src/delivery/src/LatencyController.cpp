#include "velmora/delivery/LatencyController.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::delivery {

namespace {

constexpr double kSampleRate = 16000.0;

// The slowest catch-up (see chooseSpeed).
constexpr double kSlowestCatchUp = 1.05;

// What the speech stretcher may release with a block beyond the block itself.
constexpr std::size_t kStretchRoom = SpeechStretcher::kMaxHeld;

// The largest read of a consumer taken from a sink (8192 frames at 16 kHz,
// half a second); a larger figure is no read size but a fault.
constexpr std::int64_t kMaxReadSamples = 8192;

double secondsOf(LatencyController::Clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

void storeMax(std::atomic<double>& target, double value) {
    double seen = target.load(std::memory_order_relaxed);
    while (value > seen && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {}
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
        // One block (with what the stretcher released) at the largest ratio,
        // plus what the converter may still hold back from earlier blocks.
        out.resize(std::size_t(std::ceil(double(kMaxBlock + kStretchRoom) * (1.0 + maxDeviation))) + 512);
    }
    ~Resampler() { src_delete(state); }
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;
};

LatencyController::LatencyController(Sink& sink, LatencyControlConfig config)
    : sink_(sink),
      config_(config),
      resampler_(std::make_unique<Resampler>(config.maxDeviation)),
      delay_(config.delay),
      stretcher_(int(kSampleRate), kMaxBlock),
      concealer_(config.concealer) {
    if (!(config_.maxDeviation > 0 && config_.maxDeviation < 0.5) || !(config_.windowSeconds > 0) ||
        !(config_.responseSeconds > 0) || config_.smoothingSeconds < 0 || config_.maxSlewPerSecond <= 0 ||
        config_.targetSamples < 0 || config_.deadbandSamples < 0 || !(config_.integralSeconds >= 0) ||
        config_.integralBandSamples < 0 || !(config_.maxIntegral >= 0 && config_.maxIntegral <= config_.maxDeviation)) {
        throw std::invalid_argument("invalid latency control configuration");
    }
    if (config_.adaptiveDeadbandSamples < 0 || !(config_.maxSpeed >= 1.0) ||
        config_.maxSpeed > SpeechStretcher::kMaxSpeed || config_.catchUpUntilSamples < 0 ||
        config_.catchUpAboveSamples < config_.catchUpUntilSamples ||
        config_.fullSpeedSamples <= config_.catchUpUntilSamples || config_.deviceCycleSamples <= 0 ||
        config_.deviceCycleSamples > kMaxReadSamples || config_.concealMarginSamples < 0 ||
        !(config_.tickSeconds > 0) || config_.tickSeconds > 1 || !(config_.fillInSeconds > 0) ||
        config_.fillInSeconds > 1 || !(config_.primeCheckSeconds >= 0)) {
        throw std::invalid_argument("invalid latency control configuration");
    }
    // Concealment tops the backlog up by at most two reads, a margin and one
    // tick; priming writes silence in blocks of this size.
    concealBuffer_.resize(
        std::max<std::size_t>(kMaxBlock, std::size_t(2 * kMaxReadSamples + config_.concealMarginSamples) +
                                             std::size_t(std::ceil(config_.tickSeconds * kSampleRate))));
    // The longest tail: the concealer's whole course (it fades to silence
    // after maxSeconds) and one more extension, up to what a sink keeps.
    // A sink keeps no more than kMaxProvisionalSamples of it, so a longer
    // stall ends in the sink's silence however much is sent.
    tail_.resize(std::min(kMaxProvisionalSamples,
                          std::size_t(std::ceil((config_.concealer.maxSeconds + 0.05 + 2 * config_.fillInSeconds) *
                                                config_.concealer.sampleRate))));
    readSamples_ = config_.deviceCycleSamples;
    readSamplesStat_.store(readSamples_, std::memory_order_relaxed);
    target_.store(currentTarget(), std::memory_order_relaxed);
}

LatencyController::~LatencyController() = default;

void LatencyController::setTrace(LatencyTraceSink* trace) {
    std::lock_guard guard(lock_);
    trace_ = trace;
}

void LatencyController::reset() {
    std::lock_guard guard(lock_);
    src_reset(resampler_->state);
    clearWindow();
    lastTime_ = 0;
    observedSeconds_ = 0;
    deviation_ = 0;
    integral_ = 0;
    ratio_.store(1.0, std::memory_order_relaxed);
    integralStat_.store(0, std::memory_order_relaxed);

    delay_.reset();
    stretcher_.reset();
    concealer_.reset();
    tailLength_ = 0;
    tailRunning_ = false;
    tailExtended_ = false;
    started_ = false;
    primed_ = false;
    streamStartTime_ = 0;
    catchingUp_ = false;
    lastDelivery_ = 0;
    lastPacketSeconds_ = 0;
    lastReading_.reset();
    lastReadingTime_ = 0;
    writtenSinceReading_ = 0;
    lastTickRead_ = -1e300;
    speed_.store(1.0, std::memory_order_relaxed);
    target_.store(currentTarget(), std::memory_order_relaxed);
}

double LatencyController::currentTarget() const {
    if (!config_.adaptiveTarget) return double(config_.targetSamples);
    // A sink without fill-ins at the read needs one read of its consumer in
    // reserve, and a little more: a timer cannot know when that read comes.
    const double reserve = fillsInAtRead_ ? 0.0 : double(readSamples_) + config_.timerReserveSeconds * kSampleRate;
    const double ceiling =
        std::max(config_.delay.ceilingSeconds * kSampleRate, reserve + config_.delay.floorSeconds * kSampleRate);
    return std::min(ceiling, reserve + delay_.target() * kSampleRate);
}

void LatencyController::clearWindow() {
    for (Bucket& b : buckets_) b = Bucket{};
    epoch_.reset();
    smoothed_.reset();
}

double LatencyController::lowWaterMark(double now, double seconds) const {
    const double bucketSeconds = config_.windowSeconds / kBuckets;
    const auto current = std::int64_t(std::floor((now - *epoch_) / bucketSeconds));
    const auto span = std::clamp<std::int64_t>(std::int64_t(std::ceil(seconds / bucketSeconds)), 1, kBuckets);
    std::int64_t low = std::numeric_limits<std::int64_t>::max();
    for (const Bucket& b : buckets_) {
        if (b.index >= 0 && b.index > current - span) low = std::min(low, b.minimum);
    }
    return double(low);
}

void LatencyController::observe(std::optional<std::int64_t> backlog, double now, bool lowPoint,
                                std::int64_t lateSamples) {
    if (!backlog) {
        // Without a measurement there is nothing to steer by: play at the
        // nominal rate, and start the window afresh once readings return.
        unreadable_.fetch_add(1, std::memory_order_relaxed);
        lastBacklog_.store(-1, std::memory_order_relaxed);
        clearWindow();
        deviation_ = 0;
        catchingUp_ = false;
        return;
    }
    lastBacklog_.store(*backlog, std::memory_order_relaxed);
    // Only the low points of the saw-tooth say how close the sink came to
    // running dry: not a reading inside a burst of packets (the previous one
    // has just gone in), nor one just after a concealment (its level was
    // made, not measured).
    if (!lowPoint) return;
    // With the measured target, the reading is taken as if the packet had
    // come on time: the target already holds the jitter's margin, and the
    // playout delay, not the lateness of the packet at hand, is steered.
    const std::int64_t reading = *backlog + lateSamples;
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
        bucket = Bucket{index, reading};
    } else {
        bucket.minimum = std::min(bucket.minimum, reading);
    }
    const double low = lowWaterMark(now, config_.windowSeconds);

    const double dt = now - lastTime_;
    lastTime_ = now;
    observedSeconds_ += dt;
    if (!smoothed_ || config_.smoothingSeconds == 0) {
        smoothed_ = low;
    } else {
        const double alpha = 1.0 - std::exp(-dt / config_.smoothingSeconds);
        *smoothed_ += alpha * (low - *smoothed_);
    }
    lowWater_.store(*smoothed_, std::memory_order_relaxed);
}

void LatencyController::steer(double target, double packetSeconds) {
    if (!smoothed_) return;  // no reading yet: hold
    double error = *smoothed_ - target;
    // The dead band: with the measured target, an eighth of the jitter.
    double band = double(config_.deadbandSamples);
    if (config_.adaptiveTarget) {
        band = std::clamp(delay_.quantileLateness() * kSampleRate / 8.0, double(config_.adaptiveDeadbandMinSamples),
                          double(std::max(config_.adaptiveDeadbandMinSamples, config_.adaptiveDeadbandSamples)));
    }
    // The integral term carries the clock offset: a proportional law alone
    // holds it only at an error, which a dead band lets wander across the
    // band before the ratio moves. It takes errors near the band only (a
    // clock offset moves the backlog by a fraction of a millisecond a
    // second; a larger excess is a stall's, the catch-up's and the
    // proportional term's to drain, and would wind it up), paced by the low
    // points' time, so a burst of packets adds nothing.
    // The fixed target (for measurements) keeps the plain proportional law.
    lastBand_ = band;
    lastIntegrated_ = config_.adaptiveTarget && config_.integralSeconds > 0 &&
                      std::fabs(error) <= 2 * band + double(config_.integralBandSamples);
    if (lastIntegrated_) {
        // Slower as the band widens with jitter: the readings then move with
        // it, and the term would carry that noise into the ratio.
        const double slower =
            std::max(1.0, band / double(std::max<std::int64_t>(1, config_.adaptiveDeadbandMinSamples)));
        integral_ -=
            error / kSampleRate * observedSeconds_ / (config_.responseSeconds * config_.integralSeconds * slower);
        integral_ = std::clamp(integral_, -config_.maxIntegral, config_.maxIntegral);
    }
    observedSeconds_ = 0;
    integralStat_.store(integral_, std::memory_order_relaxed);
    // Proportional control outside the dead band.
    error = error > band ? error - band : (error < -band ? error + band : 0.0);
    double wanted = integral_ - error / (config_.responseSeconds * kSampleRate);
    wanted = std::clamp(wanted, -config_.maxDeviation, config_.maxDeviation);
    // Glide towards it, so pitch never jumps (paced by audio time, so a
    // burst of packets after a stall glides like a steady stream would).
    const double step = config_.maxSlewPerSecond * packetSeconds;
    deviation_ += std::clamp(wanted - deviation_, -step, step);
}

double LatencyController::chooseSpeed(bool readable, double now, double target) {
    if (!config_.catchUp || !readable) {
        catchingUp_ = false;
        return 1.0;
    }
    // Just after a concealment the window is empty until the burst is in:
    // keep what was decided.
    if (!epoch_) return catchingUp_ ? speed_.load(std::memory_order_relaxed) : 1.0;
    // The raw low-water mark, not the smoothed one: while draining, the
    // newest reading is the lowest, so the mark follows the drain without
    // lag and the catch-up stops on time.
    const double excess = lowWaterMark(now, config_.catchUpWindowSeconds) - target;
    if (!catchingUp_ && excess > double(config_.catchUpAboveSamples)) catchingUp_ = true;
    if (catchingUp_ && excess < double(config_.catchUpUntilSamples)) catchingUp_ = false;
    if (!catchingUp_) return 1.0;
    // From the slowest catch-up where it lets go to the full speed, so it
    // lands near the release point rather than beyond it (each packet's
    // speed shows in the readings only as the packet plays). Never slower
    // than that: after each period it cuts, the stretcher plays
    // period * (2 - speed) / (speed - 1) unchanged before the next cut, and
    // that stretch, which a faster speed asked later cannot shorten, grows
    // without bound as the speed nears 1 (19 periods at 1.05).
    const double slowest = std::min(config_.maxSpeed, kSlowestCatchUp);
    const double span = double(config_.fullSpeedSamples - config_.catchUpUntilSamples);
    const double share = span > 0 ? (excess - double(config_.catchUpUntilSamples)) / span : 1.0;
    return slowest + (config_.maxSpeed - slowest) * std::clamp(share, 0.0, 1.0);
}

OSStatus LatencyController::writeBlock(std::span<const float> in, double ratio) {
    OSStatus result = kAudioHardwareNoError;
    Resampler& r = *resampler_;
    std::size_t used = 0;
    std::size_t produced = 0;
    bool first = true;
    while (used < in.size() && produced < r.out.size()) {
        SRC_DATA data{};
        data.data_in = in.data() + used;
        data.input_frames = long(in.size() - used);
        data.data_out = r.out.data() + produced;
        // The converter glides to a new ratio across the output room it
        // is given: give the first call about one block's worth, so the
        // glide completes within this packet.
        std::size_t room = r.out.size() - produced;
        if (first) room = std::min(room, std::size_t(std::ceil(double(in.size()) * ratio)) + 1);
        data.output_frames = long(room);
        data.src_ratio = ratio;
        data.end_of_input = 0;
        if (src_process(r.state, &data) != 0) {
            // Only a bad ratio or buffer can fail here, and the bounds
            // checked at construction rule both out. Deliver the rest
            // unchanged rather than lose it.
            src_reset(r.state);
            const std::size_t n = std::min(in.size() - used, r.out.size() - produced);
            std::copy_n(in.data() + used, n, r.out.data() + produced);
            data.input_frames_used = long(n);
            data.output_frames_gen = long(n);
        }
        used += std::size_t(data.input_frames_used);
        produced += std::size_t(data.output_frames_gen);
        if (!first && data.input_frames_used == 0 && data.output_frames_gen == 0) break;  // no progress
        first = false;
    }
    if (produced > 0) {
        const std::span<float> out(r.out.data(), produced);
        if (concealer_.concealing()) {
            // A provisional tail is the sink's to join; concealment written
            // as samples is joined here.
            if (tailRunning_)
                concealer_.end();
            else
                concealer_.join(out);
        }
        tailRunning_ = false;
        concealer_.observe(out);
        result = sink_.write(out.data(), out.size());
        samplesOut_.fetch_add(produced, std::memory_order_relaxed);
        writtenSinceReading_ += std::int64_t(produced);
    }
    return result;
}

std::optional<SinkLevel> LatencyController::readLevel() {
    std::optional<SinkLevel> level = sink_.level();
    if (level && level->readSamples > 0) {
        readSamples_ = std::min(level->readSamples, kMaxReadSamples);
        readSamplesStat_.store(readSamples_, std::memory_order_relaxed);
    }
    lastBacklog_.store(level ? level->queued : -1, std::memory_order_relaxed);
    return level;
}

OSStatus LatencyController::deliver(std::span<const float> samples, Clock::time_point now) {
    if (samples.empty()) return kAudioHardwareNoError;
    std::lock_guard guard(lock_);
    const Measurement m = measure(samples.size(), secondsOf(now));
    lastIntegrated_ = false;
    const Decision d = decide(m);
    if (trace_) {
        LatencyTraceRecord r;
        r.kind = LatencyTraceRecord::packet;
        r.time = now;
        r.samples = std::uint32_t(samples.size());
        r.readable = m.level.has_value();
        if (m.level) r.level = *m.level;
        r.lateSamples = m.lateSamples;
        r.lowPoint = m.lowPoint;
        r.afterFillIn = m.afterFillIn;
        r.deficit = m.deficit;
        r.lowWater = smoothed_.value_or(0);
        r.target = d.target;
        r.band = lastBand_;
        r.integrated = lastIntegrated_;
        r.integral = integral_;
        r.ratio = d.ratio;
        r.speed = d.speed;
        trace_->record(r);
    }
    OSStatus result = prime(m, d);
    const OSStatus written = write(samples, d);
    if (result == kAudioHardwareNoError) result = written;
    return result;
}

LatencyController::Measurement LatencyController::measure(std::size_t samples, double seconds) {
    Measurement m;
    m.seconds = seconds;
    m.packetSeconds = double(samples) / kSampleRate;
    fillsInAtRead_ = config_.conceal && sink_.fillsInAtRead();
    m.level = readLevel();
    // What tick() predicts from. A sink that fills in at the read drops the
    // unplayed tail with the next real write, so only its real samples count.
    lastReading_ =
        m.level ? std::optional(m.level->queued + (fillsInAtRead_ ? 0 : m.level->provisional)) : std::nullopt;
    lastReadingTime_ = seconds;
    writtenSinceReading_ = 0;

    // Inside a burst: this packet came right behind the previous one.
    const bool inBurst = started_ && seconds - lastDelivery_ < config_.delay.burstFraction * lastPacketSeconds_;
    // The level was made, not measured: a fill-in played since the last
    // packet (part of the provisional tail gone), or concealment written.
    m.afterFillIn = tailRunning_ ? (m.level && m.level->queued == 0 && m.level->provisional < std::int64_t(tailLength_))
                                 : concealer_.concealing();
    // A short fill-in at the read is a packet a little later than the target
    // allowed for: the level is still measured, only below zero by what was
    // filled in. Counted as such, it raises the level; starting afresh would
    // lose the low point and let the steering run the sink dry again.
    if (m.afterFillIn && tailRunning_ && !tailExtended_) {
        const std::int64_t filledIn = std::int64_t(tailLength_) - m.level->provisional;
        if (filledIn <= std::int64_t(std::lround(config_.shortFillInSeconds * kSampleRate))) {
            m.afterFillIn = false;
            m.deficit = filledIn;
        }
    }
    if (concealer_.exhausted()) primed_ = false;  // the fill-in ran its course: the stream ended
    m.streamStart = !primed_;
    m.lowPoint = !inBurst && !m.afterFillIn;
    if (config_.adaptiveTarget) {
        delay_.arrival(seconds, samples);
        m.lateSamples = std::int64_t(std::lround(delay_.lateness() * kSampleRate));
    }
    return m;
}

LatencyController::Decision LatencyController::decide(const Measurement& m) {
    Decision d;
    d.target = currentTarget();
    target_.store(d.target, std::memory_order_relaxed);
    const std::optional<std::int64_t> backlog = m.level ? std::optional(m.level->queued - m.deficit) : std::nullopt;

    // What the window held before a fill-in no longer describes the sink.
    if (m.afterFillIn) clearWindow();
    observe(backlog, m.seconds, m.lowPoint, m.lateSamples);
    d.speed = chooseSpeed(backlog.has_value(), m.seconds, d.target);
    // While catching up the ratio holds: it carries the clock drift.
    if (backlog && !catchingUp_) steer(d.target, m.packetSeconds);
    d.ratio = 1.0 + deviation_;

    ratio_.store(d.ratio, std::memory_order_relaxed);
    speed_.store(d.speed, std::memory_order_relaxed);
    storeMax(largestDeviation_, std::fabs(deviation_));
    packets_.fetch_add(1, std::memory_order_relaxed);
    started_ = true;
    lastDelivery_ = m.seconds;
    lastPacketSeconds_ = m.packetSeconds;
    return d;
}

OSStatus LatencyController::prime(const Measurement& m, const Decision& d) {
    // Only a level that was read says how much margin the stream lacks; until
    // one comes the stream counts as not started.
    if (!m.streamStart || !m.level) return kAudioHardwareNoError;
    primed_ = true;
    streamStartTime_ = m.seconds;
    const double primeTo = d.target + double(readSamples_);
    if (!config_.primeOnStart || double(m.level->queued) >= primeTo) return kAudioHardwareNoError;
    // Start with the margin instead of building it, up to the target plus
    // one read (the reading may come just before the consumer takes a read's
    // worth; the low points that follow are what the target is about).
    // Silence ahead of a stream; but where real samples of this stream are
    // still queued (its first levels could not be read), their continuation,
    // so no run of zeros comes between them.
    const bool continuing = m.level->queued > 0 && samplesOut_.load(std::memory_order_relaxed) > 0;
    auto missing = std::int64_t(primeTo) - m.level->queued;
    primedSamples_.fetch_add(std::uint64_t(missing), std::memory_order_relaxed);
    if (!continuing) std::fill(concealBuffer_.begin(), concealBuffer_.end(), 0.0f);
    if (continuing || concealer_.exhausted()) {
        concealer_.end();
        tailRunning_ = false;
    }
    OSStatus result = kAudioHardwareNoError;
    while (missing > 0) {
        const auto n = std::min<std::int64_t>(missing, std::int64_t(concealBuffer_.size()));
        if (continuing) concealer_.conceal({concealBuffer_.data(), std::size_t(n)});
        const OSStatus status = sink_.write(concealBuffer_.data(), std::size_t(n));
        if (result == kAudioHardwareNoError) result = status;
        writtenSinceReading_ += n;
        missing -= n;
    }
    return result;
}

OSStatus LatencyController::write(std::span<const float> samples, const Decision& d) {
    samplesIn_.fetch_add(samples.size(), std::memory_order_relaxed);
    if (d.speed > 1.0) catchUpSamples_.fetch_add(samples.size(), std::memory_order_relaxed);
    OSStatus result = kAudioHardwareNoError;
    const float* in = samples.data();
    std::size_t left = samples.size();
    while (left > 0) {
        // One block in, one sink write out (the push is a round trip).
        const std::size_t block = std::min(left, kMaxBlock);
        const std::span<const float> stretched =
            config_.catchUp ? stretcher_.process({in, block}, d.speed) : std::span<const float>(in, block);
        if (!stretched.empty()) {
            const OSStatus status = writeBlock(stretched, d.ratio);
            if (result == kAudioHardwareNoError) result = status;
        }
        in += block;
        left -= block;
    }
    if (fillsInAtRead_) writeTail();
    return result;
}

void LatencyController::writeTail() {
    // A fresh continuation of the last real sample: the sink plays it only
    // if the next packet is late, and drops what it did not play.
    const std::size_t n = std::min(tail_.size(), std::size_t(std::lround(config_.fillInSeconds * kSampleRate)));
    concealer_.end();
    concealer_.conceal({tail_.data(), n});
    tailRunning_ = true;
    tailExtended_ = false;
    tailLength_ = n;
    // A refused tail leaves the packet delivered; the sink's counters show
    // the holes it then has.
    (void)sink_.writeProvisional(tail_.data(), n);
    provisionalWrites_.fetch_add(1, std::memory_order_relaxed);
    writtenSinceReading_ += std::int64_t(n);
}

void LatencyController::tick(Clock::time_point now) {
    if (!config_.conceal) return;
    std::unique_lock guard(lock_, std::try_to_lock);
    // A packet is being delivered: no need to conceal.
    if (!guard.owns_lock()) return;
    // Nothing to continue yet, a level that cannot be read (no telling
    // whether the sink runs dry), or a fill-in that has run its course.
    if (!started_ || !lastReading_ || concealer_.exhausted()) return;
    const double seconds = secondsOf(now);
    if (seconds - std::max(lastTickRead_, lastReadingTime_) < config_.tickSeconds) return;

    const double tickSamples = std::ceil(config_.tickSeconds * kSampleRate);
    const double low = fillsInAtRead_ ? tailLowMark(tickSamples) : double(readSamples_ + config_.concealMarginSamples);
    const auto read = double(readSamples_);
    // The sink drains a read at a time, so its level may be up to one read
    // below the one predicted at the nominal rate: read only when that could
    // bring it near the low mark. Early in a stream, read anyway: the level
    // read with the first packet may not be what the sink holds.
    const double predicted = double(*lastReading_ + writtenSinceReading_) - (seconds - lastReadingTime_) * kSampleRate;
    const bool early = primed_ && seconds - streamStartTime_ < config_.primeCheckSeconds;
    if (!early && predicted > low + read + tickSamples) return;

    lastTickRead_ = seconds;
    tickReads_.fetch_add(1, std::memory_order_relaxed);
    const std::optional<SinkLevel> level = readLevel();
    if (trace_) {
        LatencyTraceRecord r;
        r.kind = LatencyTraceRecord::tickRead;
        r.time = now;
        r.readable = level.has_value();
        if (level) r.level = *level;
        trace_->record(r);
    }
    if (!level) return;  // try again next tick; lastReading_ still predicts
    lastReading_ = level->queued + level->provisional;
    lastReadingTime_ = seconds;
    writtenSinceReading_ = 0;
    if (fillsInAtRead_)
        extendTail(*level, tickSamples);
    else
        concealFromTick(*level, tickSamples);
}

void LatencyController::concealFromTick(const SinkLevel& level, double tickSamples) {
    const auto read = double(readSamples_);
    const double low = read + double(config_.concealMarginSamples);
    if (double(level.queued) >= low) return;
    // About to run dry: top up to one more read and one tick beyond the low
    // mark, so the sink holds a full read until the next tick even if that
    // tick comes a whole read late (a busy machine).
    const auto n = std::min(concealBuffer_.size(), std::size_t(low + read + tickSamples - double(level.queued)));
    if (!concealer_.concealing()) concealments_.fetch_add(1, std::memory_order_relaxed);
    if (tailRunning_) {
        // The sink stopped filling in at the read: conceal from here on.
        concealer_.end();
        tailRunning_ = false;
    }
    const std::span<float> out(concealBuffer_.data(), n);
    concealer_.conceal(out);
    (void)sink_.write(out.data(), out.size());
    concealedSamples_.fetch_add(n, std::memory_order_relaxed);
    writtenSinceReading_ += std::int64_t(n);
}

double LatencyController::tailLowMark(double tickSamples) const {
    // Two reads, not one: extending early costs nothing (the tail is played
    // only if no packet comes), while a timer that a loaded machine wakes a
    // device cycle late would otherwise find the tail already played out.
    return 2.0 * double(readSamples_) + double(config_.concealMarginSamples) + tickSamples;
}

void LatencyController::extendTail(const SinkLevel& level, double tickSamples) {
    const double left = double(level.queued + level.provisional);
    if (!tailRunning_ || left >= tailLowMark(tickSamples)) return;
    // The tail is running out and no packet has come: continue it. The
    // sink takes the whole continuation again and skips what it has played.
    const std::size_t n =
        std::min(tail_.size() - tailLength_, std::size_t(std::lround(config_.fillInSeconds * kSampleRate)));
    if (n == 0) return;
    if (!tailExtended_) concealments_.fetch_add(1, std::memory_order_relaxed);
    tailExtended_ = true;
    concealer_.conceal({tail_.data() + tailLength_, n});
    tailLength_ += n;
    (void)sink_.writeProvisional(tail_.data(), tailLength_);
    provisionalWrites_.fetch_add(1, std::memory_order_relaxed);
    concealedSamples_.fetch_add(n, std::memory_order_relaxed);
    writtenSinceReading_ += std::int64_t(n);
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
    s.targetSamples = target_.load(std::memory_order_relaxed);
    s.integral = integralStat_.load(std::memory_order_relaxed);
    s.readSamples = readSamplesStat_.load(std::memory_order_relaxed);
    s.provisionalWrites = provisionalWrites_.load(std::memory_order_relaxed);
    s.speed = speed_.load(std::memory_order_relaxed);
    s.catchUpSamples = catchUpSamples_.load(std::memory_order_relaxed);
    s.concealedSamples = concealedSamples_.load(std::memory_order_relaxed);
    s.concealments = concealments_.load(std::memory_order_relaxed);
    s.tickReads = tickReads_.load(std::memory_order_relaxed);
    s.primedSamples = primedSamples_.load(std::memory_order_relaxed);
    return s;
}

}  // namespace velmora::delivery
