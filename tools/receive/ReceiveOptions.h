// velmora-receive's command line: its options, their parsing and the usage
// text (English or Simplified Chinese, as the locale says).
#pragma once

#include "velmora/delivery/LatencyController.h"
#include "velmora/ingest/Receiver.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::receive {

enum class SinkKind { none, virtualMicrophone, monitor };

struct Options {
    std::uint16_t port = velmora::ingest::Receiver::defaultPort;
    std::optional<std::string> token;
    std::optional<std::string> wavPath;
    SinkKind sink = SinkKind::none;
    // --sink monitor=DEVICE: a device ID or a node name or description.
    std::optional<std::string> monitorDevice;
    // --latency-control (true), --no-latency-control (false); none: on
    // whenever there is a sink.
    std::optional<bool> latencyControl;
    velmora::delivery::LatencyControlConfig latency;
    // --noise-suppression: the sink gets the voice with steady noise taken
    // down (off unless given; --no-noise-suppression is accepted).
    bool noiseSuppression = false;
    std::optional<std::string> rawPath;
    bool version = false;  // --version: print the program's version and exit 0

    // Whether packets reach the sink through the latency controller.
    bool controlled() const { return sink != SinkKind::none && latencyControl.value_or(true); }
};

// How long --sink virtual waits for velmora-halhost to publish the device.
constexpr std::chrono::seconds kVirtualDeviceWait{10};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string usage();
// Throws UsageError for bad arguments, std::runtime_error when the token file
// cannot be read.
Options parseArguments(const std::vector<std::string>& args, bool& help);

}  // namespace velmora::receive
