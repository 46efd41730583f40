// One entry of the device picker: a device the received audio can be sent to.
#pragma once

#include "velmora/hal/CoreAudioTypes.h"

#include <cstddef>
#include <functional>
#include <string>

namespace velmora::delivery {

struct OutputDevice {
    AudioObjectID id = 0;  // also the entry's identity (the picker's tag)
    std::string name;
    bool hasInput = false;
    bool isVelmoraDriver = false;  // the entry that stands for the virtual microphone

    // The name followed by a localised suffix: " · Built-in Virtual Mic",
    // " · Input & Output" or " · Monitor Only" (first that applies).
    std::string label() const;

    friend bool operator==(const OutputDevice&, const OutputDevice&) = default;
};

}  // namespace velmora::delivery

template <>
struct std::hash<velmora::delivery::OutputDevice> {
    std::size_t operator()(const velmora::delivery::OutputDevice& d) const noexcept {
        // Combines all four fields, in order.
        std::size_t h = std::hash<AudioObjectID>{}(d.id);
        auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
        mix(std::hash<std::string>{}(d.name));
        mix(std::hash<bool>{}(d.hasInput));
        mix(std::hash<bool>{}(d.isVelmoraDriver));
        return h;
    }
};
