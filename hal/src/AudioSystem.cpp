/*
 * Keeps one process-wide audio system in a shared slot and offers an executor that runs jobs in
 * place. The slot starts with a fallback that has no properties, fails requests with
 * kAudioHardwareNotRunningError and makes no units; installing null puts such a fallback back, so
 * the slot is not left empty. Installing and copying the pointer share one mutex.
 */
#include "velmora/hal/AudioSystem.h"

#include <mutex>

namespace velmora::hal {

namespace {

class InlineExecutor final : public Executor {
public:
    // The job runs on the posting thread before post() returns, so a job that takes a
    // non-recursive lock its poster holds would deadlock.
    void post(std::function<void()> job) override { job(); }
};

class NotRunningSystem final : public AudioSystem {
public:
    bool hasProperty(AudioObjectID, const AudioObjectPropertyAddress&) override { return false; }
    OSStatus getPropertyDataSize(AudioObjectID, const AudioObjectPropertyAddress&, UInt32, const void*,
                                 UInt32*) override {
        return kAudioHardwareNotRunningError;
    }
    OSStatus getPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, UInt32, const void*, UInt32*,
                             void*) override {
        return kAudioHardwareNotRunningError;
    }
    OSStatus setPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, UInt32, const void*, UInt32,
                             const void*) override {
        return kAudioHardwareNotRunningError;
    }
    OSStatus addPropertyListener(AudioObjectID, const AudioObjectPropertyAddress&, std::shared_ptr<Executor>,
                                 PropertyListener, ListenerID*) override {
        return kAudioHardwareNotRunningError;
    }
    OSStatus removePropertyListener(AudioObjectID, const AudioObjectPropertyAddress&, ListenerID) override {
        return kAudioHardwareNotRunningError;
    }
    std::unique_ptr<PlaybackUnit> makePlaybackUnit() override { return nullptr; }
    std::unique_ptr<CaptureUnit> makeCaptureUnit() override { return nullptr; }
};

std::mutex& systemMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<AudioSystem>& systemSlot() {
    static std::shared_ptr<AudioSystem> current = std::make_shared<NotRunningSystem>();
    return current;
}

}  // namespace

std::shared_ptr<Executor> inlineExecutor() {
    static auto executor = std::make_shared<InlineExecutor>();
    return executor;
}

AudioSystem& audioSystem() {
    // The pointer is only replaced at start-up or between tests; reading the
    // reference without the mutex keeps the push path lock-free here.
    return *systemSlot();
}

// The copy shares ownership, so the system outlives a replacement made meanwhile; the bare
// reference from audioSystem() gives no such hold.
std::shared_ptr<AudioSystem> currentAudioSystem() {
    std::lock_guard lock(systemMutex());
    return systemSlot();
}

std::shared_ptr<AudioSystem> setAudioSystem(std::shared_ptr<AudioSystem> system) {
    std::lock_guard lock(systemMutex());
    if (!system) system = std::make_shared<NotRunningSystem>();
    // Returning the old pointer lets the caller restore it later, and keeps its destructor from
    // running under the mutex.
    auto previous = systemSlot();
    systemSlot() = std::move(system);
    return previous;
}

}  // namespace velmora::hal
