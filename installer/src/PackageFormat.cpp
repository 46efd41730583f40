// The package's own formats: the manifest and the gzip stream around the
// archive.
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

Manifest parseManifest(std::string_view text) {
    Manifest manifest;
    bool first = true;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        if (end == std::string_view::npos) throw PackageError("the manifest does not end with a line break");
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (first) {
            if (line != kManifestHeader) throw PackageError("the manifest has an unknown format");
            first = false;
            continue;
        }
        std::string path;
        std::string digest;
        if (line.starts_with("dir ")) {
            path = line.substr(4);
        } else if (line.starts_with("file ") && line.size() > 5 + 64 + 1 && line[5 + 64] == ' ') {
            digest = line.substr(5, 64);
            if (!std::all_of(digest.begin(), digest.end(),
                             [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
                throw PackageError("the manifest has a malformed digest");
            }
            path = line.substr(5 + 64 + 1);
        } else {
            throw PackageError("the manifest has a malformed line");
        }
        if (!manifest.entries.emplace(std::move(path), std::move(digest)).second) {
            throw PackageError("the manifest lists an entry twice");
        }
    }
    if (first) throw PackageError("the manifest is empty");
    return manifest;
}

// The most a package's tar stream may hold: the content plus a header block
// and padding per entry.
constexpr std::uint64_t kMaxTarBytes = kMaxContentBytes + kMaxEntries * 1024ull + (1u << 20);

// Inflates a gzip stream completely, so that its CRC and length are checked
// (an archive reader stops at the end-of-archive blocks and would never look
// at them), into a small scratch buffer: nothing is kept, so a stream that
// inflates without end costs no memory and is refused at the limit. Exactly
// one gzip member, nothing after it.
void checkGzip(std::string_view bytes) {
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) throw PackageError("out of memory");
    struct End {
        z_stream* s;
        ~End() { inflateEnd(s); }
    } end{&stream};
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    std::array<unsigned char, 65536> scratch;
    std::uint64_t total = 0;
    while (true) {
        stream.next_out = scratch.data();
        stream.avail_out = static_cast<uInt>(scratch.size());
        int status = inflate(&stream, Z_NO_FLUSH);
        total += scratch.size() - stream.avail_out;
        if (total > kMaxTarBytes) throw PackageError("the package content is too large");
        if (status == Z_STREAM_END) break;
        if (status == Z_BUF_ERROR && stream.avail_in == 0) throw PackageError("damaged archive (truncated)");
        if (status != Z_OK && status != Z_BUF_ERROR) throw PackageError("damaged archive (bad compressed data)");
    }
    if (stream.avail_in != 0) throw PackageError("damaged archive (data after the end)");
}

}  // namespace velmora::installer::detail
