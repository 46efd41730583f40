// Helpers for the platform services' tests: temporary directories, scoped
// environment changes, and a private D-Bus session with an optional real
// keyring daemon.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

class ToolProcess;

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) environment variables and puts the old
// values back on destruction.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    void set(const std::string& name, std::optional<std::string> value);

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A program started in the background with stdin from `stdinFile` (or
// /dev/null) and its output in `logFile`; stopped by its PID (TERM, then KILL
// after a bounded wait).
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& logFile,
                 const std::filesystem::path& stdinFile = "/dev/null");
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    void stop();
    bool running();

private:
    std::unique_ptr<ToolProcess> process_;
};

// A private session bus (no activatable services) in a temporary HOME with
// its own XDG directories; the process environment points at it while it
// lives. startKeyring() adds a real gnome-keyring-daemon serving the Secret
// Service, its login keyring unlocked (or, with unlock = false, left locked
// when it exists already).
class KeyringSession {
public:
    KeyringSession();
    ~KeyringSession();
    KeyringSession(const KeyringSession&) = delete;
    KeyringSession& operator=(const KeyringSession&) = delete;

    // Throws std::runtime_error when the daemon does not own the Secret
    // Service name within a generous deadline.
    void startKeyring(bool unlock = true);
    void stopKeyring();
    // Stops the session bus (the keyring too, which cannot work without it):
    // the bus going away under its clients. startBus() brings up a new one
    // at the same address.
    void stopBus();
    void startBus();

    const std::filesystem::path& home() const { return dir_.path(); }
    std::filesystem::path configDirectory() const { return dir_.path() / "config" / "velmora"; }

private:
    TempDir dir_;
    ScopedEnv env_;
    std::optional<ChildProcess> bus_;
    std::optional<ChildProcess> keyring_;
};

// The whole content of a file ("" when it cannot be read).
std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& content);
// The permission bits of a file or directory.
unsigned modeOf(const std::filesystem::path& path);

}  // namespace velmora::test
