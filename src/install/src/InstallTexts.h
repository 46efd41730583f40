// The driver installer's user-visible texts, each a whole sentence in
// Simplified Chinese and English.
#pragma once

#include <string>

#include "velmora/core/Texts.h"

namespace velmora::texts::install {

inline std::string packageMissing() {
    return sentence("找不到 Velmora 虚拟麦克风安装包。", "The Velmora virtual microphone installer is missing.");
}
inline std::string packageRefused() {
    return sentence("安装程序拒绝了 Velmora 虚拟麦克风安装包。",
                    "The installer refused the Velmora virtual microphone package.");
}

}  // namespace velmora::texts::install
