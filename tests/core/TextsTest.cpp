// Every user-visible text of every module, in both languages, with sample
// values in its placeholders: a change to any word, space or punctuation mark
// of a text fails here first. A new text gets a row.
#include "velmora/core/AppLocale.h"
#include "velmora/tools/ToolTexts.h"
#include "AppTexts.h"
#include "DeliveryTexts.h"
#include "GuiTexts.h"
#include "HeadlessTexts.h"
#include "InstallTexts.h"
#include "ModelTexts.h"
#include "RuntimeTexts.h"
#include "ServicesTexts.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::core {
namespace {

// One row of a table: how to produce a text and what it must read in each language. Rows are
// filled by position, so the order of the fields is the row format: name, producer, Chinese,
// English. A row that stops after the Chinese text is still valid C++ and leaves english an empty
// view, which then fails against a non-empty text. Swapping the two languages makes both checks
// fail, unless the texts are equal.
struct Text {
    // Used only to label failures and not compared with anything, so a misspelt name does not make
    // a test fail. Where one function has several rows, a suffix tells them apart, as in
    // instanceSocketInTheWay/directory and instanceSocketInTheWay/other.
    const char* name;
    // A function and not a finished string, because the language is chosen while the text is being
    // made. A string would be made once, while the table is built and before expectAll() sets a
    // language, and both checks would then see the same words. The rows use lambdas without
    // captures, with their sample values written inside; what a lambda returns has to convert to
    // std::string.
    std::function<std::string()> render;
    // A view owns nothing, so it must point at characters that live at least until the comparison.
    // The rows give string literals, which last for the whole run.
    std::string_view chinese;
    // Long texts are split into adjacent literals, which the compiler joins with nothing between
    // them. The space at a break therefore has to stand inside one of the quotes: "could, "
    // followed by "and keeps" reads as could, and keeps. Moving a break is harmless as long as
    // that space moves along.
    std::string_view english;
};

// Fixture for the tests below, one for each module. A test hands its rows to expectAll(), which
// switches the preferred languages, and TearDown() puts them back. The fixture holds no data: the
// state shared between tests is the override kept by AppLocale. Since it is set again before each
// rendering, the tests do not depend on the order in which they run.
class TextsTest : public ::testing::Test {
protected:
    // GoogleTest calls this after each test body, also when a check in it has failed, so the
    // override does not reach later tests in the same program. It is needed because expectAll()
    // leaves the language at English after its last row.
    void TearDown() override { AppLocale::overridePreferredLanguages(std::nullopt); }

    // Renders each row once in each language and compares the result with the row. The braces at
    // the call build a temporary vector that lives until the call returns, so a reference is
    // enough. It is static because it touches no fixture member. An empty table would pass without
    // checking anything.
    static void expectAll(const std::vector<Text>& texts) {
        // Both languages are checked row by row and not in two passes over the table, so the
        // Chinese and English failures of one text stand next to each other in the output.
        for (const Text& text : texts) {
            // All rows are compared on the same two source lines, so the line number in a failure
            // does not tell which text is wrong; the trace adds the name. It lasts until the end
            // of this pass through the loop, so names do not pile up: a failure in the stopped row
            // is labelled stopped and not also with the rows before it.
            SCOPED_TRACE(text.name);
            // The language has to be set before render() runs, since the text is picked during
            // that call. The override is a list of preferences, and one entry is enough. This tag
            // carries a region and the English one below does not, so both forms of tag are used.
            AppLocale::overridePreferredLanguages(std::vector<std::string>{"zh-CN"});
            // EXPECT and not ASSERT: a mismatch is recorded and the loop goes on, so one run
            // reports all the changed texts. ASSERT would return at the first one and leave the
            // English check and the later rows undone.
            EXPECT_EQ(text.render(), text.chinese);
            // Replaces the Chinese override, so no reset is needed in between. Without this line
            // the second rendering would be Chinese again and the rows would fail, except those
            // that read the same in both languages, such as trayToolTip.
            AppLocale::overridePreferredLanguages(std::vector<std::string>{"en"});
            // The same function object is called a second time, so a producer must make its text
            // anew on each call and keep no state between calls. Both languages see the same
            // sample values, because these are fixed inside the lambda.
            EXPECT_EQ(text.render(), text.english);
        }
    }
};

// States and messages of the model. A text with values gets them as ready strings: sessionDuration
// takes "01:05" and "42" and gives Session 01:05 · 42 packets, so the time is formatted before the
// call and not by the text. The comparison is by bytes, so look-alike characters count as changes:
// the ellipsis in Starting… is one character and not three dots, and the arrow in the settings
// paths is not a hyphen with a bracket.
TEST_F(TextsTest, Model) {
    // A value stays as passed in both languages. listenerFailed puts the English reason after a
    // full-width colon in Chinese, without a space, and after an ASCII colon and a space in
    // English. The Chinese text of pairingCodeNotStored is broken after the word Velmora, and the
    // space before that closing quote belongs to the sentence.
    expectAll({
        {"ready", [] { return model::texts::ready(); }, "准备就绪", "Ready"},
        {"starting", [] { return model::texts::starting(); }, "正在启动…", "Starting…"},
        {"waitingForWatch", [] { return model::texts::waitingForWatch(); }, "等待手表", "Waiting for Watch"},
        {"receiving", [] { return model::texts::receiving(); }, "正在接收", "Receiving"},
        {"receivingNoSound", [] { return model::texts::receivingNoSound(); }, "收到数据，未检测到声音",
         "Receiving data, no sound detected"},
        {"stopped", [] { return model::texts::stopped(); }, "已停止", "Stopped"},
        {"sessionDuration", [] { return model::texts::sessionDuration("01:05", "42"); }, "本次已连接 01:05 · 42 包",
         "Session 01:05 · 42 packets"},
        {"listenerFailed", [] { return model::texts::listenerFailed("address already in use"); },
         "监听失败：address already in use", "Listener failed: address already in use"},
        {"selectDefaultInput", [] { return model::texts::selectDefaultInput("USB Headset"); },
         "请在「系统设置 → 声音 → 输入」中选择 USB Headset。",
         "Select USB Headset in System Settings → Sound → Input."},
        {"installing", [] { return model::texts::installing(); }, "请在身份验证对话框中完成 Velmora 虚拟麦克风安装。",
         "Complete the Velmora virtual microphone setup in the authentication dialog."},
        {"installReady", [] { return model::texts::installReady(); }, "Velmora 虚拟麦克风已就绪。",
         "Velmora virtual microphone is ready."},
        {"installNeedsReload", [] { return model::texts::installNeedsReload(); },
         "驱动已安装，尚未载入。请刷新设备或重新登录。",
         "The driver is installed and waiting to load. Refresh devices or log out and back in."},
        {"installIncomplete", [] { return model::texts::installIncomplete(); }, "安装未完成。",
         "Installation did not complete."},
        {"requestingMicrophone", [] { return model::texts::requestingMicrophone(); }, "正在请求麦克风权限…",
         "Requesting microphone access…"},
        {"allowMicrophone", [] { return model::texts::allowMicrophone(); },
         "请在系统设置 → 隐私与安全性 → 麦克风中允许 Velmora。",
         "Allow Velmora in System Settings → Privacy & Security → Microphone."},
        {"recordingTenSeconds", [] { return model::texts::recordingTenSeconds(); }, "正在录制 10 秒…",
         "Recording 10 seconds…"},
        {"recordingReady", [] { return model::texts::recordingReady(); }, "录音已就绪", "Recording ready"},
        {"noSoundDetected", [] { return model::texts::noSoundDetected(); }, "未检测到声音", "No sound detected"},
        {"playbackStarted", [] { return model::texts::playbackStarted(); }, "回放已开始", "Playback started"},
        {"unableToPlay", [] { return model::texts::unableToPlay(); }, "无法回放测试录音",
         "Unable to play test recording"},
        {"unknownError", [] { return model::texts::unknownError(); }, "发生未知错误。", "An unknown error occurred."},
        {"pairingCodeNotStored", [] { return model::texts::pairingCodeNotStored(); },
         "配对码无法保存：没有可用的密钥环（Secret Service），配置文件夹也无法写入。下次启动 Velmora "
         "时配对码会改变，需要在手机上重新配对。",
         "The pairing code could not be saved: no keyring (Secret Service) is available and the configuration folder "
         "cannot be written. The code will change the next time Velmora starts, and the phone will have to pair "
         "again."},
    });
}

// Device labels and audio errors. The labels append a translated suffix to the device name and
// leave the name alone, so USB Headset becomes USB Headset · Monitor Only. An error status such as
// "-50" is passed as a string and keeps its minus sign. cannotOpenDevice puts it after a colon,
// while captureFailed and cannotWriteToVirtualMicrophone put it in brackets.
TEST_F(TextsTest, Delivery) {
    // Brackets follow the language: full-width and directly after the word in Chinese, ASCII with
    // a space in front in English, as in capture failed (-50). The errors here end without a full
    // stop, and adding one breaks the row.
    expectAll({
        {"velmoraDriverLabel", [] { return delivery::texts::velmoraDriverLabel("USB Headset"); },
         "USB Headset · 内置虚拟麦", "USB Headset · Built-in Virtual Mic"},
        {"inputAndOutputLabel", [] { return delivery::texts::inputAndOutputLabel("USB Headset"); },
         "USB Headset · 含输入通道", "USB Headset · Input & Output"},
        {"monitorOnlyLabel", [] { return delivery::texts::monitorOnlyLabel("USB Headset"); }, "USB Headset · 仅监听",
         "USB Headset · Monitor Only"},
        {"cannotCreateOutput", [] { return delivery::texts::cannotCreateOutput(); }, "无法创建音频输出",
         "Unable to create audio output"},
        {"cannotOpenDevice", [] { return delivery::texts::cannotOpenDevice("-50"); }, "无法打开所选设备：-50",
         "Unable to open selected device: -50"},
        {"cannotOpenVirtualMicrophone", [] { return delivery::texts::cannotOpenVirtualMicrophone(); },
         "无法打开虚拟麦克风", "Unable to open virtual microphone"},
        {"inputFormatUnavailable", [] { return delivery::texts::inputFormatUnavailable(); }, "输入设备格式不可用",
         "Input device audio format is unavailable"},
        {"nothingCaptured", [] { return delivery::texts::nothingCaptured(); }, "没有录到输入音频",
         "No input audio was captured"},
        {"captureFailed", [] { return delivery::texts::captureFailed("-50"); }, "虚拟麦克风采集失败（-50）",
         "Virtual microphone capture failed (-50)"},
        {"cannotWriteToVirtualMicrophone", [] { return delivery::texts::cannotWriteToVirtualMicrophone("-50"); },
         "无法将音频写入 Velmora 虚拟麦克风（-50）", "Couldn't send audio to the Velmora virtual microphone (-50)"},
    });
}

// Two ways in which an installation can fail because of its package. Both texts are whole
// sentences and end with a full stop, unlike the delivery errors, and neither takes a value.
TEST_F(TextsTest, Install) {
    // The rows keep the two causes apart: no package was found, or there was one and the installer
    // would not take it.
    expectAll({
        {"packageMissing", [] { return install::texts::packageMissing(); }, "找不到 Velmora 虚拟麦克风安装包。",
         "The Velmora virtual microphone installer is missing."},
        {"packageRefused", [] { return install::texts::packageRefused(); }, "安装程序拒绝了 Velmora 虚拟麦克风安装包。",
         "The installer refused the Velmora virtual microphone package."},
    });
}

// Messages about the test recording and the settings file, and one label for the pairing code.
// Texts that end in a system reason, such as cannotOpenRecording, have no full stop after it; the
// other messages are closed sentences. That matters for the settings messages, because a reading
// problem and a saving problem can be shown one after the other by settingsProblems.
TEST_F(TextsTest, Services) {
    // settingsProblems joins two messages, and the seam depends on the language: Chinese puts
    // nothing between them, since a full-width full stop brings its own gap, and English puts one
    // space. The sample values in angle brackets make the seam easy to see: "<reading
    // trouble><saving trouble>" against "<reading trouble> <saving trouble>". With real sentences
    // a lost space would be harder to spot.
    expectAll({
        {"cannotOpenRecording", [] { return services::texts::cannotOpenRecording("Permission denied"); },
         "无法打开测试录音：Permission denied", "Cannot open the test recording: Permission denied"},
        {"cannotReadRecording", [] { return services::texts::cannotReadRecording("Permission denied"); },
         "无法读取测试录音：Permission denied", "Cannot read the test recording: Permission denied"},
        {"recordingFormatUnplayable", [] { return services::texts::recordingFormatUnplayable(); },
         "测试录音的格式无法播放。", "The test recording's format cannot be played."},
        {"recordingTooLong", [] { return services::texts::recordingTooLong(); }, "测试录音太长，无法播放。",
         "The test recording is too long to play."},
        {"settingsPartlyUnreadable",
         [] { return services::texts::settingsPartlyUnreadable("/home/ana/.config/velmora/settings.json"); },
         "无法读取设置文件 /home/ana/.config/velmora/settings.json 中的部分设置；Velmora "
         "使用能读取的设置，并在下次保存设置时保留该文件的副本。",
         "Some settings in /home/ana/.config/velmora/settings.json could not be read; Velmora uses the ones it could, "
         "and keeps a copy of the file when it next saves its settings."},
        {"settingsPartlyUnreadableKeptAside",
         [] {
             // The settings file comes first and the copy second. Both are paths, so swapped
             // arguments would still compile; the comparison notices because only the second
             // sample ends in .damaged. The wording differs from settingsPartlyUnreadable in time:
             // there the copy is to be made at the next save, here it already exists and can be
             // named.
             return services::texts::settingsPartlyUnreadableKeptAside(
                 "/home/ana/.config/velmora/settings.json", "/home/ana/.config/velmora/settings.json.damaged");
         },
         "无法读取设置文件 /home/ana/.config/velmora/settings.json 中的部分设置；Velmora "
         "使用能读取的设置。原文件保留为 /home/ana/.config/velmora/settings.json.damaged。",
         "Some settings in /home/ana/.config/velmora/settings.json could not be read; Velmora uses the ones it could. "
         "The file as it was is kept as /home/ana/.config/velmora/settings.json.damaged."},
        {"settingsNotSaved",
         [] {
             // The path comes first and the system's reason second, and the reason goes in
             // brackets in the middle of the sentence. It should therefore be a short phrase
             // without a full stop of its own, like Permission denied, or the sentence would be
             // cut in two.
             return services::texts::settingsNotSaved("/home/ana/.config/velmora/settings.json", "Permission denied");
         },
         "无法保存设置到 /home/ana/.config/velmora/settings.json（Permission denied）；更改只在本次运行中有效。",
         "Velmora could not save its settings to /home/ana/.config/velmora/settings.json (Permission denied); changes "
         "last only until it quits."},
        {"settingsProblems", [] { return services::texts::settingsProblems("<reading trouble>", "<saving trouble>"); },
         "<reading trouble><saving trouble>", "<reading trouble> <saving trouble>"},
        {"pairingCodeLabel", [] { return services::texts::pairingCodeLabel(); }, "Velmora 配对码",
         "Velmora pairing code"},
    });
}

// Lines for running without a window, many of them a label followed by a value. The two
// noPairingLink texts explain the refusals tested for PairingLink::create(): one says that a link
// needs a code of 12 characters 0-9 and a-f, the other that the host must be a private LAN address
// or a .local name. If that rule changes, these sentences have to change with it, and no check
// connects the two.
TEST_F(TextsTest, Headless) {
    // "<model message>" marks the place of a message that comes complete from elsewhere; only the
    // label in front of it is under test, so these rows do not change when such a message is
    // reworded. Sample values need not make sense either: testRecording is given the path of a
    // settings file. In the level rows the percent sign belongs to the text, so the caller passes
    // 37, and two spaces separate it from what follows.
    expectAll({
        {"pairingLink",
         [] { return headless::texts::pairingLink("velmora://pair/v1?host=192.168.1.20&code=0123456789ab"); },
         "配对链接：velmora://pair/v1?host=192.168.1.20&code=0123456789ab",
         "Pairing link: velmora://pair/v1?host=192.168.1.20&code=0123456789ab"},
        {"noPairingLinkForCode", [] { return headless::texts::noPairingLinkForCode(); },
         "配对链接：无（链接只能携带由 0-9 和 a-f 组成的 12 位配对码，而此配对码不是；请在手机上手动输入配对码）",
         "Pairing link: none (a link carries only a pairing code of 12 characters 0-9 and a-f, and this code is not "
         "one; enter the code on the phone by hand)"},
        {"noPairingLinkForHost", [] { return headless::texts::noPairingLinkForHost(); },
         "配对链接：无（本机没有私有局域网地址，主机名也不是 .local 名称）",
         "Pairing link: none (this machine has no private LAN address and its host name is not a .local name)"},
        {"pairingCode", [] { return headless::texts::pairingCode("0123456789ab"); }, "配对码：0123456789ab",
         "Pairing code: 0123456789ab"},
        {"lanHost", [] { return headless::texts::lanHost("192.168.1.20"); }, "局域网主机：192.168.1.20",
         "LAN host: 192.168.1.20"},
        {"lanHostUnknown", [] { return headless::texts::lanHostUnknown(); }, "局域网主机：未知", "LAN host: unknown"},
        {"virtualMicInstalled", [] { return headless::texts::virtualMicInstalled(); }, "虚拟麦克风：已安装",
         "Virtual microphone: installed"},
        {"virtualMicNeedsUpdate", [] { return headless::texts::virtualMicNeedsUpdate(); },
         "虚拟麦克风：有可用更新（用 --install-driver 安装）",
         "Virtual microphone: an update is available (install it with --install-driver)"},
        {"virtualMicNeedsReload", [] { return headless::texts::virtualMicNeedsReload(); },
         "虚拟麦克风：已安装，尚未载入", "Virtual microphone: installed, waiting to load"},
        {"virtualMicNotInstalled", [] { return headless::texts::virtualMicNotInstalled(); },
         "虚拟麦克风：未安装（用 --install-driver 安装）",
         "Virtual microphone: not installed (install it with --install-driver)"},
        {"device", [] { return headless::texts::device("USB Headset · Monitor Only"); },
         "设备：USB Headset · Monitor Only", "Device: USB Headset · Monitor Only"},
        {"noDevice", [] { return headless::texts::noDevice(); }, "设备：无", "Device: none"},
        {"status", [] { return headless::texts::status("-50"); }, "状态：-50", "Status: -50"},
        {"driver", [] { return headless::texts::driver("<model message>"); }, "驱动：<model message>",
         "Driver: <model message>"},
        {"defaultInput", [] { return headless::texts::defaultInput("<model message>"); }, "默认输入：<model message>",
         "Default input: <model message>"},
        {"loopbackTest", [] { return headless::texts::loopbackTest("<model message>"); }, "环回测试：<model message>",
         "Loopback test: <model message>"},
        {"listening", [] { return headless::texts::listening("8439"); }, "正在监听端口 8439", "Listening on port 8439"},
        {"level", [] { return headless::texts::level("37", "01:05"); }, "电平 37%  01:05", "Level 37%  01:05"},
        {"levelAndPackets", [] { return headless::texts::levelAndPackets("37", "42"); }, "电平 37%  42 包",
         "Level 37%  42 packets"},
        {"nowhereToSend", [] { return headless::texts::nowhereToSend(); },
         "没有可以发送音频的设备（PipeWire 是否在运行？），未开始接收。",
         "There is no device to send the audio to (is PipeWire running?), so reception did not start."},
        {"autoStartOff", [] { return headless::texts::autoStartOff(); },
         "自动开始已关闭，未开始接收；用 --start-receiver 开始。",
         "Auto-start is off, so reception did not start; use --start-receiver to start it."},
        {"deviceWithoutInput", [] { return headless::texts::deviceWithoutInput("Velmora"); },
         "所选设备 Velmora 没有输入，录音软件无法从中取得音频，因此未自动开始接收；用 --start-receiver "
         "在其上监听播放，或用 --install-driver 安装虚拟麦克风。",
         "The selected device Velmora has no input that recording applications could use, so reception did not start "
         "by itself; use --start-receiver to play on it, or --install-driver to install the virtual microphone."},
        {"defaultInputNow", [] { return headless::texts::defaultInputNow("Velmora"); }, "默认输入：现在是 Velmora",
         "Default input: now Velmora"},
        {"defaultInputAlready", [] { return headless::texts::defaultInputAlready("Velmora"); },
         "默认输入：已经是 Velmora", "Default input: already Velmora"},
        {"defaultInputUnchanged", [] { return headless::texts::defaultInputUnchanged("Velmora"); },
         "默认输入：未更改（所选设备 Velmora 不是录音软件可以选用的输入）",
         "Default input: unchanged (the selected device Velmora is not an input recording applications can use)"},
        {"loopbackTestNeedsInput", [] { return headless::texts::loopbackTestNeedsInput(); },
         "环回测试：需要在有输入的设备（例如虚拟麦克风）上接收时才能录制。",
         "Loopback test: it records only while receiving on a device with input, such as the virtual microphone."},
        {"testRecording", [] { return headless::texts::testRecording("/home/ana/.config/velmora/settings.json"); },
         "测试录音：/home/ana/.config/velmora/settings.json",
         "Test recording: /home/ana/.config/velmora/settings.json"},
    });
}

// Captions, help and errors of the window, the tray and the start of the program. Some names also
// exist in other namespaces with another shape: loopbackTest() is a bare caption here, while
// headless::texts::loopbackTest() takes a message, so the rows spell out the namespace. Captions
// have no full stop; help texts and prompts do. A few errors, such as cannotWrite and
// noHomeDirectory, begin in lower case in English, which lets them follow a colon inside another
// sentence.
TEST_F(TextsTest, Gui) {
    // Two texts may read alike in one language and still be separate: pairWatch and pairingTitle
    // are the same words in Chinese, but Pair Watch and Pair Apple Watch in English, so they
    // cannot be merged. noPrivateDirectory takes its directories as one string that is already
    // joined with commas, and the same ASCII comma therefore appears in the Chinese sentence too.
    expectAll({
        {"startReceiving", [] { return gui::texts::startReceiving(); }, "开始接收", "Start Receiving"},
        {"stopReceiving", [] { return gui::texts::stopReceiving(); }, "停止接收", "Stop Receiving"},
        {"pairWatch", [] { return gui::texts::pairWatch(); }, "配对手表", "Pair Watch"},
        {"pairAgain", [] { return gui::texts::pairAgain(); }, "重新扫码配对", "Pair Again with QR Code"},
        {"audioDevice", [] { return gui::texts::audioDevice(); }, "音频设备", "Audio Device"},
        {"refreshDevices", [] { return gui::texts::refreshDevices(); }, "刷新设备", "Refresh devices"},
        {"noiseSuppression", [] { return gui::texts::noiseSuppression(); }, "降噪", "Noise Suppression"},
        {"noiseSuppressionHelp", [] { return gui::texts::noiseSuppressionHelp(); },
         "减弱风扇、电流嗡嗡声等持续的背景噪声；安静的房间里不必开启。",
         "Takes steady background noise such as fans or mains hum out of your voice; not needed in a quiet room."},
        {"defaultInputIs", [] { return gui::texts::defaultInputIs("Built-in Audio Analog Stereo"); },
         "系统默认输入是 Built-in Audio Analog Stereo。应用切回默认输入时，会用它来录音。",
         "The default mic is Built-in Audio Analog Stereo. Apps use it if they fall back to the system input."},
        {"useAsDefaultInput", [] { return gui::texts::useAsDefaultInput("Velmora"); }, "将 Velmora 设为默认输入",
         "Use Velmora as Default Input"},
        {"driverIncluded", [] { return gui::texts::driverIncluded(); },
         "Velmora 自带独立虚拟麦克风驱动，无需额外下载 BlackHole。",
         "Velmora includes its own standalone virtual microphone driver—no separate BlackHole download needed."},
        {"installingVirtualMic", [] { return gui::texts::installingVirtualMic(); }, "正在安装虚拟麦克风…",
         "Installing Virtual Mic…"},
        {"installVirtualMic", [] { return gui::texts::installVirtualMic(); }, "安装内置 Velmora 虚拟麦克风",
         "Install Built-in Velmora Virtual Mic"},
        {"activateVirtualMic", [] { return gui::texts::activateVirtualMic(); }, "激活 Velmora 虚拟麦克风",
         "Activate Velmora Virtual Mic"},
        {"updateVirtualMic", [] { return gui::texts::updateVirtualMic(); }, "更新 Velmora 虚拟麦克风",
         "Update Velmora Virtual Mic"},
        {"screenOffNote", [] { return gui::texts::screenOffNote(); },
         "息屏可持续传音：手表已启用后台音频，息屏或放下手腕仍可继续。默认静音 2 分钟自动暂停以省电（可在手表设置调为 "
         "5 分钟或关闭），续航取决于电量与系统调度。",
         "Works with screen off: Watch background audio keeps running when dimmed or wrist-down. Auto-pauses after 2 "
         "min of silence (adjustable in Watch settings); max duration depends on Watch battery and watchOS."},
        {"loopbackTest", [] { return gui::texts::loopbackTest(); }, "录音测试", "Loopback Test"},
        {"recordTenSeconds", [] { return gui::texts::recordTenSeconds(); }, "录制 10 秒", "Record 10s"},
        {"recording", [] { return gui::texts::recording(); }, "录制中…", "Recording…"},
        {"play", [] { return gui::texts::play(); }, "回放", "Play"},
        {"autoStart", [] { return gui::texts::autoStart(); }, "打开时自动接收", "Auto-start receiver"},
        {"openAtLogin", [] { return gui::texts::openAtLogin(); }, "登录时打开", "Open at Login"},
        {"cannotChangeOpenAtLogin",
         [] {
             // The reason is itself a message of the form that cannotWrite produces, with a path
             // and a colon inside. It is inserted as it comes, so the expected Chinese text ends
             // in an English reason here. No full stop follows it, and the colon in front is
             // full-width in Chinese, and ASCII with a space in English.
             return gui::texts::cannotChangeOpenAtLogin(
                 "cannot write /home/ana/.config/autostart/velmora.desktop: No space left on device");
         },
         "无法更改登录时打开：cannot write /home/ana/.config/autostart/velmora.desktop: No space left on device",
         "Could not change Open at Login: cannot write /home/ana/.config/autostart/velmora.desktop: No space left on "
         "device"},
        {"quit", [] { return gui::texts::quit(); }, "退出应用", "Quit"},
        {"inputLevel", [] { return gui::texts::inputLevel(); }, "输入音量", "Input level"},
        {"pairingTitle", [] { return gui::texts::pairingTitle(); }, "配对手表", "Pair Apple Watch"},
        {"pairingQRCode", [] { return gui::texts::pairingQRCode(); }, "手表配对二维码", "Watch pairing QR code"},
        {"scanThisCode", [] { return gui::texts::scanThisCode(); }, "在 iPhone 上打开 Velmora，扫描此二维码。",
         "Open Velmora on your iPhone and scan this QR code."},
        {"copyPairingLink", [] { return gui::texts::copyPairingLink(); }, "复制配对链接", "Copy Pairing Link"},
        {"manualPairing", [] { return gui::texts::manualPairing(); }, "手动配对", "Manual Pairing"},
        {"computerAddress", [] { return gui::texts::computerAddress(); }, "电脑地址", "Computer Address"},
        {"pairingCode", [] { return gui::texts::pairingCode(); }, "配对码", "Pairing Code"},
        {"trayToolTip", [] { return gui::texts::trayToolTip("-50"); }, "Velmora · -50", "Velmora · -50"},
        {"openVelmora", [] { return gui::texts::openVelmora(); }, "打开 Velmora", "Open Velmora"},
        {"quitVelmora", [] { return gui::texts::quitVelmora(); }, "退出 Velmora", "Quit Velmora"},
        {"installPromptTitle", [] { return gui::texts::installPromptTitle(); }, "安装虚拟麦克风",
         "Install a Virtual Microphone"},
        {"installPromptText", [] { return gui::texts::installPromptText(); },
         "安装后，你就能在会议、录音和听写软件中选择 Velmora 作为麦克风。安装需要管理员授权。",
         "Install the virtual microphone to select Velmora in meetings, recording, and dictation apps. Your system "
         "will ask for administrator approval."},
        {"install", [] { return gui::texts::install(); }, "安装", "Install"},
        {"notNow", [] { return gui::texts::notNow(); }, "稍后", "Not Now"},
        {"noDisplay", [] { return gui::texts::noDisplay(); },
         "没有可用的显示器；如需在终端中接收，请使用 velmora --headless。",
         "no display is available; run velmora --headless to receive without a window."},
        {"alreadyRunning", [] { return gui::texts::alreadyRunning(); }, "Velmora 已在运行。",
         "Velmora is already running."},
        {"instanceSocketInTheWay/directory",
         [] {
             // The second argument is not text but a kind of file, which the function turns into
             // words in the current language. The words carry their own article, here a directory,
             // because the kinds do not all take the same one. The rest of the sentence is the
             // same for the five kinds, so a change to it has to be made in five rows. A new kind
             // needs a row of its own.
             return gui::texts::instanceSocketInTheWay("/run/user/1000/velmora/instance.sock",
                                                       gui::texts::FileKind::directory);
         },
         "Velmora 无法确认自己是否已在运行：/run/user/1000/velmora/instance.sock "
         "不是它的实例套接字，而是目录。请删除它后重新启动 Velmora。",
         "Velmora cannot tell whether it is already running: /run/user/1000/velmora/instance.sock is not its instance "
         "socket but a directory. Remove it and start Velmora again."},
        {"instanceSocketInTheWay/regularFile",
         [] {
             // An ordinary file at the socket's path. Only the words after but differ from the
             // directory row; the advice to remove it stays the same.
             return gui::texts::instanceSocketInTheWay("/run/user/1000/velmora/instance.sock",
                                                       gui::texts::FileKind::regularFile);
         },
         "Velmora 无法确认自己是否已在运行：/run/user/1000/velmora/instance.sock "
         "不是它的实例套接字，而是普通文件。请删除它后重新启动 Velmora。",
         "Velmora cannot tell whether it is already running: /run/user/1000/velmora/instance.sock is not its instance "
         "socket but a regular file. Remove it and start Velmora again."},
        {"instanceSocketInTheWay/symbolicLink",
         [] {
             // The link itself is reported and not what it points to: the function receives no
             // target, so the message cannot name one, and the advice to remove it concerns the
             // link.
             return gui::texts::instanceSocketInTheWay("/run/user/1000/velmora/instance.sock",
                                                       gui::texts::FileKind::symbolicLink);
         },
         "Velmora 无法确认自己是否已在运行：/run/user/1000/velmora/instance.sock "
         "不是它的实例套接字，而是符号链接。请删除它后重新启动 Velmora。",
         "Velmora cannot tell whether it is already running: /run/user/1000/velmora/instance.sock is not its instance "
         "socket but a symbolic link. Remove it and start Velmora again."},
        {"instanceSocketInTheWay/foreignSocket",
         [] {
             // The one kind in which the path does hold a socket. The sentence still reads
             // correctly, because it denies only that this is the program's own instance socket
             // and then says that the socket belongs to another user.
             return gui::texts::instanceSocketInTheWay("/run/user/1000/velmora/instance.sock",
                                                       gui::texts::FileKind::foreignSocket);
         },
         "Velmora 无法确认自己是否已在运行：/run/user/1000/velmora/instance.sock "
         "不是它的实例套接字，而是其他用户的套接字。请删除它后重新启动 Velmora。",
         "Velmora cannot tell whether it is already running: /run/user/1000/velmora/instance.sock is not its instance "
         "socket but a socket of another user. Remove it and start Velmora again."},
        {"instanceSocketInTheWay/other",
         [] {
             // The kind for whatever the other four do not name. Its English words, another kind
             // of file, take no separate article, which is why the article belongs to the words
             // for the kind and not to the sentence around them.
             return gui::texts::instanceSocketInTheWay("/run/user/1000/velmora/instance.sock",
                                                       gui::texts::FileKind::other);
         },
         "Velmora 无法确认自己是否已在运行：/run/user/1000/velmora/instance.sock "
         "不是它的实例套接字，而是其他类型的文件。请删除它后重新启动 Velmora。",
         "Velmora cannot tell whether it is already running: /run/user/1000/velmora/instance.sock is not its instance "
         "socket but another kind of file. Remove it and start Velmora again."},
        {"noPrivateDirectory", [] { return gui::texts::noPrivateDirectory("/run/user/1000, /tmp/velmora-1000"); },
         "Velmora 无法确认自己是否已在运行：以下目录都不是只有你能写入的目录：/run/user/1000, "
         "/tmp/velmora-1000。请让其中一个归你所有并设为 700 权限，然后重新启动 Velmora。",
         "Velmora cannot tell whether it is already running: none of /run/user/1000, /tmp/velmora-1000 is a directory "
         "that only you can write to. Make one of them yours with mode 700 and start Velmora again."},
        {"lockNotReleased", [] { return gui::texts::lockNotReleased("/run/user/1000/velmora/instance.lock"); },
         "Velmora 无法确认自己是否已在运行：另一个程序占用着 /run/user/1000/velmora/instance.lock "
         "且不释放。请结束该程序后重新启动 Velmora。",
         "Velmora cannot tell whether it is already running: another program holds "
         "/run/user/1000/velmora/instance.lock and does not release it. End that program and start Velmora again."},
        {"cannotListen",
         [] { return gui::texts::cannotListen("/run/user/1000/velmora/instance.sock", "Permission denied"); },
         "Velmora 无法确认自己是否已在运行：无法在 /run/user/1000/velmora/instance.sock 监听（Permission denied）。",
         "Velmora cannot tell whether it is already running: it cannot listen on /run/user/1000/velmora/instance.sock "
         "(Permission denied)."},
        {"noHomeDirectory", [] { return gui::texts::noHomeDirectory(); }, "找不到主目录", "no home directory is known"},
        {"cannotRemove",
         [] { return gui::texts::cannotRemove("/home/ana/.config/velmora/settings.json", "Permission denied"); },
         "无法删除 /home/ana/.config/velmora/settings.json: Permission denied",
         "cannot remove /home/ana/.config/velmora/settings.json: Permission denied"},
        {"cannotCreate", [] { return gui::texts::cannotCreate("/home/ana/.config/autostart", "Permission denied"); },
         "无法创建 /home/ana/.config/autostart: Permission denied",
         "cannot create /home/ana/.config/autostart: Permission denied"},
        {"cannotWriteIn", [] { return gui::texts::cannotWriteIn("/home/ana/.config/autostart", "Permission denied"); },
         "无法写入 /home/ana/.config/autostart: Permission denied",
         "cannot write in /home/ana/.config/autostart: Permission denied"},
        {"cannotWrite",
         [] { return gui::texts::cannotWrite("/home/ana/.config/velmora/settings.json", "Permission denied"); },
         "无法写入 /home/ana/.config/velmora/settings.json: Permission denied",
         "cannot write /home/ana/.config/velmora/settings.json: Permission denied"},
    });
}

// The module has a single text, and its own test makes a failure name the module. Like
// gui::texts::noDisplay, the sentence points to --headless and starts in lower case in English, so
// a change to the name of that option touches both.
TEST_F(TextsTest, App) {
    // Even with one row both pairs of braces are needed: the outer one makes the list, the inner
    // one the row.
    expectAll({
        {"noDesktopForm", [] { return app::texts::noDesktopForm(); }, "此版本没有桌面界面；请使用 --headless 运行。",
         "this build has no desktop interface; run it with --headless."},
    });
}

// Errors and usage text of the program's own command line. The argument at fault is repeated as
// the user typed it: optionTakesNoValue is given --headless=1 and not just the option's name. The
// value in invalidPort is x{port}, which looks like a placeholder and has to come out unchanged,
// so a text that searched its inserted values for placeholders again would fail here.
TEST_F(TextsTest, Runtime) {
    // The usage text comes in pieces, and their ends matter. usageStart closes with a space and no
    // newline, so whatever is printed next continues the same line; usageIntroduction and usageEnd
    // close with a newline. Trimming any of them would change the printed layout. invalidPort
    // keeps ASCII quotation marks in Chinese, while usageIntroduction uses curly ones there.
    expectAll({
        {"optionTakesNoValue", [] { return runtime::texts::optionTakesNoValue("--headless=1"); },
         "选项不接受值：--headless=1", "option takes no value: --headless=1"},
        {"optionNeedsValue", [] { return runtime::texts::optionNeedsValue("--port"); }, "选项缺少值：--port",
         "option needs a value: --port"},
        {"unknownArgument", [] { return runtime::texts::unknownArgument("--bogus"); }, "未知参数：--bogus",
         "unknown argument: --bogus"},
        {"invalidPort", [] { return runtime::texts::invalidPort("x{port}"); },
         "端口无效（应为 0 到 65535）：\"x{port}\"", "invalid port (expected 0 to 65535): \"x{port}\""},
        {"needsHeadless", [] { return runtime::texts::needsHeadless("--record-test"); },
         "--record-test 需要与 --headless 一起使用", "--record-test needs --headless"},
        {"usageStart", [] { return runtime::texts::usageStart(); }, "用法：velmora ", "usage: velmora "},
        {"usageIntroduction", [] { return runtime::texts::usageIntroduction(); },
         "把手表（通过手机应用）变成本机的麦克风“Velmora”。\n",
         "Turns a watch (through its phone app) into the microphone \"Velmora\" of this computer.\n"},
        {"usageEnd", [] { return runtime::texts::usageEnd(); },
         "Qt 自身的选项（-platform、-style、-display 等）交给 Qt 处理。\n无窗口运行时，按 Ctrl+C 停止接收并退出。\n",
         "Qt's own options (-platform, -style, -display, ...) are passed to Qt.\nHeadless, Ctrl+C stops receiving "
         "and quits.\n"},
    });
}

// Texts of the two command-line tools, velmora-send and velmora-receive, in one namespace. Some
// repeat a text of the main program word for word, such as optionNeedsValue, but they are separate
// functions, so rewording one does not change the other. In the usage texts the columns are lined
// up with spaces and each printed line ends in a newline inside its literal. Where a long line is
// split in two, only the second half has the newline, as in the first line of sendUsage.
TEST_F(TextsTest, Tools) {
    // The texts calculate nothing and do not check their values against each other: audioAccepted
    // is given 1.250 s with 1600 samples, although 1600 samples at 16 kHz last 0.1 s. Signs and
    // decimals come from the caller, as the plus in +35 ppm shows. Units mostly belong to the
    // text, and their spacing is checked too: largestRatioDeviation has a space before the percent
    // sign, while the level rows of the headless texts have none.
    expectAll({
        {"optionNeedsValue", [] { return tools::texts::optionNeedsValue("--port"); }, "选项缺少值：--port",
         "option needs a value: --port"},
        {"optionTakesNoValue", [] { return tools::texts::optionTakesNoValue("--port"); }, "选项不接受值：--port",
         "option takes no value: --port"},
        {"invalidValue", [] { return tools::texts::invalidValue("--port", "99999"); },
         "选项 --port 的值无效：\"99999\"", "invalid value for --port: \"99999\""},
        {"tokenGivenTwice", [] { return tools::texts::tokenGivenTwice(); }, "配对码只能给出一次",
         "give the pairing code once"},
        {"unknownArgument", [] { return tools::texts::unknownArgument("--colour"); }, "未知参数：--colour",
         "unknown argument: --colour"},
        {"tokenTooLong", [] { return tools::texts::tokenTooLong("8192", "8001"); },
         "配对码过长：接收端只接受不超过 8192 字节的请求头，其中配对码最多 8001 个字符",
         "the pairing code is too long: a receiver takes request heads of at most 8192 bytes, which leaves room for "
         "8001 characters"},
        {"cannotReadTokenFile",
         [] { return tools::texts::cannotReadTokenFile("/run/user/1000/velmora/instance.sock", "Permission denied"); },
         "无法读取配对码文件 /run/user/1000/velmora/instance.sock: Permission denied",
         "cannot read the token file /run/user/1000/velmora/instance.sock: Permission denied"},
        {"notAToken", [] { return tools::texts::notAToken(); }, "第一行不是有效的配对码",
         "its first line is not a valid pairing code"},
        {"sendUsage", [] { return tools::texts::sendUsage(); },
         "用法：velmora-send [--host 主机] [--port 端口] [--token 配对码 | --token-file 文件] (--wav 文件 | --tone "
         "频率 | --stdin)\n"
         "                   [--seconds 秒数] [--packet-ms 毫秒] [--burst] [--connections 连接数]\n"
         "                   [--jitter-ms 毫秒] [--stall-prob 概率] [--clock-ppm PPM] [--seed 种子]\n"
         "按上传协议向接收端发送音频（16 kHz 单声道 16 位）。\n"
         "  --host 主机          接收端地址（默认 127.0.0.1）\n"
         "  --port 端口          接收端端口（默认 8439）\n"
         "  --token 配对码       上传所用的配对码（会出现在进程列表中）\n"
         "  --token-file 文件    从文件的第一行读取配对码\n"
         "  环境变量 VELMORA_TOKEN  两个选项都未给出时使用的配对码\n"
         "  --wav 文件           发送声音文件（任意采样率、声道和格式，自动转换）\n"
         "  --tone 频率          发送正弦音，频率 1 到 7999 Hz（不加 --seconds 时一直发送）\n"
         "  --stdin              从标准输入读取原始 16 位小端单声道 PCM\n"
         "  --seconds 秒数       每个连接最多发送的音频秒数\n"
         "  --packet-ms 毫秒     每个数据包的时长，1 到 500（默认 100）\n"
         "  --burst              尽快发送，不按实时节奏\n"
         "  --connections 连接数 同时使用的连接数，1 到 64（默认 1；每个连接发送完整的音频）\n"
         "模拟 Wi-Fi 上的手机（仅限实时节奏）：\n"
         "  --jitter-ms 毫秒     每个数据包额外的网络延迟，取自标准差为该值、截断于 0 的正态分布（0 到 1000）\n"
         "  --stall-prob 概率    每个数据包之前出现 200 到 500 毫秒 Wi-Fi 停顿的概率（0 到 "
         "1），之后积压的数据包连续发出\n"
         "  --clock-ppm PPM      手机时钟偏快（正）或偏慢（负）的百万分率（-10000 到 10000）\n"
         "  --seed 种子          随机数种子（默认 1），相同种子得到相同的延迟与停顿\n",
         "usage: velmora-send [--host H] [--port P] [--token T | --token-file FILE] (--wav FILE | --tone HZ | "
         "--stdin)\n"
         "                    [--seconds S] [--packet-ms MS] [--burst] [--connections N]\n"
         "                    [--jitter-ms SIGMA] [--stall-prob P] [--clock-ppm PPM] [--seed N]\n"
         "Sends audio (16 kHz mono 16-bit) to a receiver with the upload protocol.\n"
         "  --host H           receiver address (default 127.0.0.1)\n"
         "  --port P           receiver port (default 8439)\n"
         "  --token T          the pairing code to present (visible in the process list)\n"
         "  --token-file FILE  read the pairing code from the first line of FILE\n"
         "  VELMORA_TOKEN      (environment) the pairing code when neither option is given\n"
         "  --wav FILE         send a sound file (any rate, channels and format; converted)\n"
         "  --tone HZ          send a sine tone of 1 to 7999 Hz (endless without --seconds)\n"
         "  --stdin            read raw 16-bit little-endian mono PCM from standard input\n"
         "  --seconds S        send at most S seconds of audio on each connection\n"
         "  --packet-ms MS     length of each packet, 1 to 500 (default 100)\n"
         "  --burst            send as fast as the receiver answers, not at real-time pace\n"
         "  --connections N    number of connections, 1 to 64 (default 1; each sends all the audio)\n"
         "Simulating a phone on Wi-Fi (real-time pace only):\n"
         "  --jitter-ms SIGMA  extra network delay per packet, from a normal with this sigma\n"
         "                     truncated at 0 (0 to 1000)\n"
         "  --stall-prob P     chance of a 200-500 ms Wi-Fi stall before each packet (0 to 1);\n"
         "                     what queued meanwhile goes out back to back\n"
         "  --clock-ppm PPM    the phone's clock runs PPM parts per million fast (positive) or\n"
         "                     slow (negative), -10000 to 10000\n"
         "  --seed N           random seed (default 1); the same seed gives the same delays and stalls\n"},
        {"paceOptionsWithBurst", [] { return tools::texts::paceOptionsWithBurst(); },
         "--jitter-ms、--stall-prob 和 --clock-ppm 需要实时节奏，不能与 --burst 同用",
         "--jitter-ms, --stall-prob and --clock-ppm need real-time pace, not --burst"},
        {"tokenRequired", [] { return tools::texts::tokenRequired(); }, "缺少 --token、--token-file 或 VELMORA_TOKEN",
         "--token, --token-file or VELMORA_TOKEN is required"},
        {"oneInput", [] { return tools::texts::oneInput(); }, "请只指定 --wav、--tone 或 --stdin 其中之一",
         "give exactly one of --wav, --tone or --stdin"},
        {"stdinOneConnection", [] { return tools::texts::stdinOneConnection(); }, "--stdin 只能使用一个连接",
         "--stdin works with one connection only"},
        {"packetsSent", [] { return tools::texts::packetsSent("42"); }, "已发送数据包：42", "packets sent: 42"},
        {"answers", [] { return tools::texts::answers("/run/user/1000, /tmp/velmora-1000"); },
         "应答：/run/user/1000, /tmp/velmora-1000", "answers: /run/user/1000, /tmp/velmora-1000"},
        {"noAnswers", [] { return tools::texts::noAnswers(); }, "应答：无", "answers: none"},
        {"audioAccepted", [] { return tools::texts::audioAccepted("1.250", "1600"); },
         "被接受的音频：1.250 s (1600 个采样)", "audio accepted: 1.250 s (1600 samples)"},
        {"elapsed", [] { return tools::texts::elapsed("1.250", "9.8", "0.03", "1.00"); },
         "用时：1.250 s; 吞吐量：9.8 包/秒，0.03 MB/s, 1.00 倍实时",
         "elapsed: 1.250 s; throughput: 9.8 packets/s, 0.03 MB/s, 1.00× real time"},
        {"connectionsLost", [] { return tools::texts::connectionsLost("1", "3"); }, "连接中断：1；重新连接：3",
         "connections lost: 1; reconnects: 3"},
        {"packetAnswered", [] { return tools::texts::packetAnswered("2", "17", "-50", "Permission denied"); },
         "连接 2: 数据包 17 的应答：-50 Permission denied", "connection 2: packet 17 answered -50 Permission denied"},
        {"tokenRefused", [] { return tools::texts::tokenRefused(); }, "接收端拒绝了配对码（401）：请检查 --token",
         "the receiver refused the token (401): check --token"},
        {"rejectedTooOften", [] { return tools::texts::rejectedTooOften("2"); }, "连接 2: 连续多次被拒绝，放弃",
         "connection 2: rejected too many times in a row, giving up"},
        {"givingUp",
         [] {
             // The connection number comes first and the failure second. The failure stands in the
             // middle of the sentence, so it must not end in a full stop. What follows it is a
             // full-width semicolon without a space in Chinese, and an ASCII semicolon with one
             // space in English.
             return tools::texts::givingUp(
                 "2", "cannot write /home/ana/.config/autostart/velmora.desktop: No space left on device");
         },
         "连接 2: cannot write /home/ana/.config/autostart/velmora.desktop: No space left on "
         "device；多次重试失败，放弃",
         "connection 2: cannot write /home/ana/.config/autostart/velmora.desktop: No space left on device; giving up "
         "after repeated failures"},
        {"reconnecting",
         [] {
             // Takes the same two values as givingUp and differs only in the ending: this one
             // announces another attempt, the other the end of them. Using the same samples in
             // both rows makes that ending the only difference between the expected texts.
             return tools::texts::reconnecting(
                 "2", "cannot write /home/ana/.config/autostart/velmora.desktop: No space left on device");
         },
         "连接 2: cannot write /home/ana/.config/autostart/velmora.desktop: No space left on device；正在重新连接",
         "connection 2: cannot write /home/ana/.config/autostart/velmora.desktop: No space left on device; "
         "reconnecting"},
        {"someRejected", [] { return tools::texts::someRejected(); }, "部分数据包被接收端拒绝",
         "the receiver rejected some packets"},
        {"connectionLost", [] { return tools::texts::connectionLost("<detail>"); }, "连接中断：<detail>",
         "connection lost: <detail>"},
        {"unreadableAnswer", [] { return tools::texts::unreadableAnswer("<detail>"); },
         "无法识别接收端的应答：<detail>", "unreadable answer from the receiver: <detail>"},
        {"cannotResolve", [] { return tools::texts::cannotResolve("192.168.1.20", "Permission denied"); },
         "无法解析主机 192.168.1.20: Permission denied", "cannot resolve host 192.168.1.20: Permission denied"},
        {"cannotConnect", [] { return tools::texts::cannotConnect("192.168.1.20", "8439", "Permission denied"); },
         "无法连接到 192.168.1.20:8439: Permission denied", "cannot connect to 192.168.1.20:8439: Permission denied"},
        {"notConnected", [] { return tools::texts::notConnected(); }, "未连接", "not connected"},
        {"noAnswerInTime", [] { return tools::texts::noAnswerInTime(); }, "等待应答超时", "no answer in time"},
        {"answerHeadTooLong", [] { return tools::texts::answerHeadTooLong(); }, "应答头过长", "answer head too long"},
        {"closedWithoutAnswer", [] { return tools::texts::closedWithoutAnswer(); }, "接收端在应答前关闭了连接",
         "the receiver closed the connection without an answer"},
        {"answerBodyCut", [] { return tools::texts::answerBodyCut(); }, "应答正文不完整",
         "the answer's body was cut short"},
        {"cannotReadStdin", [] { return tools::texts::cannotReadStdin("Permission denied"); },
         "读取标准输入失败：Permission denied", "cannot read standard input: Permission denied"},
        {"cannotReadSoundFile",
         [] { return tools::texts::cannotReadSoundFile("/run/user/1000/velmora/instance.sock", "Permission denied"); },
         "无法读取声音文件 /run/user/1000/velmora/instance.sock: Permission denied",
         "cannot read sound file /run/user/1000/velmora/instance.sock: Permission denied"},
        {"noChannelsOrRate", [] { return tools::texts::noChannelsOrRate(); }, "声道数或采样率无效",
         "no channels or no sample rate"},
        {"unsupportedRate", [] { return tools::texts::unsupportedRate("7"); }, "不支持的采样率 7",
         "unsupported sample rate 7"},
        {"fileHoldsNoAudio", [] { return tools::texts::fileHoldsNoAudio(); }, "文件中没有音频",
         "the file holds no audio"},
        {"receiveUsage", [] { return tools::texts::receiveUsage(); },
         "用法：velmora-receive [--port 端口] [--token 配对码 | --token-file 文件] [--wav 文件] [--raw 文件]\n"
         "                      [--sink virtual|monitor[=设备] [--no-latency-control | --latency-target 毫秒]\n"
         "                       [--noise-suppression]]\n"
         "接收上传的音频，每个数据包打印一行（采样数、RMS、峰值）。\n"
         "  --port 端口     监听端口（默认 8439；0 表示任选空闲端口）\n"
         "  --token 配对码  接受的配对码（会出现在进程列表中）\n"
         "  --token-file 文件\n"
         "                  从文件的第一行读取配对码\n"
         "                  两者都未给出时使用环境变量 VELMORA_TOKEN，否则为本次运行生成一个\n"
         "  --wav 文件      把收到的音频写入 WAV 文件（16 kHz 单声道 16 位）\n"
         "  --raw 文件      收到数据包时立即把音频以原始 16 位小端单声道 PCM 写入文件（例如命名管道）\n"
         "  --sink virtual  把音频送入 Velmora 虚拟麦克风（需要 velmora-halhost 已加载插件）\n"
         "  --sink monitor[=设备]\n"
         "                  在输出设备上播放音频；设备为设备编号、节点名称或描述，\n"
         "                  默认为第一个不是虚拟麦克风的输出设备\n"
         "                  有 --sink 时默认开启延迟控制：把接收端的积压保持在按到达抖动测得的目标附近\n"
         "                  （±3% 内的重采样，停顿之后不改音高地加快播放），数据包迟到时用填补音频\n"
         "                  代替静音；每行另外打印比率和积压，结束时打印接收端和控制器的计数\n"
         "  --no-latency-control\n"
         "                  关闭延迟控制：每个数据包原样送入接收端（--latency-control 仍被接受）\n"
         "  --latency-target 毫秒\n"
         "                  用固定的积压低水位目标（1 到 500）代替测得的目标，用于测量\n"
         "  --noise-suppression\n"
         "                  送入接收端之前降噪（减弱风扇、嗡嗡声等持续的背景噪声）；\n"
         "                  打印的 RMS 仍是收到的音频（--no-noise-suppression 仍被接受）\n"
         "按 Ctrl+C 结束。\n",
         "usage: velmora-receive [--port P] [--token T | --token-file FILE] [--wav FILE] [--raw FILE]\n"
         "                       [--sink virtual|monitor[=DEVICE] [--no-latency-control | --latency-target MS]\n"
         "                        [--noise-suppression]]\n"
         "Receives uploaded audio and prints one line per packet (samples, RMS, peak).\n"
         "  --port P      port to listen on (default 8439; 0 picks a free port)\n"
         "  --token T     the pairing code to accept (visible in the process list)\n"
         "  --token-file FILE\n"
         "                read the pairing code from the first line of FILE\n"
         "                with neither: $VELMORA_TOKEN, else a code made for this run\n"
         "  --wav FILE    write the received audio to a WAV file (16 kHz mono 16-bit)\n"
         "  --raw FILE    write the received audio as raw 16-bit little-endian mono PCM to FILE\n"
         "                as each packet arrives (for example a named pipe)\n"
         "  --sink virtual\n"
         "                deliver the audio into the Velmora virtual microphone\n"
         "                (velmora-halhost must have the plug-in loaded)\n"
         "  --sink monitor[=DEVICE]\n"
         "                play the audio on an output device: a device ID, node name or\n"
         "                description; default: the first output that is not the virtual microphone\n"
         "                with --sink, latency control is on: it keeps the sink's backlog near a\n"
         "                target measured from the arrival jitter (resampling within +-3 %, and\n"
         "                after a stall playing faster at the same pitch), and fills in for late\n"
         "                packets instead of playing silence; each line also shows the ratio and\n"
         "                the backlog, and the summary the sink's and the controller's counters\n"
         "  --no-latency-control\n"
         "                deliver every packet to the sink as it came (--latency-control is\n"
         "                still accepted)\n"
         "  --latency-target MS\n"
         "                a fixed low-water target for the backlog, 1 to 500, instead of the\n"
         "                measured one, for measurements\n"
         "  --noise-suppression\n"
         "                take steady background noise (a fan, mains hum) down before the sink;\n"
         "                the printed RMS is still that of the audio as received\n"
         "                (--no-noise-suppression is still accepted)\n"
         "Stop with Ctrl+C.\n"},
        {"invalidEnvironmentToken", [] { return tools::texts::invalidEnvironmentToken(); }, "VELMORA_TOKEN 的值无效",
         "VELMORA_TOKEN holds no valid pairing code"},
        {"latencyControlNeedsSink", [] { return tools::texts::latencyControlNeedsSink(); },
         "--latency-control 需要 --sink", "--latency-control needs --sink"},
        {"noiseSuppressionNeedsSink", [] { return tools::texts::noiseSuppressionNeedsSink(); },
         "--noise-suppression 需要 --sink", "--noise-suppression needs --sink"},
        {"latencyTargetNeedsControl", [] { return tools::texts::latencyTargetNeedsControl(); },
         "--latency-target 需要 --sink，且不能与 --no-latency-control 同用",
         "--latency-target needs --sink, and not --no-latency-control"},
        {"virtualMicIsNoMonitor", [] { return tools::texts::virtualMicIsNoMonitor(); },
         "Velmora 虚拟麦克风是输入设备，不能用于监听；请使用 --sink virtual",
         "the Velmora virtual microphone is an input, not a monitor output; use --sink virtual"},
        {"noOutputDevice", [] { return tools::texts::noOutputDevice(); }, "没有可用于播放的输出设备",
         "there is no output device to play on"},
        {"noMatchingOutput", [] { return tools::texts::noMatchingOutput("Speakers"); },
         "没有与“Speakers”匹配的输出设备", "no output device matches \"Speakers\""},
        {"noAudioServer", [] { return tools::texts::noAudioServer(); },
         "没有 PipeWire 音频服务器应答，找不到 Velmora 虚拟麦克风",
         "no PipeWire audio server answers, so the Velmora virtual microphone cannot be found"},
        {"virtualMicDidNotAppear", [] { return tools::texts::virtualMicDidNotAppear("1.250"); },
         "Velmora 虚拟麦克风在 1.250 秒内没有出现：velmora-halhost 是否在运行，且其插件目录中有 VelmoraDriver.driver？",
         "the Velmora virtual microphone did not appear within 1.250 s: is velmora-halhost running with "
         "VelmoraDriver.driver in its plug-in directory?"},
        {"packetLine",
         [] { return tools::texts::packetLine("17", "1600", "0.0700", "-23.1 dBFS", "0.2500", "-12.0 dBFS"); },
         "数据包 17: 1600 个采样, RMS 0.0700 (-23.1 dBFS), 峰值 0.2500 (-12.0 dBFS)",
         "packet 17: 1600 samples, RMS 0.0700 (-23.1 dBFS), peak 0.2500 (-12.0 dBFS)"},
        {"packetLineControlled",
         [] {
             // The first six values are those of packetLine in the same order, and the ratio and
             // the backlog follow. All eight are passed as strings, so the compiler would not
             // notice two of them swapped; the samples all differ, so the comparison does. The
             // unit dBFS is part of the value and not of the text. The levels fit their
             // amplitudes: 20 times the decimal logarithm of 0.07 is about -23.1, and that of 0.25
             // about -12.0.
             return tools::texts::packetLineControlled("17", "1600", "0.0700", "-23.1 dBFS", "0.2500", "-12.0 dBFS",
                                                       "1.00020", "640");
         },
         "数据包 17: 1600 个采样, RMS 0.0700 (-23.1 dBFS), 峰值 0.2500 (-12.0 dBFS), 比率 1.00020, 积压 640",
         "packet 17: 1600 samples, RMS 0.0700 (-23.1 dBFS), peak 0.2500 (-12.0 dBFS), ratio 1.00020, backlog 640"},
        {"cannotWriteWav", [] { return tools::texts::cannotWriteWav("Permission denied"); },
         "写入 WAV 文件失败：Permission denied", "cannot write the WAV file: Permission denied"},
        {"cannotWriteLatencyTrace", [] { return tools::texts::cannotWriteLatencyTrace("/tmp/trace.txt"); },
         "无法写入延迟记录 /tmp/trace.txt", "cannot write the latency trace /tmp/trace.txt"},
        {"cannotCreateWav",
         [] { return tools::texts::cannotCreateWav("/run/user/1000/velmora/instance.sock", "Permission denied"); },
         "无法创建 WAV 文件 /run/user/1000/velmora/instance.sock: Permission denied",
         "cannot create WAV file /run/user/1000/velmora/instance.sock: Permission denied"},
        {"cannotOpen",
         [] { return tools::texts::cannotOpen("/run/user/1000/velmora/instance.sock", "Permission denied"); },
         "无法打开 /run/user/1000/velmora/instance.sock: Permission denied",
         "cannot open /run/user/1000/velmora/instance.sock: Permission denied"},
        {"deliveringToVirtualMic", [] { return tools::texts::deliveringToVirtualMic("Velmora"); },
         "正在送入 Velmora 虚拟麦克风（设备 Velmora）",
         "Delivering to the Velmora virtual microphone (device Velmora)"},
        {"playingOn", [] { return tools::texts::playingOn("USB Headset", "Velmora"); },
         "正在 USB Headset 上播放（设备 Velmora）", "Playing on USB Headset (device Velmora)"},
        {"cannotListen", [] { return tools::texts::cannotListen("Permission denied"); }, "无法监听：Permission denied",
         "cannot listen: Permission denied"},
        {"cannotListenOnPort", [] { return tools::texts::cannotListenOnPort("8439", "Permission denied"); },
         "端口 8439 无法监听：Permission denied", "cannot listen on port 8439: Permission denied"},
        {"listening", [] { return tools::texts::listening("8439"); }, "正在监听端口 8439", "Listening on port 8439"},
        {"pairingCode", [] { return tools::texts::pairingCode("0123456789ab"); }, "配对码：0123456789ab",
         "Pairing code: 0123456789ab"},
        {"pairingLink",
         [] { return tools::texts::pairingLink("velmora://pair/v1?host=192.168.1.20&code=0123456789ab"); },
         "配对链接：velmora://pair/v1?host=192.168.1.20&code=0123456789ab",
         "Pairing link: velmora://pair/v1?host=192.168.1.20&code=0123456789ab"},
        {"noPairingLink", [] { return tools::texts::noPairingLink(); },
         "配对链接：无（需要局域网地址或 .local 主机名，以及 12 位十六进制配对码）",
         "Pairing link: none (it needs a LAN address or .local host name and a 12-digit hex code)"},
        {"recordIt", [] { return tools::texts::recordIt("Velmora"); }, "录制：pw-record --target Velmora velmora.wav",
         "Record it: pw-record --target Velmora velmora.wav"},
        {"sendTestTone", [] { return tools::texts::sendTestTone("8439", "0123456789ab"); },
         "发送测试音：velmora-send --port 8439 --token 0123456789ab --tone 440",
         "Send a test tone: velmora-send --port 8439 --token 0123456789ab --tone 440"},
        {"listenerFailed", [] { return tools::texts::listenerFailed("Permission denied"); },
         "监听失败：Permission denied", "the listener failed: Permission denied"},
        {"received", [] { return tools::texts::received("42", "1600", "1.250"); },
         "共收到 42 个数据包，1600 个采样 (1.250 s)", "Received 42 packets, 1600 samples (1.250 s)"},
        {"sinkCounters", [] { return tools::texts::sinkCounters("12", "0", "40", "1"); },
         "接收端：补零帧（无数据）12，补零帧（忙）0，已播放的填补：40 ms，跳过的周期：1",
         "Sink: zero-filled frames (empty) 12, zero-filled frames (busy) 0, fill-ins played: 40 ms, skipped cycles: 1"},
        {"streamCounters", [] { return tools::texts::streamCounters("12", "0", "40", "1"); },
         "数据流期间：补零帧（无数据）12，补零帧（忙）0，已播放的填补：40 ms，跳过的周期：1",
         "During the stream: zero-filled frames (empty) 12, zero-filled frames (busy) 0, fill-ins played: 40 ms, "
         "skipped cycles: 1"},
        {"largestRatioDeviation", [] { return tools::texts::largestRatioDeviation("37"); }, "最大比率偏差：37 %",
         "Largest ratio deviation: 37 %"},
        {"concealed", [] { return tools::texts::concealed("120", "2", "0.4"); }, "隐藏：120 ms (2)，加快播放：0.4 s",
         "Concealed: 120 ms (2), played faster: 0.4 s"},
        {"controller", [] { return tools::texts::controller("48.0", "1024", "+35", "20", "5", "0"); },
         "控制器：目标 48.0 ms，读取大小 1024 个采样，时钟偏差 +35 ppm，开头补静音 20 ms，填补尾部 5，无法读取的积压 0",
         "Controller: target 48.0 ms, read size 1024 samples, clock offset +35 ppm, silence primed 20 ms, provisional "
         "tails 5, unreadable backlogs 0"},
    });
}

}  // namespace
}  // namespace velmora::core
