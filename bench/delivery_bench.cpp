// Cost of the monitor FIFO's two hot operations against plain memcpy of the
// same data, measured in the same run:
//   append of a maximal packet (8000 samples, the ring's size)
//   render of one 512-frame output cycle
// Each benchmark reports cost_vs_memcpy = FIFO time / memcpy time (1.0 means
// no overhead beyond the copy) and the per-operation times in ns.
#include "velmora/delivery/AudioFIFO.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

constexpr std::int64_t kCapacity = 8000;
constexpr int kCycleFrames = 512;

void report(benchmark::State& state, double fifoTotal, double memcpyTotal, double operations) {
    state.counters["fifo_ns"] = fifoTotal / operations * 1e9;
    state.counters["memcpy_ns"] = memcpyTotal / operations * 1e9;
    state.counters["cost_vs_memcpy"] = fifoTotal / memcpyTotal;
}

void BM_AppendMaximalPacket(benchmark::State& state) {
    constexpr int kReps = 64;
    velmora::delivery::AudioFIFO fifo(kCapacity);
    std::vector<float> packet(kCapacity, 0.25f);
    std::vector<float> copy(kCapacity);
    double fifoTotal = 0, memcpyTotal = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kReps; ++i) fifo.append(packet);
        auto t1 = Clock::now();
        for (int i = 0; i < kReps; ++i) {
            std::memcpy(copy.data(), packet.data(), packet.size() * sizeof(float));
            benchmark::ClobberMemory();
        }
        auto t2 = Clock::now();
        fifoTotal += seconds(t1 - t0);
        memcpyTotal += seconds(t2 - t1);
        state.SetIterationTime(seconds(t1 - t0));
    }
    benchmark::DoNotOptimize(copy.data());
    report(state, fifoTotal, memcpyTotal, double(state.iterations()) * kReps);
}
BENCHMARK(BM_AppendMaximalPacket)->UseManualTime();

void BM_Render512Frames(benchmark::State& state) {
    // One full ring holds 15 whole cycles; refilling is not timed.
    constexpr int kCycles = int(kCapacity / kCycleFrames);
    velmora::delivery::AudioFIFO fifo(kCapacity);
    std::vector<float> packet(kCapacity, 0.5f);
    std::vector<float> out(kCycleFrames);
    double fifoTotal = 0, memcpyTotal = 0;
    for (auto _ : state) {
        fifo.append(packet);
        auto t0 = Clock::now();
        for (int i = 0; i < kCycles; ++i) {
            fifo.render(out.data(), kCycleFrames);
            benchmark::ClobberMemory();
        }
        auto t1 = Clock::now();
        for (int i = 0; i < kCycles; ++i) {
            std::memcpy(out.data(), packet.data() + std::size_t(i) * kCycleFrames, kCycleFrames * sizeof(float));
            benchmark::ClobberMemory();
        }
        auto t2 = Clock::now();
        fifoTotal += seconds(t1 - t0);
        memcpyTotal += seconds(t2 - t1);
        state.SetIterationTime(seconds(t1 - t0));
    }
    benchmark::DoNotOptimize(out.data());
    report(state, fifoTotal, memcpyTotal, double(state.iterations()) * kCycles);
}
BENCHMARK(BM_Render512Frames)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
