// velmora-receive: a diagnostic receiver for checking that a phone reaches
// this machine. Runs the application's Receiver on a port with a pairing code,
// prints one line per packet and can record what arrives to a WAV file. With
// --sink it also delivers every packet the way a session of the application
// does: into the virtual microphone through DriverBridge, or to an output
// device through AudioOutput's FIFO, optionally through the latency
// controller (on unless --no-latency-control) and, with --noise-suppression,
// the noise suppressor ahead of it.
#include "velmora/core/Error.h"
#include "velmora/core/PairingLink.h"
#include "velmora/delivery/AudioOutput.h"
#include "velmora/delivery/DriverBridge.h"
#include "velmora/delivery/LatencyController.h"
#include "velmora/delivery/SampleDelivery.h"
#include "velmora/delivery/SinkChoice.h"
#include "velmora/hal/AudioSystem.h"
#include "velmora/hal/CoreFoundation.h"
#include "velmora/hal/PipeWireAudioSystem.h"
#include "velmora/ingest/LANAddress.h"
#include "velmora/ingest/Receiver.h"
#include "velmora/tools/AudioSource.h"
#include "velmora/tools/ToolTexts.h"
#include "velmora/tools/UploadClient.h"
#include "ReceiveOptions.h"
#include "ReceiveSinks.h"

#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace velmora::receive;
namespace texts = velmora::tools::texts;

// One number as printf formats it.
template <class T>
std::string printed(const char* format, T value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// Everything done with one received packet. It runs on the receiver's thread
// before the packet is answered, so it only delivers, prints and writes the
// file.
class PacketHandler {
public:
    // `sink` and `delivery` are both null or both set: the sink and the
    // delivery path into it, as a session of the application has them.
    PacketHandler(SNDFILE* wav, int raw, velmora::delivery::Sink* sink, velmora::delivery::SampleDelivery* delivery)
        : wav_(wav),
          raw_(raw),
          sink_(sink),
          delivery_(delivery) {}

    void handle(const std::vector<float>& samples) {
        if (raw_ >= 0) writeRaw(samples);
        if (delivery_) {
            // One push or one FIFO append, nothing slower, before the packet
            // is answered. A refused write loses this packet only; the next
            // one tries again (the bridge follows the device if its ID
            // changed).
            const std::optional<OSStatus> status = delivery_->deliver(samples);
            if (status && *status != kAudioHardwareNoError)
                std::fprintf(stderr, "velmora-receive: %s\n", sink_->failureText(*status).c_str());
            // The sink's counters run from its start: what they gained
            // between the first packet and the latest is what the stream
            // itself met, without the idle reads before and after it.
            if (std::optional<velmora::delivery::SinkCounters> k = delivery_->sinkCounters()) {
                if (!atFirst_) atFirst_ = k;
                atLatest_ = k;
            }
        }
        double sumSquares = 0;
        float peak = 0;
        for (float s : samples) {
            sumSquares += static_cast<double>(s) * s;
            peak = std::max(peak, std::fabs(s));
        }
        double rms = samples.empty() ? 0.0 : std::sqrt(sumSquares / static_cast<double>(samples.size()));
        ++packets_;
        samples_ += samples.size();
        const std::string packet = std::to_string(packets_), count = std::to_string(samples.size());
        const std::string rmsText = printed("%.4f", rms), peakText = printed("%.4f", static_cast<double>(peak));
        std::string line;
        if (velmora::delivery::LatencyController* c = delivery_ ? delivery_->controller() : nullptr) {
            const velmora::delivery::LatencyStats st = c->stats();
            line = texts::packetLineControlled(packet, count, rmsText, dbfs(rms), peakText, dbfs(peak),
                                               printed("%.5f", c->ratio()), std::to_string(st.lastBacklog));
        } else {
            line = texts::packetLine(packet, count, rmsText, dbfs(rms), peakText, dbfs(peak));
        }
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);

        if (wav_) {
            pcm_.resize(samples.size());
            for (std::size_t i = 0; i < samples.size(); ++i) pcm_[i] = velmora::tools::toPcm16(samples[i]);
            if (sf_write_short(wav_, pcm_.data(), static_cast<sf_count_t>(pcm_.size())) !=
                    static_cast<sf_count_t>(pcm_.size()) &&
                !writeFailed_) {
                writeFailed_ = true;
                std::fprintf(stderr, "velmora-receive: %s\n", texts::cannotWriteWav(sf_strerror(wav_)).c_str());
            }
        }
    }

    std::uint64_t packets() const { return packets_; }
    // The sink's counters gained from the first packet to the latest, once
    // both could be read.
    std::optional<velmora::delivery::SinkCounters> duringStream() const {
        if (!atFirst_ || !atLatest_) return std::nullopt;
        return velmora::delivery::SinkCounters{atLatest_->zeroFramesEmpty - atFirst_->zeroFramesEmpty,
                                               atLatest_->zeroFramesBusy - atFirst_->zeroFramesBusy,
                                               atLatest_->fillInSamples - atFirst_->fillInSamples,
                                               atLatest_->skippedCycles - atFirst_->skippedCycles};
    }
    std::uint64_t samples() const { return samples_; }

private:
    static std::string dbfs(double level) {
        if (level <= 0) return "-inf dBFS";
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f dBFS", 20.0 * std::log10(level));
        return buf;
    }

    // Raw PCM as it arrives; a reader too slow for the stream loses
    // samples rather than hold up the receiver.
    void writeRaw(const std::vector<float>& samples) {
        pcmRaw_.resize(samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i) pcmRaw_[i] = velmora::tools::toPcm16(samples[i]);
        const char* bytes = reinterpret_cast<const char*>(pcmRaw_.data());
        std::size_t left = pcmRaw_.size() * sizeof(std::int16_t);
        while (left > 0) {
            ssize_t n = ::write(raw_, bytes, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            bytes += n;
            left -= std::size_t(n);
        }
    }

    SNDFILE* wav_;
    int raw_;
    velmora::delivery::Sink* sink_;
    velmora::delivery::SampleDelivery* delivery_;
    std::vector<std::int16_t> pcmRaw_;
    std::vector<std::int16_t> pcm_;
    std::uint64_t packets_ = 0;
    std::uint64_t samples_ = 0;
    bool writeFailed_ = false;
    std::optional<velmora::delivery::SinkCounters> atFirst_;
    std::optional<velmora::delivery::SinkCounters> atLatest_;
};

// VELMORA_LATENCY_TRACE=FILE: every step of the latency controller (the
// level read with each packet and by its timer, and what it made of it),
// kept in memory reserved up front and written as text when the receiver
// stops, for replaying a real run through the controller's law. Records
// beyond the room reserved (about an hour of packets) are dropped and counted.
class TraceRecorder final : public velmora::delivery::LatencyTraceSink {
public:
    TraceRecorder() { records_.reserve(kRoom); }
    void record(const velmora::delivery::LatencyTraceRecord& r) noexcept override {
        std::lock_guard lock(mutex_);
        if (records_.size() < kRoom)
            records_.push_back(r);
        else
            ++dropped_;
    }
    bool write(const std::string& path) {
        std::lock_guard lock(mutex_);
        FILE* f = std::fopen(path.c_str(), "w");
        if (!f) return false;
        std::fprintf(f,
                     "# kind nanoseconds samples readable queued provisional read late lowPoint afterFillIn deficit "
                     "lowWater target band integrated integral ratio speed\n");
        for (const velmora::delivery::LatencyTraceRecord& r : records_) {
            std::fprintf(f, "%c %lld %u %d %lld %lld %lld %lld %d %d %lld %.1f %.1f %.1f %d %.9f %.9f %.4f\n",
                         r.kind == velmora::delivery::LatencyTraceRecord::packet ? 'P' : 'T',
                         static_cast<long long>(r.time.time_since_epoch().count()), r.samples, int(r.readable),
                         static_cast<long long>(r.level.queued), static_cast<long long>(r.level.provisional),
                         static_cast<long long>(r.level.readSamples), static_cast<long long>(r.lateSamples),
                         int(r.lowPoint), int(r.afterFillIn), static_cast<long long>(r.deficit), r.lowWater, r.target,
                         r.band, int(r.integrated), r.integral, r.ratio, r.speed);
        }
        if (dropped_ > 0) std::fprintf(f, "# dropped %llu\n", static_cast<unsigned long long>(dropped_));
        return std::fclose(f) == 0;
    }

private:
    static constexpr std::size_t kRoom = 1u << 20;
    std::mutex mutex_;
    std::vector<velmora::delivery::LatencyTraceRecord> records_;
    std::uint64_t dropped_ = 0;
};

struct SndFileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};

// The receiver's first word: ready, or failed with a description.
struct ListenerState {
    std::mutex mutex;
    std::condition_variable changed;
    bool ready = false;
    std::optional<std::string> failure;
};
}  // namespace

namespace {

// What explains a hole in what the sink played: the sink's own counters
// (why it played zeros, the fill-ins it played, the reads the machine
// skipped) and the controller's (what it wrote and decided).
void printSinkCounters(std::string (*line)(const std::string&, const std::string&, const std::string&,
                                           const std::string&),
                       const velmora::delivery::SinkCounters& k) {
    std::printf("%s\n", line(std::to_string(k.zeroFramesEmpty), std::to_string(k.zeroFramesBusy),
                             printed("%.0f", double(k.fillInSamples) / 16.0), std::to_string(k.skippedCycles))
                            .c_str());
}

void printCounters(velmora::delivery::LatencyController* c,
                   const std::optional<velmora::delivery::SinkCounters>& counters,
                   const std::optional<velmora::delivery::SinkCounters>& duringStream) {
    if (counters) printSinkCounters(texts::sinkCounters, *counters);
    if (duringStream) {
        printSinkCounters(texts::streamCounters, *duringStream);
    }
    if (!c) return;
    const velmora::delivery::LatencyStats st = c->stats();
    std::printf("%s\n", texts::largestRatioDeviation(printed("%.3f", st.largestDeviation * 100.0)).c_str());
    std::printf("%s\n",
                texts::concealed(printed("%.0f", double(st.concealedSamples) / 16.0), std::to_string(st.concealments),
                                 printed("%.1f", double(st.catchUpSamples) / 16000.0))
                    .c_str());
    std::printf("%s\n",
                texts::controller(printed("%.1f", st.targetSamples / 16.0), std::to_string(st.readSamples),
                                  printed("%+.0f", st.integral * 1e6), printed("%.0f", double(st.primedSamples) / 16.0),
                                  std::to_string(st.provisionalWrites), std::to_string(st.unreadableBacklogs))
                    .c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    Options options;
    try {
        bool help = false;
        options = parseArguments(args, help);
        if (help) {
            std::cout << usage();
            return 0;
        }
        if (options.version) {
            std::cout << "velmora-receive " VELMORA_VERSION "\n";
            return 0;
        }
    } catch (const UsageError& e) {
        std::cerr << "velmora-receive: " << e.what() << "\n" << usage();
        return 2;
    } catch (const std::runtime_error& e) {
        std::cerr << "velmora-receive: " << e.what() << "\n";
        return 1;
    }

    std::string token = options.token ? *options.token : velmora::core::PairingLink::generateCode();

    std::unique_ptr<SNDFILE, SndFileCloser> wav;
    if (options.wavPath) {
        SF_INFO info{};
        info.samplerate = static_cast<int>(velmora::tools::kUploadSampleRate);
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        wav.reset(sf_open(options.wavPath->c_str(), SFM_WRITE, &info));
        if (!wav) {
            std::cerr << "velmora-receive: " << texts::cannotCreateWav(*options.wavPath, sf_strerror(nullptr)) << "\n";
            return 1;
        }
        // Keep the header current, so the file is readable even if this
        // process is killed before it can close it.
        sf_command(wav.get(), SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    }

    // SIGINT and SIGTERM are taken synchronously by the main thread (below),
    // never by a handler, so stopping is ordinary code.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // The audio server is only needed for a sink: without one the receiver
    // runs on machines with no audio at all.
    // The sink is stopped on every way out of main (its ring or FIFO
    // emptied), before the delivery's ticker is joined, and the delivery
    // goes before the sink: it holds the sink weakly.
    std::shared_ptr<velmora::delivery::Sink> sink;
    std::unique_ptr<velmora::delivery::SampleDelivery> delivery;
    struct StopSink {
        std::shared_ptr<velmora::delivery::Sink>& sink;
        ~StopSink() {
            if (sink) sink->stop();
        }
    } stopSink{sink};
    std::string sinkDescription;
    const std::optional<velmora::delivery::LatencyControlConfig> latency =
        options.controlled() ? std::optional(options.latency) : std::nullopt;
    // Fixed for the run: the switch is made on and never flipped.
    const auto noiseSuppression =
        options.noiseSuppression ? std::make_shared<velmora::delivery::NoiseSuppressionSwitch>(true) : nullptr;
    if (options.sink != SinkKind::none) {
        velmora::hal::setAudioSystem(std::make_shared<velmora::hal::PipeWireAudioSystem>());
        // Started the way a session of the application starts its sink;
        // throws velmora::Error when it cannot start on `device`.
        auto open = [&](velmora::delivery::SinkChoice choice, AudioObjectID device) {
            sink = velmora::delivery::makeSink(choice);
            delivery = std::make_unique<velmora::delivery::SampleDelivery>(sink, latency, noiseSuppression);
            sink->start(device);
        };
        try {
            if (options.sink == SinkKind::virtualMicrophone) {
                bool interrupted = false;
                std::optional<AudioObjectID> device = waitForVirtualDevice(stopSignals, interrupted);
                if (interrupted) return 1;
                if (!device) {
                    std::cerr << "velmora-receive: " << missingVirtualDevice() << "\n";
                    return 1;
                }
                open(velmora::delivery::SinkChoice::virtualMicrophone, *device);
                sinkDescription = texts::deliveringToVirtualMic(std::to_string(*device));
            } else {
                velmora::delivery::OutputDevice device = findMonitorDevice(options.monitorDevice);
                open(velmora::delivery::SinkChoice::monitorOutput, device.id);
                sinkDescription = texts::playingOn(device.name, std::to_string(device.id));
            }
        } catch (const velmora::core::Error& e) {
            std::cerr << "velmora-receive: " << e.localizedDescription() << "\n";
            return 1;
        } catch (const std::exception& e) {
            std::cerr << "velmora-receive: " << e.what() << "\n";
            return 1;
        }
    }

    // --raw: opened before the receiver listens. A named pipe's reader must
    // be there first; writes never block afterwards.
    int raw = -1;
    if (options.rawPath) {
        raw = ::open(options.rawPath->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (raw < 0) {
            std::cerr << "velmora-receive: " << texts::cannotOpen(*options.rawPath, std::strerror(errno)) << "\n";
            return 1;
        }
        ::fcntl(raw, F_SETFL, ::fcntl(raw, F_GETFL) | O_NONBLOCK);
    }

    // Diagnostics only: off unless asked for.
    std::unique_ptr<TraceRecorder> trace;
    const char* tracePath = std::getenv("VELMORA_LATENCY_TRACE");
    if (tracePath && *tracePath && delivery && delivery->controller()) {
        trace = std::make_unique<TraceRecorder>();
        delivery->controller()->setTrace(trace.get());
    }

    PacketHandler handler(wav.get(), raw, sink.get(), delivery.get());
    auto state = std::make_shared<ListenerState>();
    velmora::ingest::Receiver receiver;
    receiver.onSamples = [&handler](std::vector<float> samples) { handler.handle(samples); };
    receiver.onReady = [state] {
        std::lock_guard lock(state->mutex);
        state->ready = true;
        state->changed.notify_all();
    };
    receiver.onFailure = [state](std::string description) {
        std::lock_guard lock(state->mutex);
        if (!state->failure) state->failure = std::move(description);
        state->changed.notify_all();
    };
    try {
        receiver.start(options.port, token);
    } catch (const std::exception& e) {
        std::cerr << "velmora-receive: " << texts::cannotListen(e.what()) << "\n";
        return 1;
    }

    auto failed = [&](const std::string& description) {
        receiver.stop();
        std::cerr << "velmora-receive: " << texts::cannotListenOnPort(std::to_string(options.port), description)
                  << "\n";
        return 1;
    };
    {
        std::unique_lock lock(state->mutex);
        state->changed.wait(lock, [&] { return state->ready || state->failure; });
        if (state->failure) {
            std::string d = *state->failure;
            lock.unlock();
            return failed(d);
        }
    }

    std::uint16_t port = receiver.port();
    std::optional<std::string> address = velmora::ingest::LANAddress::ipv4();
    std::string host = address ? *address : velmora::ingest::LANAddress::hostName();
    auto link = velmora::core::PairingLink::create(host, token);

    std::printf("%s\n", texts::listening(std::to_string(port)).c_str());
    std::printf("%s\n", texts::pairingCode(token).c_str());
    if (link) {
        std::printf("%s\n", texts::pairingLink(link->payload()).c_str());
    } else {
        std::printf("%s\n", texts::noPairingLink().c_str());
    }
    if (sink) std::printf("%s\n", sinkDescription.c_str());
    if (options.sink == SinkKind::virtualMicrophone) {
        std::printf("%s\n", texts::recordIt(kVelmoraDeviceUID).c_str());
    }
    // Sent from this machine, the tone needs no address (velmora-send's
    // default host is loopback).
    std::printf("%s\n", texts::sendTestTone(std::to_string(port), token).c_str());
    std::fflush(stdout);

    int status = 0;
    timespec tick{0, 200'000'000};
    for (;;) {
        if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) break;
        std::lock_guard lock(state->mutex);
        if (state->failure) {
            std::cerr << "velmora-receive: " << texts::listenerFailed(*state->failure) << "\n";
            status = 1;
            break;
        }
    }
    receiver.stop();  // no packet reaches the handler after this
    // Read while the sink still follows its device: a stopped one has let go
    // of it.
    const std::optional<velmora::delivery::SinkCounters> counters = delivery ? delivery->sinkCounters() : std::nullopt;
    if (sink) sink->stop();
    if (trace) {
        if (velmora::delivery::LatencyController* c = delivery->controller()) c->setTrace(nullptr);
        if (!trace->write(tracePath)) {
            std::fprintf(stderr, "velmora-receive: %s\n", texts::cannotWriteLatencyTrace(tracePath).c_str());
        }
    }
    wav.reset();
    if (raw >= 0) ::close(raw);
    std::printf("%s\n", texts::received(
                            std::to_string(handler.packets()), std::to_string(handler.samples()),
                            printed("%.3f", static_cast<double>(handler.samples()) / velmora::tools::kUploadSampleRate))
                            .c_str());
    if (sink) printCounters(delivery->controller(), counters, handler.duringStream());
    std::fflush(stdout);
    return status;
}
