// velmora-driver-pack BUNDLE PACKAGE [COPY_DIRECTORY]
//
// Build step: makes the installer package from the built plug-in bundle and,
// when COPY_DIRECTORY is given, installs the bundle copy that the application
// reads its expected version from. The package bytes depend only on the
// bundle's contents, so an unchanged bundle leaves both outputs untouched.
#include "velmora/installer/DriverPackage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string readIfPresent(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool writeReplacing(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out.good()) return false;
    }
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    return !ec;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velmora::installer;
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: velmora-driver-pack BUNDLE PACKAGE [COPY_DIRECTORY]\n");
        return 2;
    }
    const std::filesystem::path bundle = argv[1];
    const std::filesystem::path packagePath = argv[2];
    try {
        std::string bytes = makePackage(bundle);
        bool changed = readIfPresent(packagePath) != bytes;
        if (changed) {
            std::error_code ec;
            std::filesystem::create_directories(packagePath.parent_path(), ec);
            if (!writeReplacing(packagePath, bytes)) {
                std::fprintf(stderr, "velmora-driver-pack: cannot write %s\n", packagePath.c_str());
                return 1;
            }
        }
        if (argc == 4) {
            const std::filesystem::path copyDirectory = argv[3];
            std::error_code ec;
            if (changed || !std::filesystem::exists(copyDirectory / std::string(kBundleDirectoryName), ec)) {
                installPackage(readPackage(bytes), copyDirectory);
            }
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "velmora-driver-pack: %s\n", error.what());
        return 1;
    }
    return 0;
}
