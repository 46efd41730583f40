// velmora-send's engine: streams packets from a sample source over one or
// more keep-alive upload connections, paced at real time or as fast as the
// receiver answers, and counts what happened.
#pragma once

#include "velmora/tools/AudioSource.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::tools {

struct SendOptions {
    enum class Input { wav, tone, standardInput };

    std::string host = "127.0.0.1";
    std::uint16_t port = 8439;
    std::string token;
    Input input = Input::tone;
    std::string wavPath;
    double toneHz = 0;
    std::optional<double> seconds;  // audio per connection; none = all of it
    unsigned packetMs = 100;
    bool burst = false;
    unsigned connections = 1;
    // Simulated phone on Wi-Fi (real-time pace only): extra network delay per
    // packet drawn from a normal with this sigma truncated at 0, a stall of
    // 200-500 ms before a packet with this probability (what queued goes
    // out back to back afterwards), and the phone's clock running this many
    // parts per million fast (positive) or slow. Packets stay in order.
    double jitterMs = 0;
    double stallProbability = 0;
    double clockPpm = 0;
    std::uint64_t seed = 1;

    std::size_t packetSamples() const { return std::size_t{packetMs} * 16; }
};

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses velmora-send's arguments (without the program name). Throws
// UsageError for anything wrong. Sets `help` instead when asked for it.
// Throws UsageError for bad arguments, std::runtime_error when the token file
// cannot be read. The token comes from --token, --token-file or, with
// neither, VELMORA_TOKEN.
SendOptions parseSendArguments(const std::vector<std::string>& args, bool& help);
std::string sendUsage();

struct SendSummary {
    enum class Failure { none, unauthorized, unreachable, gaveUp, source };

    std::uint64_t packetsSent = 0;         // requests that got an answer
    std::uint64_t samplesAccepted = 0;     // samples in packets answered 200
    std::uint64_t bytesSent = 0;           // request bytes (head + body) that got an answer
    std::map<int, std::uint64_t> answers;  // status -> count
    std::uint64_t dropped = 0;             // connections lost without an answer
    std::uint64_t reconnects = 0;
    double elapsedSeconds = 0;
    Failure failure = Failure::none;
    std::string failureMessage;

    // Every packet sent was answered 200 and nothing failed.
    bool clean() const;
    // The closing report: packets, answers by status, throughput.
    std::string describe() const;
};

class Sender {
public:
    using SourceFactory = std::function<std::unique_ptr<SampleSource>()>;

    // `makeSource` is called once per connection; each connection streams its
    // own copy of the audio, like one phone each.
    Sender(SendOptions options, SourceFactory makeSource);

    // Told about every non-200 answer, lost connection and reconnection, on
    // the worker's thread (calls are serialised).
    std::function<void(const std::string&)> onMessage;

    // Runs every connection to the end of its audio, a fatal failure, or
    // stop(). Call once.
    SendSummary run();

    // Makes run() finish after the requests in flight; callable from any
    // thread (not from a signal handler).
    void stop();

private:
    void worker(unsigned index, SendSummary& mine);
    void fail(SendSummary& mine, SendSummary::Failure failure, const std::string& message);
    void message(const std::string& text);
    // Sleeps until `deadline` or stop(); false when stopped.
    template <class TimePoint>
    bool sleepUntil(TimePoint deadline);

    SendOptions options_;
    SourceFactory makeSource_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<bool> stopping_{false};
    std::mutex messageMutex_;
};

// The source factory for the options' input: a tone, or a sound file decoded
// once and shared, or standard input (one connection only).
Sender::SourceFactory makeSourceFactory(const SendOptions& options);

}  // namespace velmora::tools
