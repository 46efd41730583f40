// Builds plug-in bundles and package archives on disk for the install tests.
#pragma once

#include "velmora/installer/DriverPackage.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::testing {

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    // Binary mode and stream-buffer iterators take the bytes as they are, without skipping white
    // space, which the plug-in's contents need.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::filesystem::path& path, const std::string& data) {
    // Missing parent directories are made on the way and existing ones are no error, so callers
    // can write nested bundle files in any order.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out.good()) throw std::runtime_error("cannot write " + path.string());
}

// A directory removed (with everything in it) at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmora-install-test-XXXXXX").string();
        // mkdtemp() replaces the six X characters in place, so it needs a writable buffer, and
        // afterwards `pattern` holds the real name. The unique name keeps parallel tests apart.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        // The overload with an error code does not throw for file system errors, which matters in
        // a destructor: an exception there would end the test program.
        std::filesystem::remove_all(path_, ignored);
    }
    // Copies are ruled out because two owners would both remove the same directory, the first
    // while the second still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline const std::string& fakePlugInBytes() {
    // Read once, at the first call, and kept until the program ends, so the returned reference
    // stays valid. If reading throws, the next call tries again.
    static const std::string bytes = readFile(VELMORA_TEST_FAKE_PLUGIN);
    return bytes;
}

// The information dictionary of a loadable bundle; `version` absent leaves
// the key out.
inline nlohmann::json bundleInfo(std::optional<std::string> version = "7",
                                 std::string identifier = "com.velmora.driver") {
    // The factory's identifier appears twice, as the key that names the create function and as the
    // entry under the plug-in type. The two must stay equal for the type to lead to its factory.
    nlohmann::json info = {
        {"CFBundleIdentifier", identifier},
        {"CFBundleExecutable", "VelmoraDriver"},
        {"CFPlugInFactories", {{"5A0F7A52-2D29-4B34-9C55-8D1B4C1E9F01", "VelmoraDriverCreate"}}},
        {"CFPlugInTypes", {{"443ABAB8-E7B3-491A-B985-BEB9187030DB", {"5A0F7A52-2D29-4B34-9C55-8D1B4C1E9F01"}}}},
    };
    if (version) info["CFBundleVersion"] = *version;
    return info;
}

// Writes a bundle directory with the given Info.json text.
inline void makeBundleWithInfo(const std::filesystem::path& bundle, const std::string& infoText) {
    // The text is written unchecked, so a test can also make a bundle whose information is
    // malformed or incomplete.
    writeFile(bundle / "Contents/Info.json", infoText);
    writeFile(bundle / "Contents/Linux/VelmoraDriver.so", fakePlugInBytes());
    // A newly written file has no execute permission, so the mode is set here to the 0755 that
    // goodBundleMembers() gives the same file.
    std::filesystem::permissions(bundle / "Contents/Linux/VelmoraDriver.so", std::filesystem::perms(0755));
}

inline void makeBundle(const std::filesystem::path& bundle, std::optional<std::string> version = "7") {
    makeBundleWithInfo(bundle, bundleInfo(std::move(version)).dump(2));
}

// The archive members of a good package's bundle, parents first.
inline std::vector<installer::ArchiveMember> goodBundleMembers(const std::string& infoText = bundleInfo().dump()) {
    using Kind = installer::ArchiveMember::Kind;
    // These names, contents and modes mirror what makeBundleWithInfo() puts on disk. Change the
    // two together.
    return {
        {"VelmoraDriver.driver", Kind::directory, {}, 0755},
        {"VelmoraDriver.driver/Contents", Kind::directory, {}, 0755},
        {"VelmoraDriver.driver/Contents/Info.json", Kind::file, infoText, 0644},
        {"VelmoraDriver.driver/Contents/Linux", Kind::directory, {}, 0755},
        {"VelmoraDriver.driver/Contents/Linux/VelmoraDriver.so", Kind::file, fakePlugInBytes(), 0755},
    };
}

// A package holding `members`, with the manifest made from `manifestMembers`.
inline std::string packageOf(const std::vector<installer::ArchiveMember>& members,
                             const std::vector<installer::ArchiveMember>& manifestMembers) {
    std::vector<installer::ArchiveMember> all;
    // The manifest comes first in the archive and does not list itself. Passing a
    // `manifestMembers` that differs from `members` yields a package whose manifest disagrees with
    // its contents.
    all.push_back({"VelmoraPackage.manifest", installer::ArchiveMember::Kind::file,
                   installer::manifestFor(manifestMembers), 0644});
    all.insert(all.end(), members.begin(), members.end());
    return installer::writeArchive(all);
}

inline std::string packageOf(const std::vector<installer::ArchiveMember>& members) {
    // The same list serves both purposes, so the manifest matches the members.
    return packageOf(members, members);
}

// Every file below `root` with its contents, keyed by relative path.
inline std::map<std::string, std::string> treeOf(const std::filesystem::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        std::string key = entry.path().lexically_relative(root).generic_string();
        // Directories get a marker in place of contents, so a missing or additional empty
        // directory also shows when two trees are compared. The sorted map makes the order of the
        // directory walk irrelevant.
        tree[key] = entry.is_directory() ? std::string("<dir>") : readFile(entry.path());
    }
    return tree;
}

}  // namespace velmora::testing
