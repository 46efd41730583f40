// The command line's user-visible texts (its errors and the usage's frame;
// each option's own help comes from the option table), each a whole sentence
// in Simplified Chinese and English with its placeholders named.
#pragma once

#include "velmora/core/Texts.h"

#include <string>

namespace velmora::runtime::texts {

inline std::string optionTakesNoValue(const std::string& argument) {
    return core::texts::sentence("选项不接受值：{argument}", "option takes no value: {argument}",
                                 {{"argument", argument}});
}
inline std::string optionNeedsValue(const std::string& argument) {
    return core::texts::sentence("选项缺少值：{argument}", "option needs a value: {argument}",
                                 {{"argument", argument}});
}
inline std::string unknownArgument(const std::string& argument) {
    return core::texts::sentence("未知参数：{argument}", "unknown argument: {argument}", {{"argument", argument}});
}
inline std::string invalidPort(const std::string& value) {
    return core::texts::sentence("端口无效（应为 0 到 65535）：\"{value}\"",
                                 "invalid port (expected 0 to 65535): \"{value}\"", {{"value", value}});
}
inline std::string needsHeadless(const std::string& option) {
    return core::texts::sentence("{option} 需要与 --headless 一起使用", "{option} needs --headless",
                                 {{"option", option}});
}
// The usage's first line, before the synopsis it wraps.
inline std::string usageStart() { return core::texts::sentence("用法：velmora ", "usage: velmora "); }
inline std::string usageIntroduction() {
    return core::texts::sentence(
        "把手表（通过手机应用）变成本机的麦克风“Velmora”。\n",
        "Turns a watch (through its phone app) into the microphone \"Velmora\" of this computer.\n");
}
inline std::string usageEnd() {
    return core::texts::sentence(
        "Qt 自身的选项（-platform、-style、-display 等）交给 Qt 处理。\n"
        "无窗口运行时，按 Ctrl+C 停止接收并退出。\n",
        "Qt's own options (-platform, -style, -display, ...) are passed to Qt.\n"
        "Headless, Ctrl+C stops receiving and quits.\n");
}

}  // namespace velmora::runtime::texts
