// velmora-driver-installer PACKAGE
//
// Installs the virtual microphone plug-in bundle from a Velmora driver package
// into the HAL plug-in directory. The application runs it through pkexec, so it
// usually runs as root on a path the calling user chose. With administrator
// rights it therefore installs only the package that ships in Velmora's
// installed resource directory, and only while that file and every directory
// above it belong to root and are writable by nobody else: a package the
// caller made, however well formed, could replace the working driver with any
// code. It verifies that package too, and writes only into the plug-in
// directory.
//
// The plug-in directory is /usr/local/lib/velmora/hal. Outside pkexec (tests,
// development) VELMORA_HAL_PLUGIN_DIR overrides it; a privileged run (pkexec,
// or set-user/group-ID) ignores the variable, so a caller cannot point a root
// process at another directory.
//
// Exit status: 0 installed; 1 the bundle could not be written (the previous
// bundle is left as it was); 2 usage error or the package was refused.
#include "velmora/installer/DriverPackage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

bool privileged() { return std::getenv("PKEXEC_UID") != nullptr || getuid() != geteuid() || getgid() != getegid(); }

std::filesystem::path plugInDirectory() {
    if (!privileged()) {
        const char* overridden = std::getenv("VELMORA_HAL_PLUGIN_DIR");
        if (overridden && *overridden) return overridden;
    }
    return std::string(velmora::installer::kDefaultPlugInDirectory);
}

constexpr const char* kPackageFileName = "Velmora Virtual Microphone.pkg";

// Whether `path` and every directory above it belong to root and only root
// may change them.
bool rootOnly(const std::filesystem::path& path, std::string* problem) {
    for (std::filesystem::path p = path;; p = p.parent_path()) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) {
            *problem = "cannot inspect " + p.string() + ": " + std::strerror(errno);
            return false;
        }
        if (st.st_uid != 0 || (st.st_mode & 022) != 0) {
            *problem = p.string() + " may be changed by someone other than root";
            return false;
        }
        if (p == p.root_path() || p.parent_path() == p) return true;
    }
}

// With administrator rights: the shipped package, when `requested` names it
// (through links or not) and it can be trusted; otherwise none, with the
// reason in `problem`.
std::optional<std::filesystem::path> shippedPackage(const char* requested, std::string* problem) {
    const std::string shipped = std::string(VELMORA_INSTALLED_RESOURCE_DIR) + "/" + kPackageFileName;
    char realShipped[PATH_MAX];
    char realRequested[PATH_MAX];
    if (!::realpath(shipped.c_str(), realShipped)) {
        *problem = "cannot find " + shipped + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (!::realpath(requested, realRequested) || std::strcmp(realShipped, realRequested) != 0) {
        *problem = "with administrator rights only " + shipped + " is installed";
        return std::nullopt;
    }
    if (!rootOnly(realShipped, problem)) return std::nullopt;
    return std::filesystem::path(realShipped);
}

}  // namespace

int main(int argc, char** argv) {
    const char* self = "velmora-driver-installer";
    if (argc != 2 || argv[1][0] == '\0') {
        std::fprintf(stderr, "usage: %s PACKAGE\n", self);
        return 2;
    }
    // Installed files are readable by everyone (the plug-in host may run as
    // any user), whatever umask the caller had.
    ::umask(022);

    std::filesystem::path packagePath = argv[1];
    if (privileged()) {
        std::string problem;
        auto shipped = shippedPackage(argv[1], &problem);
        if (!shipped) {
            std::fprintf(stderr, "%s: refused %s: %s\n", self, packagePath.c_str(), problem.c_str());
            return 2;
        }
        packagePath = *shipped;
    }
    velmora::installer::DriverPackage package;
    try {
        package = velmora::installer::readPackageFile(packagePath);
    } catch (const velmora::installer::PackageError& error) {
        std::fprintf(stderr, "%s: refused %s: %s\n", self, packagePath.c_str(), error.what());
        return 2;
    }

    const std::filesystem::path directory = plugInDirectory();
    try {
        velmora::installer::installPackage(package, directory);
    } catch (const velmora::installer::PackageError& error) {
        std::fprintf(stderr, "%s: refused %s: %s\n", self, packagePath.c_str(), error.what());
        return 2;
    } catch (const velmora::installer::InstallError& error) {
        std::fprintf(stderr, "%s: installation failed: %s\n", self, error.what());
        return 1;
    }
    std::printf("%s: installed %s (version %s) in %s\n", self,
                std::string(velmora::installer::kBundleDirectoryName).c_str(), package.bundleVersion.c_str(),
                directory.c_str());
    return 0;
}
