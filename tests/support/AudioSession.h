// Test support: a private, real audio session (D-Bus session bus, PipeWire
// with null devices, WirePlumber, pipewire-pulse) for tests that need the
// real platform.
//
// Usage:
//
//   velmora::test::AudioSession session;          // starts it; throws on failure
//   // From here on, this process's environment points at the session:
//   // XDG_RUNTIME_DIR, PIPEWIRE_RUNTIME_DIR, PULSE_SERVER,
//   // DBUS_SESSION_BUS_ADDRESS and XDG_CONFIG_HOME are set with setenv, so
//   // PipeWire clients made now (and child processes) connect to it.
//   auto out = velmora::test::runCommand("pactl get-default-source");
//   auto rec = velmora::test::recordFromNode(velmora::test::AudioSession::kSinkName, 1.0);
//   // ~AudioSession stops exactly the processes it started (by PID),
//   // restores the previous environment and removes its directory. Should
//   // the test process die first, the script stops the session by itself.
//
// Create the session before starting threads that read the environment
// (setenv is not thread-safe), typically in a test fixture's SetUpTestSuite
// or at the top of a test. One session at a time per process.
//
// The session offers two null devices: kSinkName ("velmora-test-sink",
// Audio/Sink, stereo 48000 Hz) and kDuplexName ("velmora-test-duplex",
// Audio/Duplex, stereo 48000 Hz, the default source when the session starts).
//
// The script used is scripts/audio-session.sh of the source tree; set
// VELMORA_AUDIO_SESSION_SCRIPT to use another. Set VELMORA_KEEP_AUDIO_SESSION=1
// to keep the directory (logs/ holds the daemons' output) after the test.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::test {

class ToolProcess;

class AudioSession {
public:
    static constexpr const char* kSinkName = "velmora-test-sink";
    static constexpr const char* kDuplexName = "velmora-test-duplex";

    // Makes a fresh temporary directory and starts the session in it.
    // Throws std::runtime_error (with the script's message) when it does not
    // come up.
    AudioSession();
    ~AudioSession();
    AudioSession(const AudioSession&) = delete;
    AudioSession& operator=(const AudioSession&) = delete;

    // Stops every process of the session (TERM, then KILL after a bounded
    // wait). The environment stays pointed at the now-dead session, so clients
    // see the audio system go away. Safe to call twice.
    void stop();
    // Starts the session again in the same directory (same socket paths), as
    // when the audio system comes back. Throws like the constructor.
    void restart();
    bool running() const { return running_; }

    // The session's directory and its XDG_RUNTIME_DIR.
    const std::string& directory() const { return dir_; }
    std::string runtimeDirectory() const { return dir_ + "/runtime"; }

private:
    void startScript();

    std::string dir_;
    bool running_ = false;
    // Variables this session set, with the values they had before (second:
    // whether they were set at all).
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

struct CommandResult {
    int exitStatus = -1;  // the command's exit status; -1 when it did not exit normally
    std::string output;   // stdout and stderr together
};

// Runs `command` through /bin/sh in this process's environment (the session's
// once one exists) and collects its output. Only for commands a test writes.
// Both run through ToolProcess; a command still running after `timeout` is
// killed and reported with exit status -1.
CommandResult runCommand(const std::string& command, std::chrono::seconds timeout = std::chrono::seconds(300));

// Runs a program (no shell; looked up in PATH) with the given arguments and
// waits for it (stdout, then stderr, in `output`).
CommandResult runProgram(const std::vector<std::string>& argv,
                         std::chrono::seconds timeout = std::chrono::seconds(300));

// A program started in the background (no shell) and stopped by its PID:
// SIGTERM on stop() or destruction, SIGKILL if it has not exited after two
// seconds. Output goes to /dev/null.
class BackgroundProcess {
public:
    explicit BackgroundProcess(const std::vector<std::string>& argv);  // throws std::runtime_error
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;
    int pid() const;
    bool running();
    void stop();

private:
    std::unique_ptr<ToolProcess> process_;
};

// Writes a float WAV file; `samples` interleaved with `channels` channels.
bool writeWav(const std::string& path, const std::vector<float>& samples, int channels, int sampleRate);

struct Recording {
    std::vector<float> samples;  // interleaved
    int channels = 0;
    int sampleRate = 0;
    bool ok = false;    // pw-record ran and the file could be read
    std::string error;  // why not, when !ok

    // Frames (samples per channel).
    std::size_t frames() const { return channels > 0 ? samples.size() / std::size_t(channels) : 0; }
    // Largest absolute sample value, over all channels.
    float peak() const;
    // Root mean square over all channels.
    float rms() const;
};

// What recordFromNode links to: a sink's monitor ports, or a source's output.
enum class RecordFrom { sinkMonitor, source };

// Records `seconds` of audio from the node named `target` with pw-record
// (float32, `channels` channels at `rate`) into a WAV file in a temporary
// directory and returns its samples. Blocks for about `seconds`.
Recording recordFromNode(const std::string& target, double seconds, int rate = 48000, int channels = 1,
                         RecordFrom from = RecordFrom::sinkMonitor);

// The pitch of a mono recording of a tone: the median, over 100 ms windows
// that carry signal, of rising zero crossings per second of signal. Dropouts
// (a few samples in a row at zero: on a loaded machine the graph plays silence
// for a client that missed its cycle, many times a second) do not count as
// time, since they take crossings away, and a window that is more than half
// dropout is left out; the median lets the odd window broken otherwise pass.
// None when fewer than three windows are left (the recorder may have linked
// before the tone or after it).
std::optional<double> toneFrequency(const std::vector<float>& samples, double rate);

// The amplitude of the component at `frequency` in `count` samples of a mono
// recording from `start` (Goertzel under a four-term Blackman-Harris window,
// whose side lobes stay below -92 dB, so a strong tone elsewhere does not
// leak into a weak component measured far from it). A full-scale sinusoid at
// `frequency` measures 1.
double toneAmplitude(const std::vector<float>& samples, std::size_t start, std::size_t count, double frequency,
                     double rate);

}  // namespace velmora::test
