// "Open at Login": the autostart entry written, read back and removed, where
// the XDG rules put it, and read the way desktops read it after the user or
// the desktop's own settings changed it.
#include "velmora/gui/LoginItem.h"

#include "GuiTestSupport.h"
#include "ToolProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>

namespace velmora::gui::test {
namespace {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "velmora-login-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Sets or unsets an environment variable for the object's life.
class Env {
public:
    Env(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~Env() {
        if (previous_)
            ::setenv(name_, previous_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> previous_;
};

std::string read(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(LoginItemTest, WrittenReadBackAndRemoved) {
    TempDir dir;
    // The directory does not exist yet: turning it on creates it.
    const LoginItem item(dir.path() / "config" / "autostart");
    EXPECT_EQ(item.file(), dir.path() / "config" / "autostart" / "velmora.desktop");
    EXPECT_FALSE(item.enabled());

    std::string error = "stale";
    ASSERT_TRUE(item.setEnabled(true, error)) << error;
    EXPECT_TRUE(error.empty());
    EXPECT_TRUE(item.enabled());
    const std::string text = read(item.file());
    EXPECT_EQ(text, LoginItem::entryText());
    for (const char* line : {"[Desktop Entry]\n", "Type=Application\n", "Exec=velmora --background\n",
                             "X-GNOME-Autostart-enabled=true\n", "Name=Velmora\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_EQ(text.find("[Desktop Entry]"), 0u);
    struct stat info {};
    ASSERT_EQ(::stat(item.file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    // Nothing but the entry is left beside it.
    int files = 0;
    for (const auto& entry : fs::directory_iterator(item.file().parent_path())) {
        EXPECT_EQ(entry.path().filename(), "velmora.desktop");
        ++files;
    }
    EXPECT_EQ(files, 1);

    // Writing again replaces the file whole.
    ASSERT_TRUE(item.setEnabled(true, error)) << error;
    EXPECT_EQ(read(item.file()), LoginItem::entryText());

    ASSERT_TRUE(item.setEnabled(false, error)) << error;
    EXPECT_FALSE(fs::exists(item.file()));
    EXPECT_FALSE(item.enabled());
    // Turning off what is already off is no error.
    EXPECT_TRUE(item.setEnabled(false, error)) << error;
}

TEST(LoginItemTest, TheEntryIsOneTheDesktopAccepts) {
    if (::access("/usr/bin/desktop-file-validate", X_OK) != 0) GTEST_SKIP() << "desktop-file-validate is missing";
    TempDir dir;
    const LoginItem item(dir.path());
    std::string error;
    ASSERT_TRUE(item.setEnabled(true, error)) << error;
    velmora::test::ToolProcess validate("/usr/bin/desktop-file-validate", {item.file().string()});
    const int status = validate.wait();
    const std::string output = validate.out() + validate.err();
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "");
}

TEST(LoginItemTest, LivesWhereTheXdgRulesPutIt) {
    struct Case {
        std::optional<std::string> configHome;
        std::string home;
        std::string expected;
    };
    const Case cases[] = {
        {"/x/config", "/home/u", "/x/config/autostart"},
        {std::nullopt, "/home/u", "/home/u/.config/autostart"},
        {"", "/home/u", "/home/u/.config/autostart"},
        // A relative value is ignored.
        {"relative/config", "/home/u", "/home/u/.config/autostart"},
    };
    for (const Case& c : cases) {
        Env config("XDG_CONFIG_HOME", c.configHome);
        Env home("HOME", c.home);
        EXPECT_EQ(LoginItem::defaultDirectory(), fs::path(c.expected)) << c.configHome.value_or("(unset)");
        EXPECT_EQ(LoginItem().file(), fs::path(c.expected) / "velmora.desktop");
    }
}

// Entries as the user or the desktop's autostart settings leave them.
TEST(LoginItemTest, ReadsAnEntryChangedElsewhere) {
    struct Case {
        const char* name;
        std::string text;
        bool enabled;
    };
    const std::string entry = LoginItem::entryText();
    const Case cases[] = {
        {"as written", entry, true},
        {"hidden", entry + "Hidden=true\n", false},
        {"hidden, spaced", entry + "Hidden = true\n", false},
        {"not hidden", entry + "Hidden=false\n", true},
        {"turned off by GNOME's settings",
         "[Desktop Entry]\nType=Application\nExec=velmora --background\nX-GNOME-Autostart-enabled=false\n", false},
        {"written by hand, no GNOME key", "[Desktop Entry]\nType=Application\nExec=velmora\n", true},
        {"the key commented out", entry + "#Hidden=true\n", true},
        {"the key in another group", entry + "[Desktop Action quit]\nHidden=true\n", true},
        {"off, then another group", "[Desktop Entry]\nHidden=true\n[Desktop Action x]\nName=x\n", false},
        {"CRLF line ends", "[Desktop Entry]\r\nType=Application\r\nHidden=true\r\n", false},
        {"no desktop entry at all", "just some text\n", false},
        {"empty", "", false},
    };
    TempDir dir;
    const LoginItem item(dir.path());
    for (const Case& c : cases) {
        std::ofstream(item.file(), std::ios::trunc) << c.text;
        EXPECT_EQ(item.enabled(), c.enabled) << c.name;
    }
    // Turning an entry that is off on again makes it a working one.
    std::ofstream(item.file(), std::ios::trunc) << entry << "Hidden=true\n";
    std::string error;
    ASSERT_TRUE(item.setEnabled(true, error)) << error;
    EXPECT_TRUE(item.enabled());
}

// What else may stand in the entry's place. The check runs on the thread
// that draws the window: it must answer, and answer off, whatever it finds.
TEST(LoginItemTest, AnythingButARegularFileIsOffAndNeverBlocks) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& entry, const fs::path& dir)> make;
        bool enabled;
    };
    const auto fifo = [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at; };
    const Case cases[] = {
        {"a FIFO", [&](const fs::path& e, const fs::path&) { fifo(e); }, false},
        {"a link to a FIFO",
         [&](const fs::path& e, const fs::path& d) {
             fifo(d / "pipe");
             fs::create_symlink(d / "pipe", e);
         },
         false},
        // Endless zeros: read as a file, it never ends.
        {"a link to a device", [](const fs::path& e, const fs::path&) { fs::create_symlink("/dev/zero", e); }, false},
        {"a directory", [](const fs::path& e, const fs::path&) { fs::create_directory(e); }, false},
        {"a link to a working entry",
         [](const fs::path& e, const fs::path& d) {
             std::ofstream(d / "shared.desktop") << LoginItem::entryText();
             fs::create_symlink(d / "shared.desktop", e);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path autostart = dir.path() / "autostart";
        fs::create_directories(autostart);
        const LoginItem item(autostart);
        c.make(item.file(), dir.path());
        // Asked on a thread of its own, so that a check that blocks fails
        // the case instead of hanging the suite.
        auto answer = std::async(std::launch::async, [&item] { return item.enabled(); });
        if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "enabled() blocked on " << c.name;
            // A writer releases an open that waits on a FIFO.
            const fs::path target = fs::is_symlink(item.file()) ? dir.path() / "pipe" : item.file();
            const int writer = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
        }
        EXPECT_EQ(answer.get(), c.enabled);
    }
}

TEST(LoginItemTest, AFailedWriteSaysWhyAndKeepsWhatWasThere) {
    EnglishTexts english;
    TempDir dir;
    // The autostart directory cannot be made: a file holds its name.
    std::ofstream(dir.path() / "autostart") << "a file\n";
    const LoginItem blocked(dir.path() / "autostart");
    std::string error;
    EXPECT_FALSE(blocked.setEnabled(true, error));
    EXPECT_NE(error.find("cannot create " + (dir.path() / "autostart").string()), std::string::npos) << error;
    EXPECT_FALSE(blocked.enabled());

    // The entry's name is taken by a directory: the old state stays, no
    // temporary file is left behind.
    const LoginItem item(dir.path() / "other");
    fs::create_directories(item.file());
    EXPECT_FALSE(item.setEnabled(true, error));
    EXPECT_NE(error.find("cannot write " + item.file().string()), std::string::npos) << error;
    EXPECT_TRUE(fs::is_directory(item.file()));
    int files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(item.file().parent_path())) ++files;
    EXPECT_EQ(files, 1);
    EXPECT_FALSE(item.setEnabled(false, error));
    EXPECT_NE(error.find("cannot remove " + item.file().string()), std::string::npos) << error;
}

TEST(LoginItemTest, WithoutAHomeItSaysSo) {
    const LoginItem item{std::filesystem::path()};
    EXPECT_FALSE(item.enabled());
    std::string error;
    EXPECT_FALSE(item.setEnabled(true, error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace velmora::gui::test
