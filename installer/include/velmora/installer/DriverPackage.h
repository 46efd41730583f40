// The driver installer package: a gzip-compressed tar archive (a plain tar
// archive is read too) holding the
// plug-in bundle "VelmoraDriver.driver/" and a manifest that lists every entry
// of the bundle with the SHA-256 of each file.
//
// The installer helper runs as root on a package whose path the caller chose,
// so a package is only ever installed after readPackage() has accepted it:
// the archive holds nothing but regular files and directories below the one
// bundle directory (no links, devices, absolute paths or ".."), the manifest
// matches the archive entry for entry and byte for byte, the bundle declares
// the identifier "com.velmora.driver" with a decimal version, and its
// executable is an ELF shared object for this machine whose dynamic symbol
// table exports VelmoraDriverCreate and nothing else (read from the file,
// never by loading it).
//
// Bundle layout: VelmoraDriver.driver/Contents/Info.json (a JSON dictionary
// with CFBundleIdentifier, CFBundleVersion, CFBundleExecutable,
// CFPlugInFactories, CFPlugInTypes) and
// VelmoraDriver.driver/Contents/Linux/<CFBundleExecutable>.so.
//
// Manifest ("VelmoraPackage.manifest" at the archive root): the line
// "velmora-driver-package 1", then one line per bundle entry, each ended by a
// line feed: "dir <path>" or "file <sha256 in lower-case hex> <path>".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::installer {

inline constexpr std::string_view kBundleDirectoryName = "VelmoraDriver.driver";
inline constexpr std::string_view kBundleIdentifier = "com.velmora.driver";
inline constexpr std::string_view kManifestName = "VelmoraPackage.manifest";
inline constexpr std::string_view kManifestHeader = "velmora-driver-package 1";
inline constexpr std::string_view kDefaultPlugInDirectory = "/usr/local/lib/velmora/hal";
// The one name the bundle's shared object exports.
inline constexpr std::string_view kFactoryFunction = "VelmoraDriverCreate";

// Bounds on what a package may hold. The package file and its entries'
// content are held in memory (the compressed stream is inflated as it is
// read), so these bound what reading any package costs. The driver bundle is
// a few hundred kilobytes.
inline constexpr std::uint64_t kMaxPackageBytes = 16ull << 20;
inline constexpr std::uint64_t kMaxContentBytes = 32ull << 20;
inline constexpr std::size_t kMaxEntries = 4096;
inline constexpr std::size_t kMaxPathBytes = 1024;

// A package that cannot be read, or that is not a Velmora driver package.
class PackageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failure while writing the bundle into the plug-in directory.
class InstallError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PackageEntry {
    // Relative to the package root, e.g. "VelmoraDriver.driver/Contents/Info.json";
    // never empty, absolute, or containing "." or ".." components.
    std::string path;
    bool directory = false;
    bool executable = false;  // regular files only
    std::string data;         // regular files only
};

// A verified package: the bundle's entries (the manifest is not among them),
// parents before children.
struct DriverPackage {
    std::vector<PackageEntry> entries;
    std::string bundleVersion;  // CFBundleVersion of the bundle
};

// Reads and verifies a package held in memory. Throws PackageError naming the
// first problem found.
DriverPackage readPackage(std::string_view bytes);

// Reads a package file (a regular file of at most kMaxPackageBytes) and
// verifies it. Throws PackageError.
DriverPackage readPackageFile(const std::filesystem::path& path);

// Builds the package bytes from a bundle directory on disk. The output depends
// only on the bundle's file contents, names and executable bits (fixed times
// and owners, entries in name order), so an unchanged bundle gives identical
// bytes. The result is verified before it is returned. Throws PackageError.
std::string makePackage(const std::filesystem::path& bundleDirectory);

// Writes the package's bundle into `plugInDirectory` (created with mode 0755
// when missing) as "VelmoraDriver.driver", replacing an existing bundle in one
// rename. Nothing is written outside that directory: the bundle is first
// assembled in a private temporary directory inside it. On failure the
// previous bundle stays in place and the temporary directory is removed.
// Throws InstallError, or PackageError when the written bundle does not read
// as a plug-in bundle the way the plug-in host reads it.
void installPackage(const DriverPackage& package, const std::filesystem::path& plugInDirectory);

// The integer reading of a bundle version: optional '+' or '-', then ASCII
// digits only, within a signed 64-bit integer; anything else (including the
// empty text) reads as 0.
std::int64_t bundleVersionNumber(std::string_view text);
// Whether `text` is in that form (so it does not fall back to 0).
bool isIntegerVersion(std::string_view text);

// The "CFBundleVersion" of the bundle at `bundleDirectory` as text, read from
// Contents/Info.json; none when there is no such file, it is not a JSON
// object, the key is missing or its value is not a string.
std::optional<std::string> readBundleVersion(const std::filesystem::path& bundleDirectory);

// The archive writer used by makePackage, exposed so that tests can build
// packages with any content. `manifest` is written first when not empty.
struct ArchiveMember {
    std::string path;
    enum class Kind { file, directory, symlink, hardlink, fifo } kind = Kind::file;
    std::string data;  // file contents, or the link target
    unsigned mode = 0644;
};
std::string writeArchive(const std::vector<ArchiveMember>& members, bool gzip = true);
// The manifest text for a list of bundle entries (directories and files).
std::string manifestFor(const std::vector<ArchiveMember>& members);

}  // namespace velmora::installer
