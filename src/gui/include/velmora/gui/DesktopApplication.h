// The desktop form of `velmora`: tray icon and main window around the
// receiver model, on the Qt event loop.
#pragma once

#include "velmora/runtime/AppOptions.h"

#include <string>

namespace velmora::gui {

// Runs until the user quits. Without a display it says so, points to
// --headless and returns 2; when another instance runs it asks that one to
// show its window and returns 0 (1 when it runs headless). Install the
// process's AudioSystem before calling.
int runDesktopApplication(const runtime::AppOptions& options, const runtime::ModelServicesFactory& makeServices,
                          int& argc, char** argv);

// Whether a display server answers: a platform chosen on the command line
// (-platform, `chosenPlatform`) or in QT_QPA_PLATFORM is trusted; an X
// display named on the command line (-display, `xDisplay`) must accept a
// connection; otherwise the X display in DISPLAY or the Wayland socket in
// WAYLAND_DISPLAY must. Sets `platform` to the Qt platform plugin to use
// ("" keeps Qt's choice).
bool displayAvailable(std::string& platform, const std::string& chosenPlatform = {}, const std::string& xDisplay = {});

}  // namespace velmora::gui
