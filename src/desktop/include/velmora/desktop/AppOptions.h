// The command line of `velmora`, shared by the headless and the desktop form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::desktop {

struct AppOptions {
    bool headless = false;         // --headless
    bool startReceiver = false;    // --start-receiver
    std::uint16_t port = 8439;     // --port P
    bool installDriver = false;    // --install-driver (headless)
    bool makeDefault = false;      // --make-default (headless)
    bool recordTest = false;       // --record-test (headless)
    bool latencyControl = false;   // --latency-control
};

// Parses argv (argv[0] is the program). On a bad argument returns none and
// sets `error` to a one-line reason; the caller prints usage() and exits 2.
std::optional<AppOptions> parseOptions(const std::vector<std::string>& args, std::string& error);
std::string usage();

}  // namespace velmora::desktop
