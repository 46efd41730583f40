// CPU cost of one real-time stream's delivery with the latency controller on
// against off, measured in the same run: one second of audio (ten 100 ms
// packets of a tone) delivered into the monitor FIFO, which a simulated
// device drains between packets, with the controller's receiver-side timer
// ticking every 5 ms (called here, on the measured thread, so its cost
// counts). Reports thread CPU time per second of audio for both, the ratio
// on/off, and the share of one core the controller adds. Three seconds are
// measured: a steady stream; one in which every packet is played faster to
// drain a backlog (the catch-up, the most a packet costs); and one with no
// packet at all (a stall concealed for a whole second).
#include "velmora/delivery/AudioFIFO.h"
#include "velmora/delivery/LatencyController.h"

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

namespace {

using Clock = velmora::delivery::LatencyController::Clock;

double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

Clock::time_point at(double seconds) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

// The FIFO, with a backlog that can be made to read high: the catch-up
// second keeps the controller draining a backlog that never shrinks.
class BenchSink final : public velmora::delivery::Sink {
public:
    void start(AudioObjectID) override {}
    void stop() override {}
    explicit BenchSink(velmora::delivery::AudioFIFO& fifo) : fifo_(fifo) {}
    OSStatus write(const float* samples, std::size_t count) override {
        fifo_.append({samples, count});
        return kAudioHardwareNoError;
    }
    std::optional<std::int64_t> backlog() override { return reportHigh ? std::int64_t(8000) : fifo_.count(); }
    bool reportHigh = false;

private:
    velmora::delivery::AudioFIFO& fifo_;
};

enum class Second { steady, catchUp, stall };

struct Stream {
    velmora::delivery::AudioFIFO fifo{16384};
    BenchSink sink{fifo};
    std::optional<velmora::delivery::LatencyController> controller;
    double now = 0;

    explicit Stream(bool on) {
        if (on) controller.emplace(sink);
    }

    // One second: packets every 100 ms (none in a stall), a device cycle's
    // worth drained every 21.3 ms, a tick every 5 ms.
    double run(Second kind, const std::vector<std::vector<float>>& packets, std::vector<float>& drain) {
        sink.reportHigh = kind == Second::catchUp;
        const double t0 = threadSeconds();
        const double start = now;
        double nextPacket = start, nextCycle = start, nextTick = start;
        std::size_t p = 0;
        while (now < start + 1.0) {
            now = std::min({nextPacket, nextCycle, nextTick});
            if (now == nextPacket) {
                if (kind != Second::stall) {
                    const auto& packet = packets[p++ % packets.size()];
                    if (controller) {
                        benchmark::DoNotOptimize(controller->deliver(packet, at(now)));
                    } else {
                        benchmark::DoNotOptimize(sink.write(packet.data(), packet.size()));
                    }
                }
                nextPacket += 0.1;
            } else if (now == nextCycle) {
                fifo.render(drain.data(), std::int64_t(drain.size()));
                nextCycle += 1024.0 / 48000.0;
            } else {
                if (controller) controller->tick(at(now));
                nextTick += 0.005;
            }
        }
        return threadSeconds() - t0;
    }
};

void BM_OneStreamSecond(benchmark::State& state) {
    const auto kind = Second(state.range(0));
    std::vector<std::vector<float>> packets(10, std::vector<float>(1600));
    double phase = 0;
    for (auto& p : packets)
        for (float& x : p) {
            x = float(0.5 * std::sin(phase));
            phase += 2 * std::numbers::pi * 440.0 / 16000.0;
        }
    std::vector<float> drain(341);
    Stream off(false), on(true);
    // A steady second first, so the stall has a stream to conceal.
    off.run(Second::steady, packets, drain);
    on.run(Second::steady, packets, drain);
    double offTotal = 0, onTotal = 0;
    for (auto _ : state) {
        offTotal += off.run(kind, packets, drain);
        const double t = on.run(kind, packets, drain);
        onTotal += t;
        state.SetIterationTime(t);
        if (kind == Second::stall) {
            // Back to a stream for the next stall.
            off.run(Second::steady, packets, drain);
            on.run(Second::steady, packets, drain);
        }
    }
    const double n = double(state.iterations());
    state.counters["off_cpu_us_per_s"] = offTotal / n * 1e6;
    state.counters["on_cpu_us_per_s"] = onTotal / n * 1e6;
    state.counters["on_vs_off"] = onTotal / offTotal;
    state.counters["added_core_percent"] = (onTotal - offTotal) / n * 100.0;
    if (kind == Second::catchUp) state.counters["speed"] = on.controller->stats().speed;
    if (kind == Second::stall)
        state.counters["concealed_s"] = double(on.controller->stats().concealedSamples) / 16000.0 / (n + 0.0);
}
// 0: steady, 1: catching up at full speed, 2: a stall concealed.
BENCHMARK(BM_OneStreamSecond)->DenseRange(0, 2)->UseManualTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
