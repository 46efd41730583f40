// The headless form of the application (`velmora --headless`): the receiver
// model on the main thread's Qt event loop, without a display. It prints the
// pairing details (link, QR code, code, host), one line per change of the
// session status, the driver message, the default-input error and the loopback
// test status, and while receiving a progress line at most once a second.
#pragma once

#include "velmora/runtime/AppOptions.h"

namespace velmora::headless {

// Runs until SIGINT or SIGTERM, or until reception ends by itself. Returns the
// exit status:
//   0  stopped by SIGINT or SIGTERM (the session stopped, both sinks shut
//      down), or no session was started at launch (the reason is printed);
//   1  the model could not be created, or the session ended by a failure
//      (a sink or the listener failed; the status line says why).
// Install the process's AudioSystem before calling.
int runHeadless(const runtime::AppOptions& options, const runtime::ModelServicesFactory& makeServices, int& argc,
                char** argv);

}  // namespace velmora::headless
