/*
 * Parses the sender's command line and uploads audio over one or more parallel connections, paced
 * like a phone on an uneven network. parseSendArguments yields checked options, makeSourceFactory
 * turns them into a factory of sample sources, and Sender::run gives each connection a worker with
 * its own source, UploadConnection and SendSummary, so the counters need no lock. The workers
 * share stopping_, which stop() sets and sleepUntil watches; a fatal failure in one worker sets it
 * too and so ends them all. After joining the threads, run() adds up the summaries.
 */
#include "velmora/tools/Sender.h"

#include "velmora/tools/ToolTexts.h"
#include "velmora/tools/UploadClient.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <thread>

namespace velmora::tools {

namespace {

using Clock = std::chrono::steady_clock;

// A connection that fails this many requests in a row, with no answer 200 in
// between, is given up: the receiver is clearly not taking our audio.
constexpr unsigned kMaxConsecutiveFailures = 8;
constexpr auto kFirstBackoff = std::chrono::milliseconds(100);
constexpr auto kMaxBackoff = std::chrono::milliseconds(2000);

// The whole text must be the number: "20ms" fails because parsing stops before the end, and a
// number too large for T fails too. With an unsigned T, "-1" is refused as well.
template <class T>
bool parseInteger(const std::string& text, T& out) {
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && ec == std::errc() && p == text.data() + text.size();
}

bool parseNumber(const std::string& text, double& out) {
    if (text.empty()) return false;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // from_chars accepts "nan" and "inf". NaN has to be stopped here, as it would pass the
    // callers' range checks: each of their comparisons with it is false.
    return ec == std::errc() && p == text.data() + text.size() && std::isfinite(out);
}

UsageError badValue(const std::string& option, const std::string& value) {
    return UsageError(texts::invalidValue(option, value));
}

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

}  // namespace

std::string sendUsage() { return texts::sendUsage(); }

SendOptions parseSendArguments(const std::vector<std::string>& args, bool& help) {
    SendOptions o;
    help = false;
    bool haveToken = false;
    std::optional<std::string> tokenFile;
    int inputs = 0;
    // Takes both --name=value and --name value. The split is at the first '=', so the value may
    // contain others.
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inlineValue;
        if (name.rfind("--", 0) == 0) {
            auto eq = name.find('=');
            if (eq != std::string::npos) {
                inlineValue = name.substr(eq + 1);
                name.resize(eq);
            }
        }
        auto flag = [&] {
            if (inlineValue) throw UsageError(texts::optionTakesNoValue(name));
        };
        // Moves i past the argument it takes, so the loop does not see it as an option. That
        // argument is taken as it stands: "--host --port" sets the host to "--port". An empty
        // inline value, as in --host=, counts as given and is left to the option's own check.
        auto value = [&]() -> std::string {
            if (inlineValue) return *inlineValue;
            if (i + 1 >= args.size()) throw UsageError(texts::optionNeedsValue(name));
            return args[++i];
        };
        if (name == "--help" || name == "-h") {
            flag();
            help = true;
        } else if (name == "--host") {
            o.host = value();
            if (o.host.empty()) throw badValue(name, o.host);
        } else if (name == "--port") {
            std::string v = value();
            unsigned port = 0;
            if (!parseInteger(v, port) || port < 1 || port > 65535) throw badValue(name, v);
            o.port = static_cast<std::uint16_t>(port);
        } else if (name == "--token") {
            if (haveToken) throw UsageError(texts::tokenGivenTwice());
            o.token = value();
            if (!isValidToken(o.token)) throw badValue(name, o.token);
            haveToken = true;
        } else if (name == "--token-file") {
            if (haveToken) throw UsageError(texts::tokenGivenTwice());
            tokenFile = value();
            if (tokenFile->empty()) throw badValue(name, *tokenFile);
            haveToken = true;
        } else if (name == "--wav") {
            o.wavPath = value();
            if (o.wavPath.empty()) throw badValue(name, o.wavPath);
            o.input = SendOptions::Input::wav;
            ++inputs;
        } else if (name == "--tone") {
            std::string v = value();
            // The tone has to stay below half the sample rate, since samples cannot represent a
            // higher one.
            if (!parseNumber(v, o.toneHz) || o.toneHz < 1 || o.toneHz >= kUploadSampleRate / 2) {
                throw badValue(name, v);
            }
            o.input = SendOptions::Input::tone;
            ++inputs;
        } else if (name == "--stdin") {
            flag();
            o.input = SendOptions::Input::standardInput;
            ++inputs;
        } else if (name == "--seconds") {
            std::string v = value();
            double s = 0;
            // Up to a year of audio; also keeps the sample count far from overflow.
            if (!parseNumber(v, s) || s <= 0 || s > 366.0 * 86400) throw badValue(name, v);
            o.seconds = s;
        } else if (name == "--packet-ms") {
            std::string v = value();
            if (!parseInteger(v, o.packetMs) || o.packetMs < 1 || o.packetMs > 500) throw badValue(name, v);
        } else if (name == "--burst") {
            flag();
            o.burst = true;
        } else if (name == "--connections") {
            std::string v = value();
            if (!parseInteger(v, o.connections) || o.connections < 1 || o.connections > 64) {
                throw badValue(name, v);
            }
        } else if (name == "--jitter-ms") {
            std::string v = value();
            if (!parseNumber(v, o.jitterMs) || o.jitterMs < 0 || o.jitterMs > 1000) throw badValue(name, v);
        } else if (name == "--stall-prob") {
            std::string v = value();
            if (!parseNumber(v, o.stallProbability) || o.stallProbability < 0 || o.stallProbability > 1)
                throw badValue(name, v);
        } else if (name == "--clock-ppm") {
            std::string v = value();
            if (!parseNumber(v, o.clockPpm) || o.clockPpm < -10000 || o.clockPpm > 10000) throw badValue(name, v);
        } else if (name == "--seed") {
            std::string v = value();
            if (!parseInteger(v, o.seed)) throw badValue(name, v);
        } else {
            throw UsageError(texts::unknownArgument(args[i]));
        }
    }
    // Help skips the checks between options, so it needs neither token nor input. The loop has run
    // to its end by now, though, so a bad argument next to --help still throws.
    if (help) return o;
    // These options act only in the pacing step, which a burst leaves out. The values are
    // compared, not the presence of the options, so --jitter-ms 0 may stand beside --burst.
    if (o.burst && (o.jitterMs > 0 || o.stallProbability > 0 || o.clockPpm != 0)) {
        throw UsageError(texts::paceOptionsWithBurst());
    }
    // The environment is consulted only when neither token option was given, so a bad value there
    // does no harm beside --token.
    if (!haveToken) {
        const char* fromEnvironment = std::getenv(kTokenEnvironmentVariable);
        if (!fromEnvironment || !*fromEnvironment) throw UsageError(texts::tokenRequired());
        if (!isValidToken(fromEnvironment)) throw badValue(kTokenEnvironmentVariable, fromEnvironment);
        o.token = fromEnvironment;
    }
    // Counts occurrences, not kinds: two --wav options are refused just like --wav with --tone.
    if (inputs != 1) {
        throw UsageError(texts::oneInput());
    }
    // Each connection makes its own FdSource on the same descriptor, so several would each get
    // scattered pieces of the one stream.
    if (o.input == SendOptions::Input::standardInput && o.connections != 1) {
        throw UsageError(texts::stdinOneConnection());
    }
    // The file is read before the length check so that its token is measured too. The limit
    // depends on host and port, which are final only after the loop.
    if (tokenFile) o.token = readTokenFile(*tokenFile);
    if (const std::size_t limit = maxTokenLength(o.host, o.port); o.token.size() > limit)
        throw UsageError(tokenTooLongMessage(limit));
    return o;
}

// Lost connections do not count against the result, because their packets are sent again. With no
// answers at all the loop finds nothing to object to, so only failure decides.
bool SendSummary::clean() const {
    if (failure != Failure::none) return false;
    for (const auto& [status, count] : answers) {
        if (status != 200 && count > 0) return false;
    }
    return true;
}

std::string SendSummary::describe() const {
    std::string list;
    for (const auto& [status, count] : answers)
        list += (list.empty() ? "" : ", ") + std::to_string(status) + " × " + std::to_string(count);
    const double audio = static_cast<double>(samplesAccepted) / kUploadSampleRate;
    // Keeps the divisions below defined when no time has passed. The last rate is audio time over
    // real time: 30 s accepted in 10 s gives 3.00.
    const double t = elapsedSeconds > 0 ? elapsedSeconds : 1e-9;
    return texts::packetsSent(std::to_string(packetsSent)) + "\n" +
           (answers.empty() ? texts::noAnswers() : texts::answers(list)) + "\n" +
           texts::audioAccepted(fixed(audio, 3), std::to_string(samplesAccepted)) + "\n" +
           texts::elapsed(fixed(elapsedSeconds, 3), fixed(static_cast<double>(packetsSent) / t, 1),
                          fixed(static_cast<double>(bytesSent) / t / 1e6, 2), fixed(audio / t, 2)) +
           "\n" + texts::connectionsLost(std::to_string(dropped), std::to_string(reconnects)) + "\n";
}

Sender::Sender(SendOptions options, SourceFactory makeSource)
    : options_(std::move(options)),
      makeSource_(std::move(makeSource)) {}

void Sender::stop() {
    {
        // The lock is needed although stopping_ can be read without it: otherwise the flag could
        // change between a sleeper's check and its wait, and the sleeper would miss the
        // notification.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
}

// Returns true when the deadline was reached and false when the sender is stopping. A deadline
// already past returns at once, which lets a worker that is behind catch up without pauses.
template <class TimePoint>
bool Sender::sleepUntil(TimePoint deadline) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_until(lock, deadline, [&] { return stopping_.load(); });
}

void Sender::message(const std::string& text) {
    // A mutex of its own keeps callbacks from overlapping without holding up stop() or the
    // sleepers, which use mutex_.
    std::lock_guard lock(messageMutex_);
    if (onMessage) onMessage(text);
}

// Writes only the calling worker's summary, hence no lock, and then stops the other connections as
// well.
void Sender::fail(SendSummary& mine, SendSummary::Failure failure, const std::string& text) {
    mine.failure = failure;
    mine.failureMessage = text;
    stop();
}

SendSummary Sender::run() {
    auto start = Clock::now();
    // Sized before any thread starts and not resized afterwards, since the workers hold references
    // to its elements.
    std::vector<SendSummary> parts(options_.connections);
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < options_.connections; ++i) {
        threads.emplace_back([this, i, &parts] { worker(i, parts[i]); });
    }
    // Connection 0 runs on the calling thread, so a single connection starts no thread. parts[0]
    // must exist, which is why at least one connection is required.
    worker(0, parts[0]);
    // Only after the joins may the summaries be read here, as the workers write them without a
    // lock.
    for (auto& t : threads) t.join();

    SendSummary total;
    for (const auto& p : parts) {
        total.packetsSent += p.packetsSent;
        total.samplesAccepted += p.samplesAccepted;
        total.bytesSent += p.bytesSent;
        total.dropped += p.dropped;
        total.reconnects += p.reconnects;
        for (const auto& [status, count] : p.answers) total.answers[status] += count;
        // A refused token explains everything else that went wrong, so it is
        // the one reported; otherwise the lowest connection's failure.
        using F = SendSummary::Failure;
        if (p.failure != F::none &&
            (total.failure == F::none || (p.failure == F::unauthorized && total.failure != F::unauthorized))) {
            total.failure = p.failure;
            total.failureMessage = p.failureMessage;
        }
    }
    total.elapsedSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    return total;
}

void Sender::worker(unsigned index, SendSummary& mine) {
    const std::string who = std::to_string(index + 1);
    std::unique_ptr<SampleSource> source;
    try {
        source = makeSource_();
    } catch (const std::exception& e) {
        fail(mine, SendSummary::Failure::source, e.what());
        return;
    }
    UploadConnection conn(options_.host, options_.port, options_.token);
    // The first connect is tried once: a receiver that cannot be reached at the start ends the
    // run, while a connection lost later is retried with growing pauses.
    try {
        conn.connect();
    } catch (const UploadError& e) {
        fail(mine, SendSummary::Failure::unreachable, e.what());
        return;
    }

    // The duration becomes a sample count of at least 1, so that a tiny --seconds still sends
    // something. Without a duration the source decides when to end.
    const std::uint64_t limit =
        options_.seconds ? std::max<std::uint64_t>(
                               1, static_cast<std::uint64_t>(std::llround(*options_.seconds * kUploadSampleRate)))
                         : UINT64_MAX;
    std::vector<std::int16_t> samples(options_.packetSamples());
    std::uint64_t produced = 0;
    std::uint64_t packetNumber = 0;
    unsigned failures = 0;
    const auto start = Clock::now();
    // The simulated network: each connection its own reproducible stream.
    std::mt19937_64 random(options_.seed + index);
    std::normal_distribution<double> jitter(0.0, options_.jitterMs / 1000.0);
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    std::uniform_real_distribution<double> stallLength(0.2, 0.5);
    Clock::time_point stalledUntil = start;

    while (!stopping_ && produced < limit) {
        // The last packet is cut to what the limit leaves: with 100 samples to go, a packet of 320
        // shrinks to 100.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(samples.size(), limit - produced));
        std::size_t got;
        try {
            got = source->read(std::span(samples.data(), want));
        } catch (const std::exception& e) {
            fail(mine, SendSummary::Failure::source, e.what());
            return;
        }
        // An exhausted source is a normal end and records no failure.
        if (got == 0) break;
        auto packet = encodePacket(std::span(samples.data(), got));
        ++packetNumber;

        // A phone sends each packet once it has recorded it; keep to that
        // schedule (measured from the start, so it does not drift) but never
        // skip audio when behind. The phone's clock may run fast or slow.
        if (!options_.burst) {
            // produced does not include this packet yet, so the first one is due at the start. A
            // positive clockPpm makes packets go out faster: at 100 ppm, 10 s of audio are due
            // after about 9.999 s.
            const double recorded =
                static_cast<double>(produced) / kUploadSampleRate / (1.0 + options_.clockPpm * 1e-6);
            auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(recorded));
            if (options_.jitterMs > 0) {
                double delay = 0;
                // Negative draws are thrown away, so jitter can only delay a packet, never send it
                // ahead of its schedule.
                do delay = jitter(random);
                while (delay < 0);
                due += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(delay));
            }
            if (options_.stallProbability > 0 && chance(random) < options_.stallProbability) {
                // The link goes quiet from when this packet would have gone;
                // it and whatever follows wait for it to come back.
                stalledUntil = std::max(due, Clock::now()) + std::chrono::duration_cast<Clock::duration>(
                                                                 std::chrono::duration<double>(stallLength(random)));
            }
            // stalledUntil outlives the packet that set it. If a packet due at 1.00 s stalls for
            // 0.3 s, the one due at 1.02 s also waits until 1.30 s, and the backlog then goes out
            // without pauses.
            due = std::max(due, stalledUntil);
            if (!sleepUntil(due)) break;
        }
        // Counts audio taken from the source, whatever becomes of the packet, so a rejected one
        // moves the schedule and the limit on as well.
        produced += got;

        // Repeats one packet until it has an answer: 200 and a rejection both leave the loop,
        // while a connection error comes round again with the same packet.
        for (;;) {
            try {
                if (!conn.connected()) {
                    conn.connect();
                    // Counted after connect() has returned, so failed attempts are left out, as is
                    // the worker's first connection.
                    ++mine.reconnects;
                }
                Answer a = conn.post(packet);
                // Reached only when an answer came back, so packetsSent and bytesSent include
                // rejected packets but not attempts that ended in an UploadError.
                ++mine.packetsSent;
                mine.bytesSent += conn.lastRequestBytes();
                ++mine.answers[a.status];
                if (a.status == 200) {
                    mine.samplesAccepted += got;
                    // Rejections and connection errors share this counter, and only a 200 clears
                    // it.
                    failures = 0;
                    break;
                }
                message(texts::packetAnswered(who, std::to_string(packetNumber), std::to_string(a.status), a.reason));
                conn.close();
                // All connections use the same token, so one refusal ends the whole run without
                // waiting for further failures.
                if (a.status == 401) {
                    fail(mine, SendSummary::Failure::unauthorized, texts::tokenRefused());
                    return;
                }
                // The rejected packet would only be rejected again: go on
                // with the next one on a new connection.
                if (++failures >= kMaxConsecutiveFailures) {
                    fail(mine, SendSummary::Failure::gaveUp, texts::rejectedTooOften(who));
                    return;
                }
                break;
            } catch (const UploadError& e) {
                conn.close();
                if (e.kind() != UploadError::Kind::unreachable) ++mine.dropped;
                if (++failures >= kMaxConsecutiveFailures) {
                    fail(mine, SendSummary::Failure::gaveUp, texts::givingUp(who, e.what()));
                    return;
                }
                message(texts::reconnecting(who, e.what()));
                // The pauses double from 100 ms: 100, 200, 400, 800, 1600, then 2000 twice, as the
                // eighth failure gives up before getting here. This also keeps the shift at 6 or
                // less. Earlier rejections count too, so an error after two of them waits 400 ms.
                auto backoff = std::min<Clock::duration>(kMaxBackoff, kFirstBackoff * (1u << (failures - 1)));
                // A stop during the pause leaves the packet unsent and records no failure for this
                // connection.
                if (!sleepUntil(Clock::now() + backoff)) return;
                // The lost packet is sent again on the new connection.
            }
        }
    }
}

// The factories capture copies, so they do not depend on options staying alive. Workers call them
// at the same time from several threads, which works because they only read what they captured.
Sender::SourceFactory makeSourceFactory(const SendOptions& options) {
    switch (options.input) {
        case SendOptions::Input::tone: {
            double hz = options.toneHz;
            return [hz] { return std::make_unique<ToneSource>(hz); };
        }
        case SendOptions::Input::wav: {
            std::size_t max = options.seconds
                                  ? static_cast<std::size_t>(std::llround(*options.seconds * kUploadSampleRate))
                                  : SIZE_MAX;
            // The file is loaded once, here, so a bad file throws before any connection is made.
            // All connections share the samples, but each BufferSource has its own position and
            // plays them from the beginning.
            auto samples = std::make_shared<const std::vector<std::int16_t>>(loadSoundFile(options.wavPath, max));
            return [samples] { return std::make_unique<BufferSource>(samples); };
        }
        case SendOptions::Input::standardInput: return [] { return std::make_unique<FdSource>(STDIN_FILENO); };
    }
    return {};
}

}  // namespace velmora::tools
