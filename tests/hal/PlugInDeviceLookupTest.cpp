// The application finds the Velmora device by its UID, which is the name of
// the source velmora-halhost feeds. Any client may make another node of that
// name and mark it as a host's device (a host that served another socket
// leaves its own source behind): the application must still reach the node
// its own host feeds, also while that host is down, and never the other one,
// whose pushes the host refuses as a bad object.
#include "HostedSession.h"
#include "ListeningSocket.h"
#include "PipeWireTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::test {
namespace {

// The PipeWire IDs of the nodes named `name`, lowest first.
std::vector<AudioObjectID> nodesNamed(const std::string& name) {
    const CommandResult r = runProgram({"timeout", "10", "pw-cli", "ls", "Node"});
    std::istringstream lines(r.output);
    std::vector<AudioObjectID> ids;
    AudioObjectID current = 0;
    for (std::string line; std::getline(lines, line);) {
        if (const auto at = line.find("id ");
            at != std::string::npos && line.find("Interface:Node") != std::string::npos)
            current = AudioObjectID(std::strtoul(line.c_str() + at + 3, nullptr, 10));
        else if (line.find("node.name = \"" + name + "\"") != std::string::npos)
            ids.push_back(current);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

OSStatus pushSilence(AudioSystem& system, AudioObjectID device) {
    std::vector<float> samples(160, 0.f);
    CFDataRef data = CFDataCreate(samples.data(), CFIndex(samples.size() * sizeof(float)));
    const OSStatus st =
        system.setPropertyData(device, address(kVelmoraPushPropertySelector), 0, nullptr, sizeof data, &data);
    CFRelease(data);
    return st;
}

TEST(PlugInDeviceLookup, TheDeviceIsTheNodeItsOwnHostFeedsNotAStrayOfTheSameName) {
    HostedSession::Options options;
    options.halhost = VELMORA_TEST_HALHOST;
    options.driverBundle = VELMORA_TEST_DRIVER_BUNDLE;
    options.install = HostedSession::Install::copyBundle;
    HostedSession hosted(options);

    // The stray: made while the host is away and its source gone, so that it
    // usually takes a lower ID than the source the host makes next. Its
    // owner's socket is served, as a running host's is, so the host leaves
    // it be.
    const std::string strayOwner = hosted.session().directory() + "/other-halhost.sock";
    ListeningSocket otherHost(strayOwner);
    ASSERT_TRUE(otherHost.listening()) << strayOwner;
    // Appended in place: GCC 12 warns (wrongly) of an out-of-bounds copy in a
    // chain of temporary strings' operator+ here at -O2.
    std::string properties = "{ factory.name = support.null-audio-sink node.name = \"";
    properties += kVelmoraDeviceUID;
    properties +=
        "\" media.class = Audio/Source/Virtual object.linger = true audio.channels = 1 audio.rate = 16000 "
        "velmora.halhost.device = true velmora.halhost.owner = \"";
    properties += strayOwner;
    properties += "\" }";
    // PipeWire hands out freed IDs again, and the short-lived clients around
    // the stray's creation (pw-cli, the session manager's links) take and
    // free some of them, so now and then the host's new source gets the
    // lower one. The fault only shows with the stray first: set the scene
    // again until it is (a precondition of the test, not what it judges).
    AudioObjectID stray = 0, device = 0;
    HostClient client;
    for (int attempt = 0; attempt < 8 && !(stray != 0 && stray < device); ++attempt) {
        hosted.stopHost();
        for (AudioObjectID id : nodesNamed(kVelmoraDeviceUID)) runProgram({"pw-cli", "destroy", std::to_string(id)});
        ASSERT_TRUE(eventually([] { return nodesNamed(kVelmoraDeviceUID).empty(); }));
        const CommandResult made = runProgram({"pw-cli", "create-node", "adapter", properties});
        ASSERT_EQ(made.exitStatus, 0) << made.output;
        ASSERT_TRUE(eventually([] { return nodesNamed(kVelmoraDeviceUID).size() == 1; }));
        stray = nodesNamed(kVelmoraDeviceUID).front();
        hosted.startHost();
        device = 0;
        ASSERT_TRUE(eventually(
            [&] { return client.translateUID(kVelmoraDeviceUID, &device) == 0 && device != kAudioObjectUnknown; },
            std::chrono::seconds(30)));
    }
    ASSERT_LT(stray, device) << "the stray must come first to show the fault";

    auto system = std::make_shared<PipeWireAudioSystem>();
    ASSERT_TRUE(
        eventually([&] { return deviceList(*system).size() >= 2 && translateUID(*system, kVelmoraDeviceUID) != 0; }));
    EXPECT_EQ(translateUID(*system, kVelmoraDeviceUID), device);
    EXPECT_EQ(pushSilence(*system, device), kAudioHardwareNoError);

    // The host away: the node that names it as owner is still the device.
    hosted.stopHost();
    EXPECT_EQ(translateUID(*system, kVelmoraDeviceUID), device);
    EXPECT_EQ(nodesNamed(kVelmoraDeviceUID), (std::vector<AudioObjectID>{stray, device}));

    runProgram({"pw-cli", "destroy", std::to_string(stray)});
}

}  // namespace
}  // namespace velmora::test
