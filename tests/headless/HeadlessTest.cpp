// velmora --headless as a user runs it, in a private audio session:
// velmora-send plays the phone, velmora-halhost hosts the plug-in that the
// installer helper put into a plug-in directory of the test's own, and the
// test reads what the program prints, what reaches the plug-in's ring and
// how the program ends. Everything started here is stopped by its PID.
#include "velmora/delivery/DriverBridge.h"
#include "velmora/hal/CoreFoundation.h"
#include "velmora/hal/PipeWireAudioSystem.h"
#include "AudioSession.h"
#include "HostedSession.h"
#include "ToolProcess.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The name pactl reports when the plug-in's source is the default input. The installation test
// compares against it twice: it must differ before the launch and match afterwards.
constexpr const char* kVirtualSourceName = "com.velmora.driver.device";
constexpr const char* kTestCode = "0123456789ab";

// Polls every 100 ms on the steady clock, so a change of the wall clock cannot shorten or stretch
// the limit. The condition is tested before the time, so it runs at least once, and once more
// after the last sleep. A condition that blocks is not interrupted, so the call can last longer
// than the limit.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 60s) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// The number of samples waiting in the plug-in's ring, read through the push
// property; none when the device cannot be asked.
std::optional<std::uint32_t> ringCount() {
    // Looked up on each call instead of being kept, because the installation test takes the
    // plug-in away and brings it back, and an identifier from before need not name the new device.
    auto device = delivery::DriverBridge::installedDeviceID();
    if (!device) return std::nullopt;
    const AudioObjectPropertyAddress address{kVelmoraPushPropertySelector, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    // The property's value is a reference to a CFData object, so the size passed is that of the
    // pointer. The sample count is in the object's bytes.
    CFDataRef data = nullptr;
    UInt32 size = sizeof data;
    if (hal::audioSystem().getPropertyData(*device, address, 0, nullptr, &size, &data) != 0) return std::nullopt;
    cf::Owned<CFDataRef> owned(data);
    // The length must be exactly four bytes before the copy below: a shorter object would be read
    // past its end, and a longer one would not be a plain 32-bit count. Either gives no value,
    // which callers can tell from a count of 0.
    if (!owned || CFDataGetLength(owned.get()) != CFIndex(sizeof(std::uint32_t))) return std::nullopt;
    std::uint32_t count = 0;
    std::memcpy(&count, CFDataGetBytePtr(owned.get()), sizeof count);
    return count;
}

std::string defaultSource() {
    // The command's output ends in a newline, which is trimmed so that callers can compare the
    // bare name with ==. If nothing was printed, the result is an empty string.
    std::string out = runCommand("pactl get-default-source").output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// A listening socket that holds a loopback port.
class PortBlocker {
public:
    // The address leaves the port at 0, so the kernel picks a free one at bind and getsockname
    // then reports which. If a step fails, port_ stays 0, and the test checks for that before it
    // goes on.
    PortBlocker() {
        // Close-on-exec keeps the socket out of the programs the test starts, so the port is held
        // by this process alone and is free again once the destructor has run.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~PortBlocker() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// One hosted session serves the whole suite. The plug-in directory, the default source and the
// configuration directory therefore carry over from test to test, and a test that changes one must
// put it back or leave it to SetUp.
class Headless : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        try {
            // Set before any thread of this process starts: the children
            // inherit them, and --install-driver runs the helper directly
            // into the plug-in directory.
            HostedSession::Options options = hostedSessionDefaults();
            options.environment = {{"VELMORA_INSTALLER", VELMORA_TEST_INSTALLER},
                                   {"VELMORA_RESOURCE_DIR", VELMORA_TEST_RESOURCE_DIR}};
            hosted_ = std::make_unique<HostedSession>(options);
            configDir_ = fs::path(hosted_->session().directory()) / "config";
            fs::create_directories(configDir_);
            // Set separately from the options above because the directory lies inside the
            // session's own, whose path is known only once the session exists.
            hosted_->setEnvironment("VELMORA_CONFIG_DIR", configDir_.string());
        } catch (const std::exception& e) {
            // The message is kept so that SetUp can fail each test with the real cause. previous_
            // is still empty at this point, and TearDownTestSuite relies on that to know that no
            // audio system was swapped.
            setupError_ = e.what();
            return;
        }
        // ringCount asks hal::audioSystem(), so this process needs the PipeWire implementation
        // too, and it is made only after the private session is up. The one it replaces is kept
        // for the teardown.
        previous_ = hal::setAudioSystem(std::make_shared<hal::PipeWireAudioSystem>());
        if (!eventually([] { return delivery::DriverBridge::installedDeviceID().has_value(); }))
            setupError_ = "velmora-halhost never published the Velmora source";
    }

    static void TearDownTestSuite() {
        // The PipeWire audio system is replaced before hosted_ is reset, so that it is not left
        // installed while the session it was made for goes away.
        if (previous_) hal::setAudioSystem(previous_);
        previous_.reset();
        hosted_.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(setupError_.empty()) << setupError_;
        // Waiting once for the suite is not enough: the installation test removes the plug-in and
        // has it installed again, so the device may be new or still on its way when the next test
        // begins.
        ASSERT_TRUE(eventually([] { return delivery::DriverBridge::installedDeviceID().has_value(); }));
        // Drops the auto-start setting an earlier test may have written. A missing file is no
        // error here. The rest of the directory stays as it is.
        fs::remove(configDir_ / "settings.json");
    }

    // Puts --headless in front, so that tests name only the options they are about. The program is
    // left running: a test either signals it and waits, or waits for it to end by itself.
    static std::unique_ptr<ToolProcess> startVelmora(std::vector<std::string> args) {
        args.insert(args.begin(), "--headless");
        return std::make_unique<ToolProcess>(VELMORA_TEST_VELMORA, args);
    }

    // Runs in the background, unlike the runTool call in the first test, because the loopback
    // recording has to take place while the tone is still arriving.
    static std::unique_ptr<ToolProcess> sendTone(const std::string& port, const std::string& token, int seconds) {
        return std::make_unique<ToolProcess>(
            VELMORA_TEST_SEND, std::vector<std::string>{"--port", port, "--token", token, "--tone", "440", "--seconds",
                                                        std::to_string(seconds)});
    }

    static std::unique_ptr<HostedSession> hosted_;
    static std::shared_ptr<hal::AudioSystem> previous_;
    static std::string setupError_;
    static fs::path configDir_;
};

std::unique_ptr<HostedSession> Headless::hosted_;
std::shared_ptr<hal::AudioSystem> Headless::previous_;
std::string Headless::setupError_;
fs::path Headless::configDir_;

TEST_F(Headless, ReceivesAToneAndEmptiesTheRingOnSIGTERM) {
    const std::string port = std::to_string(unusedPort());
    auto velmora = startVelmora({"--start-receiver", "--port", port});

    // The pairing details come first.
    auto link = velmora->waitForLine("Pairing link: ");
    ASSERT_TRUE(link) << velmora->out() << velmora->err();
    auto code = velmora->waitForLine("Pairing code: ");
    ASSERT_TRUE(code) << velmora->out();
    // Twelve characters is the only length a pairing link can carry, as the stored-code test below
    // spells out.
    ASSERT_EQ(code->size(), 12u) << *code;
    auto host = velmora->waitForLine("LAN host: ");
    ASSERT_TRUE(host);
    if (*link != "none (this machine has no private LAN address and its host name is not a .local name)") {
        EXPECT_EQ(*link, "velmora://pair/v1?host=" + *host + "&code=" + *code);
    }
    EXPECT_TRUE(velmora->waitForLine("Device: Velmora"));
    EXPECT_TRUE(velmora->waitForLine("Status: Ready"));

    // Then the session, fed by a three-second tone.
    EXPECT_EQ(velmora->waitForLine("Listening on port "), port);
    // The sender starts only after this line, so that it does not try to connect before the
    // program is ready for it.
    ASSERT_TRUE(velmora->waitForLine("Status: Waiting for Watch")) << velmora->out() << velmora->err();
    ToolResult sent = runTool(VELMORA_TEST_SEND, {"--port", port, "--token", *code, "--tone", "440", "--seconds", "3"});
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_TRUE(velmora->waitForLine("Status: Receiving")) << velmora->out();
    EXPECT_TRUE(velmora->waitForLine("Level ")) << velmora->out();
    // Nothing records the source, so the ring keeps what arrived last.
    auto held = ringCount();
    ASSERT_TRUE(held);
    // Without this check the zero expected after the stop would prove nothing, as a ring that
    // never received anything is empty too.
    EXPECT_GT(*held, 0u);

    velmora->signal(SIGTERM);
    EXPECT_EQ(velmora->wait(), 0) << velmora->err();
    // The newlines on both sides make this match a whole line, not a part of a longer one.
    EXPECT_NE(velmora->out().find("\nStatus: Stopped\n"), std::string::npos) << velmora->out();
    // Both sinks were shut down before the program ended: the bridge's stop
    // emptied the ring.
    EXPECT_EQ(ringCount(), std::optional<std::uint32_t>(0));
    // The program's own errors start with this prefix, as the command-line test shows. Other text
    // on stderr, from a library for example, does not fail the test.
    EXPECT_EQ(velmora->err().find("velmora: "), std::string::npos) << velmora->err();
}

TEST_F(Headless, ThePairingCodeIsKeptAcrossLaunches) {
    auto first = startVelmora({"--port", "0"});
    auto code = first->waitForLine("Pairing code: ");
    ASSERT_TRUE(code) << first->err();
    first->signal(SIGTERM);
    // The first run must be over before the second starts, so that the second finds what the first
    // left behind. One run ends by SIGTERM and the other by SIGINT, so both signals are shown to
    // give status 0.
    ASSERT_EQ(first->wait(), 0) << first->err();

    auto second = startVelmora({"--port", "0"});
    EXPECT_EQ(second->waitForLine("Pairing code: "), code);
    second->signal(SIGINT);
    EXPECT_EQ(second->wait(), 0) << second->err();
}

TEST_F(Headless, APortInUseEndsTheProgramWithTheListenerFailure) {
    PortBlocker blocker;
    // Port 0 would ask for any free port, and the program would then listen without trouble
    // instead of failing.
    ASSERT_NE(blocker.port(), 0);
    auto velmora = startVelmora({"--start-receiver", "--port", std::to_string(blocker.port())});
    // No signal is sent: the program has to end by itself, with 1 for a failed listener.
    EXPECT_EQ(velmora->wait(), 1);
    const std::string expected = "\nStatus: Listener failed: " + std::system_category().message(EADDRINUSE) + "\n";
    EXPECT_NE(velmora->out().find(expected), std::string::npos) << velmora->out();
}

TEST_F(Headless, WithAutoStartOffNothingStartsAndItSaysWhy) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the program starts and reads it.
    std::ofstream(configDir_ / "settings.json") << R"({"autoStartReceiver": false})";
    auto velmora = startVelmora({"--port", "0"});
    // Status 0, because not starting is what the user's setting asks for. A failed listener or a
    // missing device gives 1.
    EXPECT_EQ(velmora->wait(), 0);
    EXPECT_NE(
        velmora->out().find("\nAuto-start is off, so reception did not start; use --start-receiver to start it.\n"),
        std::string::npos)
        << velmora->out();
    EXPECT_EQ(velmora->out().find("Listening on port"), std::string::npos) << velmora->out();
}

// The launch actions in their order: installation, default input, then the
// session, in which the loopback test records the tone.
TEST_F(Headless, InstallsMakesTheDefaultInputAndRecordsTheLoopbackTest) {
    ASSERT_NE(defaultSource(), kVirtualSourceName) << "the session starts with its own default source";
    // A machine without the plug-in, so that "ready" means the device the
    // installation brought (a reinstall would replace the device under the
    // session a moment later).
    fs::remove_all(fs::path(std::getenv("VELMORA_HAL_PLUGIN_DIR")) / "VelmoraDriver.driver");
    // Removing the files is not enough; the host must also have withdrawn the device, or the
    // program would find the old one and not report the microphone as missing.
    ASSERT_TRUE(eventually([] { return !delivery::DriverBridge::installedDeviceID().has_value(); }))
        << "velmora-halhost kept the removed plug-in";
    auto velmora = startVelmora({"--install-driver", "--make-default", "--record-test", "--port", "0"});
    auto code = velmora->waitForLine("Pairing code: ");
    ASSERT_TRUE(code) << velmora->err();
    EXPECT_TRUE(velmora->waitForLine("Virtual microphone: not installed")) << velmora->out();
    ASSERT_TRUE(velmora->waitForLine("Driver: Velmora virtual microphone is ready.", 120s))
        << velmora->out() << velmora->err();
    EXPECT_TRUE(velmora->waitForLine("Default input: now Velmora")) << velmora->out();
    // With --port 0 the system chooses the port, so the sender has to be given the number printed
    // here.
    auto port = velmora->waitForLine("Listening on port ");
    ASSERT_TRUE(port) << velmora->out();
    // Thirty seconds of tone outlast the ten-second recording, with room for the time it takes to
    // begin.
    auto sender = sendTone(*port, *code, 30);
    EXPECT_TRUE(velmora->waitForLine("Loopback test: Recording 10 seconds")) << velmora->out();
    ASSERT_TRUE(velmora->waitForLine("Loopback test: Recording ready", 90s)) << velmora->out();
    auto file = velmora->waitForLine("Test recording: ");
    ASSERT_TRUE(file) << velmora->out();
    // libsndfile expects the format field to be zero when a file is opened for reading, hence the
    // empty braces.
    SF_INFO info{};
    SNDFILE* recording = sf_open(file->c_str(), SFM_READ, &info);
    ASSERT_NE(recording, nullptr) << *file;
    // The format field holds the container and the sample encoding together. The mask keeps the
    // container, so the encoding may be anything.
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_CAF);
    EXPECT_GT(info.frames, 0);
    sf_close(recording);
    EXPECT_EQ(defaultSource(), kVirtualSourceName);

    velmora->signal(SIGINT);
    EXPECT_EQ(velmora->wait(), 0) << velmora->err();
    // Stopping the session ends the test and removes its recording.
    EXPECT_FALSE(fs::exists(*file));
    // The session is shared, so its own default source is put back. A default left on the plug-in
    // would break the check this test opens with if it ran again.
    runCommand(std::string("pactl set-default-source ") + AudioSession::kDuplexName);
}

// --- Without the platform ---------------------------------------------------------

TEST(HeadlessWithoutAudioServer, AskedToReceiveItSaysWhyItCannotAndExits1) {
    // An empty runtime directory: no PipeWire, and certainly not the user's.
    char runtime[] = "/tmp/velmora-headless-empty-XXXXXX";
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    ASSERT_NE(::mkdtemp(runtime), nullptr);
    const std::string config = std::string(runtime) + "/config";
    // The env command changes the variables for the child only. PIPEWIRE_REMOTE is removed because
    // it could name a server outside the empty directory.
    ToolResult r =
        runTool("/usr/bin/env", {"-u", "PIPEWIRE_REMOTE", std::string("XDG_RUNTIME_DIR=") + runtime,
                                 std::string("PIPEWIRE_RUNTIME_DIR=") + runtime, "VELMORA_CONFIG_DIR=" + config,
                                 VELMORA_TEST_VELMORA, "--headless", "--start-receiver", "--port", "0"});
    fs::remove_all(runtime);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("\nDevice: none\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nThere is no device to send the audio to (is PipeWire running?), so reception did not "
                         "start.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Listening on port"), std::string::npos) << r.out;
}

// A private runtime directory without PipeWire and a session bus address
// that leads nowhere (so no keyring either): velmora --headless prints the
// pairing details and ends, as there is no device to receive on.
class HeadlessPairingDetails : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/velmora-headless-pairing-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        runtime_ = pattern;
    }
    void TearDown() override { fs::remove_all(runtime_); }

    ToolResult run(const fs::path& config, const std::vector<std::string>& environment = {}) {
        std::vector<std::string> args{"-u",
                                      "PIPEWIRE_REMOTE",
                                      "XDG_RUNTIME_DIR=" + runtime_.string(),
                                      "PIPEWIRE_RUNTIME_DIR=" + runtime_.string(),
                                      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (runtime_ / "no-bus").string(),
                                      "VELMORA_CONFIG_DIR=" + config.string()};
        // The extra variables must come before the program's path: env takes assignments only up
        // to the command, and later ones would reach velmora as arguments.
        args.insert(args.end(), environment.begin(), environment.end());
        args.insert(args.end(), {VELMORA_TEST_VELMORA, "--headless", "--port", "0"});
        return runTool("/usr/bin/env", args);
    }

    // Returns what follows the prefix on each matching line, in order, so callers can check both
    // the text and how often it appears. From "Status: Ready\nPairing code: 12ab" with the prefix
    // "Pairing code: " it returns the single entry "12ab", although the last line has no newline.
    static std::vector<std::string> linesStartingWith(const std::string& out, const std::string& prefix) {
        std::vector<std::string> found;
        std::size_t start = 0;
        while (start < out.size()) {
            std::size_t end = out.find('\n', start);
            if (end == std::string::npos) end = out.size();
            const std::string line = out.substr(start, end - start);
            if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
            start = end + 1;
        }
        return found;
    }

    fs::path runtime_;
};

TEST_F(HeadlessPairingDetails, AStoredCodeIsPrintedEscapedAndKeptAsStored) {
    struct Case {
        const char* name;
        std::string stored;
        std::string shown;
        bool linkable;  // a pairing link can carry it
    };
    const Case cases[] = {
        {"clears the screen", "\x1b[2J\x1b[Hab12c", "\\x1b[2J\\x1b[Hab12c", false},
        {"bell and backspace", "0123\a\b456789", "0123\\x07\\x08456789", false},
        {"right-to-left override",
         "abc\xe2\x80\xae"
         "dcba1234",
         "abc\\u202edcba1234", false},
        {"hex code", "0123456789ab", "0123456789ab", true},
    };
    const std::string codeReason =
        "none (a link carries only a pairing code of 12 characters 0-9 and a-f, and this code is not one; enter "
        "the code on the phone by hand)";
    for (const auto& c : cases) {
        const fs::path config = runtime_ / "config";
        fs::create_directories(config);
        { std::ofstream(config / "pairing-code", std::ios::binary) << c.stored << "\n"; }
        ToolResult r = run(config);
        EXPECT_EQ(r.status, 0) << c.name << r.err;
        for (const char ch : r.out) {
            // Where char is signed, a UTF-8 byte such as 0xe2 would be -30 and fall among the
            // control bytes. As unsigned it is 226 and passes. Below 0x20 only the newline is
            // accepted, and 0x7f is refused.
            const auto byte = static_cast<unsigned char>(ch);
            EXPECT_TRUE(byte >= 0x20 ? byte != 0x7f : ch == '\n') << c.name << ": control byte " << int(byte);
        }
        // Comparing the whole list also requires that the code is printed exactly once. A raw
        // U+202E, whose bytes the loop above lets through, would fail here.
        EXPECT_EQ(linesStartingWith(r.out, "Pairing code: "), std::vector<std::string>{c.shown}) << c.name;
        const auto link = linesStartingWith(r.out, "Pairing link: ");
        ASSERT_EQ(link.size(), 1u) << c.name << r.out;
        if (c.linkable) {
            // Only the reason is ruled out, because the line may hold a link or the sentence about
            // a missing LAN address, depending on the machine.
            EXPECT_NE(link[0], codeReason) << c.name;
        } else {
            EXPECT_EQ(link[0], codeReason) << c.name << ": the link line gives the true reason";
        }
        EXPECT_EQ(linesStartingWith(r.out, "The pairing code could not be saved").size(), 0u) << c.name;
        // The phone may use the code already: it stays as it was stored.
        std::ifstream in(config / "pairing-code", std::ios::binary);
        const std::string kept{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_EQ(kept, c.stored + "\n") << c.name;
        // Each case starts from a directory holding only its own code, without anything the
        // previous run wrote.
        fs::remove_all(config);
    }
}

TEST_F(HeadlessPairingDetails, ACodeThatCannotBeStoredIsAnnouncedOnceInTheUsersLanguage) {
    // A regular file where the configuration directory's parent must be:
    // nothing can be created below it, not even by root.
    std::ofstream(runtime_ / "blocked") << "x";
    const fs::path config = runtime_ / "blocked" / "velmora";

    ToolResult first = run(config);
    EXPECT_EQ(first.status, 0) << first.err;
    // The prefix is cut off, so each entry holds the rest of the line, in which the next check
    // looks for the advice about the changing code.
    const auto warnings = linesStartingWith(first.out, "The pairing code could not be saved: ");
    ASSERT_EQ(warnings.size(), 1u) << first.out;
    EXPECT_NE(warnings[0].find("The code will change the next time Velmora starts"), std::string::npos) << warnings[0];

    // It says the truth: the next launch shows another code.
    ToolResult second = run(config, {"LANGUAGE=zh_CN"});
    EXPECT_EQ(second.status, 0) << second.err;
    const auto firstCode = linesStartingWith(first.out, "Pairing code: ");
    const auto secondCode = linesStartingWith(second.out, "配对码：");
    // Both sizes are checked first: a missing code would make the two lists differ and let the
    // comparison below pass for the wrong reason.
    ASSERT_EQ(firstCode.size(), 1u);
    ASSERT_EQ(secondCode.size(), 1u) << second.out;
    EXPECT_NE(firstCode, secondCode);
    EXPECT_EQ(linesStartingWith(second.out, "配对码无法保存：").size(), 1u) << second.out;
}

TEST_F(HeadlessPairingDetails, ASettingsFileReadInPartIsAnnouncedInTheUsersLanguage) {
    const fs::path config = runtime_ / "config";
    fs::create_directories(config);
    // 1e400 is valid JSON but beyond the range of a double, which ends near 1.8e308. The setting
    // beside it is well formed, so the file can be read in part.
    std::ofstream(config / "settings.json") << R"({"x": 1e400, "autoStartReceiver": false})";
    const std::string file = (config / "settings.json").string();
    struct Case {
        std::vector<std::string> environment;
        std::string line;
    };
    const Case cases[] = {
        {{"LANGUAGE=en"}, "Some settings in " + file + " could not be read; Velmora uses the ones it could"},
        {{"LANGUAGE=zh_CN"}, "无法读取设置文件 " + file + " 中的部分设置"},
    };
    for (const auto& c : cases) {
        ToolResult r = run(config, c.environment);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(linesStartingWith(r.out, c.line).size(), 1u) << r.out;
    }
}

TEST(HeadlessCommandLine, BadArgumentsExitWithStatus2AndTheUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string reason;
    };
    // One case for each way the arguments can be wrong: an unknown option, a missing value, a port
    // above 65535, a value where none belongs, and an option used without the one it needs.
    const Case cases[] = {
        {{"--headless", "--bogus"}, "velmora: unknown argument: --bogus"},
        {{"--headless", "--port"}, "velmora: option needs a value: --port"},
        {{"--headless", "--port", "70000"}, "velmora: invalid port (expected 0 to 65535): \"70000\""},
        {{"--headless=1"}, "velmora: option takes no value: --headless=1"},
        {{"--record-test"}, "velmora: --record-test needs --headless"},
    };
    for (const auto& c : cases) {
        ToolResult r = runTool(VELMORA_TEST_VELMORA, c.args);
        EXPECT_EQ(r.status, 2) << c.args.back();
        // Searching backwards from position 0 can only match at the start, so the reason must be
        // the first thing on stderr with the usage on the next line.
        EXPECT_EQ(r.err.rfind(c.reason + "\nusage: velmora ", 0), 0u) << r.err;
        EXPECT_EQ(r.out, "") << c.args.back();
    }
    // Help that was asked for is a result, not an error: the same usage text goes to stdout and
    // the status is 0.
    ToolResult help = runTool(VELMORA_TEST_VELMORA, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: velmora ", 0), 0u) << help.out;
}

}  // namespace
}  // namespace velmora::test
