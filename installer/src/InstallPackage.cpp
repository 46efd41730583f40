// Writes a verified package's bundle into the plug-in directory.
//
// The bundle is assembled in a fresh directory (mode 0700 while it is being
// filled) inside the plug-in directory, so the final step is one rename on the
// same file system: a plug-in host watching the directory sees either the old
// bundle or the complete new one, never a half-written bundle. Every path is
// opened relative to a directory descriptor with O_NOFOLLOW, so nothing the
// package names can lead outside the directory.
#include "velmora/hal/PlugInBundle.h"
#include "velmora/installer/DriverPackage.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <system_error>

namespace velmora::installer {

namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

[[noreturn]] void fail(const std::string& what, int error) {
    throw InstallError(what + ": " + std::generic_category().message(error));
}

// mkdir -p with mode 0755 for each missing component.
void ensureDirectory(const std::filesystem::path& directory) {
    std::filesystem::path partial;
    for (const auto& part : directory.lexically_normal()) {
        partial /= part;
        if (part.empty()) continue;
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
            fail("cannot create " + directory.string() + " (at " + partial.string() + ")", errno);
        }
    }
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0) fail("cannot open " + directory.string(), errno);
    if (!S_ISDIR(st.st_mode)) fail("cannot use " + directory.string(), ENOTDIR);
}

Fd openDirectoryAt(int parent, const char* name) {
    return Fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Opens (creating as needed) the directory `relative` below `root`.
Fd openTree(int root, std::string_view relative, const std::string& where) {
    Fd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (current.get() < 0) fail("cannot open " + where, errno);
    std::size_t start = 0;
    while (start < relative.size()) {
        std::size_t slash = relative.find('/', start);
        if (slash == std::string_view::npos) slash = relative.size();
        std::string name(relative.substr(start, slash - start));
        if (::mkdirat(current.get(), name.c_str(), 0755) == 0) {
            if (::fchmodat(current.get(), name.c_str(), 0755, 0) != 0) fail("cannot set up " + where, errno);
        } else if (errno != EEXIST) {
            fail("cannot create a directory in " + where, errno);
        }
        Fd next = openDirectoryAt(current.get(), name.c_str());
        if (next.get() < 0) fail("cannot open a directory in " + where, errno);
        current = std::move(next);
        start = slash + 1;
    }
    return current;
}

void writeAll(int fd, std::string_view data, const std::string& where) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write " + where, errno);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string stagingName() {
    std::random_device random;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name = ".velmora-install-";
    for (int i = 0; i < 4; ++i) {
        unsigned value = random();
        for (int j = 0; j < 4; ++j) {
            name += kHex[value & 15];
            value >>= 4;
        }
    }
    return name;
}

void removeTree(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);  // does not follow symbolic links
}

}  // namespace

void installPackage(const DriverPackage& package, const std::filesystem::path& plugInDirectory) {
    const std::string where = plugInDirectory.string();
    ensureDirectory(plugInDirectory);
    Fd directory(::open(plugInDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0) fail("cannot open " + where, errno);

    std::string staging;
    for (int attempt = 0;; ++attempt) {
        staging = stagingName();
        if (::mkdirat(directory.get(), staging.c_str(), 0700) == 0) break;
        if (errno != EEXIST || attempt >= 16) fail("cannot create a temporary directory in " + where, errno);
    }
    const std::filesystem::path stagingPath = plugInDirectory / staging;
    const std::string bundleName(kBundleDirectoryName);

    try {
        Fd root = openDirectoryAt(directory.get(), staging.c_str());
        if (root.get() < 0) fail("cannot open a temporary directory in " + where, errno);

        const std::string prefix = bundleName + "/";
        for (const auto& entry : package.entries) {
            if (entry.path == bundleName) continue;  // the staging directory itself
            if (!entry.path.starts_with(prefix)) throw InstallError("the package holds an entry outside the bundle");
            std::string_view relative = std::string_view(entry.path).substr(prefix.size());
            if (entry.directory) {
                openTree(root.get(), relative, where);
                continue;
            }
            std::size_t slash = relative.rfind('/');
            Fd parent = openTree(
                root.get(), slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash), where);
            std::string name(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
            Fd file(::openat(parent.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (file.get() < 0) fail("cannot create a file in " + where, errno);
            writeAll(file.get(), entry.data, where);
            if (::fchmod(file.get(), entry.executable ? 0755 : 0644) != 0) fail("cannot set up " + where, errno);
            if (::fsync(file.get()) != 0) fail("cannot write " + where, errno);
        }
        // The same reading the plug-in host will make of the installed bundle.
        std::string problem;
        hal::PlugInBundleInfo info;
        if (!hal::readPlugInBundleInfo(stagingPath.string(), &info, &problem)) {
            throw PackageError("the bundle is not a loadable plug-in bundle (" + problem + ")");
        }
        if (::fchmod(root.get(), 0755) != 0) fail("cannot set up " + where, errno);
        if (::fsync(root.get()) != 0) fail("cannot write " + where, errno);

        // Into place: a plain rename when there is no bundle yet, otherwise an
        // exchange, after which the staging name holds the old bundle.
        bool replacedOld = false;
        if (::renameat2(directory.get(), staging.c_str(), directory.get(), bundleName.c_str(), RENAME_NOREPLACE) != 0) {
            int error = errno;
            if (error == EEXIST) {
                if (::renameat2(directory.get(), staging.c_str(), directory.get(), bundleName.c_str(),
                                RENAME_EXCHANGE) != 0) {
                    fail("cannot replace the bundle in " + where, errno);
                }
                replacedOld = true;
            } else if (error == EINVAL || error == ENOSYS) {
                // A file system without rename flags: rename() replaces an
                // empty directory only, so move the old bundle aside first.
                std::string aside = stagingName();
                bool hadOld = ::renameat(directory.get(), bundleName.c_str(), directory.get(), aside.c_str()) == 0;
                if (!hadOld && errno != ENOENT) fail("cannot replace the bundle in " + where, errno);
                if (::renameat(directory.get(), staging.c_str(), directory.get(), bundleName.c_str()) != 0) {
                    int renameError = errno;
                    if (hadOld) ::renameat(directory.get(), aside.c_str(), directory.get(), bundleName.c_str());
                    fail("cannot replace the bundle in " + where, renameError);
                }
                if (hadOld) removeTree(plugInDirectory / aside);
            } else {
                fail("cannot move the bundle into place in " + where, error);
            }
        }
        ::fsync(directory.get());
        if (replacedOld) removeTree(stagingPath);
    } catch (...) {
        removeTree(stagingPath);
        throw;
    }
}

}  // namespace velmora::installer
