// The Debian package as an administrator meets it: lintian's verdict on the
// built file, then installed with dpkg -i, its files, Depends, user unit,
// firewall profiles and desktop metadata looked at, the installed programs
// run in a private audio session (the plug-in goes into a directory of the
// test's own, never the system's), then purged. The cases run in order in one
// process and share the installation.
#include "AudioSession.h"
#include "ToolProcess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kHelper = "/usr/libexec/velmora/velmora-driver-installer";
constexpr const char* kInstallerPackage = "/usr/share/velmora/Velmora Virtual Microphone.pkg";
constexpr const char* kUnit = "/usr/lib/systemd/user/velmora-halhost.service";
// Where the preset, applied on install, enables the unit for every user.
constexpr const char* kEnabledLink = "/etc/systemd/user/pipewire.service.wants/velmora-halhost.service";
constexpr const char* kDesktopEntry = "/usr/share/applications/velmora.desktop";
constexpr const char* kMetainfo = "/usr/share/metainfo/com.velmora.Velmora.metainfo.xml";
constexpr const char* kUfwProfile = "/etc/ufw/applications.d/velmora";
constexpr const char* kFirewalldService = "/usr/lib/firewalld/services/velmora.xml";
// The port the phone app uploads to, which both firewall profiles open.
constexpr const char* kUploadPort = "8439";

bool haveSystemctl() { return runCommand("command -v systemctl").exitStatus == 0; }

std::optional<fs::path> builtPackage() {
    const fs::path path =
        fs::path(VELMORA_TEST_PACKAGE_DIR) / (std::string("velmora_") + VELMORA_TEST_PACKAGE_VERSION + "_amd64.deb");
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return path;
    // Other architectures: whatever velmora_<version>_*.deb is there.
    for (const auto& entry : fs::directory_iterator(VELMORA_TEST_PACKAGE_DIR, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(std::string("velmora_") + VELMORA_TEST_PACKAGE_VERSION + "_") && name.ends_with(".deb"))
            return entry.path();
    }
    return std::nullopt;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) result.push_back(line);
    return result;
}

// Lintian reads the built file; it needs no installation and no root.
TEST(PackageFile, LintianFindsNoErrorsAndNothingAmissInWhatTheDesktopNeeds) {
    const auto deb = builtPackage();
    if (!deb) GTEST_SKIP() << "no velmora_" VELMORA_TEST_PACKAGE_VERSION "_*.deb in " VELMORA_TEST_PACKAGE_DIR;
    ASSERT_EQ(runCommand("command -v lintian").exitStatus, 0) << "lintian is not installed (scripts/install-deps.sh)";
    const CommandResult lintian = runProgram({"lintian", "--fail-on", "error", deb->string()});
    EXPECT_EQ(lintian.exitStatus, 0) << lintian.output;
    // "E: velmora: tag [context]", "W: ...": no error at all, and no
    // remark on the manual pages, the desktop entry, the AppStream metadata
    // or the configuration files.
    for (const std::string& line : lines(lintian.output)) {
        EXPECT_FALSE(line.starts_with("E: ")) << line;
        for (const char* topic : {"manual-page", "manpage", "desktop-entry", "appstream", "conffile"})
            EXPECT_EQ(line.find(topic), std::string::npos) << line;
    }
}

class Package : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        deb_ = builtPackage();
        if (!deb_) return;
        if (::geteuid() != 0) {
            skipReason_ = "installing a package needs root";
            return;
        }
        // Never fetch anything: the Depends are installed with the build
        // dependencies, and a missing one must fail here.
        installed_ = runProgram({"dpkg", "-i", deb_->string()});
        if (installed_.exitStatus == 0) files_ = lines(runProgram({"dpkg-query", "-L", "velmora"}).output);
    }

    static void TearDownTestSuite() {
        // Should a case stop early, the machine is not left with the package.
        if (deb_ && ::geteuid() == 0 && !purged_) runProgram({"dpkg", "--purge", "velmora"});
    }

    void SetUp() override {
        if (!deb_)
            GTEST_SKIP() << "no velmora_" VELMORA_TEST_PACKAGE_VERSION "_*.deb in " VELMORA_TEST_PACKAGE_DIR
                            " (run cpack there)";
        if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
        ASSERT_EQ(installed_.exitStatus, 0) << "dpkg -i failed:\n" << installed_.output;
    }

    static std::optional<fs::path> deb_;
    static std::string skipReason_;
    static CommandResult installed_;
    static std::vector<std::string> files_;
    static bool purged_;
};

std::optional<fs::path> Package::deb_;
std::string Package::skipReason_;
CommandResult Package::installed_;
std::vector<std::string> Package::files_;
bool Package::purged_ = false;

TEST_F(Package, PutsEveryFileInItsPlace) {
    struct Expected {
        const char* path;
        bool executable;
    };
    const Expected expected[] = {
        {"/usr/bin/velmora", true},
        {"/usr/bin/velmora-halhost", true},
        {"/usr/bin/velmora-send", true},
        {"/usr/bin/velmora-receive", true},
        {kHelper, true},
        {kInstallerPackage, false},
        {"/usr/share/velmora/VelmoraDriver.driver/Contents/Info.json", false},
        {"/usr/share/velmora/VelmoraDriver.driver/Contents/Linux/VelmoraDriver.so", true},
        {kDesktopEntry, false},
        {kMetainfo, false},
        {kUfwProfile, false},
        {kFirewalldService, false},
        {"/usr/share/man/man1/velmora.1.gz", false},
        {"/usr/share/man/man1/velmora-halhost.1.gz", false},
        {"/usr/share/man/man1/velmora-send.1.gz", false},
        {"/usr/share/man/man1/velmora-receive.1.gz", false},
        {"/usr/share/icons/hicolor/48x48/apps/velmora.png", false},
        {"/usr/share/icons/hicolor/256x256/apps/velmora.png", false},
        {"/usr/share/polkit-1/actions/com.velmora.driver-installer.policy", false},
        {kUnit, false},
        {"/usr/lib/systemd/user-preset/90-velmora.preset", false},
        {"/usr/share/doc/velmora/copyright", false},
    };
    for (const Expected& file : expected) {
        SCOPED_TRACE(file.path);
        struct stat info {};
        ASSERT_EQ(::lstat(file.path, &info), 0) << "missing";
        EXPECT_TRUE(S_ISREG(info.st_mode));
        // The helper runs as root: only root may change it, and with it the
        // package it installs from.
        EXPECT_EQ(info.st_uid, 0u);
        EXPECT_EQ(info.st_mode & 022, 0u) << "writable by others";
        EXPECT_EQ((info.st_mode & 0111) != 0, file.executable);
        EXPECT_NE(std::find(files_.begin(), files_.end(), file.path), files_.end()) << "not owned by the package";
    }
    // Only the shipped programs: no tests, benchmarks or build tools.
    std::vector<std::string> programs;
    for (const std::string& path : files_)
        if (path.starts_with("/usr/bin/")) programs.push_back(path);
    std::sort(programs.begin(), programs.end());
    EXPECT_EQ(programs, (std::vector<std::string>{"/usr/bin/velmora", "/usr/bin/velmora-halhost",
                                                  "/usr/bin/velmora-receive", "/usr/bin/velmora-send"}));
    for (const std::string& path : files_) {
        EXPECT_FALSE(path.starts_with("/usr/local")) << path;
        EXPECT_EQ(path.find("test"), std::string::npos) << path;
        EXPECT_EQ(path.find("bench"), std::string::npos) << path;
    }
}

TEST_F(Package, DependsOnTheAudioServerPkexecAndTheLibrariesItLinks) {
    const CommandResult status = runProgram({"dpkg-query", "-W", "-f=${Depends}", "velmora"});
    ASSERT_EQ(status.exitStatus, 0) << status.output;
    std::vector<std::string> depends;
    std::istringstream in(status.output);
    for (std::string item; std::getline(in, item, ',');) {
        item.erase(0, item.find_first_not_of(' '));
        depends.push_back(item.substr(0, item.find(' ')));
    }
    // Programs it runs, and libraries dpkg-shlibdeps found in the binaries.
    for (const char* name : {"pipewire", "wireplumber", "pkexec", "libc6", "libpipewire-0.3-0", "libqt6widgets6",
                             "libarchive13", "libsndfile1"})
        EXPECT_NE(std::find(depends.begin(), depends.end(), name), depends.end()) << name << " in " << status.output;
    EXPECT_EQ(runProgram({"dpkg-query", "-W", "-f=${Status}", "velmora"}).output, "install ok installed");
}

TEST_F(Package, PolkitAndTheUnitNameTheInstalledPrograms) {
    EXPECT_NE(
        readFile("/usr/share/polkit-1/actions/com.velmora.driver-installer.policy")
            .find(std::string("<annotate key=\"org.freedesktop.policykit.exec.path\">") + kHelper + "</annotate>"),
        std::string::npos);
    const std::string unit = readFile(kUnit);
    EXPECT_NE(unit.find("\nExecStart=/usr/bin/velmora-halhost\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nRestart=on-failure\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nEnvironment=VELMORA_HAL_PLUGIN_DIR=/usr/local/lib/velmora/hal\n"), std::string::npos);
    EXPECT_NE(readFile("/usr/lib/systemd/user-preset/90-velmora.preset").find("enable velmora-halhost.service"),
              std::string::npos);
    if (haveSystemctl()) {
        std::error_code ec;
        EXPECT_EQ(fs::read_symlink(kEnabledLink, ec), fs::path(kUnit)) << "the preset was not applied";
    }
    const std::string desktop = readFile(kDesktopEntry);
    EXPECT_NE(desktop.find("\nExec=velmora\n"), std::string::npos) << desktop;
    EXPECT_NE(desktop.find("\nIcon=velmora\n"), std::string::npos) << desktop;
}

TEST_F(Package, TheUserUnitPassesSystemdVerification) {
    if (runCommand("command -v systemd-analyze").exitStatus != 0)
        GTEST_SKIP() << "systemd-analyze is not installed: the unit is not verified";
    // A user manager's paths need a runtime directory of the user's own.
    char pattern[] = "/tmp/velmora-package-runtime-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const CommandResult verified =
        runCommand(std::string("XDG_RUNTIME_DIR=") + pattern + " systemd-analyze --user verify " + kUnit + " 2>&1");
    std::error_code ec;
    fs::remove_all(pattern, ec);
    EXPECT_EQ(verified.exitStatus, 0) << verified.output;
    EXPECT_EQ(verified.output, "") << "systemd-analyze has remarks";
}

// The profiles as the firewalls read them: ufw's INI section with the keys
// it requires, firewalld's service XML.
TEST_F(Package, BothFirewallProfilesOpenTheUploadPortByTheNameVelmora) {
    const CommandResult ufw = runProgram({"python3", "-c",
                                          "import configparser, sys\n"
                                          "profile = configparser.RawConfigParser()\n"
                                          "profile.read_file(open(sys.argv[1]))\n"
                                          "section = profile['velmora']\n"
                                          "assert section['title'] and section['description']\n"
                                          "print(section['ports'])\n",
                                          kUfwProfile});
    EXPECT_EQ(ufw.exitStatus, 0) << ufw.output;
    EXPECT_EQ(ufw.output, std::string(kUploadPort) + "/tcp\n");

    const CommandResult firewalld =
        runProgram({"python3", "-c",
                    "import sys, xml.etree.ElementTree as tree\n"
                    "service = tree.parse(sys.argv[1]).getroot()\n"
                    "assert service.tag == 'service' and service.findtext('short')\n"
                    "for port in service.findall('port'): print(port.get('port') + '/' + port.get('protocol'))\n",
                    kFirewalldService});
    EXPECT_EQ(firewalld.exitStatus, 0) << firewalld.output;
    EXPECT_EQ(firewalld.output, std::string(kUploadPort) + "/tcp\n");

    // Under /etc, so an administrator's edit survives upgrades; a purge
    // removes it (checked at the end).
    const CommandResult conffiles = runProgram({"dpkg-query", "-W", "-f=${Conffiles}", "velmora"});
    EXPECT_NE(conffiles.output.find(std::string(" ") + kUfwProfile + " "), std::string::npos) << conffiles.output;
}

// What software centres and menus read: both validators have nothing to say,
// and the metadata launches the installed desktop entry of this version.
TEST_F(Package, TheAppStreamMetadataAndTheDesktopEntryValidate) {
    for (const char* tool : {"appstreamcli", "desktop-file-validate"})
        ASSERT_EQ(runCommand(std::string("command -v ") + tool).exitStatus, 0)
            << tool << " is not installed (scripts/install-deps.sh)";
    const CommandResult appstream = runProgram({"appstreamcli", "validate", "--no-net", kMetainfo});
    EXPECT_EQ(appstream.exitStatus, 0) << appstream.output;
    for (const std::string& line : lines(appstream.output))
        for (const char* level : {"E: ", "W: ", "I: "}) EXPECT_FALSE(line.starts_with(level)) << line;

    const CommandResult desktop = runProgram({"desktop-file-validate", kDesktopEntry});
    EXPECT_EQ(desktop.exitStatus, 0) << desktop.output;
    EXPECT_EQ(desktop.output, "");

    const std::string metainfo = readFile(kMetainfo);
    EXPECT_NE(metainfo.find("<launchable type=\"desktop-id\">velmora.desktop</launchable>"), std::string::npos);
    EXPECT_NE(metainfo.find("<release version=\"" VELMORA_TEST_PACKAGE_VERSION "\""), std::string::npos);
}

TEST_F(Package, TheInstalledProgramsRunInAnAudioSession) {
    std::unique_ptr<AudioSession> session;
    try {
        session = std::make_unique<AudioSession>();
    } catch (const std::exception& e) {
        FAIL() << "the private audio session did not start: " << e.what();
    }
    const fs::path plugins = fs::path(session->directory()) / "hal";
    const fs::path config = fs::path(session->directory()) / "config";
    fs::create_directories(plugins);
    fs::create_directories(config);
    // Before any thread starts: the children inherit these. The system's
    // plug-in directory is never touched.
    ::setenv("VELMORA_HAL_PLUGIN_DIR", plugins.c_str(), 1);
    ::setenv("VELMORA_CONFIG_DIR", config.c_str(), 1);
    struct Unset {
        ~Unset() {
            ::unsetenv("VELMORA_HAL_PLUGIN_DIR");
            ::unsetenv("VELMORA_CONFIG_DIR");
        }
    } unset;

    // The installed helper installs the installed package.
    const CommandResult helper = runProgram({kHelper, kInstallerPackage});
    ASSERT_EQ(helper.exitStatus, 0) << helper.output;
    ASSERT_TRUE(fs::exists(plugins / "VelmoraDriver.driver/Contents/Linux/VelmoraDriver.so"));

    BackgroundProcess host({"/usr/bin/velmora-halhost"});
    ToolProcess velmora("/usr/bin/velmora", {"--headless", "--start-receiver", "--port", std::to_string(unusedPort())});
    // The installed velmora finds its resources and the installed host's
    // Velmora source.
    EXPECT_TRUE(velmora.waitForLine("Device: Velmora", 60s)) << velmora.out() << velmora.err();
    EXPECT_TRUE(velmora.waitForLine("Status: Waiting for Watch", 60s)) << velmora.out() << velmora.err();
    velmora.signal(SIGTERM);
    EXPECT_EQ(velmora.wait(), 0) << velmora.err();
    EXPECT_TRUE(host.running());
    host.stop();
}

// Last: the cases above need the installation.
TEST_F(Package, PurgeLeavesNoFileBehind) {
    ASSERT_FALSE(files_.empty());
    const CommandResult purged = runProgram({"dpkg", "--purge", "velmora"});
    purged_ = true;
    ASSERT_EQ(purged.exitStatus, 0) << purged.output;
    for (const std::string& path : files_) {
        // Directories other packages share (/usr/bin, /usr/share/icons/...)
        // stay; everything that is only ours goes.
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(path, ec)) &&
            !(path.find("velmora") != std::string::npos || path.find("Velmora") != std::string::npos))
            continue;
        EXPECT_FALSE(fs::exists(fs::symlink_status(path, ec))) << path << " is left";
    }
    std::error_code ec;
    EXPECT_FALSE(fs::exists(fs::symlink_status(kEnabledLink, ec))) << "the unit is still enabled";
    EXPECT_NE(runProgram({"dpkg-query", "-W", "-f=${Status}", "velmora"}).output, "install ok installed");
}

}  // namespace
}  // namespace velmora::test
