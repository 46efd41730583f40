/*
 * Runs a shell script that starts a private audio session, and imports the "export" lines it
 * prints into this process's environment, so that programs started afterwards inherit them.
 * AudioSession remembers the replaced values and puts them back when it is destroyed, after the
 * session has been stopped. Child programs go through ToolProcess with the options from
 * plainChild: run to completion, kept in the background, or, for a recording, interrupted after a
 * set time. The remaining functions work on plain float samples: they write and read WAV files and
 * measure level, pitch and the strength of one frequency.
 */
#include "AudioSession.h"

#include "ToolProcess.h"
#include "VelmoraTestPaths.h"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace velmora::test {

namespace {

std::string scriptPath() {
    if (const char* s = std::getenv("VELMORA_AUDIO_SESSION_SCRIPT"); s && *s) return s;
    return std::string(VELMORA_SOURCE_DIR) + "/scripts/audio-session.sh";
}

// The caller owns the new directory and has to remove it. mkdtemp overwrites the trailing XXXXXX
// in place, hence the writable, null-terminated copy of the pattern.
std::string makeTempDir(const char* prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("cannot create a temporary directory under " + pattern);
    return buf.data();
}

// Children of the session helpers: found in PATH, in this process's own
// environment (the session's), untranslated.
ToolProcess::Options plainChild(bool captureOutput = true) {
    ToolProcess::Options o;
    o.searchPath = true;
    o.englishTexts = false;
    o.captureOutput = captureOutput;
    return o;
}

// Undoes the shell quoting of `printf %q` for the simple forms it produces
// for paths (backslash escapes, or $'...' never appears for printable text).
std::string unquote(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        out.push_back(s[i]);
    }
    return out;
}

}  // namespace

CommandResult runProgram(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
    CommandResult result;
    if (argv.empty()) return result;
    // Failures derived from std::exception end up in the result, with exitStatus still -1, so
    // callers check the status instead of catching.
    try {
        ToolProcess process(argv, plainChild());
        result.exitStatus = process.wait(timeout);
        result.output = process.out() + process.err();
    } catch (const std::exception&) {
        result.output = "cannot run " + argv[0];
    }
    return result;
}

CommandResult runCommand(const std::string& command, std::chrono::seconds timeout) {
    return runProgram({"/bin/sh", "-c", command}, timeout);
}

AudioSession::AudioSession() {
    dir_ = makeTempDir("velmora-audio-");
    try {
        startScript();
    } catch (...) {
        // A constructor that throws gets no destructor call, so the directory has to be removed
        // here.
        if (!std::getenv("VELMORA_KEEP_AUDIO_SESSION")) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
        throw;
    }
}

AudioSession::~AudioSession() {
    // The script needs the session directory to stop it, so this comes before the removal below.
    stop();
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        // The flag tells a variable that was set to an empty string from one that was not set at
        // all; the latter must be unset again.
        if (it->second.first)
            setenv(it->first.c_str(), it->second.second.c_str(), 1);
        else
            unsetenv(it->first.c_str());
    }
    const char* keep = std::getenv("VELMORA_KEEP_AUDIO_SESSION");
    if (!keep || std::string(keep) != "1") {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

void AudioSession::startScript() {
    // If this process dies without its destructor running, the script's
    // watcher stops the session.
    CommandResult r = runProgram(
        {"env", "VELMORA_AUDIO_SESSION_OWNER=" + std::to_string(getpid()), "bash", scriptPath(), "start", dir_});
    // This also covers the -1 of a script that timed out or could not be run. The environment has
    // not been touched yet at this point.
    if (r.exitStatus != 0) {
        throw std::runtime_error("audio session did not start (" + dir_ + "):\n" + r.output);
    }
    running_ = true;
    std::size_t pos = 0;
    const std::string prefix = "export ";
    while (pos < r.output.size()) {
        std::size_t end = r.output.find('\n', pos);
        // Lets a last line without a newline through; pos then moves past the end and the loop
        // stops.
        if (end == std::string::npos) end = r.output.size();
        std::string line = r.output.substr(pos, end - pos);
        pos = end + 1;
        if (line.rfind(prefix, 0) != 0) continue;
        // Only the first '=' separates name from value, so `export A=unix:path=/x` gives the name
        // `A` and the value `unix:path=/x`.
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string name = line.substr(prefix.size(), eq - prefix.size());
        std::string value = unquote(line.substr(eq + 1));
        bool known = std::any_of(saved_.begin(), saved_.end(), [&](const auto& s) { return s.first == name; });
        // Only the first sighting of a name is saved. After a restart the variable already holds
        // the session's value, and saving that would lose the one to restore.
        if (!known) {
            const char* old = std::getenv(name.c_str());
            saved_.push_back({name, {old != nullptr, old ? old : ""}});
        }
        // A restart yields the same values; leaving them alone keeps other
        // threads that read the environment (a reconnecting client) safe.
        const char* current = std::getenv(name.c_str());
        if (!current || value != current) setenv(name.c_str(), value.c_str(), 1);
    }
}

void AudioSession::stop() {
    if (!running_) return;
    runProgram({"bash", scriptPath(), "stop", dir_});
    running_ = false;
}

// dir_ and saved_ survive, and stop() does nothing if the session is already down. If the start
// throws, running_ stays false and the destructor still restores the environment.
void AudioSession::restart() {
    stop();
    startScript();
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::runtime_error("BackgroundProcess: no program");
    process_ = std::make_unique<ToolProcess>(argv, plainChild(false));
}

BackgroundProcess::~BackgroundProcess() { stop(); }

int BackgroundProcess::pid() const { return process_ ? process_->pid() : -1; }

bool BackgroundProcess::running() { return process_ && process_->running(); }

void BackgroundProcess::stop() {
    if (!process_) return;
    process_->stop(SIGTERM, std::chrono::seconds(2));
    // With the pointer cleared, a second stop() returns at once, pid() gives -1 and running()
    // gives false.
    process_.reset();
}

bool writeWav(const std::string& path, const std::vector<float>& samples, int channels, int sampleRate) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = sampleRate;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!sf) return false;
    // Counts whole frames only: 5 samples in 2 channels make 2 frames, and the odd sample is not
    // written.
    sf_count_t frames = sf_count_t(samples.size() / std::size_t(channels));
    bool ok = sf_writef_float(sf, samples.data(), frames) == frames;
    // sf_close comes first in the condition so that the file is closed even after a short write.
    return sf_close(sf) == 0 && ok;
}

float Recording::peak() const {
    float p = 0.0f;
    for (float s : samples) p = std::max(p, std::fabs(s));
    return p;
}

float Recording::rms() const {
    // Avoids dividing zero by zero for an empty recording.
    if (samples.empty()) return 0.0f;
    double sum = 0.0;
    for (float s : samples) sum += double(s) * double(s);
    return float(std::sqrt(sum / double(samples.size())));
}

// Setup failures are reported through `error` with `ok` false. `ok` says that the file was
// readable, not that it holds sound, so callers check the samples themselves.
Recording recordFromNode(const std::string& target, double seconds, int rate, int channels, RecordFrom from) {
    Recording rec;
    std::string dir;
    try {
        dir = makeTempDir("velmora-rec-");
    } catch (const std::exception& e) {
        rec.error = e.what();
        return rec;
    }
    const std::string file = dir + "/rec.wav";
    std::vector<std::string> argv = {"pw-record",
                                     "--target",
                                     target,
                                     "--rate",
                                     std::to_string(rate),
                                     "--channels",
                                     std::to_string(channels),
                                     "--format",
                                     "f32",
                                     "-P",
                                     from == RecordFrom::sinkMonitor
                                         ? "{ stream.capture.sink = true node.dont-reconnect = true }"
                                         : "{ node.dont-reconnect = true }",
                                     file};
    std::unique_ptr<ToolProcess> recorder;
    try {
        recorder = std::make_unique<ToolProcess>(argv, plainChild());
    } catch (const std::exception&) {
        rec.error = "cannot run pw-record";
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        return rec;
    }
    // The wait starts at launch and includes the recorder's own start-up, so the result can be
    // shorter than `seconds`.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // SIGINT lets pw-record finish the WAV header before it exits.
    recorder->stop(SIGINT, std::chrono::seconds(5));
    const std::string log = recorder->out() + recorder->err();

    // libsndfile wants this zeroed before opening for reading, then fills in the file's actual
    // channels, rate and length.
    SF_INFO info{};
    SNDFILE* sf = sf_open(file.c_str(), SFM_READ, &info);
    if (!sf) {
        rec.error = std::string("cannot read the recording: ") + sf_strerror(nullptr);
        if (!log.empty()) rec.error += "\npw-record: " + log.substr(0, 1024);
    } else {
        rec.channels = info.channels;
        rec.sampleRate = info.samplerate;
        rec.samples.resize(std::size_t(info.frames) * std::size_t(info.channels));
        sf_count_t got = sf_readf_float(sf, rec.samples.data(), info.frames);
        // Trims to the frames actually read; a negative count becomes an empty recording.
        rec.samples.resize(std::size_t(std::max<sf_count_t>(got, 0)) * std::size_t(info.channels));
        sf_close(sf);
        rec.ok = true;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rec;
}

std::optional<double> toneFrequency(const std::vector<float>& samples, double rate) {
    // A tenth of a second: 4800 samples at 48000 Hz. A rate below 10 gives 0, which the loop
    // condition rejects, as the loop would otherwise never advance. A partial window at the end is
    // ignored.
    const std::size_t window = std::size_t(rate / 10);
    // Three samples in a row this close to zero are a dropout, which a tone
    // loud enough to count never holds. A window is measured over its samples
    // outside dropouts, if they are at least half of it.
    constexpr float kQuiet = 1e-3f;
    constexpr std::size_t kDropoutSamples = 3;
    const std::size_t leastSignal = window / 2;
    std::vector<double> estimates;
    for (std::size_t start = 0; window > 0 && start + window <= samples.size(); start += window) {
        double sum = 0;
        int crossings = 0;
        // Crossings in the quiet run so far: faint noise inside a dropout
        // crosses zero too, and is not the tone.
        int quietCrossings = 0;
        std::size_t quiet = 0, silent = 0;
        for (std::size_t i = start; i < start + window; ++i) {
            sum += double(samples[i]) * samples[i];
            // Only upward crossings count, one per cycle. The test on i keeps each comparison
            // inside its own window.
            const bool crossing = i > start && samples[i - 1] < 0 && samples[i] >= 0;
            if (std::fabs(samples[i]) >= kQuiet) {
                // A run of one or two quiet samples is just the tone passing through zero, so its
                // crossings stay counted.
                quiet = 0;
                quietCrossings = 0;
                if (crossing) ++crossings;
                continue;
            }
            ++quiet;
            if (quiet < kDropoutSamples) {
                if (crossing) ++crossings, ++quietCrossings;
            } else if (quiet == kDropoutSamples) {
                // The first two samples of the run were not yet known to be silent, so all three
                // are added now and later ones singly: a run of 5 adds 3 + 1 + 1. Crossings
                // counted during the run are taken back.
                silent += kDropoutSamples;
                crossings -= quietCrossings;
            } else {
                ++silent;
            }
        }
        const std::size_t signal = window - silent;
        // The level is taken over the whole window, silence included. A sine without dropouts
        // needs an amplitude above about 0.14, one that is half silent about 0.2. Dividing by the
        // signal samples corrects the pitch: 90 crossings in 4320 of 4800 samples at 48000 Hz give
        // 1000 Hz.
        if (signal >= leastSignal && std::sqrt(sum / double(window)) > 0.1)
            estimates.push_back(crossings * rate / double(signal));
    }
    if (estimates.size() < 3) return std::nullopt;
    std::sort(estimates.begin(), estimates.end());
    // For an even number of estimates this takes the upper of the two middle ones.
    return estimates[estimates.size() / 2];
}

double toneAmplitude(const std::vector<float>& samples, std::size_t start, std::size_t count, double frequency,
                     double rate) {
    // A range outside the recording measures 0, as does a single sample, for which count - 1 below
    // would be zero.
    if (count < 2 || start + count > samples.size()) return 0;
    const double step = 2 * M_PI * frequency / rate;
    const double coeff = 2 * std::cos(step);
    double s1 = 0, s2 = 0, gain = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double phase = 2 * M_PI * double(i) / double(count - 1);
        const double w =
            0.35875 - 0.48829 * std::cos(phase) + 0.14128 * std::cos(2 * phase) - 0.01168 * std::cos(3 * phase);
        // The sum of the weights is what the window passes of a constant signal, and is used to
        // scale the result.
        gain += w;
        const double s0 = double(samples[start + i]) * w + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // The last two states give the component's real and imaginary parts up to a rotation, which
    // the magnitude ignores. A sinusoid of amplitude 1 puts half its strength at the positive
    // frequency, so the magnitude is about gain / 2 and doubling it over gain yields 1. This does
    // not hold close to 0 or rate / 2, where the two halves overlap.
    const double re = s1 - s2 * std::cos(step), im = s2 * std::sin(step);
    return 2 * std::sqrt(re * re + im * im) / gain;
}

}  // namespace velmora::test
