/*
 * Builds a private audio session with a plug-in directory inside it, fills that directory, and
 * runs the host program as a child until PipeWire lists the device node. Variable changes go
 * through setEnvironment, which keeps the earlier state in saved_ so that it can be put back. The
 * destructor and the constructor's failure path tear down in the same order: host, environment,
 * session. startHost reads pluginDir_, so the constructor calls it after that directory has been
 * made and filled.
 */
#include "HostedSession.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace velmora::test {

namespace fs = std::filesystem;

HostedSession::HostedSession(const Options& options) : options_(options) {
    session_ = std::make_unique<AudioSession>();
    try {
        pluginDir_ = fs::path(session_->directory()) / options_.pluginDirName;
        fs::create_directories(pluginDir_);
        setEnvironment("VELMORA_HAL_PLUGIN_DIR", pluginDir_.string());
        for (const auto& [name, value] : options_.environment) setEnvironment(name, value);
        switch (options_.install) {
            case Install::helper: {
                // As the application installs it: the helper unpacks the package
                // into VELMORA_HAL_PLUGIN_DIR.
                CommandResult installed = runProgram({options_.installer, options_.package});
                if (installed.exitStatus != 0)
                    throw std::runtime_error("the installer helper failed: " + installed.output);
                break;
            }
            case Install::copyBundle:
                fs::copy(options_.driverBundle, pluginDir_ / "VelmoraDriver.driver", fs::copy_options::recursive);
                break;
            case Install::none: break;
        }
        startHost();
        if (options_.waitForDevice && options_.install != Install::none && !waitForDevice(options_.deviceTimeout)) {
            throw std::runtime_error(std::string("velmora-halhost never published the Velmora source") +
                                     (host_->running() ? "" : " (the host has exited)"));
        }
    } catch (...) {
        // A constructor that throws gets no destructor call, so the teardown is repeated here.
        // Otherwise the changed variables would outlive the failed fixture.
        host_.reset();
        restoreEnvironment();
        session_.reset();
        throw;
    }
}

HostedSession::~HostedSession() {
    host_.reset();
    restoreEnvironment();
    session_.reset();
}

void HostedSession::setEnvironment(const std::string& name, const std::string& value) {
    const bool known = std::any_of(saved_.begin(), saved_.end(), [&](const auto& s) { return s.first == name; });
    // The first change of a name is the one recorded. Setting a variable to 1 and later to 2 still
    // restores what it held before the 1.
    if (!known) {
        const char* old = std::getenv(name.c_str());
        // The flag tells an unset variable from one set to an empty text, so restoreEnvironment
        // can choose between unsetenv and setenv.
        saved_.push_back({name, {old != nullptr, old ? old : ""}});
    }
    ::setenv(name.c_str(), value.c_str(), 1);
}

void HostedSession::restoreEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second.first)
            ::setenv(it->first.c_str(), it->second.second.c_str(), 1);
        else
            ::unsetenv(it->first.c_str());
    }
    saved_.clear();
}

void HostedSession::stopHost() { host_.reset(); }

void HostedSession::startHost() {
    // The plug-in directory is passed explicitly rather than inherited, so a
    // restart finds the same one even after a suite changed the variable.
    host_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"env", "VELMORA_HAL_PLUGIN_DIR=" + pluginDir_.string(), options_.halhost});
}

void HostedSession::restartHost() {
    stopHost();
    startHost();
}

bool HostedSession::devicePublished() {
    // Asked of PipeWire itself: the Pulse server is not needed for it.
    CommandResult nodes = runProgram({"timeout", "10", "pw-cli", "ls", "Node"});
    // The closing quote is part of the search, so a longer node name with the same beginning does
    // not match. The exit status is not looked at: without this text in the output the answer is
    // false.
    return nodes.output.find(std::string("node.name = \"") + kDeviceNodeName + "\"") != std::string::npos;
}

bool HostedSession::waitForDevice(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (devicePublished()) return true;
        // Checked after a query, so even a zero timeout asks once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

}  // namespace velmora::test
