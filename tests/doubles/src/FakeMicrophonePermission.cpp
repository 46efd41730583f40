/*
 * Stands in for a microphone permission prompt: requests queue their completions until a test
 * answers them all with one verdict. One mutex guards the status, the request count and the queue.
 * Both answer paths drain the queue through takePending and run the completions after its lock is
 * released, so a completion may call back into this object.
 */
#include "velmora/test/FakeMicrophonePermission.h"

#include <thread>
#include <utility>

namespace velmora::test {

model::MicrophoneAuthorization FakeMicrophonePermission::authorizationStatus() {
    std::lock_guard lock(mutex_);
    return status_;
}

void FakeMicrophonePermission::requestAccess(std::function<void(bool granted)> completion) {
    std::lock_guard lock(mutex_);
    ++requestCount_;
    pending_.push_back(std::move(completion));
}

void FakeMicrophonePermission::setStatus(model::MicrophoneAuthorization status) {
    std::lock_guard lock(mutex_);
    status_ = status;
}

std::size_t FakeMicrophonePermission::requestCount() const {
    std::lock_guard lock(mutex_);
    return requestCount_;
}

std::size_t FakeMicrophonePermission::pendingRequests() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

std::vector<std::function<void(bool)>> FakeMicrophonePermission::takePending(bool granted) {
    std::lock_guard lock(mutex_);
    status_ = granted ? model::MicrophoneAuthorization::authorized : model::MicrophoneAuthorization::denied;
    // The exchange leaves an empty queue, so a request made while completions run waits for the
    // next answer.
    return std::exchange(pending_, {});
}

std::size_t FakeMicrophonePermission::answer(bool granted) {
    auto completions = takePending(granted);
    for (auto& completion : completions) {
        if (completion) completion(granted);
    }
    return completions.size();
}

std::size_t FakeMicrophonePermission::answerFromOtherThread(bool granted) {
    auto completions = takePending(granted);
    // Joining before the return keeps the captured reference to the local vector valid.
    std::thread([&completions, granted] {
        for (auto& completion : completions) {
            if (completion) completion(granted);
        }
    }).join();
    return completions.size();
}

}  // namespace velmora::test
