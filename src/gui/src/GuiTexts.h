// The desktop form's user-visible texts, each a whole sentence in Simplified
// Chinese and English with its placeholders named.
#pragma once

#include "velmora/core/Texts.h"

#include <string>

namespace velmora::gui::texts {

// Receiving, in the window and the tray menu.
inline std::string startReceiving() { return core::texts::sentence("开始接收", "Start Receiving"); }
// Like startReceiving(), names the action a click performs, not the current state.
inline std::string stopReceiving() { return core::texts::sentence("停止接收", "Stop Receiving"); }

// The window.
inline std::string pairWatch() { return core::texts::sentence("配对手表", "Pair Watch"); }
inline std::string pairAgain() { return core::texts::sentence("重新扫码配对", "Pair Again with QR Code"); }
inline std::string audioDevice() { return core::texts::sentence("音频设备", "Audio Device"); }
inline std::string refreshDevices() { return core::texts::sentence("刷新设备", "Refresh devices"); }
inline std::string noiseSuppression() { return core::texts::sentence("降噪", "Noise Suppression"); }
inline std::string noiseSuppressionHelp() {
    return core::texts::sentence(
        "减弱风扇、电流嗡嗡声等持续的背景噪声；安静的房间里不必开启。",
        "Takes steady background noise such as fans or mains hum out of your voice; not needed in a "
        "quiet room.");
}
// `actual` is the device name as it should be shown. One value list serves both languages, so
// {device} must be spelled the same in each; with "USB Mic" the English begins "The default mic is
// USB Mic."
inline std::string defaultInputIs(const std::string& actual) {
    return core::texts::sentence("系统默认输入是 {device}。应用切回默认输入时，会用它来录音。",
                                 "The default mic is {device}. Apps use it if they fall back to the system input.",
                                 {{"device", actual}});
}
// The placeholder is named, so each language can put the device wherever its grammar wants it.
inline std::string useAsDefaultInput(const std::string& device) {
    return core::texts::sentence("将 {device} 设为默认输入", "Use {device} as Default Input", {{"device", device}});
}
// The dash is written as an escape and comes out as a single character with no spaces around it.
inline std::string driverIncluded() {
    return core::texts::sentence(
        "Velmora 自带独立虚拟麦克风驱动，无需额外下载 BlackHole。",
        "Velmora includes its own standalone virtual microphone driver\u2014no separate BlackHole "
        "download needed.");
}
// The progress text among the virtual microphone labels; the install, activate and update texts
// below name actions.
inline std::string installingVirtualMic() {
    return core::texts::sentence("正在安装虚拟麦克风…", "Installing Virtual Mic…");
}
inline std::string installVirtualMic() {
    return core::texts::sentence("安装内置 Velmora 虚拟麦克风", "Install Built-in Velmora Virtual Mic");
}
inline std::string activateVirtualMic() {
    return core::texts::sentence("激活 Velmora 虚拟麦克风", "Activate Velmora Virtual Mic");
}
inline std::string updateVirtualMic() {
    return core::texts::sentence("更新 Velmora 虚拟麦克风", "Update Velmora Virtual Mic");
}
// The 2 minutes are fixed words, not read from any setting, so a change of the watch's default has
// to be repeated here in both languages. The Chinese text also names the choices, 5 minutes or
// off, where the English says only that the time is adjustable.
inline std::string screenOffNote() {
    return core::texts::sentence(
        "息屏可持续传音：手表已启用后台音频，息屏或放下手腕仍可继续。默认静音 2 分钟自动暂停以省电（可在手表设置调为 "
        "5 分钟或关闭），续航取决于电量与系统调度。",
        "Works with screen off: Watch background audio keeps running when dimmed or wrist-down. Auto-pauses "
        "after 2 min of silence (adjustable in Watch settings); max duration depends on Watch battery and "
        "watchOS.");
}
inline std::string loopbackTest() { return core::texts::sentence("录音测试", "Loopback Test"); }
// The length is part of both texts and nothing here ties it to the recording itself; change the
// two together.
inline std::string recordTenSeconds() { return core::texts::sentence("录制 10 秒", "Record 10s"); }
inline std::string recording() { return core::texts::sentence("录制中…", "Recording…"); }
inline std::string play() { return core::texts::sentence("回放", "Play"); }
inline std::string autoStart() { return core::texts::sentence("打开时自动接收", "Auto-start receiver"); }
inline std::string openAtLogin() { return core::texts::sentence("登录时打开", "Open at Login"); }
// `error` follows a colon, which suits the open-at-login texts at the end of this namespace: they
// start in lower case and have no full stop. With noHomeDirectory() the English reads "Could not
// change Open at Login: no home directory is known".
inline std::string cannotChangeOpenAtLogin(const std::string& error) {
    return core::texts::sentence("无法更改登录时打开：{error}", "Could not change Open at Login: {error}",
                                 {{"error", error}});
}
inline std::string quit() { return core::texts::sentence("退出应用", "Quit"); }
inline std::string inputLevel() { return core::texts::sentence("输入音量", "Input level"); }

// The pairing popover.
inline std::string pairingTitle() { return core::texts::sentence("配对手表", "Pair Apple Watch"); }
inline std::string pairingQRCode() { return core::texts::sentence("手表配对二维码", "Watch pairing QR code"); }
inline std::string scanThisCode() {
    return core::texts::sentence("在 iPhone 上打开 Velmora，扫描此二维码。",
                                 "Open Velmora on your iPhone and scan this QR code.");
}
inline std::string copyPairingLink() { return core::texts::sentence("复制配对链接", "Copy Pairing Link"); }
inline std::string manualPairing() { return core::texts::sentence("手动配对", "Manual Pairing"); }
inline std::string computerAddress() { return core::texts::sentence("电脑地址", "Computer Address"); }
inline std::string pairingCode() { return core::texts::sentence("配对码", "Pairing Code"); }

// The tray and the first launch.
inline std::string trayToolTip(const std::string& status) {
    // Both languages share one pattern, so `status` has to arrive already translated. "Receiving"
    // gives "Velmora · Receiving".
    return core::texts::sentence("Velmora · {status}", "Velmora · {status}", {{"status", status}});
}
inline std::string openVelmora() { return core::texts::sentence("打开 Velmora", "Open Velmora"); }
// Names the application, unlike quit(), so it can be understood away from the window.
inline std::string quitVelmora() { return core::texts::sentence("退出 Velmora", "Quit Velmora"); }
inline std::string installPromptTitle() {
    return core::texts::sentence("安装虚拟麦克风", "Install a Virtual Microphone");
}
// Mentions the administrator approval up front, so that the system's own prompt does not come as a
// surprise after install() is chosen.
inline std::string installPromptText() {
    return core::texts::sentence(
        "安装后，你就能在会议、录音和听写软件中选择 Velmora 作为麦克风。安装需要管理员授权。",
        "Install the virtual microphone to select Velmora in meetings, recording, and dictation apps. "
        "Your system will ask for administrator approval.");
}
inline std::string install() { return core::texts::sentence("安装", "Install"); }
inline std::string notNow() { return core::texts::sentence("稍后", "Not Now"); }

// Starting the desktop form.
inline std::string noDisplay() {
    // Starts in lower case because runDesktopApplication() prints it after "velmora: " on stderr.
    // It names --headless, so it must change if that option does.
    return core::texts::sentence("没有可用的显示器；如需在终端中接收，请使用 velmora --headless。",
                                 "no display is available; run velmora --headless to receive without a window.");
}
// Unlike noDisplay(), a complete sentence that can stand without a prefix.
inline std::string alreadyRunning() {
    return core::texts::sentence("Velmora 已在运行。", "Velmora is already running.");
}

// Why Velmora cannot tell whether another copy of it runs.
enum class FileKind { directory, regularFile, symbolicLink, foreignSocket, other };
// Each kind has its own full sentence instead of a noun put into a shared one: articles and word
// order differ between the languages, and "another kind of file" would not fit the same pattern.
// All of them take the same single {path}.
inline std::string instanceSocketInTheWay(const std::string& path, FileKind kind) {
    const core::texts::Value where{"path", path};
    // There is no default label, so a compiler that checks enum switches can point out a FileKind
    // added without a text.
    switch (kind) {
        case FileKind::directory:
            return core::texts::sentence(
                "Velmora 无法确认自己是否已在运行：{path} 不是它的实例套接字，而是目录。请删除它后重新启动 Velmora。",
                "Velmora cannot tell whether it is already running: {path} is not its instance socket "
                "but a directory. Remove it and start Velmora again.",
                {where});
        case FileKind::regularFile:
            return core::texts::sentence(
                "Velmora 无法确认自己是否已在运行：{path} 不是它的实例套接字，而是普通文件。请删除它后重新启动 "
                "Velmora。",
                "Velmora cannot tell whether it is already running: {path} is not its instance socket "
                "but a regular file. Remove it and start Velmora again.",
                {where});
        case FileKind::symbolicLink:
            return core::texts::sentence(
                "Velmora 无法确认自己是否已在运行：{path} 不是它的实例套接字，而是符号链接。请删除它后重新启动 "
                "Velmora。",
                "Velmora cannot tell whether it is already running: {path} is not its instance socket "
                "but a symbolic link. Remove it and start Velmora again.",
                {where});
        // The one case in which the type of the file is right and its owner is not.
        case FileKind::foreignSocket:
            return core::texts::sentence(
                "Velmora 无法确认自己是否已在运行：{path} 不是它的实例套接字，而是其他用户的套接字。请删除它后重新"
                "启动 Velmora。",
                "Velmora cannot tell whether it is already running: {path} is not its instance socket "
                "but a socket of another user. Remove it and start Velmora again.",
                {where});
        // Leaves the switch for the general sentence below, which also serves a value outside the
        // enumerators, so every path returns a text.
        case FileKind::other: break;
    }
    return core::texts::sentence(
        "Velmora 无法确认自己是否已在运行：{path} 不是它的实例套接字，而是其他类型的文件。请删除它后重新启动 "
        "Velmora。",
        "Velmora cannot tell whether it is already running: {path} is not its instance socket but "
        "another kind of file. Remove it and start Velmora again.",
        {where});
}
// `list` is one string that already holds all the directories, joined by the caller, since the
// sentence has a single placeholder for them. Mode 700 lets the owner alone read, write and enter
// a directory.
inline std::string noPrivateDirectory(const std::string& list) {
    return core::texts::sentence(
        "Velmora 无法确认自己是否已在运行：以下目录都不是只有你能写入的目录：{directories}。请让其中一个归你所有"
        "并设为 700 权限，然后重新启动 Velmora。",
        "Velmora cannot tell whether it is already running: none of {directories} is a directory that "
        "only you can write to. Make one of them yours with mode 700 and start Velmora again.",
        {{"directories", list}});
}
// Can name only the lock, not the program that holds it, so the user has to find that program from
// the path.
inline std::string lockNotReleased(const std::string& lock) {
    return core::texts::sentence(
        "Velmora 无法确认自己是否已在运行：另一个程序占用着 {lock} 且不释放。请结束该程序后重新启动 Velmora。",
        "Velmora cannot tell whether it is already running: another program holds {lock} and does not "
        "release it. End that program and start Velmora again.",
        {{"lock", lock}});
}
// Gives no advice, unlike the texts above; `reason` in the brackets is the only hint at the cause.
inline std::string cannotListen(const std::string& path, const std::string& reason) {
    return core::texts::sentence(
        "Velmora 无法确认自己是否已在运行：无法在 {path} 监听（{reason}）。",
        "Velmora cannot tell whether it is already running: it cannot listen on {path} ({reason}).",
        {{"path", path}, {"reason", reason}});
}

// Open at login.
inline std::string noHomeDirectory() { return core::texts::sentence("找不到主目录", "no home directory is known"); }
// LoginItem::setEnabled(false) passes the strerror() text as `reason`. A missing entry never leads
// here, because ENOENT counts as already disabled.
inline std::string cannotRemove(const std::string& file, const std::string& reason) {
    return core::texts::sentence("无法删除 {file}: {reason}", "cannot remove {file}: {reason}",
                                 {{"file", file}, {"reason", reason}});
}
// Here `reason` is the message of a std::error_code, as the directories are created through
// std::filesystem.
inline std::string cannotCreate(const std::string& directory, const std::string& reason) {
    return core::texts::sentence("无法创建 {directory}: {reason}", "cannot create {directory}: {reason}",
                                 {{"directory", directory}, {"reason", reason}});
}
// Names the directory because the step that failed was creating a temporary file in it, whose
// random name would tell the user nothing.
inline std::string cannotWriteIn(const std::string& directory, const std::string& reason) {
    return core::texts::sentence("无法写入 {directory}: {reason}", "cannot write in {directory}: {reason}",
                                 {{"directory", directory}, {"reason", reason}});
}
// `file` is the final entry even when the failure was on the temporary file beside it: setting the
// mode, writing, syncing, closing and renaming all report through this text.
inline std::string cannotWrite(const std::string& file, const std::string& reason) {
    return core::texts::sentence("无法写入 {file}: {reason}", "cannot write {file}: {reason}",
                                 {{"file", file}, {"reason", reason}});
}

}  // namespace velmora::gui::texts
