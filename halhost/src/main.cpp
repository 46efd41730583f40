// velmora-halhost [--plugin-dir DIR] [--socket PATH] [--remove-sources] | --help | --version
//
// DIR defaults to $VELMORA_HAL_PLUGIN_DIR, then /usr/local/lib/velmora/hal.
// PATH defaults to $XDG_RUNTIME_DIR/velmora/halhost.sock.
#include "velmora/hal/HostClient.h"
#include "Host.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The default plug-in directory is spelled out here and again in main(), so a change to one needs
// the other.
constexpr const char* kUsage =
    "usage: velmora-halhost [--plugin-dir DIR] [--socket PATH] [--remove-sources]\n"
    "Hosts the Velmora virtual microphone plug-ins and publishes their devices as\n"
    "PipeWire sources. Runs until SIGTERM or SIGINT.\n"
    "  --plugin-dir DIR  directory of *.driver bundles (default $VELMORA_HAL_PLUGIN_DIR,\n"
    "                    else /usr/local/lib/velmora/hal)\n"
    "  --socket PATH     Unix socket to serve (default $XDG_RUNTIME_DIR/velmora/halhost.sock)\n"
    "  --remove-sources  remove the sources a host of that socket left in PipeWire, and exit\n"
    "                    (nothing while a host serves it)\n"
    "  --version         print the version and exit\n"
    "  -h, --help        show this help\n";

}  // namespace

int main(int argc, char** argv) {
    velmora::halhost::HostOptions options;
    // An empty variable counts as unset. The value is only a starting point, which --plugin-dir
    // replaces.
    const char* envDir = std::getenv("VELMORA_HAL_PLUGIN_DIR");
    options.pluginDir = (envDir && *envDir) ? envDir : "/usr/local/lib/velmora/hal";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option that takes a value matches here only when another argument follows. As the
        // last argument it falls through to the "needs a value" branch, which must therefore stay
        // ahead of the "unknown argument" one. Usage errors return 2, failures of the environment
        // return 1.
        if (a == "--plugin-dir" && i + 1 < argc) {
            options.pluginDir = argv[++i];
        } else if (a == "--socket" && i + 1 < argc) {
            options.socketPath = argv[++i];
        } else if (a == "--remove-sources") {
            options.removeSources = true;
        } else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--version") {
            std::puts("velmora-halhost " VELMORA_VERSION);
            return 0;
        } else if (a == "--plugin-dir" || a == "--socket") {
            std::fprintf(stderr, "velmora-halhost: option needs a value: %s\n%s", a.c_str(), kUsage);
            return 2;
        } else {
            std::fprintf(stderr, "velmora-halhost: unknown argument: %s\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    // Also taken for --remove-sources without --socket, since the path tells whose sources to
    // remove. An explicit path skips this block, so XDG_RUNTIME_DIR may then be unset and no
    // directory is prepared here.
    if (options.socketPath.empty()) {
        const char* rt = std::getenv("XDG_RUNTIME_DIR");
        if (!rt || !*rt) {
            std::fprintf(stderr, "velmora-halhost: XDG_RUNTIME_DIR is not set\n");
            return 1;
        }
        std::string dir = std::string(rt) + "/velmora";
        // An empty string means success; otherwise the text is the reason to print.
        if (std::string err = velmora::halhost::prepareSocketDirectory(dir); !err.empty()) {
            std::fprintf(stderr, "velmora-halhost: %s\n", err.c_str());
            return 1;
        }
        options.socketPath = velmora::hal::HostClient::defaultSocketPath();
    }
    while (options.pluginDir.size() > 1 && options.pluginDir.back() == '/') options.pluginDir.pop_back();

    // Termination signals are read from a signalfd by the host's loop; every
    // thread started from here inherits the mask.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    // With SIGPIPE ignored, writing to a socket whose peer has closed fails with EPIPE instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    return velmora::halhost::runHost(options);
}
