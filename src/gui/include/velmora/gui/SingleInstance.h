// One Velmora per user session, windowed or headless. The first instance
// listens on a Unix socket in $XDG_RUNTIME_DIR (only its user can reach it);
// a later launch connects instead of starting a second receiver on the same
// port. A windowed launch asks the running instance to show its window; a
// headless one only learns that it runs.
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
    };

    // `directory` holds the socket; empty: $XDG_RUNTIME_DIR, else a private
    // directory in the temporary directory.
    explicit SingleInstance(Mode mode, std::filesystem::path directory = {});
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Claims the slot or talks to the instance that holds it. When the slot
    // cannot be claimed for another reason (no usable directory), the process
    // runs as if it were the only one.
    Result claim();

    // Called on the answering thread when a windowed launch asks to be shown;
    // it must only post the work. Without a handler the answer is "headless".
    void setShowHandler(std::function<void()> handler);

    const std::filesystem::path& socketPath() const { return socketPath_; }

    // "Velmora is already running.", localised.
    static std::string alreadyRunningMessage();

private:
    void serve();

    Mode mode_;
    std::filesystem::path directory_;
    std::filesystem::path socketPath_;
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::thread thread_;
    std::mutex handlerMutex_;
    std::function<void()> showHandler_;
};

// The process's one instance slot, for the program's entry. Claims it (once);
// returns the exit status when this launch must end (0 after showing the
// running instance's window, 1 when an instance already runs, with a message
// on stderr), none when this process goes on as the instance.
std::optional<int> claimSingleInstance(bool headless);
// Routes show requests of later windowed launches to `handler` (posted to
// the main thread by the caller's handler). No effect before a claim.
void setShowWindowHandler(std::function<void()> handler);

}  // namespace velmora::gui
