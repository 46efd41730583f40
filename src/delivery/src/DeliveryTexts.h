// The delivery module's user-visible texts, each a whole sentence in
// Simplified Chinese and English with its placeholders named.
#pragma once

#include "velmora/core/Texts.h"

#include <string>

namespace velmora::delivery::texts {

// A device in the picker: its name and what it can be used for.
inline std::string velmoraDriverLabel(const std::string& name) {
    return core::texts::sentence("{device} · 内置虚拟麦", "{device} · Built-in Virtual Mic", {{"device", name}});
}
inline std::string inputAndOutputLabel(const std::string& name) {
    return core::texts::sentence("{device} · 含输入通道", "{device} · Input & Output", {{"device", name}});
}
inline std::string monitorOnlyLabel(const std::string& name) {
    return core::texts::sentence("{device} · 仅监听", "{device} · Monitor Only", {{"device", name}});
}

// Monitor playback.
inline std::string cannotCreateOutput() {
    return core::texts::sentence("无法创建音频输出", "Unable to create audio output");
}
inline std::string cannotOpenDevice(const std::string& status) {
    return core::texts::sentence("无法打开所选设备：{status}", "Unable to open selected device: {status}",
                                 {{"status", status}});
}

// The virtual microphone.
inline std::string cannotOpenVirtualMicrophone() {
    return core::texts::sentence("无法打开虚拟麦克风", "Unable to open virtual microphone");
}
inline std::string inputFormatUnavailable() {
    return core::texts::sentence("输入设备格式不可用", "Input device audio format is unavailable");
}
inline std::string nothingCaptured() {
    return core::texts::sentence("没有录到输入音频", "No input audio was captured");
}
inline std::string captureFailed(const std::string& status) {
    return core::texts::sentence("虚拟麦克风采集失败（{status}）", "Virtual microphone capture failed ({status})",
                                 {{"status", status}});
}
inline std::string cannotWriteToVirtualMicrophone(const std::string& status) {
    return core::texts::sentence("无法将音频写入 Velmora 虚拟麦克风（{status}）",
                                 "Couldn't send audio to the Velmora virtual microphone ({status})",
                                 {{"status", status}});
}

}  // namespace velmora::delivery::texts
