// The command line of `velmora`, shared by the headless and the desktop form.
#pragma once

#include "velmora/model/ModelServices.h"
#include "velmora/model/OptionTable.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::runtime {

// The options the command line gave, as the rows of kOptionTable
// (velmora/model/OptionTable.h) describe them.
struct AppOptions {
    model::OptionValues given;
    // Qt's own options stay in argv for QApplication; these two are also
    // read before it starts, to find the display.
    std::string qtPlatform;  // -platform NAME
    std::string qtDisplay;   // -display NAME (X11)

    // A flag of the table (--headless, --help, ...): whether it was given.
    bool has(model::OptionId id) const { return given.flag(id); }
    // --port P (0: any free port, printed once listening), else 8439.
    std::uint16_t port() const { return given.port(model::OptionId::port); }
};

// Parses argv (argv[0] is the program) by the switches of kOptionTable. On a
// bad argument returns none and sets `error` to a one-line reason; the caller
// prints usage() and exits 2. Options take their value as the next argument
// or after "=" (--port=8440); of a toggle's switches the last one given
// counts. The headless-only switches (--install-driver, --make-default,
// --record-test) need --headless unless --help or --version is given: the
// desktop form offers them as commands of its window. The options Qt
// documents for every application (-platform, -style, -display, ...; one
// dash or two, as Qt takes them) are accepted and left for Qt.
std::optional<AppOptions> parseOptions(const std::vector<std::string>& args, std::string& error);
// The usage text, in the user's language (English or Simplified Chinese).
std::string usage();
// The manual page's synopsis of the options ("[*--headless*] ...") and its
// list of them, every switch with its paragraph (scdoc, English).
std::string manualSynopsis();
std::string manualOptions();

// Makes the services the receiver model runs on, once the form's Qt
// application exists, with the port and the choices of the command line:
// the program passes the real ones, tests may pass others. `mainThread` is
// the executor the model's jobs are posted to.
using ModelServicesFactory =
    std::function<model::ModelServices(const AppOptions& options, std::shared_ptr<hal::Executor> mainThread)>;

}  // namespace velmora::runtime
