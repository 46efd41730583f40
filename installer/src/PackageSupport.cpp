// Name checks, digests and bounded reading of files.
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

namespace velmora::installer::detail {

// Helpers for checking and reading package contents, with no state shared between calls. A path
// check splits the path at its slashes and accepts it only if each piece passes the single-name
// check. File reading enforces a size limit both before and during the read, and reports an
// oversized file through a flag but system failures as std::system_error. The text helpers turn
// bytes, digests and error codes into printable strings.
std::string bundlePath(std::string_view inside) {
    std::string path(kBundleDirectoryName);
    path += '/';
    path += inside;
    return path;
}

// ---------------------------------------------------------------------------
// Small helpers

std::string shown(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // Plain char may be signed, which would make bytes from 0x80 up negative and pass the test
        // below 0x20. As unsigned they are copied unchanged, while a line feed becomes \x0a.
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 15];
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string sha256Hex(std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // A length of 32 gives exactly 64 hex digits, the width parseManifest cuts from a file line;
    // it also accepts lower-case digits only.
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32) {
        throw PackageError("cannot compute a SHA-256 digest");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

std::string systemMessage(int error) { return std::generic_category().message(error); }

// Splits at '/'.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = path.find('/', start);
        // Empty pieces are kept: "a//b" gives "a", "" and "b", and an empty path gives one empty
        // piece. isPlainName refuses empty names, so leading, trailing and doubled slashes fail
        // the path check. The views point into the caller's text and must not outlive it.
        parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

bool isPlainName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (c == '/' || u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

// A relative path of plain names. Control characters are refused too: they
// would break the line-based manifest and have no place in a bundle.
bool isSafeRelativePath(std::string_view path) {
    if (path.empty() || path.size() > kMaxPathBytes) return false;
    for (auto part : components(path)) {
        if (!isPlainName(part)) return false;
    }
    return true;
}

std::string archiveMessage(archive* a) {
    // libarchive may have no message to give, and building a string from a null pointer is
    // undefined, hence the fallback.
    const char* text = archive_error_string(a);
    return text && *text ? text : "unreadable archive";
}

// A file of exactly `limit` bytes is accepted. An empty result can mean an empty file or an
// oversized one, so callers must look at `tooLarge`.
std::string readFileLimited(const std::filesystem::path& path, std::uint64_t limit, bool& tooLarge) {
    tooLarge = false;
    // O_NONBLOCK so that a FIFO given as the package cannot stall the reader;
    // anything but a regular file is refused after the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) throw std::system_error(errno, std::generic_category());
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category());
    if (!S_ISREG(st.st_mode)) throw std::system_error(EINVAL, std::generic_category(), "not a regular file");
    // Refused before the buffer is allocated, so a huge file costs no memory.
    if (static_cast<std::uint64_t>(st.st_size) > limit) {
        tooLarge = true;
        return {};
    }
    std::string data;
    data.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (true) {
        if (done == data.size()) {
            // The file may have grown since fstat; read on to the limit.
            if (data.size() >= limit) {
                // The buffer already holds `limit` bytes, so reading one more byte tells end of
                // file from excess without growing it.
                char probe;
                ssize_t n = ::read(fd, &probe, 1);
                if (n > 0) {
                    tooLarge = true;
                    return {};
                }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) throw std::system_error(errno, std::generic_category());
                break;
            }
            // With a limit of 100000, a full buffer of 70000 bytes grows to 100000, not 135536.
            data.resize(std::min<std::uint64_t>(limit, data.size() + 65536));
        }
        ssize_t n = ::read(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category());
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    // Drops the unread tail left by the last growth or by a file that shrank after fstat.
    data.resize(done);
    return data;
}

}  // namespace velmora::installer::detail
