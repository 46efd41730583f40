/*
 * Turns the receiver's arguments into an Options value in two stages. The loop goes through them
 * from left to right and checks values one at a time; the part after it finds the pairing code and
 * checks options against one another, which has to wait because --sink may come after
 * --latency-target. Bad arguments end in a UsageError worded by ToolTexts.h, while readTokenFile()
 * throws its own std::runtime_error. If no source supplies a code, o.token stays unset and the
 * caller has to deal with that.
 */
#include "ReceiveOptions.h"

#include "velmora/core/PairingLink.h"
#include "velmora/ingest/HTTPPeer.h"
#include "velmora/tools/ToolTexts.h"
#include "velmora/tools/UploadClient.h"

#include <charconv>
#include <cstdlib>
#include <fstream>

namespace velmora::receive {

std::string usage() { return tools::texts::receiveUsage(); }

Options parseArguments(const std::vector<std::string>& args, bool& help) {
    Options o;
    std::optional<std::string> tokenFile;
    help = false;
    bool targetGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inlineValue;
        // Cuts at the first "=", so later ones stay in the value: --sink=monitor=usb gives the
        // name --sink and the value monitor=usb.
        if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name.resize(eq);
        }
        // Taking the following argument moves i forward, so a branch must call this just once. The
        // argument is taken even if it looks like an option.
        auto value = [&]() -> std::string {
            if (inlineValue) return *inlineValue;
            if (i + 1 >= args.size()) throw UsageError(tools::texts::optionNeedsValue(name));
            return args[++i];
        };
        auto bad = [&](const std::string& v) { return UsageError(tools::texts::invalidValue(name, v)); };
        if ((name == "--help" || name == "-h") && !inlineValue) {
            help = true;
        } else if (name == "--version" && !inlineValue) {
            o.version = true;
        } else if (name == "--port") {
            std::string v = value();
            unsigned port = 0;
            auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
            // from_chars stops at the first character that is no digit, so without the test of p,
            // "80x" would pass as 80. The wider type lets 70000 be refused instead of wrapping to
            // 4464.
            if (v.empty() || ec != std::errc() || p != v.data() + v.size() || port > 65535) throw bad(v);
            o.port = static_cast<std::uint16_t>(port);
        } else if (name == "--token") {
            if (o.token || tokenFile) throw UsageError(tools::texts::tokenGivenTwice());
            std::string v = value();
            if (!velmora::tools::isValidToken(v)) throw bad(v);
            o.token = v;
        } else if (name == "--token-file") {
            if (o.token || tokenFile) throw UsageError(tools::texts::tokenGivenTwice());
            // Just the path is kept here; reading waits until after the loop, so --help works even
            // with an unreadable file.
            tokenFile = value();
            if (tokenFile->empty()) throw bad(*tokenFile);
        } else if (name == "--wav") {
            std::string v = value();
            if (v.empty()) throw bad(v);
            o.wavPath = v;
        } else if (name == "--raw") {
            std::string v = value();
            if (v.empty()) throw bad(v);
            o.rawPath = v;
        } else if (name == "--latency-control" && !inlineValue) {
            o.latencyControl = true;
        } else if (name == "--no-latency-control" && !inlineValue) {
            o.latencyControl = false;
        } else if (name == "--noise-suppression" && !inlineValue) {
            o.noiseSuppression = true;
        } else if (name == "--no-noise-suppression" && !inlineValue) {
            o.noiseSuppression = false;
        } else if (name == "--latency-target") {
            std::string v = value();
            unsigned ms = 0;
            auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
            if (v.empty() || ec != std::errc() || p != v.data() + v.size() || ms < 1 || ms > 500) throw bad(v);
            // 16 samples per millisecond at 16 kHz: 100 ms becomes 1600.
            o.latency.targetSamples = std::int64_t(ms) * 16;
            o.latency.adaptiveTarget = false;
            targetGiven = true;
        } else if (name == "--sink") {
            std::string v = value();
            if (v == "virtual") {
                o.sink = SinkKind::virtualMicrophone;
                // The last --sink wins, so a device from an earlier monitor=DEVICE must not
                // remain.
                o.monitorDevice.reset();
            } else if (v == "monitor") {
                o.sink = SinkKind::monitor;
                o.monitorDevice.reset();
            } else if (v.rfind("monitor=", 0) == 0 && v.size() > 8) {
                // "monitor=" has 8 characters; with nothing after it, the value is refused below.
                o.sink = SinkKind::monitor;
                o.monitorDevice = v.substr(8);
            } else {
                throw bad(v);
            }
        } else {
            throw UsageError(tools::texts::unknownArgument(args[i]));
        }
    }
    // Asking for the usage or the version needs no token and no sink.
    if (help || o.version) return o;
    if (tokenFile) {
        o.token = velmora::tools::readTokenFile(*tokenFile);
    } else if (!o.token) {
        const char* fromEnvironment = std::getenv(velmora::tools::kTokenEnvironmentVariable);
        // An empty variable counts as not set.
        if (fromEnvironment && *fromEnvironment) {
            if (!velmora::tools::isValidToken(fromEnvironment))
                throw UsageError(tools::texts::invalidEnvironmentToken());
            o.token = fromEnvironment;
        }
    }
    // Whatever its source: a code no request head has room for would make
    // every upload fail.
    if (o.token && o.token->size() > ingest::HTTPLimits::maxTokenLength)
        throw UsageError(velmora::tools::tokenTooLongMessage(ingest::HTTPLimits::maxTokenLength));
    if (o.latencyControl == true && o.sink == SinkKind::none) throw UsageError(tools::texts::latencyControlNeedsSink());
    if (o.noiseSuppression && o.sink == SinkKind::none) throw UsageError(tools::texts::noiseSuppressionNeedsSink());
    if (targetGiven && !o.controlled()) throw UsageError(tools::texts::latencyTargetNeedsControl());
    return o;
}

}  // namespace velmora::receive
