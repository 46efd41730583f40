// Reading what PipeWire says about nodes: property values, the JSON of the
// "default" metadata and raw audio format params.
#pragma once

#include "velmora/hal/CoreAudioTypes.h"

#include <string>

struct spa_pod;

namespace velmora::hal::pwimpl {

bool isAudioDeviceClass(const char* mediaClass);

// A positive decimal number up to 1,000,000; 0 for anything else.
UInt32 parsePositiveInt(const char* text);

// Number of entries in a position list such as "[ FL FR ]" or "FL,FR".
UInt32 countPositions(const char* text);

// The "name" member of a metadata value such as {"name":"alsa_input.x"}.
std::string jsonName(const char* value);

// A JSON string literal for `s` (node names are outside input).
std::string jsonString(const std::string& s);

// Rate and channels of a raw audio format param (fixed values or the
// defaults of choices).
bool parseAudioFormat(const spa_pod* param, UInt32* rate, UInt32* channels);

}  // namespace velmora::hal::pwimpl
