// File operations shared by the settings store and the file credential store:
// private directories, whole-file reads and atomic replacement.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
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

// Reads a whole regular file of at most `maxBytes` bytes. A larger file, a
// directory or another non-regular file counts as failed.
FileContents readWholeFile(const std::filesystem::path& path, std::size_t maxBytes);

// Renames `path` to "<path>.<tag>-<UTC time>" (with "-N" appended when that
// name is taken), so a file we cannot use is kept for the user. Returns the
// new path, or an empty one with `error` set.
std::filesystem::path moveAside(const std::filesystem::path& path, std::string_view tag, std::error_code& error);

}  // namespace velmora::services::detail
