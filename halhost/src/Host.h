// velmora-halhost: hosts the audio server plug-ins found in one directory,
// publishes their input devices as PipeWire sources and serves property calls
// from other processes over a Unix socket.
#pragma once

#include <memory>
#include <string>

namespace velmora::halhost {

struct HostOptions {
    std::string pluginDir;   // directory holding *.driver bundles
    std::string socketPath;  // $XDG_RUNTIME_DIR/velmora/halhost.sock
    // Instead of hosting: remove the sources a host of this socket left in
    // PipeWire (it is stopped for good), then return.
    bool removeSources = false;
};

// Runs until SIGTERM or SIGINT. Returns the process exit status. The caller
// must have blocked SIGTERM and SIGINT in every thread (run() reads them from
// a signalfd).
int runHost(const HostOptions& options);

// Creates the socket's directory (mode 0700, owned by this user) if needed and
// checks an existing one. Returns an error text, empty on success.
std::string prepareSocketDirectory(const std::string& dir);

}  // namespace velmora::halhost
