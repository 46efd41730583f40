// velmora-send: plays the phone. Streams a sound file, a tone or raw PCM to a
// receiver with the upload protocol, for tests, demos and load.
#include "velmora/tools/Sender.h"
#include "velmora/tools/ToolTexts.h"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <thread>

using namespace velmora::tools;

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // The option parser lives in the upload library, which knows nothing of
    // the program's name and version, so --version is taken here, wherever it
    // stands: no option's value is sensibly "--version" (a file of that name
    // is given as ./--version).
    for (const std::string& arg : args) {
        if (arg == "--version") {
            std::cout << "velmora-send " VELMORA_VERSION "\n";
            return 0;
        }
    }
    SendOptions options;
    try {
        bool help = false;
        options = parseSendArguments(args, help);
        if (help) {
            std::cout << sendUsage();
            return 0;
        }
    } catch (const UsageError& e) {
        std::cerr << "velmora-send: " << e.what() << "\n" << sendUsage();
        return 2;
    } catch (const std::runtime_error& e) {
        std::cerr << "velmora-send: " << e.what() << "\n";
        return 1;
    }

    Sender::SourceFactory factory;
    try {
        factory = makeSourceFactory(options);
    } catch (const std::exception& e) {
        std::cerr << "velmora-send: " << e.what() << "\n";
        return 1;
    }

    // SIGINT and SIGTERM end the run gracefully (summary included): they are
    // taken by one thread with sigtimedwait, never by a handler.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    Sender sender(options, std::move(factory));
    sender.onMessage = [](const std::string& text) { std::cerr << "velmora-send: " << text << std::endl; };

    std::atomic<bool> finished{false};
    std::thread signalThread([&] {
        timespec tick{0, 100'000'000};
        while (!finished) {
            if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) sender.stop();
        }
    });
    SendSummary summary = sender.run();
    finished = true;
    signalThread.join();

    // A host that never answered has nothing to summarise.
    if (!(summary.failure == SendSummary::Failure::unreachable && summary.packetsSent == 0)) {
        std::cout << summary.describe() << std::flush;
    }
    if (summary.failure != SendSummary::Failure::none) {
        std::cerr << "velmora-send: " << summary.failureMessage << std::endl;
        return 1;
    }
    if (!summary.clean()) {
        std::cerr << "velmora-send: " << velmora::tools::texts::someRejected() << std::endl;
        return 1;
    }
    return 0;
}
