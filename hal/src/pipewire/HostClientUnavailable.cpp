// Stand-in for velmora_hal_hostclient, compiled only into builds that do not
// have that library: plug-in devices then answer as if no host were running.
#include "velmora/hal/HostClient.h"

#include <cstdlib>

namespace velmora::hal {

struct HostClient::Impl {};

// Both arguments are dropped and no connection is tried, so construction has nothing that can wait
// or fail.
HostClient::HostClient(std::string, std::chrono::milliseconds) {}
HostClient::~HostClient() = default;

// With XDG_RUNTIME_DIR set to /run/user/1000 the result is /run/user/1000/velmora/halhost.sock;
// when it is unset, the path starts at /tmp.
std::string HostClient::defaultSocketPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return std::string(runtime ? runtime : "/tmp") + "/velmora/halhost.sock";
}

// Answers the default path whatever path the constructor was given.
std::string HostClient::socketPath() const { return defaultSocketPath(); }

// A bool has no room for a status, so the property simply counts as absent. The calls below return
// kAudioHardwareNotRunningError and leave their output arguments unwritten.
bool HostClient::hasProperty(AudioObjectID, const AudioObjectPropertyAddress&) { return false; }
OSStatus HostClient::isPropertySettable(AudioObjectID, const AudioObjectPropertyAddress&, bool*) {
    return kAudioHardwareNotRunningError;
}
OSStatus HostClient::getPropertyDataSize(AudioObjectID, const AudioObjectPropertyAddress&, UInt32, const void*,
                                         UInt32*) {
    return kAudioHardwareNotRunningError;
}
OSStatus HostClient::getPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, UInt32, const void*, UInt32*,
                                     void*) {
    return kAudioHardwareNotRunningError;
}
OSStatus HostClient::setPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, UInt32, const void*, UInt32,
                                     const void*) {
    return kAudioHardwareNotRunningError;
}
OSStatus HostClient::deviceList(std::vector<AudioObjectID>*) { return kAudioHardwareNotRunningError; }
OSStatus HostClient::translateUID(const std::string&, AudioObjectID*) { return kAudioHardwareNotRunningError; }
// The listener is dropped and no ID is written. PipeWireAudioSystem returns this error before it
// records an entry of its own, so no half-made registration stays behind.
OSStatus HostClient::addPropertyListener(AudioObjectID, const AudioObjectPropertyAddress&, std::shared_ptr<Executor>,
                                         PropertyListener, ListenerID*) {
    return kAudioHardwareNotRunningError;
}
OSStatus HostClient::removePropertyListener(AudioObjectID, const AudioObjectPropertyAddress&, ListenerID) {
    return kAudioHardwareNotRunningError;
}

}  // namespace velmora::hal
