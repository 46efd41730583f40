// A recorder on the Velmora source is back on it after velmora-halhost
// restarts, whether it named the source or follows the default input, however
// the host went (SIGTERM or kill -9) and however long it was away, several
// times in a row; and a recorder on another microphone is never moved onto
// Velmora.
//
// The case this pins: a recorder that named the source while another source
// is the default. When the source goes, WirePlumber moves it to the default
// and marks it as following the default from then on, so without the host's
// help it stays on the other microphone for good.
#include "velmora/hal/CoreAudioTypes.h"
#include "HostedSession.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test {
namespace {

using Clock = std::chrono::steady_clock;

// Polls `done` until it holds or a generous bound passes; the bound only
// keeps a broken build from hanging.
bool eventually(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(15)) {
    const auto end = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The nodes whose ports feed the input ports of the node named `node`, as
// pw-link lists them ("<node>:<port>" lines, each followed by "  |<- <peer
// node>:<port>" lines).
std::set<std::string> feeders(const std::string& node) {
    std::set<std::string> out;
    const CommandResult r = runProgram({"timeout", "10", "pw-link", "-l"});
    std::istringstream lines(r.output);
    bool ours = false;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != ' ') {
            ours = line.rfind(node + ":", 0) == 0;
        } else if (const auto at = line.find("|<- "); ours && at != std::string::npos) {
            const std::string port = line.substr(at + 4);
            out.insert(port.substr(0, port.rfind(':')));
        }
    }
    return out;
}

// The host's own stream, which feeds the source while the host runs (the
// source itself outlives the host).
bool hostFeeding() {
    const CommandResult r = runProgram({"timeout", "10", "pw-link", "-o"});
    // Appended in place: GCC 12 warns (wrongly) of an out-of-bounds copy in a
    // temporary string's operator+ here at -O2.
    std::string feedPort(kVelmoraDeviceUID);
    feedPort += ".feed:";
    return r.output.find(feedPort) != std::string::npos;
}

std::string defaultSource() {
    return runProgram({"timeout", "10", "pw-metadata", "-n", "default", "0", "default.audio.source"}).output;
}

// Makes `node` the configured default source, as the user (or the
// application's own command) would, and waits until it is the default.
void configureDefaultSource(const std::string& node) {
    const CommandResult r =
        runProgram({"timeout", "10", "pw-metadata", "-n", "default", "0", "default.configured.audio.source",
                    "{ \"name\": \"" + node + "\" }", "Spa:String:JSON"});
    ASSERT_EQ(r.exitStatus, 0) << r.output;
    ASSERT_TRUE(eventually([&] { return defaultSource().find("\"" + node + "\"") != std::string::npos; }))
        << defaultSource();
}

// A pw-record stream with the given node name; `target` empty: the default
// input.
std::unique_ptr<BackgroundProcess> startRecorder(const std::string& name, const std::string& target) {
    std::vector<std::string> argv{"pw-record"};
    if (!target.empty()) argv.insert(argv.end(), {"--target", target});
    argv.insert(argv.end(), {"-P", "{ node.name = \"" + name + "\" }", "/dev/null"});
    return std::make_unique<BackgroundProcess>(argv);
}

struct Restart {
    const char* how;
    int signal;
    std::chrono::milliseconds gap;  // between the old host's end and the new one's start
};

// Several restarts in a row: both ways of ending, short and long gaps.
const Restart kRestarts[] = {
    {"kill -9, 3 s away", SIGKILL, std::chrono::milliseconds(3000)},
    {"SIGTERM, 0.2 s away", SIGTERM, std::chrono::milliseconds(200)},
    {"kill -9, started again at once", SIGKILL, std::chrono::milliseconds(0)},
    {"SIGTERM, 3 s away", SIGTERM, std::chrono::milliseconds(3000)},
};

class RecorderAcrossHostRestart : public ::testing::Test {
protected:
    // One session and one plug-in directory for the suite; each test starts
    // from a host that feeds the source (a test may leave it restarted).
    static void SetUpTestSuite() {
        HostedSession::Options options;
        options.halhost = VELMORA_TEST_HALHOST;
        options.driverBundle = VELMORA_TEST_DRIVER_BUNDLE;
        options.install = HostedSession::Install::copyBundle;
        hosted_ = std::make_unique<HostedSession>(options);
    }
    static void TearDownTestSuite() { hosted_.reset(); }

    void SetUp() override {
        if (!hosted_->host() || !hosted_->host()->running()) hosted_->startHost();
        ASSERT_TRUE(eventually(hostFeeding));
    }
    void TearDown() override {
        recorders_.clear();
        configureDefaultSource(AudioSession::kDuplexName);
    }

    void addRecorder(const std::string& name, const std::string& target) {
        recorders_.push_back(startRecorder(name, target));
    }

    // Ends the host with `signal`, waits until its feed is gone, and starts
    // it again after `gap`.
    void restartHost(int signal, std::chrono::milliseconds gap) {
        ::kill(hosted_->host()->pid(), signal);
        ASSERT_TRUE(eventually([] { return !hosted_->host()->running(); }));
        hosted_->stopHost();
        ASSERT_TRUE(eventually([] { return !hostFeeding(); }));
        std::this_thread::sleep_for(gap);
        hosted_->startHost();
    }

    // Restarts the host as each of kRestarts says; after each, every recorder
    // of `expected` must be fed by the node named with it again. Prints how
    // long each took to get there.
    void checkRestarts(const std::vector<std::pair<std::string, std::string>>& expected) {
        for (const auto& [recorder, node] : expected)
            ASSERT_TRUE(eventually([&] { return feeders(recorder) == std::set<std::string>{node}; }))
                << recorder << " does not record from " << node << " to begin with";
        for (const Restart& r : kRestarts) {
            SCOPED_TRACE(r.how);
            restartHost(r.signal, r.gap);
            const auto started = Clock::now();
            for (const auto& [recorder, node] : expected) {
                const bool back = eventually([&] { return feeders(recorder) == std::set<std::string>{node}; });
                const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
                std::printf("%s: %s %s %s %lld ms after the host started\n", r.how, recorder.c_str(),
                            back ? "back on" : "still not on", node.c_str(), static_cast<long long>(took.count()));
                std::set<std::string> now = feeders(recorder);
                std::string list;
                for (const auto& n : now) list += n + " ";
                EXPECT_TRUE(back) << recorder << " records from [ " << list << "] instead of " << node;
            }
        }
    }

    static inline std::unique_ptr<HostedSession> hosted_;
    std::vector<std::unique_ptr<BackgroundProcess>> recorders_;
};

TEST_F(RecorderAcrossHostRestart, ARecorderThatNamedTheSourceReturnsWhileAnotherIsTheDefault) {
    configureDefaultSource(AudioSession::kDuplexName);
    addRecorder("velmora-test-named", kVelmoraDeviceUID);
    // On the other microphone by the user's choice: it stays there.
    addRecorder("velmora-test-elsewhere", "");
    checkRestarts({{"velmora-test-named", kVelmoraDeviceUID}, {"velmora-test-elsewhere", AudioSession::kDuplexName}});
}

TEST_F(RecorderAcrossHostRestart, RecordersReturnWhileTheSourceIsTheDefault) {
    configureDefaultSource(kVelmoraDeviceUID);
    addRecorder("velmora-test-named", kVelmoraDeviceUID);
    addRecorder("velmora-test-default", "");
    checkRestarts({{"velmora-test-named", kVelmoraDeviceUID}, {"velmora-test-default", kVelmoraDeviceUID}});
}

}  // namespace
}  // namespace velmora::test
