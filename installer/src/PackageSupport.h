// What the package reader and writer share: name checks, digests, bounded
// file reading, the manifest, the gzip check and the ELF export check.
// Private to the installer library.
#pragma once

#include "velmora/installer/DriverPackage.h"

#include <archive.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::installer::detail {

constexpr std::size_t kMaxInfoBytes = 1u << 20;
constexpr std::string_view kInfoPath = "Contents/Info.json";
constexpr std::string_view kExecutableDirectory = "Contents/Linux";

struct Manifest {
    // path -> SHA-256 hex of a file, or empty for a directory
    std::map<std::string, std::string, std::less<>> entries;
};

struct ArchiveReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

std::string bundlePath(std::string_view inside);

std::string shown(std::string_view text);

std::string sha256Hex(std::string_view data);

// The C library's text for an errno value.
std::string systemMessage(int error);

// Splits at '/'.
std::vector<std::string_view> components(std::string_view path);

bool isPlainName(std::string_view name);

// A relative path of plain names. Control characters are refused too: they
// would break the line-based manifest and have no place in a bundle.
bool isSafeRelativePath(std::string_view path);

// An ELF shared object built for this machine's class, byte order and
// architecture.
std::string elfProblem(std::string_view data);

// Checks the names a shared object exports: exactly the factory, nothing
// else. They are read the way the dynamic loader finds them - the dynamic
// segment's symbol table, sized by its hash table - rather than from section
// headers, which the loader ignores and a package could make say anything.
// Nothing is loaded: the helper runs as root and never runs a package's code.
std::string exportProblem(std::string_view data);

Manifest parseManifest(std::string_view text);

std::string archiveMessage(archive* a);

std::string readFileLimited(const std::filesystem::path& path, std::uint64_t limit, bool& tooLarge);

// Inflates a gzip stream completely, so that its CRC and length are checked
// (an archive reader stops at the end-of-archive blocks and would never look
// at them), into a small scratch buffer: nothing is kept, so a stream that
// inflates without end costs no memory and is refused at the limit. Exactly
// one gzip member, nothing after it.
void checkGzip(std::string_view bytes);

}  // namespace velmora::installer::detail
