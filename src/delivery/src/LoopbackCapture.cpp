/*
 * Records the first channel of an audio device into memory for a limited time and can write the
 * result to a temporary mono CAF file. start() configures a capture unit, sizes the render buffers
 * from the device format and registers inputCallback, which the unit then drives on its real-time
 * thread. Each callback renders all device channels but appends just channel 0 to samples_, until
 * limit_ frames are held. samples_, limit_ and sampleRate_ are shared between threads under lock_.
 * They survive stop(), so samples(), sampleRate() and save() still work once a capture has ended.
 */
#include "velmora/delivery/LoopbackCapture.h"

#include "velmora/core/Error.h"
#include "DeliveryTexts.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace velmora::delivery {

namespace {

constexpr std::int64_t kCaptureErrorCode = 2;
// Errors reported by libsndfile carry its own code and text.
constexpr const char* kSndFileErrorDomain = "SndFile";

core::Error failure(std::string message) {
    return core::Error(core::kVelmoraErrorDomain, kCaptureErrorCode, std::move(message));
}

core::Error openFailure() { return failure(texts::cannotOpenVirtualMicrophone()); }

core::Error formatFailure() { return failure(texts::inputFormatUnavailable()); }

core::Error nothingCaptured() { return failure(texts::nothingCaptured()); }

// Turns a failing status into an exception whose text carries the status as a decimal number, so
// start() can run its setup calls in a row and clean up in one catch block.
void check(OSStatus status) {
    if (status == kAudioHardwareNoError) return;
    throw failure(texts::captureFailed(std::to_string(status)));
}

// 32-bit float, non-interleaved: the client side of the capture.
AudioStreamBasicDescription standardFormat(Float64 rate, UInt32 channels) {
    AudioStreamBasicDescription f{};
    f.mSampleRate = rate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
    // The byte sizes cover a single channel's sample, because in a non-interleaved format each
    // channel has its own buffer. They stay at 4 however many channels there are.
    f.mBytesPerPacket = sizeof(float);
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = sizeof(float);
    f.mChannelsPerFrame = channels;
    f.mBitsPerChannel = 32;
    return f;
}

std::string newUUIDText() {
    uuid_t uuid;
    uuid_generate_random(uuid);
    // 36 characters of UUID text plus the terminating null.
    char text[37];
    uuid_unparse_upper(uuid, text);
    return text;
}

}  // namespace

LoopbackCapture::~LoopbackCapture() { teardown(); }

// Stops and releases the unit before dropping the buffers, since the callback renders into them.
// Calling it with no unit is harmless. The recorded samples are left alone.
void LoopbackCapture::teardown() {
    if (unit_) {
        (void)unit_->stop();
        (void)unit_->uninitialize();
        unit_.reset();
    }
    renderCapacity_ = 0;
    renderChannels_.clear();
    renderStorage_.clear();
}

void LoopbackCapture::stop() { teardown(); }

void LoopbackCapture::start(AudioObjectID device, double seconds) {
    if (unit_) stop();

    std::unique_ptr<hal::CaptureUnit> unit = hal::audioSystem().makeCaptureUnit();
    if (!unit) throw openFailure();
    // Stored in the member before setup begins, so that teardown() in the catch block can release
    // it if a later step throws.
    unit_ = std::move(unit);

    try {
        check(unit_->setCurrentDevice(device));
        AudioStreamBasicDescription deviceFormat{};
        check(unit_->getDeviceFormat(&deviceFormat));
        UInt32 maxFrames = 0;
        check(unit_->getMaximumFramesPerSlice(&maxFrames));
        const Float64 rate = deviceFormat.mSampleRate;
        const UInt32 channels = deviceFormat.mChannelsPerFrame;
        // Written as !(rate > 0) so that NaN is rejected along with zero and negative rates.
        if (!(rate > 0) || !std::isfinite(rate) || channels == 0 || maxFrames == 0) throw formatFailure();

        // The render buffer: one run of maxFrames floats per device channel.
        std::vector<float> storage;
        std::vector<float*> channelPointers;
        const std::size_t total = std::size_t(channels) * maxFrames;
        if (total / channels != maxFrames) throw formatFailure();
        try {
            storage.assign(total, 0.0f);
            channelPointers.resize(channels);
        } catch (const std::bad_alloc&) {
            throw formatFailure();
        } catch (const std::length_error&) {
            throw formatFailure();
        }
        // With 2 channels and 512 frames, the pointers land at offsets 0 and 512 of the single
        // allocation.
        for (UInt32 c = 0; c < channels; ++c) channelPointers[c] = storage.data() + std::size_t(c) * maxFrames;

        check(unit_->setClientFormat(standardFormat(rate, channels)));
        check(unit_->setInputCallback(&LoopbackCapture::inputCallback, this));
        check(unit_->initialize());

        {
            // The frame budget: 2.5 seconds at 44100 Hz gives 110250. The upper bound is tested
            // before the cast, because converting an out-of-range double to an integer is
            // undefined. Negative or NaN durations match neither branch and leave the limit at 0,
            // so nothing is recorded.
            const double wanted = seconds * rate;
            std::int64_t limit = 0;
            if (wanted >= double(std::numeric_limits<std::int64_t>::max()))
                limit = std::numeric_limits<std::int64_t>::max();
            else if (wanted > 0)
                limit = std::int64_t(wanted);  // truncation
            std::lock_guard guard(lock_);
            sampleRate_ = rate;
            limit_ = limit;
            // An earlier recording is discarded here, so a start() that fails in one of the steps
            // above leaves it readable.
            samples_.clear();
            // Reserved now so the real-time callback never reallocates.
            samples_.reserve(std::size_t(std::max<std::int64_t>(limit, 0)));
        }

        // Moving a vector keeps its heap block, so the channel pointers computed above stay valid.
        // The buffers must be in place before the unit starts, as the callback refuses to render
        // while renderCapacity_ is 0.
        renderStorage_ = std::move(storage);
        renderChannels_ = std::move(channelPointers);
        renderCapacity_ = maxFrames;

        check(unit_->start());
    } catch (...) {
        teardown();
        throw;
    }
}

OSStatus LoopbackCapture::inputCallback(void* context, UInt32 frames) {
    // Real-time thread: no allocation, no waiting.
    auto* self = static_cast<LoopbackCapture*>(context);
    // Each channel's run holds renderCapacity_ floats, so rendering more frames would spill into
    // the next channel or past the end.
    if (!self->unit_ || self->renderCapacity_ == 0 || self->renderCapacity_ < frames)
        return kAudioUnitErr_TooManyFramesToProcess;
    const hal::CaptureBufferList buffers{UInt32(self->renderChannels_.size()), self->renderChannels_.data()};
    OSStatus status = self->unit_->render(frames, buffers);
    if (status != kAudioHardwareNoError) return status;

    // Only the reader of a finished capture competes for the lock; rather than
    // wait on it here, this cycle's audio is dropped.
    std::unique_lock guard(self->lock_, std::try_to_lock);
    if (!guard.owns_lock()) return kAudioHardwareNoError;
    // With a limit of 1000 and 900 samples held, a 512-frame cycle adds just 100. Once the limit
    // is reached, n is 0 and later cycles are rendered but not kept. Staying within the limit also
    // keeps the insert inside the capacity reserved by start().
    const std::int64_t room = self->limit_ - std::int64_t(self->samples_.size());
    const std::int64_t n = std::min<std::int64_t>(room, frames);
    if (n > 0) {
        const float* channel0 = self->renderChannels_[0];
        self->samples_.insert(self->samples_.end(), channel0, channel0 + n);
    }
    return kAudioHardwareNoError;
}

std::vector<float> LoopbackCapture::samples() const {
    std::lock_guard guard(lock_);
    return samples_;
}

double LoopbackCapture::sampleRate() const {
    std::lock_guard guard(lock_);
    return sampleRate_;
}

std::filesystem::path LoopbackCapture::save() const {
    // Copies under the lock and writes the file after releasing it, so slow disk work doesn't make
    // the callback drop audio.
    std::vector<float> copy;
    double rate = 0;
    {
        std::lock_guard guard(lock_);
        copy = samples_;
        rate = sampleRate_;
    }
    // The rate must fit the int field of SF_INFO. The form !(rate >= 1) also catches NaN, and the
    // lower bound keeps the rounded rate from being 0.
    if (copy.empty() || !(rate >= 1) || rate > double(std::numeric_limits<int>::max())) throw nothingCaptured();

    std::error_code ec;
    std::filesystem::path directory = std::filesystem::temp_directory_path(ec);
    if (ec) throw core::Error(core::kPOSIXErrorDomain, ec.value(), ec.message());
    const std::filesystem::path path = directory / ("velmora-test-" + newUUIDText() + ".caf");

    // A new private file: never follow or reuse something already at that path.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Saved at once, since later library calls may overwrite errno.
        int err = errno;
        throw core::Error(core::kPOSIXErrorDomain, err, std::strerror(err));
    }
    SF_INFO info{};
    info.samplerate = int(std::lround(rate));
    info.channels = 1;
    info.format = SF_FORMAT_CAF | SF_FORMAT_FLOAT;
    // SF_TRUE hands the descriptor to libsndfile, so sf_close() closes it too.
    SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (!file) {
        // There is no handle after a failed open, and passing null asks libsndfile for its most
        // recent open error.
        int code = sf_error(nullptr);
        std::string text = sf_strerror(nullptr);
        ::close(fd);
        std::filesystem::remove(path, ec);
        throw core::Error(kSndFileErrorDomain, code, text);
    }
    const sf_count_t written = sf_writef_float(file, copy.data(), sf_count_t(copy.size()));
    if (written != sf_count_t(copy.size())) {
        // The code and text are read before sf_close(), which invalidates the handle.
        int code = sf_error(file);
        std::string text = sf_strerror(file);
        sf_close(file);
        std::filesystem::remove(path, ec);
        throw core::Error(kSndFileErrorDomain, code, text);
    }
    // A failed close also counts as a failed save, and the file is removed. The handle is gone by
    // then, so the text is looked up from the code alone.
    if (int code = sf_close(file); code != 0) {
        std::filesystem::remove(path, ec);
        throw core::Error(kSndFileErrorDomain, code, sf_error_number(code));
    }
    return path;
}

}  // namespace velmora::delivery
