// CPU cost of one real-time stream's delivery with the latency controller on
// against off, measured in the same run: one second of audio (ten 100 ms
// packets of a tone) delivered into the monitor FIFO, which a simulated
// device drains between packets. Reports thread CPU time per second of audio
// for both, the ratio on/off, and the share of one core the controller adds.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "velmora/delivery/AudioFIFO.h"
#include "velmora/delivery/LatencyController.h"
#include "velmora/delivery/SampleDelivery.h"

namespace {

double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// One second of a stream: ten packets in, ten packets' worth drained.
double oneSecond(velmora::SinkDelivery& delivery, velmora::AudioFIFO& fifo,
                 const std::vector<std::vector<float>>& packets, std::vector<float>& drain) {
    const double t0 = threadSeconds();
    for (const auto& p : packets) {
        benchmark::DoNotOptimize(delivery.deliver(p));
        fifo.render(drain.data(), std::int64_t(drain.size()));
    }
    return threadSeconds() - t0;
}

void BM_OneStreamSecond(benchmark::State& state) {
    std::vector<std::vector<float>> packets(10, std::vector<float>(1600));
    double phase = 0;
    for (auto& p : packets)
        for (float& x : p) {
            x = float(0.5 * std::sin(phase));
            phase += 2 * std::numbers::pi * 440.0 / 16000.0;
        }
    std::vector<float> drain(1600);
    velmora::AudioFIFO offFifo(8000), onFifo(8000);
    velmora::FIFOLatencySink offSink(offFifo), onSink(onFifo);
    velmora::SinkDelivery off(offSink, false), on(onSink, true);
    double offTotal = 0, onTotal = 0;
    for (auto _ : state) {
        offTotal += oneSecond(off, offFifo, packets, drain);
        const double t = oneSecond(on, onFifo, packets, drain);
        onTotal += t;
        state.SetIterationTime(t);
    }
    const double n = double(state.iterations());
    state.counters["off_cpu_us_per_s"] = offTotal / n * 1e6;
    state.counters["on_cpu_us_per_s"] = onTotal / n * 1e6;
    state.counters["on_vs_off"] = onTotal / offTotal;
    state.counters["added_core_percent"] = (onTotal - offTotal) / n * 100.0;
}
BENCHMARK(BM_OneStreamSecond)->UseManualTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
