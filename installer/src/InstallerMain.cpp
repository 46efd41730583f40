// velmora-driver-installer PACKAGE
//
// Installs the virtual microphone plug-in bundle from a Velmora driver package
// into the HAL plug-in directory. The application runs it through pkexec, so it
// usually runs as root on a path the calling user chose: it installs only a
// package that it has verified, and then only into the plug-in directory.
//
// The plug-in directory is /usr/local/lib/velmora/hal. Outside pkexec (tests,
// development) VELMORA_HAL_PLUGIN_DIR overrides it; a privileged run (pkexec,
// or set-user/group-ID) ignores the variable, so a caller cannot point a root
// process at another directory.
//
// Exit status: 0 installed; 1 the bundle could not be written (the previous
// bundle is left as it was); 2 usage error or the package was refused.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "velmora/installer/DriverPackage.h"

namespace {

bool privileged() {
    return std::getenv("PKEXEC_UID") != nullptr || getuid() != geteuid() || getgid() != getegid();
}

std::filesystem::path plugInDirectory() {
    if (!privileged()) {
        const char* overridden = std::getenv("VELMORA_HAL_PLUGIN_DIR");
        if (overridden && *overridden) return overridden;
    }
    return std::string(velmora::installer::kDefaultPlugInDirectory);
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

    const std::filesystem::path packagePath = argv[1];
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
