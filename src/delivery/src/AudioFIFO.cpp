#include "velmora/delivery/AudioFIFO.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace velmora::delivery {

namespace {
// How many of a block's first samples are blended in from the tail when part
// of the tail was played before the block came: as the plug-in does.
constexpr std::int64_t kCrossfadeSamples = kVelmoraProvisionalCrossfadeSamples;
}  // namespace

AudioFIFO::AudioFIFO(std::int64_t capacity) : capacity_(capacity) {
    if (capacity <= 0) throw std::invalid_argument("AudioFIFO capacity must be positive");
    samples_ = std::make_unique<float[]>(std::size_t(capacity));  // value-initialised: all 0.0
    tail_ = std::make_unique<float[]>(std::size_t(kTailCapacity));
}

void AudioFIFO::append(std::span<const float> block) {
    const auto n = std::int64_t(block.size());
    if (n == 0) return;  // nothing to add, nothing to drop
    std::lock_guard guard(lock_);
    if (count_ + n > capacity_) {
        // Drop what is buffered rather than let the delay grow; the write
        // position stays where it is.
        count_ = 0;
        readIndex_ = writeIndex_;
    }
    const std::int64_t k = std::min(n, capacity_);
    const float* src = block.data() + (n - k);  // the newest k samples
    // At most two contiguous runs: up to the end of the storage, then from 0.
    const std::int64_t first = std::min(k, capacity_ - writeIndex_);
    std::memcpy(samples_.get() + writeIndex_, src, std::size_t(first) * sizeof(float));
    std::memcpy(samples_.get(), src + first, std::size_t(k - first) * sizeof(float));
    if (tailPlayed_ > 0) {
        // Part of the tail already stands where this block's start belongs:
        // blend the start in from the tail's continuation at that point
        // (silence past its end) rather than jump to it.
        for (std::int64_t i = 0; i < std::min(k, kCrossfadeSamples); ++i) {
            const std::int64_t at = tailPlayed_ + i;
            const float from = at < tailCount_ ? tail_[std::size_t(at)] : 0.0f;
            const float weight = float(i + 1) / float(kCrossfadeSamples + 1);
            float& sample = samples_[std::size_t((writeIndex_ + i) % capacity_)];
            sample = from + (sample - from) * weight;
        }
    }
    tailCount_ = 0;
    tailPlayed_ = 0;
    writeIndex_ = (writeIndex_ + k) % capacity_;
    count_ += k;
}

void AudioFIFO::setProvisional(std::span<const float> tail) {
    const std::int64_t n = std::min(std::int64_t(tail.size()), kTailCapacity);
    std::lock_guard guard(lock_);
    std::copy_n(tail.data(), n, tail_.get());
    tailCount_ = n;
}

void AudioFIFO::render(float* into, std::int64_t frames) noexcept {
    if (frames <= 0) return;
    lastRenderFrames_.store(frames, std::memory_order_relaxed);
    if (!lock_.try_lock()) {
        std::fill_n(into, frames, 0.0f);
        zeroFramesBusy_.fetch_add(std::uint64_t(frames), std::memory_order_relaxed);
        return;
    }
    const std::int64_t available = std::min(count_, frames);
    const std::int64_t first = std::min(available, capacity_ - readIndex_);
    std::memcpy(into, samples_.get() + readIndex_, std::size_t(first) * sizeof(float));
    std::memcpy(into + first, samples_.get(), std::size_t(available - first) * sizeof(float));
    readIndex_ = (readIndex_ + available) % capacity_;
    count_ -= available;
    const std::int64_t tailLeft = std::max<std::int64_t>(tailCount_ - tailPlayed_, 0);
    const std::int64_t fillIn = std::min(tailLeft, frames - available);
    std::memcpy(into + available, tail_.get() + tailPlayed_, std::size_t(fillIn) * sizeof(float));
    tailPlayed_ += fillIn;
    fillInSamples_ += std::uint64_t(fillIn);
    const std::int64_t played = available + fillIn;
    zeroFramesEmpty_ += std::uint64_t(frames - played);
    lock_.unlock();
    std::fill_n(into + played, frames - played, 0.0f);
}

void AudioFIFO::reset() {
    std::lock_guard guard(lock_);
    count_ = 0;
    readIndex_ = writeIndex_;
    tailCount_ = 0;
    tailPlayed_ = 0;
}

std::int64_t AudioFIFO::count() const {
    std::lock_guard guard(lock_);
    return count_;
}

AudioFIFO::Level AudioFIFO::level() const {
    Level level;
    {
        std::lock_guard guard(lock_);
        level.queued = count_;
        level.provisional = std::max<std::int64_t>(tailCount_ - tailPlayed_, 0);
        level.counters.zeroFramesEmpty = zeroFramesEmpty_;
        level.counters.fillInSamples = fillInSamples_;
    }
    level.counters.zeroFramesBusy = zeroFramesBusy_.load(std::memory_order_relaxed);
    level.lastRenderFrames = lastRenderFrames_.load(std::memory_order_relaxed);
    return level;
}

std::unique_lock<std::mutex> AudioFIFO::holdLockForTesting() const { return std::unique_lock<std::mutex>(lock_); }

}  // namespace velmora::delivery
