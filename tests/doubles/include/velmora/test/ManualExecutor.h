// The model tests' main thread: the platform layer's manual executor.
#pragma once

#include "velmora/hal/ManualExecutor.h"

namespace velmora::test {
using hal::ManualExecutor;
}  // namespace velmora::test
