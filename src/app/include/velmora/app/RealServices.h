// The services the receiver model runs on in the program: the real settings
// and credential stores, microphone permission and player, the Qt main-thread
// executor and the Qt clock.
#pragma once

#include "velmora/model/ModelServices.h"
#include "velmora/runtime/AppOptions.h"

#include <memory>

namespace velmora::app {

// Call on the main thread after the QCoreApplication exists. The services
// carry the command line's port and choices; `mainThread` is the executor
// the model's jobs are posted to (a QtMainExecutor).
model::ModelServices makeRealServices(const runtime::AppOptions& options, std::shared_ptr<hal::Executor> mainThread);

}  // namespace velmora::app
