// The devices velmora-receive --sink delivers to: the virtual microphone or an
// output device. The sinks themselves are the application's (SinkChoice.h),
// fed through its delivery path (SampleDelivery).
#pragma once

#include "velmora/delivery/OutputDevice.h"
#include "velmora/hal/CoreAudioTypes.h"

#include <signal.h>

#include <optional>
#include <string>

namespace velmora::receive {

// The UID of device `id`, if it has one.
std::optional<std::string> deviceUID(AudioObjectID id);
// The output device for --sink monitor[=DEVICE]: the one whose ID, node name
// or description is `wanted`, else the first that is not the virtual
// microphone. Throws std::runtime_error with a message for the user.
velmora::delivery::OutputDevice findMonitorDevice(const std::optional<std::string>& wanted);
// Waits up to kVirtualDeviceWait for velmora-halhost to publish the virtual
// microphone; a stop signal ends the wait early (`interrupted`).
std::optional<AudioObjectID> waitForVirtualDevice(const sigset_t& stopSignals, bool& interrupted);
// Why the virtual microphone is missing, for the user.
std::string missingVirtualDevice();

}  // namespace velmora::receive
