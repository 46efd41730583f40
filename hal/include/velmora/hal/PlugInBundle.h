// Loading an audio server plug-in bundle, the way velmora-halhost and the test
// hosts do it.
//
// Bundle layout (the Linux form):
//   <Name>.driver/Contents/Info.json          the information dictionary
//   <Name>.driver/Contents/Linux/<CFBundleExecutable>.so
//
// Info.json keys: "CFBundleIdentifier" (non-empty string), "CFBundleVersion"
// (a decimal integer as a string), "CFBundleExecutable" (a plain file name),
// "CFPlugInFactories" {factory UUID: exported function name},
// "CFPlugInTypes" {plug-in type UUID: [factory UUID, ...]}.
//
// Errors are returned as descriptions; nothing here throws.
#pragma once

#include "velmora/hal/AudioServerPlugIn.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velmora::hal {

struct PlugInBundleInfo {
    std::string bundlePath;                                 // as given
    std::string identifier;                                 // CFBundleIdentifier
    std::string versionString;                              // CFBundleVersion as written
    std::uint64_t version = 0;                              // CFBundleVersion as a number
    std::string executable;                                 // CFBundleExecutable
    std::string executablePath;                             // <bundle>/Contents/Linux/<executable>.so
    std::map<std::string, std::string> factories;           // factory UUID (upper case) -> symbol
    std::map<std::string, std::vector<std::string>> types;  // type UUID (upper case) -> factory UUIDs
};

// Reads and validates <bundlePath>/Contents/Info.json without loading any
// code. Returns false and sets *error (when given) on any problem: missing or
// unreadable file, bad JSON, a missing or mistyped key, a version that is not
// a decimal integer, an executable name with a path separator, a malformed
// UUID or a factory symbol that is not a C identifier.
bool readPlugInBundleInfo(const std::string& bundlePath, PlugInBundleInfo* out, std::string* error = nullptr);

// One loaded plug-in: holds one reference on the driver and the dlopen handle.
// unload() (also run by the destructor) releases the reference and closes the
// shared object; the driver reference must not be used afterwards, nor any CF
// object the plug-in created whose last release would run after it.
class LoadedPlugIn {
public:
    LoadedPlugIn(const LoadedPlugIn&) = delete;
    LoadedPlugIn& operator=(const LoadedPlugIn&) = delete;
    ~LoadedPlugIn();

    AudioServerPlugInDriverRef driver() const { return driver_; }
    // The driver's interface table (shorthand for *driver()).
    AudioServerPlugInDriverInterface* interface() const { return driver_ ? *driver_ : nullptr; }
    // The factory function the bundle names for the plug-in type.
    AudioServerPlugInFactoryFunction factory() const { return factory_; }
    const PlugInBundleInfo& info() const { return info_; }

    void unload();

private:
    friend std::unique_ptr<LoadedPlugIn> loadPlugInBundle(const std::string&, std::string*);
    LoadedPlugIn() = default;

    PlugInBundleInfo info_;
    void* handle_ = nullptr;
    AudioServerPlugInFactoryFunction factory_ = nullptr;
    AudioServerPlugInDriverRef driver_ = nullptr;
};

// Reads the bundle's information dictionary, dlopens its shared object
// (RTLD_NOW | RTLD_LOCAL), calls the factory registered for the plug-in type
// UUID with that UUID, asks the result for the driver interface and drops the
// factory's own reference. Does not call Initialize: that is the host's step.
// Returns null and sets *error (when given) on failure, with nothing left
// loaded.
std::unique_ptr<LoadedPlugIn> loadPlugInBundle(const std::string& bundlePath, std::string* error = nullptr);

}  // namespace velmora::hal
