// The command line of `velmora`, shared by the headless and the desktop form.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/model/ModelServices.h"

namespace velmora::runtime {

struct AppOptions {
    bool help = false;             // --help, -h: print usage() and exit 0
    bool version = false;          // --version: print the program's version and exit 0
    bool headless = false;         // --headless
    bool startReceiver = false;    // --start-receiver
    std::uint16_t port = 8439;     // --port P (0: any free port, printed once listening)
    bool installDriver = false;    // --install-driver (headless)
    bool makeDefault = false;      // --make-default (headless)
    bool recordTest = false;       // --record-test (headless)
    // --latency-control (true), --no-latency-control (false), the last one
    // given; none: the "latencyControl" setting decides (on when missing).
    std::optional<bool> latencyControl;
    // --noise-suppression (true), --no-noise-suppression (false), the last
    // one given; none: the "noiseSuppression" setting decides (off when
    // missing).
    std::optional<bool> noiseSuppression;
    bool background = false;       // --background: in the tray without the window when a tray answers
    // Qt's own options stay in argv for QApplication; these two are also
    // read before it starts, to find the display.
    std::string qtPlatform;        // -platform NAME
    std::string qtDisplay;         // -display NAME (X11)
};

// Parses argv (argv[0] is the program). On a bad argument returns none and
// sets `error` to a one-line reason; the caller prints usage() and exits 2.
// Options take their value as the next argument or after "=" (--port=8440).
// --install-driver, --make-default and --record-test need --headless: the
// desktop form offers them as commands of its window. The options Qt
// documents for every application (-platform, -style, -display, ...; one
// dash or two, as Qt takes them) are accepted and left for Qt.
std::optional<AppOptions> parseOptions(const std::vector<std::string>& args, std::string& error);
// The usage text, in the user's language (English or Simplified Chinese).
std::string usage();

// Makes the services the receiver model runs on, once the form's Qt
// application exists: the program passes the real ones, tests may pass
// others. `mainThread` is the executor the model's jobs are posted to.
using ModelServicesFactory =
    std::function<ModelServices(std::uint16_t port, std::shared_ptr<hal::Executor> mainThread)>;

}  // namespace velmora::runtime
