// The headless form's user-visible texts, each a whole line in Simplified
// Chinese and English with its placeholders named.
#pragma once

#include "velmora/core/Texts.h"

#include <string>

namespace velmora::headless::texts {

// The introduction.
inline std::string pairingLink(const std::string& link) {
    // The name in braces is the key in the value list, so both languages and the list must spell
    // it alike. The same payload goes into the QR code.
    return core::texts::sentence("配对链接：{link}", "Pairing link: {link}", {{"link", link}});
}
// Chosen when no link could be made and acceptsCode rejects the code. That test comes before the
// host is blamed, so with both at fault this line is printed.
inline std::string noPairingLinkForCode() {
    return core::texts::sentence(
        "配对链接：无（链接只能携带由 0-9 和 a-f 组成的 12 位配对码，而此配对码不是；请在手机上手动输入配对码）",
        "Pairing link: none (a link carries only a pairing code of 12 characters 0-9 and a-f, and this "
        "code is not one; enter the code on the phone by hand)");
}
// Chosen when no link could be made although the code is acceptable, which leaves the host as the
// reason.
inline std::string noPairingLinkForHost() {
    return core::texts::sentence(
        "配对链接：无（本机没有私有局域网地址，主机名也不是 .local 名称）",
        "Pairing link: none (this machine has no private LAN address and its host name is not a .local "
        "name)");
}
// Inserts the code as given; printIntroduction escapes control characters first, and a new caller
// has to do the same.
inline std::string pairingCode(const std::string& code) {
    return core::texts::sentence("配对码：{code}", "Pairing code: {code}", {{"code", code}});
}
inline std::string lanHost(const std::string& host) {
    return core::texts::sentence("局域网主机：{host}", "LAN host: {host}", {{"host", host}});
}
// Takes the place of lanHost when pairingHost() returns an empty string.
inline std::string lanHostUnknown() { return core::texts::sentence("局域网主机：未知", "LAN host: unknown"); }
inline std::string virtualMicInstalled() {
    return core::texts::sentence("虚拟麦克风：已安装", "Virtual microphone: installed");
}
inline std::string virtualMicNeedsUpdate() {
    return core::texts::sentence("虚拟麦克风：有可用更新（用 --install-driver 安装）",
                                 "Virtual microphone: an update is available (install it with --install-driver)");
}
inline std::string virtualMicNeedsReload() {
    return core::texts::sentence("虚拟麦克风：已安装，尚未载入", "Virtual microphone: installed, waiting to load");
}
// Also the answer for a state that virtualMicrophoneLine's switch does not return from.
inline std::string virtualMicNotInstalled() {
    return core::texts::sentence("虚拟麦克风：未安装（用 --install-driver 安装）",
                                 "Virtual microphone: not installed (install it with --install-driver)");
}
// Takes the device's label, while the texts further down take its name or, if it is not listed,
// its id.
inline std::string device(const std::string& label) {
    return core::texts::sentence("设备：{device}", "Device: {device}", {{"device", label}});
}
// Covers a selected id that is not in the model's device list as well as no selection.
inline std::string noDevice() { return core::texts::sentence("设备：无", "Device: none"); }

// Changes, one line each.
inline std::string status(const std::string& status) {
    // Passed to printChange as a function pointer, like the next three, so the signature must stay
    // one const std::string& returning std::string. This one is printed even when the message is
    // empty.
    return core::texts::sentence("状态：{status}", "Status: {status}", {{"status", status}});
}
// An empty message prints nothing but is remembered, so the same message prints again after it was
// cleared.
inline std::string driver(const std::string& message) {
    return core::texts::sentence("驱动：{message}", "Driver: {message}", {{"message", message}});
}
// Carries the model's error; an absent error arrives as an empty string and is skipped.
inline std::string defaultInput(const std::string& message) {
    return core::texts::sentence("默认输入：{message}", "Default input: {message}", {{"message", message}});
}
inline std::string loopbackTest(const std::string& message) {
    return core::texts::sentence("环回测试：{message}", "Loopback test: {message}", {{"message", message}});
}
// Printed each time running turns from false to true.
inline std::string listening(const std::string& port) {
    return core::texts::sentence("正在监听端口 {port}", "Listening on port {port}", {{"port", port}});
}
// The percentage is the level times 100 with the fraction cut off: 0.427 shows as 42.
inline std::string level(const std::string& percent, const std::string& duration) {
    return core::texts::sentence("电平 {percent}%  {duration}", "Level {percent}%  {duration}",
                                 {{"percent", percent}, {"duration", duration}});
}
// Used when the model has no duration text. The number is the model's packet count, not the
// increase since the last line.
inline std::string levelAndPackets(const std::string& percent, const std::string& packets) {
    return core::texts::sentence("电平 {percent}%  {packets} 包", "Level {percent}%  {packets} packets",
                                 {{"percent", percent}, {"packets", packets}});
}

// Why reception did not start.
inline std::string nowhereToSend() {
    // This reason is tested first, so it wins over auto-start being off.
    return core::texts::sentence(
        "没有可以发送音频的设备（PipeWire 是否在运行？），未开始接收。",
        "There is no device to send the audio to (is PipeWire running?), so reception did not start.");
}
// Needs both --start-receiver absent and auto-start off.
inline std::string autoStartOff() {
    return core::texts::sentence("自动开始已关闭，未开始接收；用 --start-receiver 开始。",
                                 "Auto-start is off, so reception did not start; use --start-receiver to start it.");
}
inline std::string deviceWithoutInput(const std::string& device) {
    return core::texts::sentence(
        "所选设备 {device} 没有输入，录音软件无法从中取得音频，因此未自动开始接收；用 --start-receiver "
        "在其上监听播放，或用 --install-driver 安装虚拟麦克风。",
        "The selected device {device} has no input that recording applications could use, so reception "
        "did not start by itself; use --start-receiver to play on it, or --install-driver to install the "
        "virtual microphone.",
        {{"device", device}});
}

// The launch actions.
inline std::string defaultInputNow(const std::string& device) {
    // Printed when a mismatch existed before makeVirtualMicDefault and is gone after it; the name
    // is the one that mismatch expected.
    return core::texts::sentence("默认输入：现在是 {device}", "Default input: now {device}", {{"device", device}});
}
// Printed when there was no mismatch before or after and the selected device is the driver or has
// input.
inline std::string defaultInputAlready(const std::string& device) {
    return core::texts::sentence("默认输入：已经是 {device}", "Default input: already {device}", {{"device", device}});
}
// What remains when no error was set and neither line above fits; an error is printed through
// defaultInput instead.
inline std::string defaultInputUnchanged(const std::string& device) {
    return core::texts::sentence(
        "默认输入：未更改（所选设备 {device} 不是录音软件可以选用的输入）",
        "Default input: unchanged (the selected device {device} is not an input recording applications "
        "can use)",
        {{"device", device}});
}
// Printed when recordTest returns and the model is not testing.
inline std::string loopbackTestNeedsInput() {
    return core::texts::sentence(
        "环回测试：需要在有输入的设备（例如虚拟麦克风）上接收时才能录制。",
        "Loopback test: it records only while receiving on a device with input, such as the virtual "
        "microphone.");
}
// Printed through the event loop after a test ends, and skipped when the model has no file to
// name.
inline std::string testRecording(const std::string& file) {
    return core::texts::sentence("测试录音：{file}", "Test recording: {file}", {{"file", file}});
}

}  // namespace velmora::headless::texts
