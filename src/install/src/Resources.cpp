/*
 * Turns environment overrides and the running executable's location into the paths that
 * DriverInstaller checks and launches. An override wins where one is read; otherwise resources and
 * the helper are found relative to the executable, while the plug-in directory falls back to a
 * fixed path and so never comes back empty. Nothing is cached.
 */
#include "velmora/install/Resources.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace velmora::install::resources {

namespace {

constexpr const char* kDefaultHalPlugInDirectory = "/usr/local/lib/velmora/hal";
constexpr const char* kDriverBundleName = "VelmoraDriver.driver";
constexpr const char* kInstallerHelperName = "velmora-driver-installer";

// A variable set to an empty string counts as unset, so it cannot yield an empty path.
std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::optional<std::filesystem::path> executableDirectory() {
    std::error_code ec;
    std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || executable.empty()) return std::nullopt;
    return executable.parent_path();
}

std::optional<std::filesystem::path> resourceDirectory() {
    if (auto overridden = environment("VELMORA_RESOURCE_DIR")) return std::filesystem::path(*overridden);
    auto directory = executableDirectory();
    if (!directory) return std::nullopt;
    // Normalised as text, without touching the disk: /opt/velmora/bin gives
    // /opt/velmora/share/velmora.
    return (*directory / ".." / "share" / "velmora").lexically_normal();
}

std::optional<std::filesystem::path> resourceURL(std::string_view name, std::string_view extension) {
    auto directory = resourceDirectory();
    if (!directory) return std::nullopt;
    std::filesystem::path path = *directory / (std::string(name) + "." + std::string(extension));
    std::error_code ec;
    // Directories pass too, which the .driver bundle needs; a failed lookup reads as absent
    // instead of throwing.
    if (!std::filesystem::exists(path, ec)) return std::nullopt;
    return path;
}

std::filesystem::path halPlugInDirectory() {
    if (auto overridden = environment("VELMORA_HAL_PLUGIN_DIR")) return std::filesystem::path(*overridden);
    return kDefaultHalPlugInDirectory;
}

std::filesystem::path installedDriverBundlePath() { return halPlugInDirectory() / kDriverBundleName; }

std::optional<std::filesystem::path> installerHelperPath() {
    auto directory = executableDirectory();
    if (!directory) return std::nullopt;
    // An installed velmora keeps its helper in libexec, the path the polkit
    // action names; the build tree keeps it beside the programs.
    const std::filesystem::path installed =
        (*directory / ".." / "libexec" / "velmora" / kInstallerHelperName).lexically_normal();
    std::error_code ec;
    if (std::filesystem::exists(installed, ec)) return installed;
    // Returned even when nothing is there; startInstaller() checks it with access() and reports
    // the errno.
    return *directory / kInstallerHelperName;
}

}  // namespace velmora::install::resources
