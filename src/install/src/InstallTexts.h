// The driver installer's user-visible texts, each a whole sentence in
// Simplified Chinese and English.
#pragma once

#include "velmora/core/Texts.h"

#include <string>

namespace velmora::install::texts {

inline std::string packageMissing() {
    return core::texts::sentence("找不到 Velmora 虚拟麦克风安装包。",
                                 "The Velmora virtual microphone installer is missing.");
}
inline std::string packageRefused() {
    return core::texts::sentence("安装程序拒绝了 Velmora 虚拟麦克风安装包。",
                                 "The installer refused the Velmora virtual microphone package.");
}

}  // namespace velmora::install::texts
