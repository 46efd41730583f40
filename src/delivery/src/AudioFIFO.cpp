#include "velmora/delivery/AudioFIFO.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace velmora {

AudioFIFO::AudioFIFO(std::int64_t capacity) : capacity_(capacity) {
    if (capacity <= 0) throw std::invalid_argument("AudioFIFO capacity must be positive");
    samples_ = std::make_unique<float[]>(std::size_t(capacity));  // value-initialised: all 0.0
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
    writeIndex_ = (writeIndex_ + k) % capacity_;
    count_ += k;
}

void AudioFIFO::render(float* into, std::int64_t frames) noexcept {
    if (frames <= 0) return;
    if (!lock_.try_lock()) {
        std::fill_n(into, frames, 0.0f);
        return;
    }
    const std::int64_t available = std::min(count_, frames);
    const std::int64_t first = std::min(available, capacity_ - readIndex_);
    std::memcpy(into, samples_.get() + readIndex_, std::size_t(first) * sizeof(float));
    std::memcpy(into + first, samples_.get(), std::size_t(available - first) * sizeof(float));
    readIndex_ = (readIndex_ + available) % capacity_;
    count_ -= available;
    lock_.unlock();
    std::fill_n(into + available, frames - available, 0.0f);
}

void AudioFIFO::reset() {
    std::lock_guard guard(lock_);
    count_ = 0;
    readIndex_ = writeIndex_;
}

std::int64_t AudioFIFO::count() const {
    std::lock_guard guard(lock_);
    return count_;
}

std::unique_lock<std::mutex> AudioFIFO::holdLockForTesting() const {
    return std::unique_lock<std::mutex>(lock_);
}

}  // namespace velmora
