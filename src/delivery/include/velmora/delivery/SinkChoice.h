// Which sink a session delivers to, and the one table that makes each: the
// only place that knows the sinks by name. The receiver model keeps one sink
// of every choice, picks the session's from the device the user selected and
// starts it on that device; velmora-receive makes the one its --sink asks for.
// Both then talk to it only through Sink and SampleDelivery.
#pragma once

#include "velmora/delivery/OutputDevice.h"
#include "velmora/delivery/Sink.h"
#include "velmora/hal/CoreAudioTypes.h"

#include <memory>
#include <stdexcept>

namespace velmora::delivery {

enum class SinkChoice { virtualMicrophone, monitorOutput };

// Each sink's maker, defined next to its class.
std::shared_ptr<Sink> makeVirtualMicrophone();  // a DriverBridge
std::shared_ptr<Sink> makeMonitorOutput();      // an AudioOutput
// The plug-in's device as it is now (it may have come back under a new ID
// since the list was read), else `listed`.
AudioObjectID virtualMicrophoneDevice(AudioObjectID listed);

struct SinkBackend {
    SinkChoice choice;
    // Whether the sink plays to a catalogue entry (null: a device that is not
    // in the list). The first row that says so is the session's.
    bool (*plays)(const OutputDevice* entry);
    std::shared_ptr<Sink> (*make)();
    // The device a session on the catalogue's `listed` ID starts the sink on.
    AudioObjectID (*sessionDevice)(AudioObjectID listed);
};

// In the order the receiver model stops them.
inline constexpr SinkBackend kSinkBackends[] = {
    {SinkChoice::virtualMicrophone, [](const OutputDevice* entry) { return entry && entry->isVelmoraDriver; },
     &makeVirtualMicrophone, &virtualMicrophoneDevice},
    {SinkChoice::monitorOutput, [](const OutputDevice*) { return true; }, &makeMonitorOutput,
     [](AudioObjectID listed) { return listed; }},
};

inline const SinkBackend& sinkBackend(SinkChoice choice) {
    for (const SinkBackend& backend : kSinkBackends)
        if (backend.choice == choice) return backend;
    throw std::logic_error("a sink choice without a row in kSinkBackends");
}

// The sink that plays to `entry`.
inline SinkChoice sinkChoiceFor(const OutputDevice* entry) {
    for (const SinkBackend& backend : kSinkBackends)
        if (backend.plays(entry)) return backend.choice;
    return SinkChoice::monitorOutput;
}

inline std::shared_ptr<Sink> makeSink(SinkChoice choice) { return sinkBackend(choice).make(); }

}  // namespace velmora::delivery
