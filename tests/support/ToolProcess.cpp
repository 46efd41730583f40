/*
 * Starts a child with posix_spawn, gathers its output through pipes and reaps it together with its
 * exit status and resource usage. Reading goes through pump, which appends to out_ and err_ and
 * closes a descriptor once its stream has ended; waitForLine scans out_ from scanPos_ onwards.
 * reaped_ guards the PID: once it is set the methods no longer signal or wait for that number,
 * which the system may have given to another process. wait and stop keep pumping while they wait,
 * so a child blocked on a full pipe can go on and end.
 */
#include "ToolProcess.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velmora::test {

namespace {

// Copies this process's environment without the variables that choose the message language, then
// adds the English ones. LC_ALL and LC_MESSAGES are dropped and not set again, because either
// would override LANG.
std::vector<std::string> childEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        if (v.rfind("LANGUAGE=", 0) == 0 || v.rfind("LC_ALL=", 0) == 0 || v.rfind("LC_MESSAGES=", 0) == 0 ||
            v.rfind("LANG=", 0) == 0) {
            continue;
        }
        env.push_back(v);
    }
    env.push_back("LANGUAGE=en");
    env.push_back("LANG=C.UTF-8");
    return env;
}

}  // namespace

// Puts the path in front of the arguments as argv[0] and delegates. The other options keep their
// defaults, so both streams are captured and PATH is not searched.
ToolProcess::ToolProcess(const std::string& path, const std::vector<std::string>& args,
                         const std::optional<std::string>& stdinPath)
    : ToolProcess(
          [&] {
              std::vector<std::string> argv{path};
              argv.insert(argv.end(), args.begin(), args.end());
              return argv;
          }(),
          [&] {
              Options o;
              o.stdinPath = stdinPath;
              return o;
          }()) {}

ToolProcess::ToolProcess(const std::vector<std::string>& argStrings, const Options& options) {
    if (argStrings.empty()) throw std::runtime_error("no program to start");
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    const bool captureErrors = options.captureOutput && options.captureErrors;
    if (options.captureOutput) {
        // O_CLOEXEC keeps the pipe's own descriptors out of every child; the dup2 copies at 1 and
        // 2 do not carry the flag. A write end leaked into another process would keep the stream
        // from ending.
        if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        if (captureErrors && ::pipe2(errPipe, O_CLOEXEC) != 0) {
            ::close(outPipe[0]);
            ::close(outPipe[1]);
            throw std::runtime_error("pipe failed");
        }
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, options.stdinPath ? options.stdinPath->c_str() : "/dev/null",
                                     O_RDONLY, 0);
    if (options.captureOutput) {
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
        if (captureErrors)
            posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
        else
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    } else if (options.outputPath) {
        posix_spawn_file_actions_addopen(&actions, 1, options.outputPath->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        // Descriptor 1 has to be opened first, since this copies it. Both streams then share one
        // open file.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
        if (options.outputFd >= 0)
            posix_spawn_file_actions_adddup2(&actions, options.outputFd, 1);
        else
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (options.errorPath)
            posix_spawn_file_actions_addopen(&actions, 2, options.errorPath->c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0600);
        else
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }

    // The child starts with default signal handling and no blocked signals,
    // whatever the test runner set up.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> args = argStrings;
    std::vector<char*> argv;
    // The pointers refer into args, which must not change after this; the same holds for
    // envStrings and envp below.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    if (options.englishTexts) {
        envStrings = childEnvironment();
    } else {
        for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
    }
    for (const auto& [name, value] : options.environment) {
        const std::string prefix = name + "=";
        // Removing the old entry first keeps a name from appearing twice, and for nullopt the
        // removal is the whole change. The equals sign in the prefix means that changing LANG
        // leaves LANGUAGE alone.
        std::erase_if(envStrings, [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
        if (value) envStrings.push_back(prefix + *value);
    }
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    int rc = options.searchPath ? posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), envp.data())
                                : posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent has to give up its write ends, or the pipes would never report end of stream
    // after the child exits.
    if (options.captureOutput) {
        ::close(outPipe[1]);
        if (captureErrors) ::close(errPipe[1]);
    }
    if (rc != 0) {
        // The destructor does not run when this constructor throws, so the read ends are closed by
        // hand.
        if (options.captureOutput) {
            ::close(outPipe[0]);
            if (captureErrors) ::close(errPipe[0]);
        }
        pid_ = -1;
        reaped_ = true;
        // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
        throw std::runtime_error("cannot start " + argStrings[0] + ": " + std::strerror(rc));
    }
    // A stream that is not captured still has -1 here, which pump and the destructor skip.
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
}

void ToolProcess::reap(int waitStatus) {
    reaped_ = true;
    rawStatus_ = waitStatus;
    // A child that exits with 3 gives 3 and one ended by a signal gives -1; rawStatus_ still tells
    // which signal it was.
    status_ = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
}

bool ToolProcess::running() {
    if (reaped_) return false;
    int st = 0;
    if (::wait4(pid_, &st, WNOHANG, &usage_) == pid_) {
        reap(st);
        return false;
    }
    return true;
}

int ToolProcess::stop(int sig, std::chrono::milliseconds grace) {
    if (reaped_) return status_;
    ::kill(pid_, sig);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::wait4(pid_, &st, 0, &usage_);
            reap(st);
            break;
        }
        // With both pipes gone pump returns at once, and the sleep keeps the loop from spinning.
        if (!pump(std::chrono::milliseconds(50))) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    while (pump(std::chrono::milliseconds(200))) {}
    return status_;
}

ToolProcess::~ToolProcess() {
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
}

void ToolProcess::signal(int sig) {
    if (!reaped_) ::kill(pid_, sig);
}

// Waits up to the budget for either pipe, then makes one read of at most 4096 bytes from each that
// is ready. True means that a pipe is still open, not that something was read: a timeout gives
// true as well.
bool ToolProcess::pump(std::chrono::milliseconds budget) {
    pollfd fds[2];
    int n = 0;
    if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
    if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
    if (n == 0) return false;
    int r = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(budget.count()));
    if (r <= 0) return true;
    for (int i = 0; i < n; ++i) {
        // A closed write end can show as POLLHUP without POLLIN. The read below then returns 0 and
        // the descriptor is retired.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
            (fds[i].fd == outFd_ ? out_ : err_).append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            // End of stream or a read error retires the descriptor, while an interrupted read
            // leaves it for the next call. The reference lets the -1 reach the member, so the
            // destructor does not close it again.
            int& fd = fds[i].fd == outFd_ ? outFd_ : errFd_;
            ::close(fd);
            fd = -1;
        }
    }
    return outFd_ >= 0 || errFd_ >= 0;
}

std::optional<std::string> ToolProcess::waitForLine(const std::string& prefix, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Each complete line is offered once.
        for (std::size_t end; (end = out_.find('\n', scanPos_)) != std::string::npos;) {
            std::string line = out_.substr(scanPos_, end - scanPos_);
            // Moved on before the test, so the next call starts behind this line whether it
            // matched or not.
            scanPos_ = end + 1;
            if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
        }
        // Lines already buffered are looked at before the deadline, so they are found even with a
        // zero timeout.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        if (!pump(std::chrono::milliseconds(100)) || outFd_ < 0) {
            // stdout has ended. Another round is worthwhile only if the last read brought a
            // complete line; an unfinished last line is not offered.
            if (out_.find('\n', scanPos_) == std::string::npos) return std::nullopt;
        }
    }
}

int ToolProcess::wait(std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reaped_) {
        int st = 0;
        pid_t r = ::wait4(pid_, &st, WNOHANG, &usage_);
        if (r == pid_) {
            reap(st);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            int killed = 0;
            ::wait4(pid_, &killed, 0, &usage_);
            reap(killed);
            // The child may have exited by itself just before the SIGKILL, and reap would then
            // have stored its own status. A timeout reports -1 either way.
            status_ = -1;
            break;
        }
        if (!pump(std::chrono::milliseconds(50))) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Whatever the child wrote before it ended.
    while (pump(std::chrono::milliseconds(200))) {}
    return status_;
}

// Counts only lines closed by a newline: a text of "a", a newline and "b" gives just "a".
std::vector<std::string> ToolProcess::outLines() const {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = out_.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(out_.substr(start, end - start));
    }
    return lines;
}

ToolResult runTool(const std::string& path, const std::vector<std::string>& args,
                   const std::optional<std::string>& stdinPath) {
    ToolProcess p(path, args, stdinPath);
    // Uses wait's default limit of 60 s, so a tool that hangs is killed and gives status -1.
    int status = p.wait();
    return {status, p.out(), p.err()};
}

std::uint16_t unusedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // The port stays 0, which makes bind pick a free one; getsockname reads it back.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace velmora::test
