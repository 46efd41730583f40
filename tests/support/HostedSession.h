// Test support: a private audio session with the Velmora plug-in hosted in it,
// for suites that need the real virtual microphone.
//
//   velmora::test::HostedSession hosted(velmora::test::hostedSessionDefaults());
//
// starts an AudioSession, makes a plug-in directory inside its directory,
// installs the plug-in there (with the installer helper and the built package,
// as the application does, or by copying the built bundle), points
// VELMORA_HAL_PLUGIN_DIR at it, starts velmora-halhost as a child and waits
// (bounded) until PipeWire lists the plug-in's device node. Construction
// throws std::runtime_error saying which of these failed.
//
// Like AudioSession it changes this process's environment: make it before any
// thread of the test starts (SetUpTestSuite, or the top of a test). The
// destructor stops the host by its PID, restores every variable it set and
// stops the session.
//
// The support library does not link the application's libraries, so a suite
// that needs the PipeWire-backed AudioSystem installs it itself after this.
#pragma once

#include "AudioSession.h"
#include "VelmoraTestPaths.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmora::test {

class HostedSession {
public:
    // How the plug-in gets into the plug-in directory.
    enum class Install {
        helper,      // the installer helper unpacks the built package
        copyBundle,  // the built bundle is copied
        none,        // left empty: the suite installs it itself
    };

    struct Options {
        std::string halhost;       // velmora-halhost
        std::string installer;     // the installer helper
        std::string package;       // the package the helper installs
        std::string driverBundle;  // the built VelmoraDriver.driver
        Install install = Install::helper;
        // The plug-in directory's name inside the session's directory.
        std::string pluginDirName = "hal";
        // More variables the suite needs, set before the host starts and
        // restored at the end.
        std::vector<std::pair<std::string, std::string>> environment;
        // Wait for the device after starting the host (none is installed
        // when `install` is none, so there is nothing to wait for).
        bool waitForDevice = true;
        std::chrono::seconds deviceTimeout{60};
    };

    // The PipeWire node name the plug-in's device is published as.
    static constexpr const char* kDeviceNodeName = "com.velmora.driver.device";

    explicit HostedSession(const Options& options);  // throws std::runtime_error
    ~HostedSession();
    HostedSession(const HostedSession&) = delete;
    HostedSession& operator=(const HostedSession&) = delete;

    AudioSession& session() { return *session_; }
    const std::filesystem::path& pluginDirectory() const { return pluginDir_; }

    // Sets a variable for the rest of the session and restores it at the end.
    // Only while no thread of the test runs (setenv is not thread-safe).
    void setEnvironment(const std::string& name, const std::string& value);

    // The host child: stopped by its PID (SIGTERM, then SIGKILL), started
    // again with the same plug-in directory.
    void stopHost();
    void startHost();
    void restartHost();
    BackgroundProcess* host() { return host_.get(); }

    // Whether PipeWire lists the plug-in's device node right now.
    static bool devicePublished();
    // Waits until it does; false at the deadline.
    static bool waitForDevice(std::chrono::seconds timeout);

private:
    void restoreEnvironment();

    Options options_;
    std::unique_ptr<AudioSession> session_;
    std::filesystem::path pluginDir_;
    std::unique_ptr<BackgroundProcess> host_;
    // Variables this fixture set, with whether and how they were set before.
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

// The programs and the package this build made.
inline HostedSession::Options hostedSessionDefaults() {
    HostedSession::Options o;
    o.halhost = VELMORA_TEST_HALHOST;
    o.installer = VELMORA_TEST_INSTALLER;
    o.package = VELMORA_TEST_PACKAGE;
    o.driverBundle = VELMORA_TEST_DRIVER_BUNDLE;
    return o;
}

}  // namespace velmora::test
