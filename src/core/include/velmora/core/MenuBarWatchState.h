// The three looks of the status item's icon, produced by the receiver model.
#pragma once

namespace velmora {

enum class MenuBarWatchState { stopped, waiting, receiving };

}  // namespace velmora
