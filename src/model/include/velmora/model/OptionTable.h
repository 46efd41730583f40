// Every option of `velmora` in one table: its member in settings.json, its
// switches on the command line, its default, its line in the usage (English
// and Simplified Chinese) and its paragraph in the manual page. The
// command-line parser, both usage texts, the manual page's synopsis and
// option list (generated at build time), the settings store's known keys and
// the model's reading of each setting all come from here, so an option is
// declared once: a new one is a row below (and its OptionId).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace velmora::model {

// One per row of kOptionTable, in the table's order.
enum class OptionId : std::uint8_t {
    headless,
    startReceiver,
    port,
    installDriver,
    makeDefault,
    recordTest,
    latencyControl,
    noiseSuppression,
    background,
    version,
    help,
    autoStartReceiver,
    didShowVirtualMicSetup,
    legacyPairingCode,
};

enum class OptionKind : std::uint8_t {
    flag,    // a switch for this run only, no setting: given or not
    answer,  // a switch the program answers and exits on (--help, --version):
             // not in the synopsis, and no other switch needs anything of it
    port,    // a switch with a port number (0 to 65535), for this run only
    toggle,  // a boolean setting; its switches choose for this run, over the setting
    text,    // a string setting, with no switch
};

struct OptionText {
    std::string_view english;
    std::string_view chinese;
};

struct OptionSwitch {
    std::string_view name{};       // "--no-latency-control"; empty: no switch
    std::string_view shortName{};  // another spelling ("-h"); empty: none
    bool chooses = true;           // a toggle's value for this run when this switch is given
    // The usage's help, one line per '\n' (lines of 80 columns or so, kept as
    // written). A switch with help is in the synopsis and the usage's list;
    // one without is named in a sibling's help and has only its manual entry.
    OptionText usage{};
    std::string_view manual{};  // the manual's paragraph (scdoc markup), one line per '\n'
};

struct OptionSpec {
    OptionId id;
    OptionKind kind;
    // The member of settings.json; none for an option of the command line only.
    const char* settingKey = nullptr;
    // A toggle's value when neither the command line nor the setting says (a
    // stored value of another type counts as not saying).
    bool defaultOn = false;
    // A port's value when the command line gives none.
    std::uint16_t defaultPort = 0;
    // Refused without --headless: the window offers it as a command instead.
    bool headlessOnly = false;
    // What the usage calls a switch's value (--port P); empty: it takes none.
    OptionText valueName{};
    OptionSwitch switches[2]{};
};

inline constexpr OptionSpec kOptionTable[] = {
    {
        .id = OptionId::headless,
        .kind = OptionKind::flag,
        .switches = {{
            .name = "--headless",
            .usage = {"run without a window; pairing details and status go to the terminal",
                      "不使用窗口运行，在终端中显示配对信息和状态"},
            .manual = "Run without a window; pairing details and status go to the terminal.",
        }},
    },
    {
        .id = OptionId::startReceiver,
        .kind = OptionKind::flag,
        .switches = {{
            .name = "--start-receiver",
            .usage = {"start receiving at launch", "启动后立即开始接收"},
            .manual = "Start receiving at launch. Without it, reception starts by itself when\n"
                      "auto-start is on (the default) and the selected device is the virtual\n"
                      "microphone or another device with input streams.",
        }},
    },
    {
        .id = OptionId::port,
        .kind = OptionKind::port,
        .defaultPort = 8439,
        .valueName = {"P", "端口"},
        .switches = {{
            .name = "--port",
            .usage = {"port to listen on (default 8439, which the phone app uses;\n"
                      "0 picks a free port)",
                      "监听端口（默认 8439，手机应用使用此端口；0 表示任选空闲端口）"},
            .manual = "Listen on port _P_ instead of 8439, the port the phone app uses. 0 picks\n"
                      "a free port and prints it as \"Listening on port _P_\".",
        }},
    },
    {
        .id = OptionId::installDriver,
        .kind = OptionKind::flag,
        .headlessOnly = true,
        .switches = {{
            .name = "--install-driver",
            .usage = {"install the Velmora virtual microphone (with --headless)",
                      "安装 Velmora 虚拟麦克风（需要 --headless）"},
            .manual = "Install the Velmora virtual microphone first. This runs the installer\n"
                      "helper through *pkexec*(1), which asks for administrator approval. Needs\n"
                      "*--headless*; the window offers it as a button.",
        }},
    },
    {
        .id = OptionId::makeDefault,
        .kind = OptionKind::flag,
        .headlessOnly = true,
        .switches = {{
            .name = "--make-default",
            .usage = {"make the virtual microphone the default input (with --headless)",
                      "把虚拟麦克风设为默认输入设备（需要 --headless）"},
            .manual = "Make the virtual microphone the default input device. Needs *--headless*.",
        }},
    },
    {
        .id = OptionId::recordTest,
        .kind = OptionKind::flag,
        .headlessOnly = true,
        .switches = {{
            .name = "--record-test",
            .usage = {"once receiving, record the 10-second loopback test and print\n"
                      "the result (with --headless)",
                      "接收开始后录制 10 秒环回测试并显示结果（需要 --headless）"},
            .manual = "Once receiving, record the ten-second loopback test and print the result\n"
                      "and the recording's path; the recording is removed when reception stops.\n"
                      "Needs *--headless*.",
        }},
    },
    {
        // Fixed for each session when it starts.
        .id = OptionId::latencyControl,
        .kind = OptionKind::toggle,
        .settingKey = "latencyControl",
        .defaultOn = true,
        .switches =
            {
                {
                    .name = "--no-latency-control",
                    .chooses = false,
                    .usage = {"turn latency control off (on by default: it keeps the delay\n"
                              "steady and fills in late packets; the setting\n"
                              "latencyControl: false turns it off too, --latency-control on)",
                              "关闭延迟控制（默认开启：保持延迟稳定并填补迟到的数据包；\n"
                              "设置 latencyControl: false 也可关闭，--latency-control 强制开启）"},
                    .manual = "Turn latency control off for this run. It is on by default: the delay\n"
                              "is sized from how late packets arrive, the audio is resampled within\n"
                              "±3 % so that it stays there instead of growing after network stalls or\n"
                              "from clock drift, a stall's backlog is played faster at the same pitch,\n"
                              "and late packets are filled in with the last sound fading into quiet\n"
                              "noise instead of silence. Turn it off on a link so clean that every\n"
                              "millisecond counts, or to hear the packets exactly as they came. The\n"
                              "setting *latencyControl* set to false in _settings.json_ turns it off\n"
                              "for every run.",
                },
                {
                    .name = "--latency-control",
                    .chooses = true,
                    .manual = "Turn latency control on for this run, whatever the setting says.",
                },
            },
    },
    {
        // Read when the model is made; the window's switch changes it later,
        // running session and setting alike.
        .id = OptionId::noiseSuppression,
        .kind = OptionKind::toggle,
        .settingKey = "noiseSuppression",
        // Off, so the voice reaches other programs as the watch heard it unless asked.
        .defaultOn = false,
        .switches =
            {
                {
                    .name = "--noise-suppression",
                    .chooses = true,
                    .usage = {"turn noise suppression on: steady background noise such as a\n"
                              "fan or mains hum is taken down (off by default; the setting\n"
                              "noiseSuppression: true turns it on too, --no-noise-suppression off)",
                              "开启降噪：减弱风扇、嗡嗡声等持续的背景噪声（默认关闭；\n"
                              "设置 noiseSuppression: true 也可开启，--no-noise-suppression 强制关闭）"},
                    .manual = "Turn noise suppression on for this run. Steady background noise (a fan,\n"
                              "air conditioning, mains hum) is taken out of the voice before it reaches\n"
                              "the virtual microphone or the speakers; sounds that come and go, such as\n"
                              "typing, pass as they are. It adds 6 ms of delay and is off by default.\n"
                              "The setting *noiseSuppression* set to true in _settings.json_ turns it on\n"
                              "for every run, and so does the \"Noise Suppression\" box in the window,\n"
                              "which also changes a running session at once.",
                },
                {
                    .name = "--no-noise-suppression",
                    .chooses = false,
                    .manual = "Turn noise suppression off for this run, whatever the setting says.",
                },
            },
    },
    {
        .id = OptionId::background,
        .kind = OptionKind::flag,
        .switches = {{
            .name = "--background",
            .usage = {"start in the tray without the window when a tray is there\n"
                      "(how Velmora opens at login)",
                      "有系统托盘时只在托盘中启动，不打开窗口（登录时打开用）"},
            .manual = "Start in the tray without opening the window, when a tray host (a\n"
                      "StatusNotifierItem watcher) answers; without one the window opens as\n"
                      "usual. This is how Velmora starts when \"Open at Login\" is ticked in its\n"
                      "window, which writes _$XDG_CONFIG_HOME/autostart/velmora.desktop_.",
        }},
    },
    {
        .id = OptionId::version,
        .kind = OptionKind::answer,
        .switches = {{
            .name = "--version",
            .usage = {"print the version and exit", "显示版本并退出"},
            .manual = "Print the program's name and version, and exit.",
        }},
    },
    {
        .id = OptionId::help,
        .kind = OptionKind::answer,
        .switches = {{
            .name = "--help",
            .shortName = "-h",
            .usage = {"show this help", "显示此帮助"},
            .manual = "Print the usage, and exit.",
        }},
    },
    {
        // A missing value, or one of another type, counts as on.
        .id = OptionId::autoStartReceiver,
        .kind = OptionKind::toggle,
        .settingKey = "autoStartReceiver",
        .defaultOn = true,
    },
    {
        // Whether the window offered once to install the virtual microphone.
        .id = OptionId::didShowVirtualMicSetup,
        .kind = OptionKind::toggle,
        .settingKey = "didShowVirtualMicSetup",
    },
    {
        // Where an earlier version kept the pairing code; moved to the
        // credential store when read.
        .id = OptionId::legacyPairingCode,
        .kind = OptionKind::text,
        .settingKey = "pairingCode",
    },
};

inline constexpr std::size_t kOptionCount = std::size(kOptionTable);

constexpr const OptionSpec& optionSpec(OptionId id) { return kOptionTable[static_cast<std::size_t>(id)]; }

// What the table promises its readers; a row that breaks a promise does not compile.
namespace option_table_checks {
constexpr bool rowsInIdOrder() {
    for (std::size_t i = 0; i < kOptionCount; ++i)
        if (kOptionTable[i].id != static_cast<OptionId>(i)) return false;
    return true;
}
constexpr bool switchesAreWellFormed() {
    for (const OptionSpec& option : kOptionTable) {
        const bool setting = option.settingKey != nullptr;
        const bool commandLineOnly =
            option.kind == OptionKind::flag || option.kind == OptionKind::answer || option.kind == OptionKind::port;
        if (setting == commandLineOnly) return false;
        if (option.kind == OptionKind::text && !option.switches[0].name.empty()) return false;
        if (commandLineOnly && option.switches[0].name.empty()) return false;
        if ((option.kind == OptionKind::port) != !option.valueName.english.empty()) return false;
        bool listed = false;
        for (const OptionSwitch& s : option.switches) {
            if (s.name.empty()) {
                if (!s.shortName.empty() || !s.manual.empty() || !s.usage.english.empty()) return false;
                continue;
            }
            // Every switch has its manual entry; one with help has it in both languages.
            if (!s.name.starts_with("--") || s.manual.empty()) return false;
            if (s.usage.english.empty() != s.usage.chinese.empty()) return false;
            listed = listed || !s.usage.english.empty();
        }
        // The usage lists each option with a switch once.
        if (!option.switches[0].name.empty() && !listed) return false;
        // A toggle's two switches choose differently.
        if (!option.switches[1].name.empty() && option.switches[0].chooses == option.switches[1].chooses) return false;
    }
    return true;
}
static_assert(rowsInIdOrder(), "kOptionTable's rows must be in OptionId's order");
static_assert(switchesAreWellFormed(), "a row of kOptionTable is incomplete or contradicts its kind");
}  // namespace option_table_checks

// ---------------------------------------------------------------------------
// What the command line gave for each option of the table: a flag or a
// toggle's choice is a bool, a port a number; none where the command line
// said nothing.
using OptionValue = std::variant<bool, std::uint16_t>;

class OptionValues {
public:
    void set(OptionId id, OptionValue value) { values_[index(id)] = value; }
    const std::optional<OptionValue>& given(OptionId id) const { return values_[index(id)]; }
    // A flag or an answer: whether it was given.
    bool flag(OptionId id) const { return choice(id).value_or(false); }
    // A toggle's choice for this run; none: the setting decides.
    std::optional<bool> choice(OptionId id) const {
        const auto& value = given(id);
        if (const bool* b = value ? std::get_if<bool>(&*value) : nullptr) return *b;
        return std::nullopt;
    }
    // A port: the command line's, else the table's default.
    std::uint16_t port(OptionId id) const {
        const auto& value = given(id);
        if (const std::uint16_t* p = value ? std::get_if<std::uint16_t>(&*value) : nullptr) return *p;
        return optionSpec(id).defaultPort;
    }
    friend bool operator==(const OptionValues&, const OptionValues&) = default;

private:
    static std::size_t index(OptionId id) { return static_cast<std::size_t>(id); }
    std::array<std::optional<OptionValue>, kOptionCount> values_{};
};

}  // namespace velmora::model
