#include "velmora/services/PlatformServices.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace velmora::services {

namespace {

std::filesystem::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    // A service started without HOME still belongs to a user with a home.
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

}  // namespace

std::filesystem::path configDirectory() {
    if (const char* dir = std::getenv("VELMORA_CONFIG_DIR"); dir && *dir) return dir;
    // Relative values of these variables are ignored, as the XDG base-directory rules say.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        return std::filesystem::path(xdg) / "velmora";
    const auto home = homeDirectory();
    if (home.empty()) return {};
    return home / ".config" / "velmora";
}

}  // namespace velmora::services
