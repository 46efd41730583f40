#include "velmora/delivery/DelayTarget.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace velmora::delivery {

namespace {

// A relative delay this far above "on time" is no lateness but a gap in the
// stream (the phone paused, or the session restarted): measure afresh.
constexpr double kRestartSeconds = 1.0;
// A lateness more than this above the quantile (and three times it) is a
// stall rather than jitter.
constexpr double kOutlierSeconds = 0.1;

}  // namespace

DelayTarget::DelayTarget(DelayTargetConfig config) : config_(config) {
    const DelayTargetConfig& c = config_;
    if (!(c.sampleRate > 0) || !(c.floorSeconds >= 0) || !(c.ceilingSeconds >= c.floorSeconds) ||
        !(c.quantile > 0 && c.quantile < 1) || !(c.memorySeconds > 0) || !(c.fallPerSecond >= 0) ||
        !(c.referenceSeconds > 0) || !(c.binSeconds > 0) || !(c.burstFraction >= 0 && c.burstFraction < 1) ||
        !(c.priorPackets >= 0) || !(c.outlierWeight > 0 && c.outlierWeight <= 1) || !(c.holdSeconds >= 0)) {
        throw std::invalid_argument("invalid delay target configuration");
    }
    const double bins = std::ceil(c.ceilingSeconds / c.binSeconds) + 1;
    if (bins > double(kMaxBins)) throw std::invalid_argument("delay target: too many histogram bins");
    bins_ = std::size_t(bins);
    reset();
}

void DelayTarget::reset() {
    histogram_.fill(0);
    histogram_[0] = config_.priorPackets;
    total_ = config_.priorPackets;
    buckets_.fill(Bucket{});
    started_ = false;
    origin_ = 0;
    mediaSeconds_ = 0;
    lastArrival_ = 0;
    lastPacketSeconds_ = 0;
    lastCounted_ = 0;
    lateness_ = 0;
    quantile_ = 0;
    target_ = config_.floorSeconds;
    falling_ = false;
    draining_ = false;
}

double DelayTarget::computeQuantile() const {
    if (total_ <= 0) return 0;
    const double wanted = config_.quantile * total_;
    double cumulative = 0;
    for (std::size_t b = 0; b < bins_; ++b) {
        if (histogram_[b] > 0 && cumulative + histogram_[b] >= wanted) {
            // Within the bin, as if its latenesses were spread evenly: a bin
            // edge would move the target in whole bins as weights shift.
            const double within = (wanted - cumulative) / histogram_[b];
            return (double(b) + std::clamp(within, 0.0, 1.0)) * config_.binSeconds;
        }
        cumulative += histogram_[b];
    }
    return double(bins_) * config_.binSeconds;
}

std::optional<double> DelayTarget::arrival(double now, std::size_t samples) {
    const double packetSeconds = double(samples) / config_.sampleRate;
    if (!started_) {
        started_ = true;
        origin_ = now;
        lastArrival_ = now;
    }
    // A clock that steps back counts as no time passing.
    now = std::max(now, lastArrival_);
    const double sinceLast = now - lastArrival_;
    // Held behind the previous packet: it came right behind it, or the
    // previous one was late (or held itself) and this one still comes faster
    // than real time. The second covers the queue of a stall arriving one
    // round trip apart, which for short packets is more than a share of
    // their length: counted one by one, its latenesses would lift the target
    // for as long as the histogram remembers them.
    const bool inBurst =
        mediaSeconds_ > 0 && (sinceLast < config_.burstFraction * lastPacketSeconds_ ||
                              (draining_ && sinceLast < (1 - config_.burstFraction) * lastPacketSeconds_));
    const bool first = mediaSeconds_ == 0;
    mediaSeconds_ += packetSeconds;
    lastArrival_ = now;
    lastPacketSeconds_ = packetSeconds;

    // Relative delay of the packet's end, and the smallest one of the window.
    const double relative = (now - origin_) - mediaSeconds_;
    const double bucketSeconds = config_.referenceSeconds / kBuckets;
    const auto index = static_cast<long long>(std::floor((now - origin_) / bucketSeconds));
    Bucket& bucket = buckets_[std::size_t(index % kBuckets)];
    if (bucket.index != index) {
        bucket = Bucket{index, relative};
    } else {
        bucket.minimum = std::min(bucket.minimum, relative);
    }
    double onTime = std::numeric_limits<double>::infinity();
    for (const Bucket& b : buckets_) {
        if (b.index >= 0 && b.index > index - kBuckets) onTime = std::min(onTime, b.minimum);
    }
    const double lateness = relative - onTime;
    lateness_ = lateness;

    if (lateness > kRestartSeconds) {
        lateness_ = 0;
        // A gap in the stream, not lateness: this packet is the new "on time".
        buckets_.fill(Bucket{});
        bucket = Bucket{index, relative};
        buckets_[std::size_t(index % kBuckets)] = bucket;
        draining_ = false;
        return std::nullopt;
    }
    draining_ = inBurst || (!first && lateness > quantile_);
    if (first || inBurst) return std::nullopt;

    // A stall's lateness is the concealment's to cover, not the target's.
    const double outlier = std::max(3 * quantile_, quantile_ + kOutlierSeconds);
    const double weight = lateness > outlier ? config_.outlierWeight : 1.0;
    const double decay = std::exp(-packetSeconds / config_.memorySeconds);
    for (std::size_t b = 0; b < bins_; ++b) histogram_[b] *= decay;
    total_ = total_ * decay + weight;
    const auto bin = std::min(bins_ - 1, std::size_t(std::max(0.0, lateness) / config_.binSeconds));
    histogram_[bin] += weight;
    quantile_ = computeQuantile();

    // Up at once, down at a bounded pace; moves within the hold are none.
    const double wanted = std::clamp(config_.floorSeconds + quantile_, config_.floorSeconds, config_.ceilingSeconds);
    if (wanted >= target_ + config_.holdSeconds) {
        target_ = wanted;
        falling_ = false;
    } else if (wanted < target_ && (falling_ || wanted <= target_ - config_.holdSeconds)) {
        target_ = std::max(wanted, target_ - config_.fallPerSecond * (now - lastCounted_));
        falling_ = target_ > wanted;
    } else {
        falling_ = false;
    }
    lastCounted_ = now;
    return lateness;
}

}  // namespace velmora::delivery
