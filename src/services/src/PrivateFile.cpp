#include "PrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <vector>

namespace velmora::services::detail {

namespace fs = std::filesystem;

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

bool writeAll(int fd, std::string_view data) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Makes a rename durable: the new directory entry reaches the disk too.
void syncDirectory(const fs::path& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::error_code ensurePrivateDirectory(const fs::path& directory) {
    if (directory.empty()) return std::make_error_code(std::errc::invalid_argument);
    fs::path current;
    for (const auto& part : directory.lexically_normal()) {
        if (part.empty()) continue;
        current /= part;
        if (::mkdir(current.c_str(), 0700) == 0) {
            // The umask may have taken bits away; the mode must be exactly 0700.
            ::chmod(current.c_str(), 0700);
            continue;
        }
        if (errno != EEXIST) return lastError();
    }
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0) return lastError();
    if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    return {};
}

std::error_code writeFileAtomically(const fs::path& path, std::string_view data, mode_t mode) {
    const fs::path directory = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    if (auto ec = ensurePrivateDirectory(directory)) return ec;

    std::string templ = (directory / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return lastError();
    const fs::path temporary(name.data());

    std::error_code ec;
    if (::fchmod(fd, mode) != 0 || !writeAll(fd, data) || ::fsync(fd) != 0) ec = lastError();
    if (::close(fd) != 0 && !ec) ec = lastError();
    if (!ec && ::rename(temporary.c_str(), path.c_str()) != 0) ec = lastError();
    if (ec) {
        ::unlink(temporary.c_str());
        return ec;
    }
    syncDirectory(directory);
    return {};
}

namespace {

std::error_code notRegular(const struct stat& st) {
    return std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory : std::errc::invalid_argument);
}

// Opens a regular file for reading, or says why not. The entry is looked at
// before it is opened, so a FIFO (whose open would wait for a writer) or a
// device (whose open may act) is never opened; the descriptor is looked at
// again, in case the entry was replaced in between.
int openRegularFile(const fs::path& path, Links links, struct stat& st, std::error_code& error) {
    const int looked = links == Links::follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (looked != 0) {
        error = lastError();
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        error = notRegular(st);
        return -1;
    }
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == Links::refuse ? O_NOFOLLOW : 0);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        error = lastError();
        return -1;
    }
    if (::fstat(fd, &st) != 0) {
        error = lastError();
    } else if (!S_ISREG(st.st_mode)) {
        error = notRegular(st);
    } else {
        return fd;
    }
    ::close(fd);
    return -1;
}

// Reads `fd` to its end, or until `maxBytes` were handed on; `overflow` is
// what reaching `maxBytes` with more to come is. Returns the error that
// stopped it, if any.
std::error_code readPieces(int fd, std::size_t maxBytes, std::error_code overflow,
                           const std::function<void(std::string_view)>& consume) {
    char buffer[16384];
    std::size_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastError();
        }
        if (n == 0) return {};
        std::size_t got = static_cast<std::size_t>(n);
        if (got > maxBytes - total) {
            consume(std::string_view(buffer, maxBytes - total));
            return overflow;
        }
        total += got;
        consume(std::string_view(buffer, got));
    }
}

}  // namespace

FileContents readWholeFile(const fs::path& path, std::size_t maxBytes, Links links) {
    FileContents result;
    struct stat st {};
    const int fd = openRegularFile(path, links, st, result.error);
    if (fd < 0) {
        result.state = result.error == std::errc::no_such_file_or_directory ? FileContents::State::missing
                                                                            : FileContents::State::failed;
        return result;
    }
    if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) {
        result.error = std::make_error_code(std::errc::file_too_large);
    } else {
        result.error = readPieces(fd, maxBytes, std::make_error_code(std::errc::file_too_large),
                                  [&](std::string_view piece) { result.data.append(piece); });
    }
    ::close(fd);
    if (result.error) {
        result.state = FileContents::State::failed;
        result.data.clear();
    } else {
        result.state = FileContents::State::read;
    }
    return result;
}

std::error_code readInPieces(const fs::path& path, std::size_t maxBytes, Links links,
                             const std::function<void(std::string_view)>& consume) {
    struct stat st {};
    std::error_code error;
    const int fd = openRegularFile(path, links, st, error);
    if (fd < 0) return error;
    error = readPieces(fd, maxBytes, {}, consume);
    ::close(fd);
    return error;
}

namespace {

// Copies the regular file `from` to the new file `to` (0600), flushed to
// disk. Fails with EEXIST when `to` exists; leaves nothing behind otherwise.
std::error_code copyFile(const fs::path& from, const fs::path& to) {
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) return lastError();
    std::error_code error =
        readInPieces(from, std::numeric_limits<std::size_t>::max(), Links::refuse, [&](std::string_view piece) {
            if (!error && !writeAll(out, piece)) error = lastError();
        });
    if (!error && ::fsync(out) != 0) error = lastError();
    if (::close(out) != 0 && !error) error = lastError();
    if (error) ::unlink(to.c_str());
    return error;
}

// Whether link() failed because the file system has no hard links for us.
bool linksUnsupported(int error) {
    return error == EPERM || error == EOPNOTSUPP || error == EXDEV || error == EMLINK || error == ENOSYS;
}

}  // namespace

fs::path keepAside(const fs::path& path, std::string_view tag, std::error_code& error) {
    error.clear();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        error = lastError();
        return {};
    }
    // A file we cannot read would be unreadable in its copy too, and no
    // content of it would be lost by moving it: it is moved like the rest.
    const bool regular = S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK) == 0;
    char stamp[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    if (::gmtime_r(&now, &utc)) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = path.string() + "." + std::string(tag) + "-" + stamp;
    bool copyInstead = false;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const fs::path target = attempt == 0 ? fs::path(base) : fs::path(base + "-" + std::to_string(attempt));
        if (regular) {
            // Never replaces an earlier copy: link() and O_EXCL fail on an
            // existing name.
            if (!copyInstead) {
                if (::link(path.c_str(), target.c_str()) == 0) {
                    syncDirectory(path.parent_path());
                    return target;
                }
                if (errno == EEXIST) continue;
                if (!linksUnsupported(errno)) {
                    error = lastError();
                    return {};
                }
                copyInstead = true;
            }
            error = copyFile(path, target);
            if (error == std::errc::file_exists) continue;
            if (error) return {};
            syncDirectory(path.parent_path());
            return target;
        }
        // Never replace an earlier copy: RENAME_NOREPLACE where the file
        // system has it, else a check just before a plain rename.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            syncDirectory(path.parent_path());
            return target;
        }
        if (errno == EEXIST) continue;
        if (errno == EINVAL || errno == ENOSYS) {
            struct stat existing {};
            if (::lstat(target.c_str(), &existing) == 0) continue;
            if (::rename(path.c_str(), target.c_str()) == 0) {
                syncDirectory(path.parent_path());
                return target;
            }
        }
        error = lastError();
        return {};
    }
    error = std::make_error_code(std::errc::file_exists);
    return {};
}

}  // namespace velmora::services::detail
