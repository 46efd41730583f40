#include "AudioSession.h"

#include <fcntl.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velmora::test {

namespace {

std::string scriptPath() {
    if (const char* s = std::getenv("VELMORA_AUDIO_SESSION_SCRIPT"); s && *s) return s;
    return std::string(VELMORA_SOURCE_DIR) + "/scripts/audio-session.sh";
}

std::string makeTempDir(const char* prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("cannot create a temporary directory under " + pattern);
    return buf.data();
}

int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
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

CommandResult runProgram(const std::vector<std::string>& argv) {
    CommandResult result;
    if (argv.empty()) return result;
    int fds[2];
    if (pipe(fds) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        result.output = "cannot run " + argv[0];
        return result;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) result.output.append(buf, std::size_t(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitStatus = decodeStatus(status);
    return result;
}

CommandResult runCommand(const std::string& command) {
    return runProgram({"/bin/sh", "-c", command});
}

AudioSession::AudioSession() {
    dir_ = makeTempDir("velmora-audio-");
    try {
        startScript();
    } catch (...) {
        if (!std::getenv("VELMORA_KEEP_AUDIO_SESSION")) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
        throw;
    }
}

AudioSession::~AudioSession() {
    stop();
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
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
    CommandResult r = runProgram({"env", "VELMORA_AUDIO_SESSION_OWNER=" + std::to_string(getpid()), "bash",
                                  scriptPath(), "start", dir_});
    if (r.exitStatus != 0) {
        throw std::runtime_error("audio session did not start (" + dir_ + "):\n" + r.output);
    }
    running_ = true;
    std::size_t pos = 0;
    const std::string prefix = "export ";
    while (pos < r.output.size()) {
        std::size_t end = r.output.find('\n', pos);
        if (end == std::string::npos) end = r.output.size();
        std::string line = r.output.substr(pos, end - pos);
        pos = end + 1;
        if (line.rfind(prefix, 0) != 0) continue;
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string name = line.substr(prefix.size(), eq - prefix.size());
        std::string value = unquote(line.substr(eq + 1));
        bool known = std::any_of(saved_.begin(), saved_.end(), [&](const auto& s) { return s.first == name; });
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

void AudioSession::restart() {
    stop();
    startScript();
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::runtime_error("BackgroundProcess: no program");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot run " + argv[0]);
    pid_ = pid;
}

BackgroundProcess::~BackgroundProcess() { stop(); }

bool BackgroundProcess::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t w = waitpid(pid_, &status, WNOHANG);
    if (w == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

void BackgroundProcess::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 40; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

bool writeWav(const std::string& path, const std::vector<float>& samples, int channels, int sampleRate) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = sampleRate;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!sf) return false;
    sf_count_t frames = sf_count_t(samples.size() / std::size_t(channels));
    bool ok = sf_writef_float(sf, samples.data(), frames) == frames;
    return sf_close(sf) == 0 && ok;
}

float Recording::peak() const {
    float p = 0.0f;
    for (float s : samples) p = std::max(p, std::fabs(s));
    return p;
}

float Recording::rms() const {
    if (samples.empty()) return 0.0f;
    double sum = 0.0;
    for (float s : samples) sum += double(s) * double(s);
    return float(std::sqrt(sum / double(samples.size())));
}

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
    const std::string log = dir + "/pw-record.log";
    std::vector<std::string> argv = {"pw-record",
                                     "--target", target,
                                     "--rate", std::to_string(rate),
                                     "--channels", std::to_string(channels),
                                     "--format", "f32",
                                     "-P",
                                     from == RecordFrom::sinkMonitor
                                         ? "{ stream.capture.sink = true node.dont-reconnect = true }"
                                         : "{ node.dont-reconnect = true }",
                                     file};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "pw-record", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        rec.error = "cannot run pw-record";
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        return rec;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // SIGINT lets pw-record finish the WAV header before it exits.
    kill(pid, SIGINT);
    int status = 0;
    bool exited = false;
    for (int i = 0; i < 100 && !exited; ++i) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) exited = true;
        else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }

    SF_INFO info{};
    SNDFILE* sf = sf_open(file.c_str(), SFM_READ, &info);
    if (!sf) {
        rec.error = std::string("cannot read the recording: ") + sf_strerror(nullptr);
        if (FILE* f = std::fopen(log.c_str(), "r")) {
            char buf[1024];
            std::size_t n = std::fread(buf, 1, sizeof buf, f);
            rec.error += "\npw-record: " + std::string(buf, n);
            std::fclose(f);
        }
    } else {
        rec.channels = info.channels;
        rec.sampleRate = info.samplerate;
        rec.samples.resize(std::size_t(info.frames) * std::size_t(info.channels));
        sf_count_t got = sf_readf_float(sf, rec.samples.data(), info.frames);
        rec.samples.resize(std::size_t(std::max<sf_count_t>(got, 0)) * std::size_t(info.channels));
        sf_close(sf);
        rec.ok = true;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rec;
}

std::optional<double> toneFrequency(const std::vector<float>& samples, double rate) {
    const std::size_t window = std::size_t(rate / 10);
    std::vector<double> estimates;
    for (std::size_t start = 0; window > 0 && start + window <= samples.size(); start += window) {
        double sum = 0;
        int crossings = 0;
        for (std::size_t i = start; i < start + window; ++i) {
            sum += double(samples[i]) * samples[i];
            if (i > start && samples[i - 1] < 0 && samples[i] >= 0) ++crossings;
        }
        if (std::sqrt(sum / double(window)) > 0.1) estimates.push_back(crossings * 10.0);
    }
    if (estimates.size() < 3) return std::nullopt;
    std::sort(estimates.begin(), estimates.end());
    return estimates[estimates.size() / 2];
}

}  // namespace velmora::test
