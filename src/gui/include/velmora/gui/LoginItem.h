// "Open at Login": the user's XDG autostart entry for Velmora,
// $XDG_CONFIG_HOME/autostart/velmora.desktop (~/.config when the variable is
// unset or not absolute). The file is the only state: the desktop's own
// autostart settings change the same file, so it is read again whenever the
// answer is needed.
#pragma once

#include <filesystem>
#include <string>

namespace velmora::gui {

class LoginItem {
public:
    // The entry in `autostartDirectory` (the user's, by default).
    explicit LoginItem(std::filesystem::path autostartDirectory = defaultDirectory());

    // $XDG_CONFIG_HOME/autostart, else ~/.config/autostart; empty when no
    // home directory is known.
    static std::filesystem::path defaultDirectory();
    // What the entry holds when Velmora writes it: a start in the tray.
    static std::string entryText();

    const std::filesystem::path& file() const { return file_; }

    // Whether the desktop starts Velmora at login: the entry exists, is a
    // desktop entry, and is not turned off (Hidden=true, or
    // X-GNOME-Autostart-enabled=false as GNOME's settings write it). Anything
    // but a regular file in the entry's place (a FIFO, a device, a directory)
    // counts as off, and is never opened for reading.
    bool enabled() const;

    // Writes the entry (atomically, mode 0644, creating the directory) or
    // removes it. On failure returns false, says why in `error`, and leaves
    // the previous file as it was.
    bool setEnabled(bool enabled, std::string& error) const;

private:
    std::filesystem::path directory_;
    std::filesystem::path file_;
};

}  // namespace velmora::gui
