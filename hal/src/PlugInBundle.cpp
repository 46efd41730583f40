/*
 * Reads a plug-in bundle's Info.json, loads the shared object it names and gets the audio driver
 * interface from it. readPlugInBundleInfo() checks the dictionary and fills a PlugInBundleInfo;
 * loadPlugInBundle() picks the factory for the audio server plug-in type, opens the library, calls
 * the factory and asks its result for the driver. A LoadedPlugIn owns the library handle and the
 * driver reference, which unload() gives back in reverse order. Failures return false or null,
 * with a reason in error when the caller passed a place for it.
 */
#include "velmora/hal/PlugInBundle.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace velmora::hal {

namespace {

// Upper-cases a UUID in canonical text form; empty when malformed.
std::string canonicalUUID(const std::string& text) {
    // The CFUUID only tests the form; the text itself is upper-cased, so that a UUID written in
    // lower case in one table still matches the other.
    cf::Owned<CFUUIDRef> uuid(CFUUIDCreateFromString(text.c_str()));
    if (!uuid) return {};
    std::string out;
    for (char c : text) out.push_back(char(std::toupper(static_cast<unsigned char>(c))));
    return out;
}

bool isIdentifier(const std::string& s) {
    if (s.empty() || s.size() > 255) return false;
    if (!(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}

// A file name the bundle may name for its executable: no separators, no
// parent references, nothing that could leave Contents/Linux.
bool isPlainFileName(const std::string& s) {
    if (s.empty() || s.size() > 255 || s == "." || s == "..") return false;
    for (char c : s)
        if (c == '/' || c == '\0') return false;
    return true;
}

// The result is false in every case, so a check can record its reason and leave in one return
// statement.
bool fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

// A dictionary is a few kilobytes; anything near this is not one.
constexpr off_t kMaxInfoBytes = 1 << 20;

// Reads a bundle's dictionary. Only a regular file is read: opening a FIFO or
// a device put in its place would wait for a writer for ever, so the file is
// opened without waiting and checked before anything is read from it.
bool readInfoFile(const std::string& path, std::string* text, std::string* error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return fail(error, "cannot open " + path + ": " + std::strerror(errno));
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (!ok || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(error, path + " is not a regular file");
    }
    if (st.st_size > kMaxInfoBytes) {
        ::close(fd);
        return fail(error, path + " is too large");
    }
    text->clear();
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close() may change errno, so the read's error is kept first.
            int e = errno;
            ::close(fd);
            return fail(error, "cannot read " + path + ": " + std::strerror(e));
        }
        if (n == 0) break;
        // The size from fstat() was only a snapshot; a file that grows while it is read is stopped
        // here.
        if (text->size() + std::size_t(n) > std::size_t(kMaxInfoBytes)) {
            ::close(fd);
            return fail(error, path + " is too large");
        }
        text->append(buf, std::size_t(n));
    }
    ::close(fd);
    return true;
}

}  // namespace

// Collects into a local info and moves it to out at the end, so what the caller had there survives
// a failure.
bool readPlugInBundleInfo(const std::string& bundlePath, PlugInBundleInfo* out, std::string* error) {
    if (!out) return fail(error, "no place for the bundle information");
    const std::string infoPath = bundlePath + "/Contents/Info.json";
    std::string text;
    if (!readInfoFile(infoPath, &text, error)) return false;

    // With exceptions off, a syntax error gives a discarded value, which the next line tests.
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) return fail(error, infoPath + " is not a JSON object");

    auto stringField = [&](const char* key, std::string* value) {
        auto it = doc.find(key);
        if (it == doc.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
            return fail(error, std::string(key) + " is missing or not a non-empty string");
        *value = it->get<std::string>();
        return true;
    };

    PlugInBundleInfo info;
    info.bundlePath = bundlePath;
    if (!stringField("CFBundleIdentifier", &info.identifier)) return false;
    if (!stringField("CFBundleVersion", &info.versionString)) return false;
    if (!stringField("CFBundleExecutable", &info.executable)) return false;

    // Eighteen digits make at most 999999999999999999, which is below 2^64, so with the digit
    // check that follows stoull() cannot throw.
    if (info.versionString.size() > 18) return fail(error, "CFBundleVersion is too long");
    for (char c : info.versionString)
        if (c < '0' || c > '9') return fail(error, "CFBundleVersion is not a decimal integer");
    info.version = std::stoull(info.versionString);

    // Checked before the path is built: "Driver" gives Contents/Linux/Driver.so, while "../Driver"
    // is refused for its separator.
    if (!isPlainFileName(info.executable)) return fail(error, "CFBundleExecutable is not a plain file name");
    info.executablePath = bundlePath + "/Contents/Linux/" + info.executable + ".so";

    auto factories = doc.find("CFPlugInFactories");
    if (factories == doc.end() || !factories->is_object()) return fail(error, "CFPlugInFactories is not an object");
    for (auto& [key, value] : factories->items()) {
        std::string uuid = canonicalUUID(key);
        if (uuid.empty()) return fail(error, "factory UUID \"" + key + "\" is malformed");
        if (!value.is_string() || !isIdentifier(value.get<std::string>()))
            return fail(error, "factory function for " + key + " is not a function name");
        // Two keys that differ only in case become one entry here, and the one visited later wins.
        info.factories[uuid] = value.get<std::string>();
    }

    auto types = doc.find("CFPlugInTypes");
    if (types == doc.end() || !types->is_object()) return fail(error, "CFPlugInTypes is not an object");
    for (auto& [key, value] : types->items()) {
        std::string uuid = canonicalUUID(key);
        if (uuid.empty()) return fail(error, "plug-in type UUID \"" + key + "\" is malformed");
        if (!value.is_array()) return fail(error, "factory list for type " + key + " is not an array");
        std::vector<std::string> list;
        for (auto& f : value) {
            // An entry that is not a string becomes an empty one and fails like a malformed UUID.
            // Whether a listed factory has a function is not checked here; loadPlugInBundle()
            // finds that out.
            std::string factory = f.is_string() ? canonicalUUID(f.get<std::string>()) : std::string();
            if (factory.empty()) return fail(error, "factory list for type " + key + " holds a malformed UUID");
            list.push_back(factory);
        }
        info.types[uuid] = std::move(list);
    }

    *out = std::move(info);
    return true;
}

LoadedPlugIn::~LoadedPlugIn() { unload(); }

// The driver goes first, since its Release() is code in the library that dlclose() may unmap. Each
// pointer is cleared once given up, so a second call, such as the destructor's after a failed
// load, does nothing.
void LoadedPlugIn::unload() {
    if (driver_) {
        AudioServerPlugInDriverInterface* table = *driver_;
        if (table && table->Release) table->Release(driver_);
        driver_ = nullptr;
    }
    factory_ = nullptr;
    if (handle_) {
        dlclose(handle_);
        handle_ = nullptr;
    }
}

// The result keeps the library open; its driver reference must not be used once the LoadedPlugIn
// is destroyed.
std::unique_ptr<LoadedPlugIn> loadPlugInBundle(const std::string& bundlePath, std::string* error) {
    std::unique_ptr<LoadedPlugIn> plugIn(new LoadedPlugIn());
    if (!readPlugInBundleInfo(bundlePath, &plugIn->info_, error)) return nullptr;
    const PlugInBundleInfo& info = plugIn->info_;

    auto type = info.types.find(kAudioServerPlugInTypeUUIDString);
    if (type == info.types.end() || type->second.empty()) {
        fail(error, "the bundle registers no factory for the audio server plug-in type");
        return nullptr;
    }
    std::string symbol;
    // The list's order is the preference: entries without a function are passed over, and the
    // first that has one is used.
    for (const std::string& factoryUUID : type->second) {
        auto f = info.factories.find(factoryUUID);
        if (f != info.factories.end()) {
            symbol = f->second;
            break;
        }
    }
    if (symbol.empty()) {
        fail(error, "the factory registered for the plug-in type is not in CFPlugInFactories");
        return nullptr;
    }

    // The loader would wait for ever on a FIFO in the shared object's place.
    struct stat st {};
    if (::stat(info.executablePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fail(error, info.executablePath + " is not a regular file");
        return nullptr;
    }
    // Clears any older error, so the text read after a failed dlopen() is its own.
    dlerror();
    // RTLD_NOW resolves undefined functions here, so a missing one fails the load and not some
    // later call. RTLD_LOCAL keeps this library's symbols from resolving those of libraries loaded
    // after it.
    plugIn->handle_ = dlopen(info.executablePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!plugIn->handle_) {
        const char* why = dlerror();
        fail(error, "cannot load " + info.executablePath + ": " + (why ? why : "unknown error"));
        return nullptr;
    }
    void* sym = dlsym(plugIn->handle_, symbol.c_str());
    if (!sym) {
        fail(error, "the plug-in does not export " + symbol);
        plugIn->unload();
        return nullptr;
    }
    plugIn->factory_ = reinterpret_cast<AudioServerPlugInFactoryFunction>(sym);

    cf::Owned<CFUUIDRef> typeUUID(CFUUIDCreateFromUUIDBytes(kAudioServerPlugInTypeUUIDBytes));
    void* unknown = typeUUID ? plugIn->factory_(nullptr, typeUUID.get()) : nullptr;
    if (!unknown) {
        fail(error, "the factory " + symbol + " returned nothing for the plug-in type");
        plugIn->unload();
        return nullptr;
    }
    // As with any COM-style object, the result points at a pointer to its function table. The
    // table and the two functions called below are checked before either is used.
    auto* unknownTable = *static_cast<AudioServerPlugInDriverInterface**>(unknown);
    if (!unknownTable || !unknownTable->QueryInterface || !unknownTable->Release) {
        fail(error, "the factory's result has no interface table");
        plugIn->unload();
        return nullptr;
    }
    void* driver = nullptr;
    HRESULT hr = unknownTable->QueryInterface(unknown, kAudioServerPlugInDriverInterfaceUUIDBytes, &driver);
    // The factory's reference is not kept: the driver reference holds its own.
    unknownTable->Release(unknown);
    if (hr != S_OK || !driver) {
        fail(error, "the plug-in does not provide the driver interface");
        plugIn->unload();
        return nullptr;
    }
    plugIn->driver_ = static_cast<AudioServerPlugInDriverRef>(driver);
    if (!*plugIn->driver_) {
        // Cleared so that unload() has only the library left to close; without a table there is no
        // Release() to call.
        plugIn->driver_ = nullptr;
        fail(error, "the driver reference has no interface table");
        plugIn->unload();
        return nullptr;
    }
    return plugIn;
}

}  // namespace velmora::hal
