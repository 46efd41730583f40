// Writing packages: the manifest and the archive, from a bundle directory.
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
// Writing

std::string manifestFor(const std::vector<ArchiveMember>& members) {
    // Lines follow the order of the members, so the caller's sort decides the text. A directory
    // gives "dir PATH" and a file gives "file DIGEST PATH", with the path last on its line. Links
    // and fifos get no line at all.
    std::string text(kManifestHeader);
    text += '\n';
    for (const auto& member : members) {
        if (member.kind == ArchiveMember::Kind::directory) {
            text += "dir " + member.path + "\n";
        } else if (member.kind == ArchiveMember::Kind::file) {
            text += "file " + sha256Hex(member.data) + " " + member.path + "\n";
        }
    }
    return text;
}

std::string writeArchive(const std::vector<ArchiveMember>& members, bool gzip) {
    struct Writer {
        archive* a = archive_write_new();
        ~Writer() { archive_write_free(a); }
    } writer;
    if (!writer.a) throw PackageError("out of memory");
    std::string out;
    // Builds the exception but leaves throwing to the caller. The library's text belongs to the
    // archive handle and can be null, so it is copied into the message while the handle still
    // exists.
    auto fail = [&](const char* what) {
        const char* text = archive_error_string(writer.a);
        return PackageError(std::string(what) + (text ? std::string(": ") + text : std::string()));
    };
    if (archive_write_set_format_pax_restricted(writer.a) != ARCHIVE_OK) throw fail("cannot make a tar archive");
    if (gzip) {
        if (archive_write_add_filter_gzip(writer.a) != ARCHIVE_OK) throw fail("cannot compress");
        // No timestamp in the gzip header, so equal contents give equal bytes.
        if (archive_write_set_options(writer.a, "gzip:!timestamp") != ARCHIVE_OK) throw fail("cannot compress");
    }
    // The library hands over each finished block here. Returning the full length reports it as
    // consumed; a smaller count would mean a partial write.
    auto append = [](archive*, void* context, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(context)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
    };
    // No padding after the end of the (compressed) archive: the package ends
    // where its data ends, so a truncated copy is always noticed.
    archive_write_set_bytes_in_last_block(writer.a, 1);
    if (archive_write_open(writer.a, &out, nullptr, append, nullptr) != ARCHIVE_OK) throw fail("cannot write");

    for (const auto& member : members) {
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(entry.get(), member.path.c_str());
        archive_entry_set_perm(entry.get(), member.mode);
        // Fixed time and owner keep the output independent of who builds the package and when.
        archive_entry_set_mtime(entry.get(), 0, 0);
        archive_entry_set_uid(entry.get(), 0);
        archive_entry_set_gid(entry.get(), 0);
        bool withData = false;
        switch (member.kind) {
            case ArchiveMember::Kind::file:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                // The tar header carries the size, so it has to be set before the header is
                // written.
                archive_entry_set_size(entry.get(), static_cast<la_int64_t>(member.data.size()));
                withData = true;
                break;
            case ArchiveMember::Kind::directory: archive_entry_set_filetype(entry.get(), AE_IFDIR); break;
            // For both kinds of link, data holds the target path, not contents. withData stays
            // false, so the target is never written as a body.
            case ArchiveMember::Kind::symlink:
                archive_entry_set_filetype(entry.get(), AE_IFLNK);
                archive_entry_set_symlink(entry.get(), member.data.c_str());
                break;
            case ArchiveMember::Kind::hardlink:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_hardlink(entry.get(), member.data.c_str());
                break;
            case ArchiveMember::Kind::fifo: archive_entry_set_filetype(entry.get(), AE_IFIFO); break;
        }
        if (archive_write_header(writer.a, entry.get()) != ARCHIVE_OK) throw fail("cannot write an entry");
        // An empty file is complete with its header alone. Comparing with the full size catches
        // both a negative error result and a short write.
        if (withData && !member.data.empty() &&
            archive_write_data(writer.a, member.data.data(), member.data.size()) !=
                static_cast<la_ssize_t>(member.data.size())) {
            throw fail("cannot write an entry");
        }
    }
    // Closing writes the end-of-archive blocks and flushes the compressor into out, so the bytes
    // are complete only after this succeeds.
    if (archive_write_close(writer.a) != ARCHIVE_OK) throw fail("cannot finish the archive");
    return out;
}

std::string makePackage(const std::filesystem::path& bundleDirectory) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // The status is taken without following links, so a symlink to a directory is refused, as is a
    // missing path.
    if (!fs::is_directory(fs::symlink_status(bundleDirectory, ec))) {
        throw PackageError(bundleDirectory.string() + " is not a bundle directory");
    }
    std::vector<ArchiveMember> members;
    // The iterator yields only what lies below the bundle directory, so the root entry is added by
    // hand.
    members.push_back({std::string(kBundleDirectoryName), ArchiveMember::Kind::directory, {}, 0755});
    // A failure to open or advance ends the loop with the error left in ec. The check after the
    // loop turns it into an exception; without it a half-read bundle would be packed as if whole.
    for (fs::recursive_directory_iterator it(bundleDirectory, ec), end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path relative = it->path().lexically_relative(bundleDirectory);
        // The source directory's own name is replaced: for a bundle at build/x,
        // build/x/Contents/Info.json becomes the fixed bundle name followed by
        // /Contents/Info.json.
        std::string path = std::string(kBundleDirectoryName) + "/" + relative.generic_string();
        // Links are not followed here either, so a symlink inside the bundle reaches the refusal
        // below.
        auto status = it->symlink_status(ec);
        if (ec) break;
        if (fs::is_directory(status)) {
            members.push_back({path, ArchiveMember::Kind::directory, {}, 0755});
        } else if (fs::is_regular_file(status)) {
            bool tooLarge = false;
            std::string data;
            try {
                data = readFileLimited(it->path(), kMaxContentBytes, tooLarge);
            } catch (const std::system_error& error) {
                throw PackageError("cannot read " + it->path().string() + ": " + systemMessage(error.code().value()));
            }
            if (tooLarge) throw PackageError(it->path().string() + " is too large");
            // Only the owner's execute bit counts, which evens out the builder's umask: 0700
            // becomes 0755 and 0640 becomes 0644.
            bool executable = (static_cast<unsigned>(status.permissions()) & 0100) != 0;
            members.push_back({path, ArchiveMember::Kind::file, std::move(data), executable ? 0755u : 0644u});
        } else {
            throw PackageError(it->path().string() + " is neither a file nor a directory");
        }
    }
    if (ec) throw PackageError("cannot read the bundle directory: " + ec.message());
    // Directory iteration has no fixed order, so sorting makes the result repeatable. It also puts
    // a directory before its contents, since a path sorts before any longer path that starts with
    // it.
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.path < b.path; });

    std::vector<ArchiveMember> archiveMembers;
    archiveMembers.reserve(members.size() + 1);
    // The digests must be taken before the loop below moves the file data away. The manifest goes
    // first in the archive and does not list itself.
    archiveMembers.push_back({std::string(kManifestName), ArchiveMember::Kind::file, manifestFor(members), 0644});
    for (auto& member : members) archiveMembers.push_back(std::move(member));
    std::string bytes = writeArchive(archiveMembers);
    readPackage(bytes);  // what the installer would refuse is not worth shipping
    return bytes;
}

}  // namespace velmora::installer
