#include "velmora/gui/LoginItem.h"

#include "GuiTexts.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

namespace velmora::gui {
namespace {

namespace fs = std::filesystem;

fs::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::string reason(int error) { return std::strerror(error); }

// Writes all of `text` to `fd`.
bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Far beyond any desktop entry; a larger file is not one we wrote.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

// The entry's text, when it is a regular file (followed through links, as
// the desktop follows them) of at most kMaxEntryBytes. Anything else in its
// place, a FIFO or a device, is never opened for reading: the open of a FIFO
// waits for a writer, for ever, on the thread that draws the window.
std::optional<std::string> readEntry(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > off_t(kMaxEntryBytes))
        return std::nullopt;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    // Checked again on what was opened: the entry may have been replaced.
    std::optional<std::string> text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        text.emplace();
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || text->size() + std::size_t(n) > kMaxEntryBytes) {
                if (n != 0) text.reset();
                break;
            }
            text->append(buffer, std::size_t(n));
        }
    }
    ::close(fd);
    return text;
}

}  // namespace

LoginItem::LoginItem(fs::path autostartDirectory)
    : directory_(std::move(autostartDirectory)),
      file_(directory_.empty() ? fs::path() : directory_ / "velmora.desktop") {}

fs::path LoginItem::defaultDirectory() {
    // Relative values are ignored, as the XDG base-directory rules say.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
        return fs::path(config) / "autostart";
    const fs::path home = homeDirectory();
    if (home.empty()) return {};
    return home / ".config" / "autostart";
}

std::string LoginItem::entryText() {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Velmora\n"
           "Comment=Receive from your watch, in the tray\n"
           "Comment[zh_CN]=在托盘中接收手表的声音\n"
           "Exec=velmora --background\n"
           "Icon=velmora\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool LoginItem::enabled() const {
    if (file_.empty()) return false;
    const auto entry = readEntry(file_);
    if (!entry) return false;
    std::istringstream in(*entry);
    bool inEntry = false;
    bool sawEntry = false;
    std::string line;
    while (std::getline(in, line)) {
        const std::string_view text = trimmed(line);
        if (text.empty() || text.front() == '#') continue;
        if (text.front() == '[') {
            inEntry = text == "[Desktop Entry]";
            sawEntry = sawEntry || inEntry;
            continue;
        }
        if (!inEntry) continue;
        const auto eq = text.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = trimmed(text.substr(0, eq));
        const std::string_view value = trimmed(text.substr(eq + 1));
        if (key == "Hidden" && value == "true") return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
    }
    // A file that is no desktop entry starts nothing.
    return sawEntry;
}

bool LoginItem::setEnabled(bool enabled, std::string& error) const {
    error.clear();
    if (file_.empty()) {
        error = texts::noHomeDirectory();
        return false;
    }
    if (!enabled) {
        if (::unlink(file_.c_str()) != 0 && errno != ENOENT) {
            error = texts::cannotRemove(file_.string(), reason(errno));
            return false;
        }
        return true;
    }

    std::error_code ec;
    fs::create_directories(directory_, ec);
    if (ec) {
        error = texts::cannotCreate(directory_.string(), ec.message());
        return false;
    }
    // Written beside the entry and renamed over it: the desktop never reads
    // half a file, and a failed write leaves the old one.
    std::string temporary = (directory_ / ".velmora.desktop.XXXXXX").string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        error = texts::cannotWriteIn(directory_.string(), reason(errno));
        return false;
    }
    const bool written = ::fchmod(fd, 0644) == 0 && writeAll(fd, entryText()) && ::fsync(fd) == 0;
    const int writeError = errno;
    if (::close(fd) != 0 || !written) {
        ::unlink(temporary.c_str());
        error = texts::cannotWrite(file_.string(), reason(written ? errno : writeError));
        return false;
    }
    if (::rename(temporary.c_str(), file_.c_str()) != 0) {
        const int renameError = errno;
        ::unlink(temporary.c_str());
        error = texts::cannotWrite(file_.string(), reason(renameError));
        return false;
    }
    return true;
}

}  // namespace velmora::gui
