/*
 * Gathers what the model runs on into one value: the platform factories supply stores, microphone
 * permission and player, and the parsed options supply port and choices. Each call makes a new
 * clock, while the executor stays shared with the caller.
 */
#include "velmora/app/RealServices.h"

#include "velmora/runtime/QtModelClock.h"
#include "velmora/services/PlatformServices.h"

namespace velmora::app {

model::ModelServices makeRealServices(const runtime::AppOptions& options, std::shared_ptr<hal::Executor> mainThread) {
    model::ModelServices services;
    services.mainThread = std::move(mainThread);
    services.clock = std::make_shared<runtime::QtModelClock>();
    services.settings = services::makeSettingsStore();
    services.credentials = services::makeCredentialStore();
    services.microphone = services::makeMicrophonePermission();
    services.makePlayer = services::makeAudioPlayerFactory();
    // installDriver stays empty: the model runs the bundled installer.
    services.port = options.port();
    services.commandLine = options.given;
    return services;
}

}  // namespace velmora::app
