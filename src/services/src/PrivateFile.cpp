#include "PrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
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
    struct stat st{};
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

FileContents readWholeFile(const fs::path& path, std::size_t maxBytes) {
    FileContents result;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        result.state = errno == ENOENT ? FileContents::State::missing : FileContents::State::failed;
        result.error = lastError();
        return result;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        result.error = lastError();
    } else if (!S_ISREG(st.st_mode)) {
        result.error = std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory
                                                                 : std::errc::invalid_argument);
    } else if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) {
        result.error = std::make_error_code(std::errc::file_too_large);
    } else {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                result.error = lastError();
                break;
            }
            if (n == 0) break;
            if (result.data.size() + static_cast<std::size_t>(n) > maxBytes) {
                result.error = std::make_error_code(std::errc::file_too_large);
                break;
            }
            result.data.append(buffer, static_cast<std::size_t>(n));
        }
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

fs::path moveAside(const fs::path& path, std::string_view tag, std::error_code& error) {
    error.clear();
    char stamp[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    if (::gmtime_r(&now, &utc)) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = path.string() + "." + std::string(tag) + "-" + stamp;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const fs::path target = attempt == 0 ? fs::path(base) : fs::path(base + "-" + std::to_string(attempt));
        // Never replace an earlier copy: RENAME_NOREPLACE where the file
        // system has it, else a check just before a plain rename.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            syncDirectory(path.parent_path());
            return target;
        }
        if (errno == EEXIST) continue;
        if (errno == EINVAL || errno == ENOSYS) {
            struct stat st{};
            if (::lstat(target.c_str(), &st) == 0) continue;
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
