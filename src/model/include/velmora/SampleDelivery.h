// Where one session's samples go, on the receiver's thread: the seam between
// the samples handler and the two sinks. The handler measures and reports the
// samples as received; whatever sits behind this seam (the sinks themselves,
// or later a stage that keeps their delay bounded) only decides how they are
// delivered.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "velmora/AudioOutput.h"
#include "velmora/DriverBridge.h"
#include "velmora/hal/CoreAudioTypes.h"

namespace velmora {

// The sink a session delivers to, fixed when the session begins.
enum class SinkChoice { virtualMicrophone, monitorOutput };

class SampleDelivery {
public:
    virtual ~SampleDelivery() = default;
    // Delivers one packet. Returns the push status (0 for the monitor output,
    // which cannot refuse), or none when the packet must be dropped without
    // being measured or reported (the virtual microphone is gone).
    virtual std::optional<OSStatus> deliver(const std::vector<float>& samples) = 0;
};

// Delivery into the chosen sink: straight in, or with `latencyControl`
// through a latency controller made for the session (here, on the caller's
// thread, so the receiver's thread never allocates for it), which keeps the
// sink's backlog near its target. Holds both sinks weakly: a packet that
// arrives while the model is being torn down reaches nothing.
std::shared_ptr<SampleDelivery> makeSinkDelivery(SinkChoice choice, std::weak_ptr<DriverBridge> driverBridge,
                                                 std::weak_ptr<AudioOutput> output, bool latencyControl = false);

}  // namespace velmora
