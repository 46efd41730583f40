// The `velmora` program's own user-visible texts, each a whole sentence in
// Simplified Chinese and English.
#pragma once

#include "velmora/core/Texts.h"

#include <string>

namespace velmora::app::texts {

inline std::string noDesktopForm() {
    return core::texts::sentence("此版本没有桌面界面；请使用 --headless 运行。",
                                 "this build has no desktop interface; run it with --headless.");
}

}  // namespace velmora::app::texts
