#include "velmora/services/PlatformServices.h"

namespace velmora::services {

namespace {

// Native programs on Linux may record without asking; the model keeps its
// permission flow for platforms that ask.
class LinuxMicrophonePermission final : public model::MicrophonePermission {
public:
    model::MicrophoneAuthorization authorizationStatus() override { return model::MicrophoneAuthorization::authorized; }
    void requestAccess(std::function<void(bool granted)> completion) override {
        if (completion) completion(true);
    }
};

}  // namespace

std::shared_ptr<model::MicrophonePermission> makeMicrophonePermission() {
    return std::make_shared<LinuxMicrophonePermission>();
}

}  // namespace velmora::services
