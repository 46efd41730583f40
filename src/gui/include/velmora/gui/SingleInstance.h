// One Velmora per user session, windowed or headless. The first instance
// listens on a Unix socket in a directory only its user can write
// ($XDG_RUNTIME_DIR); a later launch connects instead of starting a second
// receiver on the same port. A windowed launch asks the running instance to
// show its window; a headless one only learns that it runs.
//
// The check cannot be fooled: a runtime directory that others can write to
// (or that another user owns) is not used; a private directory of this user
// in the temporary directory takes its place, the same one for every launch
// of the session, so launches still find each other. Anything but a socket in
// the socket's place (a directory, a file, a symbolic link) is left alone and
// the launch refuses to start, saying what to remove: removing what we did not
// make could lose someone's data, and running unchecked could start a second
// receiver.
//
// And it cannot be stalled: the answering thread serves every client at once,
// each within its own deadline, so clients that trickle bytes or never send
// anything cannot hold a later launch up; a launch gives every step of its
// check a deadline and, when a listener is there but does not answer in time,
// counts it as running.
//
// Plain POSIX, no Qt event loop needed: a small thread answers requests, so
// the slot can be claimed before the application object exists. The thread
// never waits for the main thread: a show request is handed to the handler,
// which posts it.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace velmora::gui {

class SingleInstance {
public:
    enum class Mode { windowed, headless };
    enum class Result {
        primary,         // this process is the session's instance
        shownExisting,   // a windowed instance runs and was asked to show its window
        alreadyRunning,  // an instance runs (headless, or it did not show a window)
        refused,         // the check cannot be made safely: problem() says why
    };

    // `directory` holds the socket; empty: $XDG_RUNTIME_DIR. When it is not a
    // directory only this user can write, "velmora-<uid>" (created 0700) in
    // `fallbackParent` (empty: the temporary directory) holds it instead.
    explicit SingleInstance(Mode mode, std::filesystem::path directory = {}, std::filesystem::path fallbackParent = {});
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Claims the slot or talks to the instance that holds it. Returns within
    // a few seconds whatever other processes do with the socket.
    Result claim();

    // Why claim() refused, localised; empty otherwise.
    const std::string& problem() const { return problem_; }

    // Called on the answering thread when a windowed launch asks to be shown;
    // it must only post the work. Without a handler the answer is "headless".
    void setShowHandler(std::function<void()> handler);

    const std::filesystem::path& socketPath() const { return socketPath_; }

    // "Velmora is already running.", localised.
    static std::string alreadyRunningMessage();

private:
    std::filesystem::path instanceDirectory();
    bool socketPlaceIsFree();
    Result listen();
    void serve();

    Mode mode_;
    std::filesystem::path directory_;
    std::filesystem::path fallbackParent_;
    std::filesystem::path socketPath_;
    std::string problem_;
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::thread thread_;
    std::mutex handlerMutex_;
    std::function<void()> showHandler_;
};

// The process's one instance slot, for the program's entry. Claims it (once);
// returns the exit status when this launch must end (0 after showing the
// running instance's window, 1 when an instance already runs or the check
// was refused, with a message on stderr), none when this process goes on as
// the instance.
std::optional<int> claimSingleInstance(bool headless);
// Routes show requests of later windowed launches to `handler` (posted to
// the main thread by the caller's handler). No effect before a claim.
void setShowWindowHandler(std::function<void()> handler);

}  // namespace velmora::gui
