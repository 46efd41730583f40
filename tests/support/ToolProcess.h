// Runs a tool as a child process for end-to-end tests: stdout and stderr come
// back through pipes, stdin can come from a file, and the child is killed by
// its PID if a test leaves it running.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::test {

// The one place tests start and stop children: AudioSession's runProgram and
// BackgroundProcess are thin uses of it.
class ToolProcess {
public:
    struct Options {
        // Look argv[0] up in PATH (pw-record, bash) instead of taking it as a path.
        bool searchPath = false;
        // Force English texts (LANGUAGE=en, LANG=C.UTF-8) so tests can read them.
        bool englishTexts = true;
        // Pipes for stdout and stderr; false sends both to /dev/null (a
        // long-running child whose output nobody reads must not fill a pipe).
        bool captureOutput = true;
        // With captureOutput: false sends stderr alone to /dev/null (a child
        // that answers on stdout and chatters on stderr).
        bool captureErrors = true;
        // When not capturing: append stdout and stderr to this file instead
        // of /dev/null (a daemon's log a test prints on failure).
        std::optional<std::string> outputPath;
        std::optional<std::string> stdinPath;  // /dev/null when not given
        // When not capturing and no outputPath: stdout to this descriptor of
        // ours (a pipe the child announces itself on), stderr to errorPath
        // (truncated) or /dev/null.
        int outputFd = -1;
        std::optional<std::string> errorPath;
        // Changes to the child's environment, applied last: a value sets the
        // variable, nullopt removes it.
        std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    };

    // Starts `path` with `args`, English texts (LANGUAGE=en) and, if given,
    // `stdinPath` as standard input. Throws std::runtime_error on failure.
    ToolProcess(const std::string& path, const std::vector<std::string>& args,
                const std::optional<std::string>& stdinPath = std::nullopt);
    // Starts argv[0] with argv as its arguments. Throws std::runtime_error.
    ToolProcess(const std::vector<std::string>& argv, const Options& options);
    ~ToolProcess();  // SIGKILL and reap if still running
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig);
    // Whether the child has not ended yet (reaps it when it has).
    bool running();
    // Asks the child to end with `sig`, waits up to `grace` for it (reading
    // its output meanwhile), then kills it. Returns the exit status, or -1
    // when it ended by a signal.
    int stop(int sig = SIGTERM, std::chrono::milliseconds grace = std::chrono::seconds(2));
    // The raw waitpid() status once the child was reaped, -1 before.
    int waitStatus() const { return rawStatus_; }
    // The child's own peak resident memory in KiB once it was reaped (its
    // rusage from wait4), 0 before.
    long maxResidentKilobytes() const { return usage_.ru_maxrss; }

    // Waits (reading output meanwhile) until stdout has a line beginning
    // with `prefix` (lines seen by an earlier call are not offered again);
    // returns the rest of that line, or nothing at the deadline or when
    // stdout ends first.
    std::optional<std::string> waitForLine(const std::string& prefix,
                                           std::chrono::seconds timeout = std::chrono::seconds(30));

    // Waits for the process to end, reading the rest of its output. Returns
    // the exit status, or -1 when it ended by a signal or did not end in time
    // (it is then killed).
    int wait(std::chrono::seconds timeout = std::chrono::seconds(60));

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }
    std::vector<std::string> outLines() const;

private:
    // Reads whatever is available within `budget`; false once both pipes ended.
    bool pump(std::chrono::milliseconds budget);
    void reap(int waitStatus);

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    int rawStatus_ = -1;
    rusage usage_{};
    std::string out_;
    std::string err_;
    std::size_t scanPos_ = 0;  // out_ before this offset was offered to waitForLine
};

// Runs a tool to its end; the common case for velmora-send.
struct ToolResult {
    int status;
    std::string out;
    std::string err;
};
ToolResult runTool(const std::string& path, const std::vector<std::string>& args,
                   const std::optional<std::string>& stdinPath = std::nullopt);

// A TCP port on loopback that nothing listens on right now.
std::uint16_t unusedPort();

}  // namespace velmora::test
