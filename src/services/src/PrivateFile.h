// File operations shared by the settings store and the file credential store:
// private directories, whole-file reads and atomic replacement.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora::services::detail {

// Creates `directory` and every missing parent with mode 0700. Directories
// that already exist keep their mode. Fails when a component is not a
// directory or cannot be created.
std::error_code ensurePrivateDirectory(const std::filesystem::path& directory);

// Replaces `path` with `data` so that a reader sees either the old or the new
// content, never a part: a temporary file in the same directory (created with
// `mode`), written, flushed to disk, then renamed over `path`. The directory is
// created (0700) when missing. On failure no temporary file is left behind.
std::error_code writeFileAtomically(const std::filesystem::path& path, std::string_view data, mode_t mode);

struct FileContents {
    enum class State { read, missing, failed };
    State state = State::missing;
    std::string data;
    std::error_code error;  // why, when failed
};

// Whether a symbolic link in place of the file is followed (a settings file a
// user links from elsewhere) or refused (a private credential file).
enum class Links { follow, refuse };

// Reads a whole regular file of at most `maxBytes` bytes. A larger file, a
// directory or another non-regular file counts as failed, and is never opened
// for reading: a FIFO or a device in the file's place must not hang or act.
FileContents readWholeFile(const std::filesystem::path& path, std::size_t maxBytes, Links links = Links::follow);

// Hands the contents of a regular file to `consume` in pieces, at most
// `maxBytes` in all (what lies beyond is not read), opened as readWholeFile
// opens it. Returns why it stopped early, or nothing.
std::error_code readInPieces(const std::filesystem::path& path, std::size_t maxBytes, Links links,
                             const std::function<void(std::string_view)>& consume);

// Keeps the entry at `path` as "<path>.<tag>-<UTC time>" (with "-N" appended
// when that name is taken; an earlier copy is never replaced), so a file we
// cannot use is kept for the user, and returns that name. A regular file stays
// where it is, with its copy beside it (a second link to it, or a copy where
// the file system has no links), so it can still be replaced atomically and
// is never missing in between; another kind of entry (a directory, a FIFO) is
// renamed. On failure returns an empty path with `error` set.
std::filesystem::path keepAside(const std::filesystem::path& path, std::string_view tag, std::error_code& error);

}  // namespace velmora::services::detail
