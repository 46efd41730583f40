// velmora-halhost on the phone -> microphone path, each figure as a ratio
// against a baseline measured in the same run:
//
//   MaximalPush         one push of 8000 floats through the host's socket
//                       (request, plug-in call, reply) against a bare Unix
//                       socket round trip of the same bytes.
//   FirstSampleLatency  from a push to the first sample of it seen by a
//                       recorder of the host's source, against PipeWire's own
//                       pipe-tunnel source fed the same samples through its
//                       FIFO and recorded the same way.
//
// The program starts its own private audio session (scripts/audio-session.sh)
// and its own velmora-halhost with the built plug-in, and stops both (by PID)
// at the end.
#include "velmora/hal/CoreFoundation.h"
#include "velmora/hal/HostClient.h"
#include "velmora/hal/HostProtocol.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pipewire/impl-module.h>
#include <pipewire/pipewire.h>
#include <signal.h>
#include <spa/param/audio/format-utils.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace proto = velmora::hal::proto;
using Clock = std::chrono::steady_clock;

namespace {

// Both benchmarks push through this one property. Its value is a CFDataRef, so the calls below
// pass the address of the reference and the size of a pointer, not the samples' byte count.
constexpr AudioObjectPropertyAddress kPush{kVelmoraPushPropertySelector, kAudioObjectPropertyScopeGlobal, 0};
constexpr const char* kPipeNode = "velmora-bench-pipe";

// An empty string means no directory was made, so stopSession has no session to stop and nothing
// to delete.
std::string gDir;
// Stays -1 until startHost forks. The check for a positive value in stopSession matters, because
// kill with -1 signals every process the user may signal.
pid_t gHost = -1;
// Filled in by startHost; 0 means the host has not yet answered with a device. pushFrame and both
// benchmarks rely on it being set.
AudioObjectID gDevice = 0;

// Steady clock time as a plain integer, so that it fits in an atomic and a stamp taken in the
// capture callback can be subtracted from one taken by the measuring thread.
std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Runs the session script and copies the variables it prints into this process's environment,
// where PipeWire calls made here and the host forked later find them. It therefore has to run
// before startHost. Returns false if the directory, the pipe or the script fails.
bool startSession() {
    char tmpl[] = "/tmp/velmora-halhost-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    gDir = tmpl;
    std::string cmd = "bash '" VELMORA_SOURCE_DIR "/scripts/audio-session.sh' start '" + gDir + "/session'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return false;
    char line[4096];
    while (std::fgets(line, sizeof(line), p)) {
        std::string l(line);
        if (l.rfind("export ", 0) != 0) continue;
        auto eq = l.find('=');
        // For the line export A='b' the equals sign is at index 8, so the key is the 1 character
        // from index 7. The value starts as 'b' with its quotes and newline, which the next lines
        // strip to b.
        std::string key = l.substr(7, eq - 7), value = l.substr(eq + 1);
        while (!value.empty() && (value.back() == '\n' || value.back() == '\'')) value.pop_back();
        if (!value.empty() && value.front() == '\'') value.erase(0, 1);
        ::setenv(key.c_str(), value.c_str(), 1);
    }
    // The script's exit status decides success, whatever variables were read before it ended.
    return ::pclose(p) == 0;
}

// Copes with a start that failed halfway, since each part is skipped if it was never begun. The
// host goes first and is reaped, then the session it runs in, and last the directory that holds
// the files of both.
void stopSession() {
    if (gHost > 0) {
        ::kill(gHost, SIGTERM);
        ::waitpid(gHost, nullptr, 0);
    }
    if (!gDir.empty()) {
        std::string cmd = "bash '" VELMORA_SOURCE_DIR "/scripts/audio-session.sh' stop '" + gDir + "/session'";
        [[maybe_unused]] int rc = std::system(cmd.c_str());
        std::error_code ec;
        // The overload with an error code is used so that a failed removal does not throw during
        // shutdown.
        fs::remove_all(gDir, ec);
    }
}

// Gives the host a plug-in directory holding just a copy of the built bundle, starts it as a child
// process, then polls until it can translate the device's UID. A child that fails to start is
// noticed by that polling running out.
bool startHost() {
    fs::create_directories(gDir + "/hal");
    fs::copy(VELMORA_DRIVER_BUNDLE, gDir + "/hal/VelmoraDriver.driver", fs::copy_options::recursive);
    gHost = ::fork();
    // The child changes its own stderr and environment, leaving the parent's untouched. If exec
    // fails it must leave through _exit, so that it neither returns into the benchmark code nor
    // runs the parent's exit handlers.
    if (gHost == 0) {
        std::string log = gDir + "/host.log";
        FILE* f = std::freopen(log.c_str(), "w", stderr);
        (void)f;
        ::setenv("VELMORA_HAL_PLUGIN_DIR", (gDir + "/hal").c_str(), 1);
        ::execl(VELMORA_HALHOST_BIN, VELMORA_HALHOST_BIN, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    velmora::hal::HostClient client;
    // Up to 300 tries with 50 ms pauses, so the host gets about 15 seconds to come up.
    for (int i = 0; i < 300 && gDevice == 0; ++i) {
        client.translateUID(kVelmoraDeviceUID, &gDevice);
        if (!gDevice) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return gDevice != 0;
}

// Builds the request bytes for the baseline, with the same device, address and samples as the real
// push. For 8000 samples the payload is 32000 bytes plus the encoding around it.
std::vector<std::uint8_t> pushFrame(const std::vector<float>& samples) {
    proto::Request r;
    r.op = proto::Op::setData;
    r.object = gDevice;
    r.address = kPush;
    r.data = proto::Value::data(samples.data(), samples.size() * sizeof(float));
    return proto::encodeRequest(r);
}

// Loops because a stream socket may hand over a message in pieces. End of stream and errors both
// give false, which is how the echo thread learns that it should finish.
bool readExactly(int fd, void* buf, std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(buf);
    while (n) {
        ssize_t r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= std::size_t(r);
    }
    return true;
}

bool writeAll(int fd, const void* buf, std::size_t n) {
    auto* p = static_cast<const std::uint8_t*>(buf);
    while (n) {
        // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would end the
        // whole program and leave the session running.
        ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        p += r;
        n -= std::size_t(r);
    }
    return true;
}

// Alternates one real push with one bare round trip, so both totals are gathered under the same
// machine load. The reply's content is not examined in the baseline, just its length.
void MaximalPush(benchmark::State& state) {
    std::vector<float> samples(8000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(0.1 * std::sin(double(i) * 0.05));
    velmora::hal::HostClient client;
    CFDataRef data = CFDataCreate(samples.data(), CFIndex(samples.size() * sizeof(float)));

    // Baseline: the same request bytes to an echo peer answering with a
    // reply of the same size as the host's.
    auto frame = pushFrame(samples);
    proto::Reply ok;
    auto reply = proto::encodeReply(proto::Op::setData, ok);
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    // Serves one request after another until the shutdown below makes its read return 0. Joining
    // before that shutdown would wait forever.
    std::thread echo([&] {
        std::vector<std::uint8_t> in(frame.size());
        while (readExactly(sv[1], in.data(), in.size()) && writeAll(sv[1], reply.data(), reply.size())) {}
    });

    double pushNs = 0, bareNs = 0;
    int failures = 0;
    std::vector<std::uint8_t> back(reply.size());
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (client.setPropertyData(gDevice, kPush, 0, nullptr, sizeof(data), &data) != kAudioHardwareNoError)
            ++failures;
        auto t1 = Clock::now();
        writeAll(sv[0], frame.data(), frame.size());
        readExactly(sv[0], back.data(), back.size());
        auto t2 = Clock::now();
        pushNs += double((t1 - t0).count());
        bareNs += double((t2 - t1).count());
    }
    ::shutdown(sv[0], SHUT_RDWR);
    echo.join();
    ::close(sv[0]);
    ::close(sv[1]);
    CFRelease(data);
    double n = double(state.iterations());
    state.counters["push_us"] = pushNs / n / 1000;
    state.counters["bare_us"] = bareNs / n / 1000;
    state.counters["push_over_bare"] = pushNs / bareNs;
    // A single failed push marks the run as an error, since its time would distort the average.
    if (failures) state.SkipWithError("pushes failed");
}
// The time the library prints covers the push and the baseline together; the separate figures are
// in the counters.
BENCHMARK(MaximalPush)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// A recorder (PipeWire capture stream) that notes when it first sees a loud
// sample after being armed.
struct Recorder {
    // Null while not connected, which is what disconnect and the final cleanup test.
    pw_stream* stream = nullptr;
    spa_hook listener{};
    // The measuring thread sets this and the capture callback clears it at the first loud sample,
    // so later loud buffers cannot overwrite the time.
    std::atomic<bool> armed{false};
    // 0 means nothing loud has been seen since arming.
    std::atomic<std::int64_t> seenAt{0};
    std::atomic<bool> streaming{false};

    // Runs on PipeWire's real-time thread because of the RT_PROCESS flag, hence the atomics and no
    // locking. Every dequeued buffer goes back to the stream, even one that was not inspected, or
    // the stream would run out of buffers.
    static void onProcess(void* data) {
        auto* r = static_cast<Recorder*>(data);
        pw_buffer* b = pw_stream_dequeue_buffer(r->stream);
        if (!b) return;
        spa_data& d = b->buffer->datas[0];
        if (d.data && r->armed.load(std::memory_order_acquire)) {
            auto* x = static_cast<const float*>(d.data);
            std::uint32_t n = d.chunk->size / sizeof(float);
            for (std::uint32_t i = 0; i < n; ++i) {
                // The latency blocks have level 0.5, so half of that tells them from silence. The
                // stamp is the time the buffer is processed; the sample's position within it is
                // not added.
                if (std::fabs(x[i]) > 0.25f) {
                    r->seenAt.store(nowNs());
                    r->armed.store(false);
                    break;
                }
            }
        }
        pw_stream_queue_buffer(r->stream, b);
    }
    static void onState(void* data, pw_stream_state, pw_stream_state state, const char*) {
        static_cast<Recorder*>(data)->streaming.store(state == PW_STREAM_STATE_STREAMING);
    }

    // The caller holds the thread loop's lock. The events table is static because the listener
    // keeps a pointer to it, and this object is the callback data, so it must not move or die
    // while the stream exists.
    void connect(pw_core* core, const char* target) {
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.process = &Recorder::onProcess;
            e.state_changed = &Recorder::onState;
            return e;
        }();
        stream =
            pw_stream_new(core, "velmora-bench-recorder",
                          pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                            PW_KEY_TARGET_OBJECT, target, PW_KEY_NODE_DONT_RECONNECT, "true", nullptr));
        pw_stream_add_listener(stream, &listener, &events, this);
        std::uint8_t buffer[512];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = 48000;
        info.channels = 1;
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
        // The format is built in the stack buffer above, which has to last until pw_stream_connect
        // returns. Asking for mono F32 is what lets onProcess read the data as plain floats.
        const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
        pw_stream_connect(
            stream, PW_DIRECTION_INPUT, PW_ID_ANY,
            pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS),
            params, 1);
    }

    // Needs the loop lock too. The listener is removed before the stream is destroyed, so onState
    // will not report the change and the streaming flag has to be cleared by hand. Afterwards
    // connect can be called again.
    void disconnect() {
        if (!stream) return;
        spa_hook_remove(&listener);
        pw_stream_destroy(stream);
        stream = nullptr;
        streaming.store(false);
    }

    // Arms, runs `send`, and returns the nanoseconds until the first loud
    // sample (or a negative value on a timeout).
    template <typename F>
    double measure(F send) {
        // Clearing the old stamp before arming matters: the release store pairs with the
        // callback's acquire load, so the callback cannot have its new stamp wiped.
        seenAt.store(0);
        armed.store(true, std::memory_order_release);
        std::int64_t t0 = nowNs();
        send();
        // Waits at least 2 seconds (4000 times 500 microseconds) before giving up. The polling
        // step does not blur the result, because the callback takes the time stamp itself.
        for (int i = 0; i < 4000 && seenAt.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        armed.store(false);
        std::int64_t t = seenAt.load();
        return t ? double(t - t0) : -1;
    }
};

// Builds both sources' recorders on one PipeWire loop, waits until both stream, then times them in
// turn within each iteration. Calls on PipeWire objects from this thread are made with the loop
// locked, as the loop runs in its own thread.
void FirstSampleLatency(benchmark::State& state) {
    pw_thread_loop* loop = pw_thread_loop_new("velmora-bench", nullptr);
    pw_context* context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
    pw_thread_loop_start(loop);
    std::string fifo = gDir + "/pipe.fifo";
    pw_thread_loop_lock(loop);
    pw_core* core = pw_context_connect(context, nullptr, 0);
    std::string args = "{ tunnel.mode = source pipe.filename = \"" + fifo +
                       "\" audio.format = F32 audio.rate = 16000 audio.channels = 1 audio.position = [ MONO ] "
                       "stream.props = { node.name = " +
                       kPipeNode + " media.class = Audio/Source } }";
    pw_impl_module* module = pw_context_load_module(context, "libpipewire-module-pipe-tunnel", args.c_str(), nullptr);
    Recorder host, pipe;
    if (core) {
        host.connect(core, kVelmoraDeviceUID);
        pipe.connect(core, kPipeNode);
    }
    pw_thread_loop_unlock(loop);

    int fd = -1;
    // A non-blocking open for writing fails until the FIFO exists and the module has it open for
    // reading, so this also waits for the module. It gives up after about 5 seconds.
    for (int i = 0; i < 200 && fd < 0; ++i) {
        fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    for (int i = 0; i < 200 && !(host.streaming && pipe.streaming); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // A recorder asked for before the pipe source's node was known to the
    // session manager is sometimes never linked: ask again, a few times.
    for (int attempt = 0; attempt < 3 && core && module && fd >= 0 && !pipe.streaming; ++attempt) {
        pw_thread_loop_lock(loop);
        pipe.disconnect();
        pipe.connect(core, kPipeNode);
        pw_thread_loop_unlock(loop);
        for (int i = 0; i < 200 && !pipe.streaming; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!core || !module || fd < 0 || !host.streaming || !pipe.streaming) {
        state.SkipWithError(!core || !module || fd < 0 ? "the pipe source did not start"
                            : !host.streaming          ? "the recorder of the host's source did not start"
                                                       : "the recorder of the pipe source did not start");
        // With the error already set, this loop has no iterations.
        for (auto _ : state) {}
    } else {
        velmora::hal::HostClient client;
        // At the pipe's 16000 Hz, 1600 samples last 100 ms.
        std::vector<float> block(1600, 0.5f);
        CFDataRef data = CFDataCreate(block.data(), CFIndex(block.size() * sizeof(float)));
        CFDataRef empty = CFDataCreate(nullptr, 0);
        double hostNs = 0, pipeNs = 0;
        int misses = 0;
        for (auto _ : state) {
            // The empty push drops what the host still holds. The pipe has no such command, so its
            // 100 ms block has to play out during the 150 ms pause; otherwise its tail could be
            // taken for the next round's first sample.
            client.setPropertyData(gDevice, kPush, 0, nullptr, sizeof(empty), &empty);
            std::this_thread::sleep_for(std::chrono::milliseconds(150));  // both outputs silent again
            double h = host.measure([&] { client.setPropertyData(gDevice, kPush, 0, nullptr, sizeof(data), &data); });
            // If nothing gets into the FIFO, the measurement times out and the round counts as a
            // miss.
            double p = pipe.measure(
                [&] { [[maybe_unused]] ssize_t n = ::write(fd, block.data(), block.size() * sizeof(float)); });
            // A miss on either side drops both figures, so the two averages cover the same rounds.
            if (h < 0 || p < 0) {
                ++misses;
                continue;
            }
            hostNs += h;
            pipeNs += p;
        }
        CFRelease(data);
        CFRelease(empty);
        double n = double(state.iterations() - misses);
        // If every round missed there is nothing to average, and just the miss count is reported.
        if (n > 0) {
            state.counters["halhost_ms"] = hostNs / n / 1e6;
            state.counters["pipe_tunnel_ms"] = pipeNs / n / 1e6;
            state.counters["halhost_over_pipe"] = hostNs / pipeNs;
        }
        state.counters["misses"] = misses;
    }
    if (fd >= 0) ::close(fd);
    // Streams and module go before the core connection they use. The loop is unlocked before it is
    // stopped, because stopping waits for its thread, and the context goes before the loop it runs
    // on.
    pw_thread_loop_lock(loop);
    if (host.stream) pw_stream_destroy(host.stream);
    if (pipe.stream) pw_stream_destroy(pipe.stream);
    if (module) pw_impl_module_destroy(module);
    if (core) pw_core_disconnect(core);
    pw_thread_loop_unlock(loop);
    pw_thread_loop_stop(loop);
    pw_context_destroy(context);
    pw_thread_loop_destroy(loop);
}
// As above, the printed time also contains the 150 ms pause and both measurements, so the counters
// hold the latencies.
BENCHMARK(FirstSampleLatency)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

// Written out instead of the library's macro because the session must be up before any benchmark
// runs and be stopped afterwards. The session has to start first, as the host inherits its
// environment. stopSession is reached on failure as well, and the exit code is 1 when startup
// failed.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    pw_init(&argc, &argv);
    int rc = 0;
    if (!startSession() || !startHost()) {
        std::fprintf(stderr, "bench_halhost: the audio session or velmora-halhost did not start\n");
        rc = 1;
    } else {
        benchmark::RunSpecifiedBenchmarks();
    }
    stopSession();
    benchmark::Shutdown();
    return rc;
}
