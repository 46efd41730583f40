// The three looks of the status item's icon, produced by the receiver model.
#pragma once

namespace velmora::core {

enum class MenuBarWatchState { stopped, waiting, receiving };

}  // namespace velmora::core
