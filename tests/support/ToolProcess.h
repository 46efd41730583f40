// Runs a tool as a child process for end-to-end tests: stdout and stderr come
// back through pipes, stdin can come from a file, and the child is killed by
// its PID if a test leaves it running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

class ToolProcess {
public:
    // Starts `path` with `args`, English texts (LANGUAGE=en) and, if given,
    // `stdinPath` as standard input. Throws std::runtime_error on failure.
    ToolProcess(const std::string& path, const std::vector<std::string>& args,
                const std::optional<std::string>& stdinPath = std::nullopt);
    ~ToolProcess();  // SIGKILL and reap if still running
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig);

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

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    bool reaped_ = false;
    int status_ = -1;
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
