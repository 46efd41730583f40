// The services' user-visible texts, each a whole sentence in Simplified
// Chinese and English with its placeholders named.
#pragma once

#include "velmora/core/Texts.h"

#include <string>

namespace velmora::services::texts {

// The test recording.
inline std::string cannotOpenRecording(const std::string& reason) {
    // The name in the pair must be spelled as in the braces of both languages, since the value
    // takes the place of {reason}: with "No such device" the English text reads "Cannot open the
    // test recording: No such device".
    return core::texts::sentence("无法打开测试录音：{reason}", "Cannot open the test recording: {reason}",
                                 {{"reason", reason}});
}
inline std::string cannotReadRecording(const std::string& reason) {
    return core::texts::sentence("无法读取测试录音：{reason}", "Cannot read the test recording: {reason}",
                                 {{"reason", reason}});
}
inline std::string recordingFormatUnplayable() {
    return core::texts::sentence("测试录音的格式无法播放。", "The test recording's format cannot be played.");
}
inline std::string recordingTooLong() {
    return core::texts::sentence("测试录音太长，无法播放。", "The test recording is too long to play.");
}

// The settings file.
inline std::string settingsPartlyUnreadable(const std::string& file) {
    // No copy exists yet when this is shown, so the text announces one for the next save and names
    // no second file; settingsPartlyUnreadableKeptAside is for when the copy's name is known.
    return core::texts::sentence(
        "无法读取设置文件 {file} 中的部分设置；Velmora 使用能读取的设置，并在下次保存设置时保留该文件的副本。",
        "Some settings in {file} could not be read; Velmora uses the ones it could, and keeps a copy of "
        "the file when it next saves its settings.",
        {{"file", file}});
}
inline std::string settingsPartlyUnreadableKeptAside(const std::string& file, const std::string& copy) {
    return core::texts::sentence(
        "无法读取设置文件 {file} 中的部分设置；Velmora 使用能读取的设置。原文件保留为 {copy}。",
        "Some settings in {file} could not be read; Velmora uses the ones it could. The file as it was "
        "is kept as {copy}.",
        {{"file", file}, {"copy", copy}});
}
inline std::string settingsNotSaved(const std::string& file, const std::string& reason) {
    // The reason stands in parentheses in mid-sentence, so it reads well only as a phrase without
    // its own full stop.
    return core::texts::sentence(
        "无法保存设置到 {file}（{reason}）；更改只在本次运行中有效。",
        "Velmora could not save its settings to {file} ({reason}); changes last only until it quits.",
        {{"file", file}, {"reason", reason}});
}
// Both troubles of the settings file, one after the other.
inline std::string settingsProblems(const std::string& reading, const std::string& saving) {
    // Both values are whole sentences with their own closing mark. Chinese sets them side by side,
    // while English needs a space between them: "A." and "B." become "A. B.".
    return core::texts::sentence("{reading}{saving}", "{reading} {saving}", {{"reading", reading}, {"saving", saving}});
}

// The keyring entry's label.
inline std::string pairingCodeLabel() { return core::texts::sentence("Velmora 配对码", "Velmora pairing code"); }

}  // namespace velmora::services::texts
