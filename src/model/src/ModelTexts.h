// The receiver model's user-visible texts, each a whole sentence in
// Simplified Chinese and English with its placeholders named.
#pragma once

#include "velmora/core/Texts.h"

#include <string>

namespace velmora::model::texts {

// Session status.
inline std::string ready() { return core::texts::sentence("准备就绪", "Ready"); }
// Chinese comes first and English second, the reverse of OptionText in the option table. Both are
// plain string literals, so swapped arguments would still compile and show the wrong language.
inline std::string starting() { return core::texts::sentence("正在启动…", "Starting…"); }
// Also the state a session falls back to once its last packet is older than kStaleWindow (1 s).
inline std::string waitingForWatch() { return core::texts::sentence("等待手表", "Waiting for Watch"); }
inline std::string receiving() { return core::texts::sentence("正在接收", "Receiving"); }
// Packets still arrive here, but the last one with an RMS of at least kSoundThreshold (0.001) is
// older than kSilenceWindow (1 s).
inline std::string receivingNoSound() {
    return core::texts::sentence("收到数据，未检测到声音", "Receiving data, no sound detected");
}
inline std::string stopped() { return core::texts::sentence("已停止", "Stopped"); }
// Both values arrive as finished text, so any number formatting is the caller's job: "01:05" and
// "42" give "Session 01:05 · 42 packets".
inline std::string sessionDuration(const std::string& duration, const std::string& packets) {
    return core::texts::sentence("本次已连接 {duration} · {packets} 包", "Session {duration} · {packets} packets",
                                 {{"duration", duration}, {"packets", packets}});
}
inline std::string listenerFailed(const std::string& description) {
    // The key in the list must match the name in braces in both languages. The description goes in
    // as given, so its language is the caller's choice.
    return core::texts::sentence("监听失败：{description}", "Listener failed: {description}",
                                 {{"description", description}});
}

// Default input.
inline std::string selectDefaultInput(const std::string& name) {
    // The placeholder is {device} although the parameter is called name; the key has to follow the
    // placeholder.
    return core::texts::sentence("请在「系统设置 → 声音 → 输入」中选择 {device}。",
                                 "Select {device} in System Settings → Sound → Input.", {{"device", name}});
}

// Driver installation.
inline std::string installing() {
    return core::texts::sentence("请在身份验证对话框中完成 Velmora 虚拟麦克风安装。",
                                 "Complete the Velmora virtual microphone setup in the authentication dialog.");
}
inline std::string installReady() {
    return core::texts::sentence("Velmora 虚拟麦克风已就绪。", "Velmora virtual microphone is ready.");
}
// Differs from installReady in that the driver is installed but not loaded yet, so the user still
// has a step to take.
inline std::string installNeedsReload() {
    return core::texts::sentence(
        "驱动已安装，尚未载入。请刷新设备或重新登录。",
        "The driver is installed and waiting to load. Refresh devices or log out and back in.");
}
inline std::string installIncomplete() {
    return core::texts::sentence("安装未完成。", "Installation did not complete.");
}

// Loopback test.
inline std::string requestingMicrophone() {
    return core::texts::sentence("正在请求麦克风权限…", "Requesting microphone access…");
}
inline std::string allowMicrophone() {
    return core::texts::sentence("请在系统设置 → 隐私与安全性 → 麦克风中允许 Velmora。",
                                 "Allow Velmora in System Settings → Privacy & Security → Microphone.");
}
// The length is written into both sentences, as it is in the help of --record-test, so a change to
// the test's duration must be made in each place.
inline std::string recordingTenSeconds() { return core::texts::sentence("正在录制 10 秒…", "Recording 10 seconds…"); }
inline std::string recordingReady() { return core::texts::sentence("录音已就绪", "Recording ready"); }
inline std::string noSoundDetected() { return core::texts::sentence("未检测到声音", "No sound detected"); }
inline std::string playbackStarted() { return core::texts::sentence("回放已开始", "Playback started"); }
inline std::string unableToPlay() { return core::texts::sentence("无法回放测试录音", "Unable to play test recording"); }

// An error that carries no description of its own.
inline std::string unknownError() { return core::texts::sentence("发生未知错误。", "An unknown error occurred."); }

// The pairing code could not be stored.
inline std::string pairingCodeNotStored() {
    // The adjacent literals join into one string per language, with the comma after the Chinese
    // part separating the two. The space that ends a piece keeps the words on either side of the
    // break apart.
    return core::texts::sentence(
        "配对码无法保存：没有可用的密钥环（Secret Service），配置文件夹也无法写入。下次启动 Velmora "
        "时配对码会改变，需要在手机上重新配对。",
        "The pairing code could not be saved: no keyring (Secret Service) is available and the configuration "
        "folder cannot be written. The code will change the next time Velmora starts, and the phone will have to "
        "pair again.");
}

}  // namespace velmora::model::texts
