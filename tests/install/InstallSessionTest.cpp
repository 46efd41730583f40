// The whole installation against a real private audio session: the built
// package goes through the installer helper (run directly, without pkexec)
// into a temporary plug-in directory that velmora-halhost follows, and the
// install state is read through the PipeWire platform layer.
#include "velmora/delivery/DriverBridge.h"
#include "velmora/hal/PipeWireAudioSystem.h"
#include "velmora/install/DriverInstaller.h"
#include "velmora/installer/DriverPackage.h"
#include "AudioSession.h"
#include "BundleFixture.h"
#include "HostedSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace velmora::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounded wait for something the host or PipeWire brings about; only keeps a
// broken run from hanging, nothing is measured.
bool eventually(const std::function<bool()>& condition) {
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

TEST(InstallWithAudioSession, FromNotInstalledToInstalledAndUpdatingAnOlderBundle) {
    // The host watches an empty plug-in directory: the installation under
    // test puts the plug-in there.
    test::HostedSession::Options options = test::hostedSessionDefaults();
    options.install = test::HostedSession::Install::none;
    options.environment = {{"VELMORA_RESOURCE_DIR", VELMORA_TEST_RESOURCE_DIR},
                           {"VELMORA_INSTALLER", VELMORA_TEST_INSTALLER_HELPER}};
    test::HostedSession hosted(options);
    testing::TempDir dir;
    const fs::path plugIns = hosted.pluginDirectory();

    auto system = std::make_shared<hal::PipeWireAudioSystem>();
    auto previous = hal::setAudioSystem(system);
    struct Restore {
        std::shared_ptr<hal::AudioSystem> previous;
        ~Restore() { hal::setAudioSystem(previous); }
    } restore{previous};

    const auto shipped = DriverInstaller::bundledDriverURL();
    ASSERT_TRUE(shipped.has_value()) << "the build puts the bundle copy in the resources";
    const auto shippedVersion = installer::readBundleVersion(*shipped);
    ASSERT_TRUE(shippedVersion.has_value());
    EXPECT_EQ(DriverInstaller::installState(), InstallState::notInstalled);

    // Fresh installation through the helper.
    CancellationToken token;
    DriverInstaller::installBundledDriver(token, realSleeper());
    EXPECT_EQ(installer::readBundleVersion(plugIns / "VelmoraDriver.driver"), shippedVersion);
    // A slow machine may need longer than the five seconds the operation waits.
    EXPECT_TRUE(eventually([] { return DriverInstaller::installState() == InstallState::installed; }))
        << "the host never published the installed plug-in's device";

    // An older release is installed and loaded: an update is due.
    fs::create_directories(dir / "older");
    fs::copy(*shipped, dir / "older/VelmoraDriver.driver", fs::copy_options::recursive);
    nlohmann::json info =
        nlohmann::json::parse(testing::readFile(dir / "older/VelmoraDriver.driver/Contents/Info.json"));
    info["CFBundleVersion"] = std::to_string(installer::bundleVersionNumber(*shippedVersion) - 1);
    testing::writeFile(dir / "older/VelmoraDriver.driver/Contents/Info.json", info.dump());
    installer::installPackage(installer::readPackage(installer::makePackage(dir / "older/VelmoraDriver.driver")),
                              plugIns);
    EXPECT_TRUE(eventually([] { return delivery::DriverBridge::installedDeviceID().has_value(); }));
    EXPECT_EQ(DriverInstaller::installState(), InstallState::needsUpdate);

    DriverInstaller::installBundledDriver(token, realSleeper());
    EXPECT_EQ(installer::readBundleVersion(plugIns / "VelmoraDriver.driver"), shippedVersion);
    EXPECT_TRUE(eventually([] { return DriverInstaller::installState() == InstallState::installed; }));
    EXPECT_TRUE(hosted.host()->running()) << "replacing the bundle under the host must not bring it down";
}

}  // namespace
}  // namespace velmora::install
