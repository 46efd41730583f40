// End-to-end tests of velmora-send and velmora-receive over loopback: the
// tools run as processes, against each other or against a scripted server.
#include "velmora/tools/AudioSource.h"
#include "velmora/tools/UploadClient.h"
#include "ToolProcess.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <numbers>
#include <optional>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
using velmora::test::runTool;
using velmora::test::ToolProcess;

const std::string kSend = VELMORA_TEST_SEND;
const std::string kReceive = VELMORA_TEST_RECEIVE;
// Twelve characters from 0-9 and a-f, the same form as the codes the receiver makes up itself.
const std::string kToken = "0123456789ab";

// Takes the expected samples from the tools' own ToneSource, so a recording can be compared for
// equality and not just within a tolerance.
std::vector<std::int16_t> tone(double hz, std::size_t count) {
    velmora::tools::ToneSource source(hz);
    std::vector<std::int16_t> samples(count);
    source.read(samples);
    return samples;
}

struct WavContents {
    SF_INFO info{};
    std::vector<std::int16_t> samples;
};

// A file that cannot be opened is recorded as a failure and gives empty samples, so the caller's
// comparison still runs. Files of another sample format come back converted to 16 bits by
// sf_read_short.
WavContents readWav(const fs::path& path) {
    WavContents w;
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &w.info);
    if (!f) {
        ADD_FAILURE() << "cannot open " << path << ": " << sf_strerror(nullptr);
        return w;
    }
    // A frame holds one sample for each channel, so 8000 stereo frames need room for 16000 values.
    w.samples.resize(static_cast<std::size_t>(w.info.frames * w.info.channels));
    sf_read_short(f, w.samples.data(), static_cast<sf_count_t>(w.samples.size()));
    sf_close(f);
    return w;
}

void writeSoundFile(const fs::path& path, int format, int rate, int channels, const std::vector<float>& interleaved) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    // ASSERT_NE returns from this helper alone, which therefore has to return void; the calling
    // test goes on and has the failure recorded.
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    // The count is in frames, not values: 48000 interleaved stereo floats are 24000 frames.
    sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / channels));
    sf_close(f);
}

// velmora-receive on a free port, until stop().
class ReceiveProcess {
public:
    // A list passed by the caller replaces the default one completely. It has to bring its own
    // --token, or leave the receiver to find or make a code some other way.
    explicit ReceiveProcess(std::vector<std::string> extra = {"--token", kToken}) {
        std::vector<std::string> args{"--port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        process_ = std::make_unique<ToolProcess>(kReceive, args);
        // Port 0 lets the receiver pick a free port, read back from this line. The three waits
        // have to follow the order in which the receiver prints, because waitForLine does not
        // offer a line again once it has gone past it.
        auto port = process_->waitForLine("Listening on port ");
        // The ASSERT macros return from a function and cannot be used in a constructor. GoogleTest
        // reports the exception as a failure of the test instead.
        if (!port) throw std::runtime_error("velmora-receive did not start: " + process_->err());
        port_ = std::stoi(*port);
        auto code = process_->waitForLine("Pairing code: ");
        if (!code) throw std::runtime_error("velmora-receive printed no pairing code");
        code_ = *code;
        auto link = process_->waitForLine("Pairing link: ");
        if (!link) throw std::runtime_error("velmora-receive printed no pairing link line");
        link_ = *link;
    }

    std::string port() const { return std::to_string(port_); }
    const std::string& code() const { return code_; }
    const std::string& link() const { return link_; }
    ToolProcess& process() { return *process_; }

    // Ends it the way a user does (Ctrl+C); returns its exit status.
    int stop() {
        process_->signal(SIGINT);
        // wait reads the pipes to their end, so the packet lines are complete once this returns.
        return process_->wait();
    }

    // Sample counts of the packet lines, in order (call after stop()).
    std::vector<std::size_t> packetSizes() const {
        // "packet 3: 1600 samples, RMS ..."
        std::vector<std::size_t> sizes;
        for (const auto& line : process_->outLines()) {
            auto colon = line.find(": ");
            auto unit = line.find(" samples, RMS ");
            // Other lines of the receiver's output are passed over, so a caller sees an empty list
            // when no packet was reported.
            if (line.rfind("packet ", 0) != 0 || colon == std::string::npos || unit == std::string::npos) continue;
            // In "packet 3: 1600 samples, RMS" the colon is at 8 and the unit at 14, so this takes
            // 14 - 8 - 2 = 4 characters from offset 10: "1600".
            sizes.push_back(std::stoul(line.substr(colon + 2, unit - colon - 2)));
        }
        return sizes;
    }

private:
    std::unique_ptr<ToolProcess> process_;
    int port_ = 0;
    std::string code_;
    std::string link_;
};

// Gives each test a new directory of its own under /tmp, so files such as received.wav cannot meet
// those of another test, and removes it with its contents afterwards.
class ToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the Xs, so this has to be an array that can be
        // changed, and dir_ is taken from it after the call.
        char pattern[] = "/tmp/velmora-tools-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

TEST_F(ToolsTest, PacketsCarryTheRequestedSampleCounts) {
    struct Case {
        std::string seconds;
        std::string packetMs;
        std::string connections;
        bool burst;
        std::vector<std::size_t> expected;  // sorted
    };
    // Audio runs at 16000 samples a second. 0.35 s is 5600 samples: three full 100 ms packets of
    // 1600 and a rest of 800. 0.003 s is 48 samples, or three 1 ms packets of 16. With three
    // connections each sends the whole 0.2 s, so two packets become six.
    const std::vector<Case> cases = {
        {"0.35", "100", "1", true, {800, 1600, 1600, 1600}},
        {"1", "500", "1", true, {8000, 8000}},
        {"0.01", "500", "1", true, {160}},
        {"0.003", "1", "1", true, {16, 16, 16}},
        {"0.2", "100", "3", true, {1600, 1600, 1600, 1600, 1600, 1600}},
        {"0.3", "100", "1", false, {1600, 1600, 1600}},  // paced at real time
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("seconds " + c.seconds + ", packet-ms " + c.packetMs + ", connections " + c.connections);
        // A new receiver for each case, so that its packet lines belong to this case alone.
        ReceiveProcess receiver;
        std::vector<std::string> args{"--port",      receiver.port(), "--token",       kToken,
                                      "--tone",      "440",           "--seconds",     c.seconds,
                                      "--packet-ms", c.packetMs,      "--connections", c.connections};
        if (c.burst) args.push_back("--burst");
        auto sent = runTool(kSend, args);
        EXPECT_EQ(sent.status, 0) << sent.err;
        // One 200 answer is expected for each packet, so the count must equal the length of the
        // expected list.
        EXPECT_NE(sent.out.find("answers: 200 × " + std::to_string(c.expected.size())), std::string::npos) << sent.out;
        EXPECT_EQ(receiver.stop(), 0);
        auto sizes = receiver.packetSizes();
        // Packets from several connections may arrive in any order, and a short last packet comes
        // after the full ones. Sorting makes both comparable with the sorted list.
        std::sort(sizes.begin(), sizes.end());
        EXPECT_EQ(sizes, c.expected);
    }
}

TEST_F(ToolsTest, RecordingHoldsExactlyTheToneThatWasSent) {
    fs::path wav = dir_ / "received.wav";
    ReceiveProcess receiver({"--token", kToken, "--wav", wav.string()});
    auto sent =
        runTool(kSend, {"--port", receiver.port(), "--token", kToken, "--tone", "440", "--seconds", "0.35", "--burst"});
    ASSERT_EQ(sent.status, 0) << sent.err;
    // The recording is read after the receiver has exited, when nothing writes to it any more.
    ASSERT_EQ(receiver.stop(), 0);

    auto contents = readWav(wav);
    EXPECT_EQ(contents.info.samplerate, 16000);
    EXPECT_EQ(contents.info.channels, 1);
    EXPECT_EQ(contents.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // 0.35 s at 16000 samples a second is 5600 samples. Equality also shows that the short last
    // packet was neither padded nor dropped.
    EXPECT_EQ(contents.samples, tone(440, 5600));
}

// The simulated Wi-Fi delays and stalls packets and runs the phone's clock
// fast, but loses and reorders nothing: the recording and the raw stream
// hold exactly the tone.
TEST_F(ToolsTest, SimulatedNetworkDelaysButKeepsEveryPacketInOrder) {
    fs::path wav = dir_ / "received.wav";
    fs::path raw = dir_ / "received.raw";
    ReceiveProcess receiver({"--token", kToken, "--wav", wav.string(), "--raw", raw.string()});
    // No --burst here: velmora-send refuses it together with --jitter-ms, since the simulated
    // delays need the real-time pace.
    auto sent = runTool(kSend, {"--port", receiver.port(), "--token", kToken, "--tone", "440", "--seconds", "0.5",
                                "--jitter-ms", "20", "--stall-prob", "0.5", "--clock-ppm", "1000", "--seed", "3"});
    ASSERT_EQ(sent.status, 0) << sent.err;
    // 0.5 s in packets of the default 100 ms makes five, so one answer for each shows that no
    // packet was lost or sent twice to the receiver's count.
    EXPECT_NE(sent.out.find("answers: 200 × 5"), std::string::npos) << sent.out;
    ASSERT_EQ(receiver.stop(), 0);
    EXPECT_EQ(readWav(wav).samples, tone(440, 8000));
    std::ifstream in(raw, std::ios::binary);
    std::vector<std::int16_t> pcm;
    // The raw stream has the low byte first: the bytes 34 12 in hex become 1234. lo and hi are
    // ints so that EOF stays distinct from a byte of FF, and a single byte left at the end is
    // dropped.
    for (int lo, hi; (lo = in.get()) != EOF && (hi = in.get()) != EOF;)
        pcm.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8))));
    EXPECT_EQ(pcm, tone(440, 8000));
}

TEST_F(ToolsTest, StandardInputArrivesBitForBit) {
    // 1001 samples spanning the whole 16-bit range, then a stray odd byte that
    // is not a sample.
    std::vector<std::int16_t> samples(1001);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // i * 65.5 runs from 0 to 65500, which gives values from -32768 to 32732. The largest
        // 16-bit value is not reached this way, so one sample in the middle is set to it below.
        samples[i] = static_cast<std::int16_t>(static_cast<std::int32_t>(i * 65.5) - 32768);
    }
    samples[500] = 32767;
    fs::path raw = dir_ / "input.raw";
    {
        // The inner block closes the stream before the tool opens the file; otherwise the last
        // bytes could still sit in the buffer.
        std::ofstream out(raw, std::ios::binary);
        for (auto s : samples) {
            // Going through the unsigned type makes the mask and the shift work on the bit
            // pattern: -32768 becomes 8000 in hex and is written as 00 80.
            auto u = static_cast<std::uint16_t>(s);
            out.put(static_cast<char>(u & 0xFF)).put(static_cast<char>(u >> 8));
        }
        out.put('\x7f');
    }
    fs::path wav = dir_ / "received.wav";
    ReceiveProcess receiver({"--token", kToken, "--wav", wav.string()});
    auto sent = runTool(
        kSend, {"--port", receiver.port(), "--token", kToken, "--stdin", "--packet-ms", "10", "--burst"}, raw.string());
    ASSERT_EQ(sent.status, 0) << sent.err;
    ASSERT_EQ(receiver.stop(), 0);
    // 10 ms is 160 samples, and 1001 = 6 * 160 + 41. The stray byte must not turn the last packet
    // into 42.
    EXPECT_EQ(receiver.packetSizes(), (std::vector<std::size_t>{160, 160, 160, 160, 160, 160, 41}));
    EXPECT_EQ(readWav(wav).samples, samples);
}

// Counts sign changes, a rough but robust frequency measure.
std::size_t zeroCrossings(const std::vector<std::int16_t>& s) {
    std::size_t n = 0;
    // Zero counts as not negative, so a step from 5 to 0 is no crossing and one from 0 to -5 is.
    // The comparison adds 0 or 1.
    for (std::size_t i = 1; i < s.size(); ++i) n += (s[i - 1] < 0) != (s[i] < 0);
    return n;
}

double rms(const std::vector<std::int16_t>& s) {
    double sum = 0;
    // Dividing by 32768 puts the result on the scale of the float files, where full range is 1.0.
    // Empty input gives 0 and not a division by zero.
    for (auto v : s) sum += (v / 32768.0) * (v / 32768.0);
    return s.empty() ? 0 : std::sqrt(sum / static_cast<double>(s.size()));
}

TEST_F(ToolsTest, SoundFilesAreConvertedTo16kMono) {
    struct Case {
        const char* name;
        int format;
        int rate;
        int channels;
        double hz;
        double rightGain;  // second channel = first * gain
    };
    // Half a second of a 1 kHz tone at amplitude 0.5 in each file.
    const std::vector<Case> cases = {
        {"16 kHz mono 16-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1, 1000, 0},
        {"48 kHz stereo float", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2, 1000, 1.0},
        {"44.1 kHz stereo 24-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 44100, 2, 1000, 1.0},
        {"8 kHz mono 16-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, 1000, 0},
        {"48 kHz stereo, silent right channel", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 1000, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> data;
        // Half a second at each file's own rate, for example 22050 frames at 44.1 kHz.
        std::size_t frames = static_cast<std::size_t>(c.rate / 2);
        for (std::size_t i = 0; i < frames; ++i) {
            float v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * c.hz * static_cast<double>(i) / c.rate));
            data.push_back(v);
            // Values are interleaved, left then right, as writeSoundFile expects them. A gain of 0
            // still writes the right channel, as silence.
            if (c.channels == 2) data.push_back(static_cast<float>(v * c.rightGain));
        }
        fs::path input = dir_ / "input.wav";
        writeSoundFile(input, c.format, c.rate, c.channels, data);

        fs::path wav = dir_ / "received.wav";
        ReceiveProcess receiver({"--token", kToken, "--wav", wav.string()});
        auto sent = runTool(kSend, {"--port", receiver.port(), "--token", kToken, "--wav", input.string(), "--burst"});
        ASSERT_EQ(sent.status, 0) << sent.err;
        ASSERT_EQ(receiver.stop(), 0);
        auto got = readWav(wav).samples;

        // The mono result is expected to be the mean of both channels. Equal channels keep a gain
        // of 1, and a silent right channel leaves 0.5, so the RMS checked below is about 0.354 in
        // the first case and 0.177 in the second.
        double expectedGain = c.channels == 2 ? (1.0 + c.rightGain) / 2 : 1.0;
        // Half a second is 8000 samples at 16 kHz whatever the input rate was. Two samples either
        // way are left for the rate conversion.
        EXPECT_NEAR(static_cast<double>(got.size()), 8000.0, 2.0);
        EXPECT_NEAR(rms(got), 0.5 * expectedGain / std::sqrt(2.0), 0.01);
        // A 1 kHz tone has 500 periods in half a second and changes sign twice in each, hence
        // 1000. A file taken at the wrong rate would miss this by far.
        EXPECT_NEAR(static_cast<double>(zeroCrossings(got)), 1000.0, 4.0);
        if (c.rate == 16000 && c.channels == 1) {
            // Nothing to convert: the file's own 16-bit values arrive.
            EXPECT_EQ(got, readWav(input).samples);
        }
    }
}

TEST_F(ToolsTest, WrongTokenStopsAfterTheFirst401) {
    ReceiveProcess receiver;
    // No --seconds, so the tone has no end of its own. The sender has to stop because of the
    // answer; if it went on, runTool would kill it and the status would be -1.
    auto sent = runTool(kSend, {"--port", receiver.port(), "--token", "ba9876543210", "--tone", "440", "--burst"});
    EXPECT_EQ(sent.status, 1);
    EXPECT_NE(sent.err.find("refused the token (401)"), std::string::npos) << sent.err;
    // The newline is part of the search. It rules out a count such as 12 and a second kind of
    // answer after the 401.
    EXPECT_NE(sent.out.find("answers: 401 × 1\n"), std::string::npos) << sent.out;
    EXPECT_EQ(receiver.stop(), 0);
    EXPECT_TRUE(receiver.packetSizes().empty());
}

TEST_F(ToolsTest, UnreachableReceiverIsAnError) {
    // unusedPort has closed its socket again, so the connection attempt finds no listener.
    auto sent = runTool(kSend, {"--port", std::to_string(velmora::test::unusedPort()), "--token", kToken, "--tone",
                                "440", "--seconds", "1"});
    EXPECT_EQ(sent.status, 1);
    EXPECT_NE(sent.err.find("cannot connect to 127.0.0.1:"), std::string::npos) << sent.err;
}

TEST_F(ToolsTest, UnreadableSoundFileIsAnError) {
    // These unnamed streams are closed at the end of their statements, so the files are complete
    // before the tool looks at them.
    std::ofstream(dir_ / "text.wav") << "this is not a sound file\n";
    std::ofstream(dir_ / "empty.wav");
    // A proper WAV header with no audio behind it. The file can be opened, yet it has to be
    // refused like the broken ones.
    writeSoundFile(dir_ / "no-frames.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1, {});
    for (const char* name : {"missing.wav", "text.wav", "empty.wav", "no-frames.wav"}) {
        SCOPED_TRACE(name);
        // Nothing listens there: a bad file must be reported before any
        // connection is tried.
        auto sent = runTool(kSend, {"--port", std::to_string(velmora::test::unusedPort()), "--token", kToken, "--wav",
                                    (dir_ / name).string()});
        EXPECT_EQ(sent.status, 1);
        // The message tells the two failures apart: an unreachable port also ends with status 1,
        // so the status alone would not show that the file was reported first.
        EXPECT_NE(sent.err.find("cannot read sound file"), std::string::npos) << sent.err;
    }
}

TEST_F(ToolsTest, BadArgumentsGiveUsageAndStatus2) {
    // Refused arguments end with status 2 and the usage text, while a failure during the run gives
    // 1. Several numbers sit just past their limit: --packet-ms 501 where 500 works in another
    // test, port 65536, and a tone of 8000 Hz, half the sample rate. A code with a space or a line
    // break is refused too, since it would not fit on one line of a request head as a single word.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {kSend, {}},
        {kSend, {"--tone", "440"}},                                // no token
        {kSend, {"--token", kToken}},                              // no input
        {kSend, {"--token", kToken, "--tone", "440", "--stdin"}},  // two inputs
        {kSend, {"--token", kToken, "--tone", "0"}},
        {kSend, {"--token", kToken, "--tone", "8000"}},
        {kSend, {"--token", kToken, "--tone", "abc"}},
        {kSend, {"--token", kToken, "--tone", "440", "--port", "0"}},
        {kSend, {"--token", kToken, "--tone", "440", "--port", "65536"}},
        {kSend, {"--token", kToken, "--tone", "440", "--packet-ms", "0"}},
        {kSend, {"--token", kToken, "--tone", "440", "--packet-ms", "501"}},
        {kSend, {"--token", kToken, "--tone", "440", "--seconds", "-1"}},
        {kSend, {"--token", kToken, "--tone", "440", "--seconds", "nan"}},
        {kSend, {"--token", kToken, "--tone", "440", "--connections", "0"}},
        {kSend, {"--token", kToken, "--stdin", "--connections", "2"}},
        {kSend, {"--token", "two words", "--tone", "440"}},
        {kSend, {"--token", "abc\r\nX-Injected: 1", "--tone", "440"}},
        {kSend, {"--token", kToken, "--tone", "440", "--burst=yes"}},
        {kSend, {"--token", kToken, "--tone", "440", "extra"}},
        {kSend, {"--token", kToken, "--tone"}},
        {kSend, {"--token", kToken, "--tone", "440", "--jitter-ms", "-1"}},
        {kSend, {"--token", kToken, "--tone", "440", "--jitter-ms", "1001"}},
        {kSend, {"--token", kToken, "--tone", "440", "--stall-prob", "1.5"}},
        {kSend, {"--token", kToken, "--tone", "440", "--clock-ppm", "20000"}},
        {kSend, {"--token", kToken, "--tone", "440", "--seed", "-3"}},
        {kSend, {"--token", kToken, "--tone", "440", "--burst", "--jitter-ms", "20"}},  // needs real-time pace
        {kSend, {"--token", kToken, "--token-file", "/dev/null", "--tone", "440"}},     // two tokens
        {kSend, {"--token-file", "", "--tone", "440"}},
        {kReceive, {"--port", "x"}},
        {kReceive, {"--port", "65536"}},
        {kReceive, {"--token"}},
        {kReceive, {"--token", ""}},
        {kReceive, {"--token-file", ""}},
        {kReceive, {"--token-file", "/dev/null", "--token", "abc"}},
        {kReceive, {"--wav", ""}},
        {kReceive, {"--sink", "bogus"}},
        {kReceive, {"--latency-control"}},                                                    // needs --sink
        {kReceive, {"--latency-target", "50"}},                                               // needs --sink
        {kReceive, {"--sink", "virtual", "--no-latency-control", "--latency-target", "50"}},  // needs control
        {kReceive, {"--sink", "virtual", "--no-latency-control=yes"}},
        {kReceive, {"--noise-suppression"}},  // needs --sink
        {kReceive, {"--sink", "virtual", "--noise-suppression=yes"}},
        {kReceive, {"--raw", ""}},
        {kReceive, {"--frobnicate"}},
    };
    for (const auto& [tool, args] : cases) {
        std::string joined;
        for (const auto& a : args) joined += " " + a;
        // The trace shows the program and its arguments, which is what tells the rows of this long
        // table apart in a failure.
        SCOPED_TRACE(fs::path(tool).filename().string() + joined);
        auto r = runTool(tool, args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("usage: "), std::string::npos) << r.err;
    }
}

// Sets an environment variable for the tools started in a scope.
class ScopedEnvironment {
public:
    // The name is kept as a pointer and not copied, so it has to outlive the object, as a literal
    // does. Children see the value because ToolProcess builds their environment from this
    // process's own.
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    // Removes the variable and does not bring back an earlier value, so it suits names that are
    // unset outside the scope.
    ~ScopedEnvironment() { ::unsetenv(name_); }

private:
    const char* name_;
};

// Each program's --help and --version, and its manual page against its usage:
// an option the usage lists but the page leaves out fails here.
TEST_F(ToolsTest, EveryProgramAnswersHelpAndVersionAndItsManualPageHasEveryOption) {
    struct Program {
        std::string name;
        std::string path;
    };
    const std::vector<Program> programs = {
        {"velmora-send", kSend},
        {"velmora-receive", kReceive},
        {"velmora-halhost", VELMORA_TEST_HALHOST},
        {"velmora", VELMORA_TEST_VELMORA},
    };
    for (const auto& program : programs) {
        SCOPED_TRACE(program.name);
        const auto version = runTool(program.path, {"--version"});
        EXPECT_EQ(version.status, 0) << version.err;
        // The adjacent literals join into one, so the whole output has to be the name, a space,
        // the version and a newline.
        EXPECT_EQ(version.out, program.name + " " VELMORA_TEST_VERSION "\n");
        const auto help = runTool(program.path, {"--help"});
        EXPECT_EQ(help.status, 0) << help.err;
        // rfind with position 0 looks at the beginning alone, so the usage has to be the very
        // first text printed.
        EXPECT_EQ(help.out.rfind("usage: " + program.name + " [", 0), 0u) << help.out;
        EXPECT_EQ(help.err, "");

        // velmora(1)'s option list is filled in from the option table at
        // build time; the other pages are written as they are installed.
        const fs::path source = program.name == "velmora" ? fs::path(VELMORA_TEST_GENERATED_MAN)
                                                          : fs::path(VELMORA_TEST_MAN_DIR) / (program.name + ".1.scd");
        std::ifstream in(source);
        ASSERT_TRUE(in) << "no manual page source";
        const std::string page{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // Capitals, digits, spaces and brackets end an option's name. The cast is needed because
        // islower is not defined for negative char values.
        auto isOptionChar = [](char c) { return std::islower(static_cast<unsigned char>(c)) || c == '-'; };
        std::set<std::string> options;  // the usage names most of them twice
        for (std::size_t at = 0; (at = help.out.find("--", at)) != std::string::npos;) {
            // The loop below steps over the two hyphens without testing them and then over the
            // name. For "--port PORT" it stops at the space and the option is "--port"; the next
            // search continues from there.
            const std::size_t start = at;
            while (at < help.out.size() && (at < start + 2 || isOptionChar(help.out[at]))) ++at;
            // A bare "--" or one inside a word is no option.
            if (at - start > 2 && (start == 0 || !isOptionChar(help.out[start - 1])))
                options.insert(help.out.substr(start, at - start));
        }
        // Each option heads an entry of the page's list, set in bold:
        // "*--port* _P_", "*--sink virtual*", "*-h*, *--help*".
        for (const std::string& option : options) {
            bool documented = false;
            for (std::size_t hit = page.find("*" + option); hit != std::string::npos && !documented;
                 hit = page.find("*" + option, hit + 1)) {
                // The character behind the name decides whether this is the same option. Searching
                // for "--token" also hits "*--token-file", where a hyphen follows; that hit does
                // not count and the search goes on.
                const std::size_t after = hit + 1 + option.size();
                const std::size_t lineStart = page.rfind('\n', hit) + 1;  // npos + 1 is 0
                // The line must begin with "*-", so an option that is merely mentioned in running
                // text does not pass as documented.
                documented = after < page.size() && !isOptionChar(page[after]) && page.compare(lineStart, 2, "*-") == 0;
            }
            EXPECT_TRUE(documented) << option << " is missing from the manual page";
        }
    }
}

TEST_F(ToolsTest, TheTokenCanComeFromAFileOrTheEnvironment) {
    const fs::path tokenFile = dir_ / "token";
    { std::ofstream(tokenFile) << kToken << "\n"; }
    const fs::path badFile = dir_ / "bad-token";
    { std::ofstream(badFile) << "two words\n"; }
    {
        ReceiveProcess receiver({"--token-file", tokenFile.string()});
        // The file ends in a newline, and the code the receiver shows has to come without it.
        EXPECT_EQ(receiver.code(), kToken);
        EXPECT_EQ(receiver.stop(), 0);
    }
    {
        ScopedEnvironment env("VELMORA_TOKEN", kToken);
        // The empty list is spelled out because the default argument would pass --token, and the
        // variable would then not be what is tested.
        ReceiveProcess receiver(std::vector<std::string>{});
        EXPECT_EQ(receiver.code(), kToken);
        EXPECT_EQ(receiver.stop(), 0);
    }

    // A token file that cannot be used ends with status 1, a bad value in the environment with 2
    // and the usage. In the case where the option wins, the variable holds a code this receiver
    // does not accept, so status 0 shows that the file was used.
    struct Case {
        const char* name;
        std::vector<std::string> tokenArgs;
        std::optional<std::string> environment;
        int status;
        std::string error;
    } cases[] = {
        {"file", {"--token-file", tokenFile.string()}, std::nullopt, 0, ""},
        {"environment", {}, std::string(kToken), 0, ""},
        {"an option wins over the environment", {"--token-file", tokenFile.string()}, "ba9876543210", 0, ""},
        {"missing file", {"--token-file", (dir_ / "missing").string()}, std::nullopt, 1, "cannot read the token file"},
        {"file without a code", {"--token-file", badFile.string()}, std::nullopt, 1, "not a valid pairing code"},
        {"environment without a code", {}, "two words", 2, "usage: "},
    };
    // This receiver accepts kToken, so a sender that ends with status 0 has presented exactly that
    // code.
    ReceiveProcess receiver;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The variable is set only for the cases that have a value, and it is removed at the end
        // of each round, so the next case starts without it.
        std::optional<ScopedEnvironment> env;
        if (c.environment) env.emplace("VELMORA_TOKEN", *c.environment);
        std::vector<std::string> args{"--port", receiver.port(), "--tone", "440", "--seconds", "0.1", "--burst"};
        args.insert(args.end(), c.tokenArgs.begin(), c.tokenArgs.end());
        auto sent = runTool(kSend, args);
        EXPECT_EQ(sent.status, c.status) << sent.err;
        if (!c.error.empty()) {
            EXPECT_NE(sent.err.find(c.error), std::string::npos) << sent.err;
        }
    }
    EXPECT_EQ(receiver.stop(), 0);

    for (const auto& tool : {kSend, kReceive}) {
        auto help = runTool(tool, {"--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_NE(help.out.find("--token-file FILE"), std::string::npos) << help.out;
        EXPECT_NE(help.out.find("VELMORA_TOKEN"), std::string::npos) << help.out;
    }
}

// A pairing code with no room in a request head is refused before anything
// is sent or listened for, whichever way it is given; the longest code
// velmora-send allows gets its packets through.
TEST_F(ToolsTest, PairingCodesTooLongForARequestHeadAreRefused) {
    ReceiveProcess listening;
    // The limit is asked for the very port the sender will use, so a receiver has to be listening
    // before the longest code can be worked out.
    const std::uint16_t port = std::uint16_t(std::stoi(listening.port()));
    const std::string longest(velmora::tools::maxTokenLength("127.0.0.1", port), 'k');
    const std::string tooLong(5000, 'k');
    const fs::path file = dir_ / "long-token";
    std::ofstream(file) << tooLong << "\n";

    // Shared by the sender's cases, which then differ only in how the code is given. Within this
    // test the name hides the tone function.
    const std::vector<std::string> tone{"--port", listening.port(), "--tone", "440", "--seconds", "0.1", "--burst"};
    // Takes the list by value and returns the extended copy, so each case owns its arguments.
    const auto sendWith = [&](std::vector<std::string> args) {
        args.insert(args.end(), tone.begin(), tone.end());
        return args;
    };
    // 5000 characters are far over the limit, and longest + "k" is one over it. Together with the
    // run at the end, which uses exactly the longest code, this pins the limit from both sides.
    struct Case {
        const char* name;
        std::string tool;
        std::vector<std::string> args;
        std::optional<std::string> environment;
    } cases[] = {
        {"send, option", kSend, sendWith({"--token", tooLong}), std::nullopt},
        {"send, file", kSend, sendWith({"--token-file", file.string()}), std::nullopt},
        {"send, environment", kSend, sendWith({}), tooLong},
        {"send, one character over its own head's room", kSend, sendWith({"--token", longest + "k"}), std::nullopt},
        {"receive, option", kReceive, {"--port", "0", "--token", tooLong}, std::nullopt},
        {"receive, file", kReceive, {"--port", "0", "--token-file", file.string()}, std::nullopt},
        {"receive, environment", kReceive, {"--port", "0"}, tooLong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ScopedEnvironment> env;
        if (c.environment) env.emplace("VELMORA_TOKEN", *c.environment);
        const auto r = runTool(c.tool, c.args);
        EXPECT_EQ(r.status, 2);
        // At most 300 characters go to the log, so a message that did repeat the code would not
        // flood it.
        EXPECT_NE(r.err.find("the pairing code is too long"), std::string::npos) << r.err.substr(0, 300);
        EXPECT_EQ(r.err.find(tooLong), std::string::npos);  // not echoed back at its full length
    }
    EXPECT_EQ(listening.stop(), 0);
    // The sender's cases pointed at this receiver, and it must not have reported a packet from any
    // of them.
    EXPECT_TRUE(listening.packetSizes().empty());

    ReceiveProcess receiver({"--token", longest});
    auto sent = runTool(kSend, {"--port", receiver.port(), "--token", longest, "--tone", "440", "--seconds", "0.1",
                                "--packet-ms", "50", "--burst"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(receiver.stop(), 0);
    // 0.1 s in packets of 50 ms makes two of 800 samples, so the second request with the longest
    // code went through as well.
    EXPECT_EQ(receiver.packetSizes(), (std::vector<std::size_t>{800, 800}));
}

// Without a code from an option, the receiver makes one of 12 characters and prints it. The link
// is checked by building it again from its own host part: the fixed text up to and including
// "host=" is 23 characters long, so the piece from there to the first "&" is the host.
TEST_F(ToolsTest, ReceiverMakesAPairingCodeThatSendersMustPresent) {
    ReceiveProcess receiver(std::vector<std::string>{});
    const auto& code = receiver.code();
    EXPECT_EQ(code.size(), 12u);
    EXPECT_TRUE(std::all_of(code.begin(), code.end(), [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }))
        << code;
    // Whether a link can be made depends on this machine's addresses; either
    // way it is a proper link for this code or an explanation.
    EXPECT_TRUE(receiver.link() ==
                    "velmora://pair/v1?host=" + receiver.link().substr(23, receiver.link().find('&') - 23) +
                        "&code=" + receiver.code() ||
                receiver.link().rfind("none", 0) == 0)
        << receiver.link();

    // kToken is well formed but is not the code this receiver made, so the refusal comes from the
    // receiver and not from the argument check, which would give status 2.
    auto refused = runTool(kSend, {"--port", receiver.port(), "--token", kToken, "--tone", "440", "--seconds", "0.1"});
    EXPECT_EQ(refused.status, 1);
    auto accepted = runTool(
        kSend, {"--port", receiver.port(), "--token", receiver.code(), "--tone", "440", "--seconds", "0.1", "--burst"});
    EXPECT_EQ(accepted.status, 0) << accepted.err;
    EXPECT_EQ(receiver.stop(), 0);
    // 0.1 s is one packet of 1600 samples. The refused sender's packet is not in the list.
    EXPECT_EQ(receiver.packetSizes(), std::vector<std::size_t>{1600});
}

TEST_F(ToolsTest, SenderStopsCleanlyOnSigterm) {
    ReceiveProcess receiver;
    ToolProcess sender(kSend, {"--port", receiver.port(), "--token", kToken, "--tone", "440"});  // endless
    // The second packet shows that sending is well under way when the signal arrives. Nothing
    // reads the sender's own output meanwhile; wait collects it later.
    ASSERT_TRUE(receiver.process().waitForLine("packet 2: 1600 samples"));
    sender.signal(SIGTERM);
    // Status 0 means that the sender handled the signal and left by itself; one ended by SIGTERM
    // would give -1.
    EXPECT_EQ(sender.wait(), 0) << sender.err();
    EXPECT_NE(sender.out().find("packets sent: "), std::string::npos) << sender.out();
    EXPECT_EQ(receiver.stop(), 0);
}

TEST_F(ToolsTest, ReceiverReportsABusyPort) {
    ReceiveProcess first;
    // The first receiver holds the port for the whole run, and its actual number has to appear in
    // the message.
    auto second = runTool(kReceive, {"--port", first.port(), "--token", kToken});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("cannot listen on port " + first.port()), std::string::npos) << second.err;
    EXPECT_EQ(first.stop(), 0);
}

// A stand-in receiver whose connections follow a script, to see how the
// sender copes with lost connections and rejections.
class ScriptedServer {
public:
    // What one connection does: dropAfterRequest reads a request and closes without an answer,
    // reject422 answers one request and closes, and acceptAll answers requests until the sender
    // ends the connection.
    enum class Behaviour { dropAfterRequest, reject422, acceptAll };

    // The socket already listens when this returns, so a sender can connect before the thread
    // reaches accept. The script needs at least one entry, because run indexes up to size() - 1.
    explicit ScriptedServer(std::vector<Behaviour> script) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            throw std::runtime_error("scripted server cannot listen");
        }
        port_ = ntohs(a.sin_port);
        // Started in the body, when every member exists. In the initialiser list it would run
        // before mutex_ and bodies_, which are declared after thread_.
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedServer() {
        // run looks at the flag at least every 50 ms while it waits for a connection. The listener
        // is closed after the join, so the thread does not poll a descriptor that is already gone.
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }

    std::string port() const { return std::to_string(port_); }
    std::vector<std::string> bodies() {
        // Returns a copy made under the lock, since the server thread may still be adding
        // requests.
        std::lock_guard lock(mutex_);
        return bodies_;
    }

private:
    void run() {
        std::size_t index = 0;
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // The last entry serves every further connection: with three entries the fourth
            // connection gets index 2 again. Connections are served one after the other, so the
            // script follows the order in which they are accepted.
            serve(fd, script_[std::min(index++, script_.size() - 1)]);
            ::close(fd);
        }
    }

    // Reads one request; false at end of stream or after 10 s of silence.
    bool readRequest(int fd, std::string& buffer, std::string& body) {
        for (;;) {
            // The buffer is searched before the socket is polled, because an earlier recv may
            // already have brought the next request.
            auto headEnd = buffer.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                std::string head = buffer.substr(0, headEnd);
                std::size_t length = 0;
                if (auto at = head.find("Content-Length: "); at != std::string::npos) {
                    // 16 is the length of "Content-Length: ", and stoul stops at the end of the
                    // digits. A head without this field counts as having an empty body.
                    length = std::stoul(head.substr(at + 16));
                }
                // The 4 is the blank line that ends the head. With a head of 100 bytes and a body
                // of 3200 (1600 samples of two bytes) the request is complete at 3304 bytes.
                if (buffer.size() >= headEnd + 4 + length) {
                    body = buffer.substr(headEnd + 4, length);
                    // Takes out just this request; bytes behind it stay for the next call.
                    buffer.erase(0, headEnd + 4 + length);
                    return true;
                }
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return false;
            char chunk[20000];
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    void serve(int fd, Behaviour behaviour) {
        std::string buffer, body;
        while (!stop_ && readRequest(fd, buffer, body)) {
            {
                // Recorded before the behaviour is applied, so dropped and rejected requests
                // appear in bodies() too.
                std::lock_guard lock(mutex_);
                bodies_.push_back(body);
            }
            if (behaviour == Behaviour::dropAfterRequest) return;
            // The 422 announces the close that follows it, while the 200 keeps the connection open
            // for the next packet. MSG_NOSIGNAL turns a send to a sender that has gone into an
            // error, where SIGPIPE would end the whole test program.
            std::string answer = behaviour == Behaviour::reject422
                                     ? "HTTP/1.1 422 Rejected\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                                     : "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n";
            ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            if (behaviour == Behaviour::reject422) return;
        }
    }

    std::vector<Behaviour> script_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    // Written by the destructor's thread and read by the server thread, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards bodies_, which the server thread fills while a test may read it.
    std::mutex mutex_;
    std::vector<std::string> bodies_;
};

TEST_F(ToolsTest, SenderResendsAfterADropAndMovesOnAfterARejection) {
    using B = ScriptedServer::Behaviour;
    // Three packets make four requests: the first is dropped, sent again and rejected, and the
    // other two go over the third connection. At 440 Hz a 100 ms packet would hold exactly 44
    // periods and all three would look the same; 441 Hz makes it 44.1.
    ScriptedServer server({B::dropAfterRequest, B::reject422, B::acceptAll});
    // 441 Hz: no two packets of the tone are alike.
    auto sent =
        runTool(kSend, {"--port", server.port(), "--token", kToken, "--tone", "441", "--seconds", "0.3", "--burst"});
    // A rejection other than 401 is reported and ends in a failure status, but
    // the rest of the audio still goes out.
    EXPECT_EQ(sent.status, 1);
    EXPECT_NE(sent.out.find("answers: 200 × 2, 422 × 1\n"), std::string::npos) << sent.out;
    // Only the drop counts as a lost connection. The close after the 422 was announced, yet it
    // needs a new connection as well, hence two reconnects.
    EXPECT_NE(sent.out.find("connections lost: 1; reconnects: 2\n"), std::string::npos) << sent.out;
    EXPECT_NE(sent.err.find("packet 1 answered 422 Rejected"), std::string::npos) << sent.err;
    EXPECT_NE(sent.err.find("reconnecting"), std::string::npos) << sent.err;

    auto bodies = server.bodies();
    // Checked with ASSERT because the lines below index into the list.
    ASSERT_EQ(bodies.size(), 4u);
    // EXPECT_TRUE on the comparison keeps the raw audio bytes out of the log, where EXPECT_EQ
    // would print both bodies.
    EXPECT_TRUE(bodies[0] == bodies[1]);  // the lost packet went out again
    EXPECT_TRUE(bodies[1] != bodies[2]);  // the rejected one did not
}

TEST_F(ToolsTest, SenderGivesUpOnAReceiverThatNeverAnswers) {
    // With a single entry each connection is dropped after its first request.
    ScriptedServer server({ScriptedServer::Behaviour::dropAfterRequest});
    // No --seconds, so the run ends by itself only when the sender gives up, and that has to
    // happen within runTool's 60 s.
    auto sent = runTool(kSend, {"--port", server.port(), "--token", kToken, "--tone", "440"});
    EXPECT_EQ(sent.status, 1);
    EXPECT_NE(sent.err.find("giving up"), std::string::npos) << sent.err;
    // Every attempt carried the same first packet.
    auto bodies = server.bodies();
    ASSERT_FALSE(bodies.empty());
    // The number of bodies equal to the first one has to be the number of all bodies, however many
    // attempts the sender made.
    EXPECT_EQ(std::count(bodies.begin(), bodies.end(), bodies[0]), static_cast<std::ptrdiff_t>(bodies.size()));
}

}  // namespace
