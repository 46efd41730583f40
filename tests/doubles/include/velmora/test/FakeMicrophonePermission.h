// Microphone permission whose status the test sets and whose request the test
// answers: requestAccess holds the completion until answer() is called.
#pragma once

#include "velmora/model/ModelServices.h"

#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace velmora::test {

class FakeMicrophonePermission final : public model::MicrophonePermission {
public:
    explicit FakeMicrophonePermission(
        model::MicrophoneAuthorization status = model::MicrophoneAuthorization::authorized)
        : status_(status) {}

    model::MicrophoneAuthorization authorizationStatus() override;
    void requestAccess(std::function<void(bool granted)> completion) override;

    // Test side.
    void setStatus(model::MicrophoneAuthorization status);
    std::size_t requestCount() const;     // requestAccess calls so far
    std::size_t pendingRequests() const;  // completions not answered yet
    // Answers every pending request on the calling thread, and (as the
    // platform would) sets the status to authorized or denied first.
    // Returns how many completions ran.
    std::size_t answer(bool granted);
    // The same, but the completions run on a thread of their own (joined
    // before this returns): the platform answers on an arbitrary thread.
    std::size_t answerFromOtherThread(bool granted);

private:
    std::vector<std::function<void(bool)>> takePending(bool granted);

    mutable std::mutex mutex_;
    model::MicrophoneAuthorization status_;
    std::size_t requestCount_ = 0;
    std::vector<std::function<void(bool)>> pending_;
};

}  // namespace velmora::test
