/*
 * Turns package bytes into a checked DriverPackage and reads bundle versions. readPackageFile()
 * loads a file within the size limit and hands it to readPackage(), which collects the archive
 * entries in a sorted map, compares them with the manifest, and only then looks into the bundle's
 * dictionary and executable. The first problem found ends the work with a PackageError, so a
 * caller gets a complete package or none. The version functions are more lenient: they answer with
 * 0, false or no value instead of throwing for a malformed version.
 */
#include "velmora/installer/DriverPackage.h"

#include "PackageSupport.h"

#include <archive.h>
#include <archive_entry.h>
#include <elf.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <type_traits>
#include <vector>

namespace velmora::installer {

using namespace detail;

// ---------------------------------------------------------------------------
// Versions

bool isIntegerVersion(std::string_view text) {
    // Only one sign is removed, so "+-5" fails the digit test and a lone "-" fails as empty.
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return false;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    // from_chars takes a leading '-' but not a '+'.
    std::string_view number = text.front() == '+' ? text.substr(1) : text;
    std::int64_t value = 0;
    // The digits are known to be good by now, so this catches range: "9223372036854775807" passes,
    // while one more gives result_out_of_range and the text is refused.
    auto result = std::from_chars(number.data(), number.data() + number.size(), value);
    return result.ec == std::errc() && result.ptr == number.data() + number.size();
}

std::int64_t bundleVersionNumber(std::string_view text) {
    // This check makes text.front() safe to call on the next line and the from_chars result below
    // certain, which is why that result is not tested again.
    if (!isIntegerVersion(text)) return 0;
    std::string_view number = text.front() == '+' ? text.substr(1) : text;
    std::int64_t value = 0;
    std::from_chars(number.data(), number.data() + number.size(), value);
    return value;
}

// Returns the text as it stands, without asking whether it is a number; bundleVersionNumber() or
// isIntegerVersion() can judge that. A file that cannot be read and one above kMaxInfoBytes both
// give no value.
std::optional<std::string> readBundleVersion(const std::filesystem::path& bundleDirectory) {
    std::string text;
    try {
        bool tooLarge = false;
        text = readFileLimited(bundleDirectory / std::string(kInfoPath), kMaxInfoBytes, tooLarge);
        if (tooLarge) return std::nullopt;
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    // With exceptions off, bad JSON yields a discarded value, which is_object() also rejects, so
    // one test covers both cases.
    auto info = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!info.is_object()) return std::nullopt;
    auto it = info.find("CFBundleVersion");
    if (it == info.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// ---------------------------------------------------------------------------
// Reading and verifying

DriverPackage readPackage(std::string_view bytes) {
    // Looks for the two-byte gzip signature. Other input goes on as a plain tar, and the size test
    // keeps short input from being read past its end.
    const bool gzip = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
                      static_cast<unsigned char>(bytes[1]) == 0x8b;
    // Checked whole first, then inflated again as the archive is read: only
    // the entries' content (bounded by kMaxContentBytes) is ever held.
    if (gzip) checkGzip(bytes);
    std::unique_ptr<archive, ArchiveReadDeleter> reader(archive_read_new());
    if (!reader) throw PackageError("out of memory");
    archive_read_support_format_tar(reader.get());
    if (gzip && archive_read_support_filter_gzip(reader.get()) != ARCHIVE_OK)
        throw PackageError("cannot read compressed packages (" + archiveMessage(reader.get()) + ")");
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        throw PackageError("not a package archive (" + archiveMessage(reader.get()) + ")");
    }

    std::map<std::string, PackageEntry, std::less<>> entries;
    std::optional<std::string> manifestText;
    std::uint64_t contentBytes = 0;
    std::size_t count = 0;

    while (true) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        // Warnings from libarchive are refused along with errors, so an entry it could read only
        // in part is not accepted.
        if (status != ARCHIVE_OK) throw PackageError("damaged archive (" + archiveMessage(reader.get()) + ")");
        // The manifest counts as well: 4096 entries pass and the next one is refused before its
        // content is read.
        if (++count > kMaxEntries) throw PackageError("the archive has too many entries");

        const char* rawPath = archive_entry_pathname(entry);
        if (!rawPath) throw PackageError("an archive entry has no name");
        std::string path = rawPath;
        const auto type = archive_entry_filetype(entry);
        // A hard link is recorded apart from the file type, so testing the type alone would not
        // catch it.
        if (archive_entry_hardlink(entry) || type == AE_IFLNK) {
            throw PackageError("the archive holds a link (" + shown(path) + ")");
        }
        if (type != AE_IFREG && type != AE_IFDIR) {
            throw PackageError("the archive holds a special file (" + shown(path) + ")");
        }
        // Tar names directories with a closing slash. Dropping it gives the form used for the map
        // keys and the comparisons below.
        if (type == AE_IFDIR && path.size() > 1 && path.back() == '/') path.pop_back();
        if (!isSafeRelativePath(path)) throw PackageError("the archive holds an unsafe path (" + shown(path) + ")");

        PackageEntry item;
        item.path = path;
        item.directory = type == AE_IFDIR;
        if (!item.directory) {
            item.executable = (archive_entry_perm(entry) & 0111) != 0;
            la_int64_t declared = archive_entry_size(entry);
            // The subtraction cannot wrap, because the loop below keeps contentBytes at or under
            // the limit. With 30 MiB already read, an entry declaring 3 MiB is refused here before
            // any of it is read.
            if (declared < 0 || static_cast<std::uint64_t>(declared) > kMaxContentBytes - contentBytes) {
                throw PackageError("the package content is too large");
            }
            std::array<char, 65536> block;
            while (true) {
                la_ssize_t n = archive_read_data(reader.get(), block.data(), block.size());
                if (n < 0) throw PackageError("damaged archive (" + archiveMessage(reader.get()) + ")");
                if (n == 0) break;
                contentBytes += static_cast<std::uint64_t>(n);
                // Counts the bytes really delivered, whatever the header declared, and comes
                // before the append so that no excess is stored.
                if (contentBytes > kMaxContentBytes) throw PackageError("the package content is too large");
                item.data.append(block.data(), static_cast<std::size_t>(n));
            }
        } else if (archive_read_data_skip(reader.get()) != ARCHIVE_OK) {
            throw PackageError("damaged archive (" + archiveMessage(reader.get()) + ")");
        }

        // The manifest is kept out of the entries map, so it needs no line about itself and does
        // not reach the returned package. Its bytes still count towards the content limit.
        if (path == kManifestName) {
            if (item.directory) throw PackageError("the manifest is not a file");
            if (manifestText) throw PackageError("the archive holds the manifest twice");
            manifestText = std::move(item.data);
            continue;
        }
        if (components(path).front() != kBundleDirectoryName) {
            throw PackageError("the archive holds " + shown(path) + " outside " + std::string(kBundleDirectoryName));
        }
        if (path == kBundleDirectoryName && !item.directory) {
            throw PackageError(std::string(kBundleDirectoryName) + " is not a directory");
        }
        if (!entries.emplace(path, std::move(item)).second) {
            throw PackageError("the archive holds " + shown(path) + " twice");
        }
    }

    if (entries.empty()) throw PackageError("the archive holds no driver bundle");
    // No entry may sit below a file.
    for (const auto& [path, item] : entries) {
        // Tries each leading part of the path. For "VelmoraDriver.driver/Contents/Info.json" it
        // looks up "VelmoraDriver.driver", then "VelmoraDriver.driver/Contents". A parent with no
        // entry of its own passes this loop; only one stored as a file fails. The map's
        // std::less<> allows the lookup by string_view.
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            auto parent = entries.find(std::string_view(path).substr(0, slash));
            if (parent != entries.end() && !parent->second.directory) {
                throw PackageError("the archive holds " + shown(path) + " below a file");
            }
        }
    }

    // Every entry is listed in the manifest with its kind and digest, and the
    // manifest lists nothing else: a damaged or altered file fails here.
    if (!manifestText) throw PackageError("the package has no manifest");
    Manifest manifest = parseManifest(*manifestText);
    for (const auto& [path, item] : entries) {
        auto listed = manifest.entries.find(path);
        if (listed == manifest.entries.end()) throw PackageError(shown(path) + " is not in the manifest");
        // A directory is listed with an empty digest, so the two sides differ exactly when the
        // archive and the manifest disagree about the kind.
        if (item.directory != listed->second.empty()) {
            throw PackageError(shown(path) + " is of another kind than the manifest says");
        }
        if (!item.directory && sha256Hex(item.data) != listed->second) {
            throw PackageError(shown(path) + " does not match its manifest digest");
        }
    }
    // Each archive path has been found in the manifest by now, so a difference in count means
    // extra manifest lines. The loop is there to name one of them.
    if (manifest.entries.size() != entries.size()) {
        for (const auto& [path, digest] : manifest.entries) {
            if (!entries.count(path)) throw PackageError(shown(path) + " is in the manifest but not in the archive");
        }
    }

    // The bundle is Velmora's driver.
    auto info = entries.find(bundlePath(kInfoPath));
    if (info == entries.end() || info->second.directory) {
        throw PackageError("the bundle has no " + std::string(kInfoPath));
    }
    if (info->second.data.size() > kMaxInfoBytes) throw PackageError(std::string(kInfoPath) + " is too large");
    auto dictionary = nlohmann::json::parse(info->second.data, nullptr, /*allow_exceptions=*/false);
    if (!dictionary.is_object()) throw PackageError(std::string(kInfoPath) + " is not a JSON dictionary");
    auto stringValue = [&](const char* key) -> std::optional<std::string> {
        auto it = dictionary.find(key);
        if (it == dictionary.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto identifier = stringValue("CFBundleIdentifier");
    // A missing identifier is an empty optional, which compares unequal to any text and so fails
    // here too.
    if (identifier != kBundleIdentifier) {
        throw PackageError("the bundle is not Velmora's driver (identifier " +
                           (identifier ? shown(*identifier) : std::string("missing")) + ")");
    }
    // Plain decimal digits, as the plug-in host reads them; a version that the
    // application would read as 0 would ask for this update forever.
    auto version = stringValue("CFBundleVersion");
    // Stricter than isIntegerVersion(), as no sign is allowed. Eighteen digits always fit a signed
    // 64-bit integer, so bundleVersionNumber() cannot fall back to 0 for length.
    if (!version || version->empty() || version->size() > 18 ||
        !std::all_of(version->begin(), version->end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw PackageError("the bundle version is missing or not a decimal integer");
    }
    for (const char* table : {"CFPlugInFactories", "CFPlugInTypes"}) {
        auto it = dictionary.find(table);
        if (it == dictionary.end() || !it->is_object()) {
            throw PackageError(std::string("the bundle has no ") + table + " table");
        }
    }
    auto executable = stringValue("CFBundleExecutable");
    // 252 bytes plus ".so" makes 255, the usual Linux limit for one file name. The plain name
    // check comes before the name is joined into a path.
    if (!executable || !isPlainName(*executable) || executable->size() > 252) {
        throw PackageError("the bundle names no valid executable");
    }
    auto binary = entries.find(bundlePath(std::string(kExecutableDirectory) + "/" + *executable + ".so"));
    if (binary == entries.end() || binary->second.directory) {
        throw PackageError("the bundle's executable " + shown(*executable + ".so") + " is missing");
    }
    if (std::string problem = elfProblem(binary->second.data); !problem.empty()) {
        throw PackageError("the bundle's executable " + problem);
    }
    if (std::string problem = exportProblem(binary->second.data); !problem.empty()) {
        throw PackageError("the bundle's executable " + problem);
    }

    // The entries are moved out of the map from here on, so nothing after this may read info or
    // binary.
    DriverPackage package;
    package.bundleVersion = *version;
    package.entries.reserve(entries.size());
    // std::map orders a directory before everything below it.
    for (auto& [path, item] : entries) package.entries.push_back(std::move(item));
    return package;
}

DriverPackage readPackageFile(const std::filesystem::path& path) {
    std::string bytes;
    try {
        bool tooLarge = false;
        bytes = readFileLimited(path, kMaxPackageBytes, tooLarge);
        if (tooLarge) throw PackageError("the package file is too large");
    } catch (const std::system_error& error) {
        // The size error thrown inside the try block passes this handler, since PackageError is
        // not a system_error. EINVAL is reported as a path that is not a regular file; other codes
        // get their system message.
        throw PackageError("cannot read the package: " + (error.code().value() == EINVAL
                                                              ? std::string("not a regular file")
                                                              : systemMessage(error.code().value())));
    }
    return readPackage(bytes);
}

}  // namespace velmora::installer
