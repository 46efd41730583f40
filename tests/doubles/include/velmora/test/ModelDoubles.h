// Every double the receiver model needs, made together, and the
// ModelServices built from them.
//
//   velmora::test::ModelDoubles doubles;
//   auto model = ReceiverModel::create(doubles.services());
//   doubles.mainThread->runAll();           // posted jobs run when the test says so
//   doubles.clock->advance(500ms);          // timers fire in time order
#pragma once

#include "velmora/model/ModelServices.h"
#include "velmora/test/FakeAudioPlayer.h"
#include "velmora/test/FakeInstaller.h"
#include "velmora/test/FakeMicrophonePermission.h"
#include "velmora/test/InMemoryStores.h"
#include "velmora/test/ManualClock.h"
#include "velmora/test/ManualExecutor.h"

#include <cstdint>
#include <memory>

namespace velmora::test {

struct ModelDoubles {
    std::shared_ptr<ManualExecutor> mainThread = std::make_shared<ManualExecutor>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<InMemorySettingsStore> settings = std::make_shared<InMemorySettingsStore>();
    std::shared_ptr<InMemoryCredentialStore> credentials = std::make_shared<InMemoryCredentialStore>();
    std::shared_ptr<FakeMicrophonePermission> microphone = std::make_shared<FakeMicrophonePermission>();
    std::shared_ptr<FakeAudioPlayerFactory> players = std::make_shared<FakeAudioPlayerFactory>();
    std::shared_ptr<FakeInstaller> installer = std::make_shared<FakeInstaller>();

    // Services from the doubles above. Port 0 lets the receiver pick a free
    // port, so tests never collide with each other or with a running program.
    model::ModelServices services(std::uint16_t port = 0) const {
        model::ModelServices built;
        built.mainThread = mainThread;
        built.clock = clock;
        built.settings = settings;
        built.credentials = credentials;
        built.microphone = microphone;
        built.makePlayer = players->factory();
        built.installDriver = installer->function();
        built.port = port;
        return built;
    }
};

}  // namespace velmora::test
