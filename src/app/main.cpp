// velmora: the application. Without --headless it runs the desktop form (tray
// icon and main window); with --headless it runs in a terminal.
#include "velmora/app/RealServices.h"
#include "velmora/hal/PipeWireAudioSystem.h"
#include "velmora/headless/HeadlessApp.h"
#include "velmora/runtime/AppOptions.h"
#include "src/AppTexts.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>
#ifdef VELMORA_HAVE_GUI
#include "velmora/gui/DesktopApplication.h"
#include "velmora/gui/SingleInstance.h"
#endif

int main(int argc, char** argv) {
    using namespace velmora;
    std::string error;
    auto options = runtime::parseOptions(std::vector<std::string>(argv, argv + argc), error);
    if (!options) {
        std::fprintf(stderr, "velmora: %s\n%s", error.c_str(), runtime::usage().c_str());
        return 2;
    }
    if (options->has(model::OptionId::help)) {
        std::fputs(runtime::usage().c_str(), stdout);
        return 0;
    }
    if (options->has(model::OptionId::version)) {
        std::puts("velmora " VELMORA_VERSION);
        return 0;
    }

#ifdef VELMORA_HAVE_GUI
    // One Velmora per user session, windowed or headless: a later launch
    // shows the running window (exit 0) or says that Velmora runs (exit 1).
    if (auto status = gui::claimSingleInstance(options->has(model::OptionId::headless))) return *status;
#endif
    hal::setAudioSystem(std::make_shared<hal::PipeWireAudioSystem>());

    if (options->has(model::OptionId::headless))
        return headless::runHeadless(*options, app::makeRealServices, argc, argv);
#ifdef VELMORA_HAVE_GUI
    return gui::runDesktopApplication(*options, app::makeRealServices, argc, argv);
#else
    std::fprintf(stderr, "velmora: %s\n", app::texts::noDesktopForm().c_str());
    return 2;
#endif
}
