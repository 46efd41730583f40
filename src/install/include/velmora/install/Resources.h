// Where the application finds its resources and the plug-in directory.
//
//   resource directory   $VELMORA_RESOURCE_DIR, else ../share/velmora relative
//                        to the directory of the running executable
//   HAL plug-in dir      $VELMORA_HAL_PLUGIN_DIR, else /usr/local/lib/velmora/hal
//   installed bundle     <HAL plug-in dir>/VelmoraDriver.driver
//   installer helper     velmora-driver-installer beside the running executable
//
// Every call reads the environment afresh, so tests can point them elsewhere.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace velmora::install::resources {

// The directory holding the running executable (from /proc/self/exe); none
// when it cannot be read.
std::optional<std::filesystem::path> executableDirectory();

// The application's resource directory (not checked for existence); none when
// neither the variable nor the executable's location is known.
std::optional<std::filesystem::path> resourceDirectory();

// The resource "<name>.<extension>" when something exists at that path.
std::optional<std::filesystem::path> resourceURL(std::string_view name, std::string_view extension);

std::filesystem::path halPlugInDirectory();
std::filesystem::path installedDriverBundlePath();

// The installer helper's path (not checked for existence); none when the
// executable's location is unknown.
std::optional<std::filesystem::path> installerHelperPath();

}  // namespace velmora::install::resources
