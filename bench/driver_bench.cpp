// Cost of the plug-in's hot paths against plain copying of the same data,
// measured in the same run, through the bundle loaded as the host loads it:
//   one read cycle of 512 frames at 48000 Hz (interpolating) and at 16000 Hz
//   one push of a maximal packet (8000 samples)
// Each benchmark reports ns_per_frame (or ns per push), the copy's figure, and
// cost_vs_copy = plug-in time / copy time.
#include "velmora/hal/AudioServerPlugIn.h"
#include "velmora/hal/PlugInBundle.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

constexpr AudioObjectID kDevice = 2;
constexpr AudioObjectID kStream = 3;
constexpr UInt32 kCycleFrames = 512;
constexpr UInt32 kRing = 16384;
constexpr UInt32 kMaxPacket = 8000;

velmora::hal::LoadedPlugIn& PlugIn() {
    static std::unique_ptr<velmora::hal::LoadedPlugIn> plugIn = [] {
        std::string error;
        auto p = velmora::hal::loadPlugInBundle(VELMORA_BENCH_DRIVER_BUNDLE, &error);
        if (!p) {
            std::fprintf(stderr, "cannot load the driver bundle: %s\n", error.c_str());
            std::exit(1);
        }
        return p;
    }();
    return *plugIn;
}

OSStatus Push(AudioServerPlugInDriverRef ref, CFDataRef data) {
    AudioObjectPropertyAddress a = {kVelmoraPushPropertySelector, kAudioObjectPropertyScopeGlobal, 0};
    return (*ref)->SetPropertyData(ref, kDevice, 0, &a, 0, nullptr, sizeof data, &data);
}

void ReadCycle(benchmark::State& state, UInt64 rate) {
    auto ref = PlugIn().driver();
    auto& t = **ref;
    t.Initialize(ref, nullptr);
    t.PerformDeviceConfigurationChange(ref, kDevice, rate, nullptr);
    std::vector<float> samples(kRing);
    for (UInt32 i = 0; i < kRing; ++i) samples[i] = float(i % 200) / 200.0f - 0.5f;
    CFDataRef full = CFDataCreate(samples.data(), CFIndex(samples.size() * sizeof(float)));
    // Cycles one full ring feeds without running dry; refilling is not timed.
    const int cycles = int(double(kRing) * double(rate) / 16000.0 / kCycleFrames) - 1;
    std::vector<float> out(kCycleFrames), copy(kCycleFrames);
    double readTotal = 0, copyTotal = 0;
    for (auto _ : state) {
        Push(ref, full);
        auto t0 = Clock::now();
        for (int c = 0; c < cycles; ++c)
            t.DoIOOperation(ref, kDevice, kStream, 1, kAudioServerPlugInIOOperationReadInput, kCycleFrames, nullptr,
                            out.data(), nullptr);
        auto t1 = Clock::now();
        for (int c = 0; c < cycles; ++c) {
            std::memcpy(copy.data(), samples.data() + (c % 16) * kCycleFrames, kCycleFrames * sizeof(float));
            benchmark::ClobberMemory();
        }
        auto t2 = Clock::now();
        readTotal += seconds(t1 - t0);
        copyTotal += seconds(t2 - t1);
        state.SetIterationTime(seconds(t1 - t0));
        // Empty the ring so the next iteration starts from a known state.
        CFDataRef empty = CFDataCreate(nullptr, 0);
        Push(ref, empty);
        CFRelease(empty);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(copy.data());
    CFRelease(full);
    const double frames = double(state.iterations()) * cycles * kCycleFrames;
    state.counters["ns_per_frame"] = readTotal / frames * 1e9;
    state.counters["copy_ns_per_frame"] = copyTotal / frames * 1e9;
    state.counters["cost_vs_copy"] = readTotal / copyTotal;
}

void BM_ReadCycle512At48000(benchmark::State& state) { ReadCycle(state, 48000); }
void BM_ReadCycle512At16000(benchmark::State& state) { ReadCycle(state, 16000); }
BENCHMARK(BM_ReadCycle512At48000)->UseManualTime();
BENCHMARK(BM_ReadCycle512At16000)->UseManualTime();

void BM_PushMaximalPacket(benchmark::State& state) {
    constexpr int kReps = 64;
    auto ref = PlugIn().driver();
    (*ref)->Initialize(ref, nullptr);
    std::vector<float> packet(kMaxPacket, 0.25f);
    std::vector<float> copy(kMaxPacket);
    CFDataRef data = CFDataCreate(packet.data(), CFIndex(packet.size() * sizeof(float)));
    double pushTotal = 0, copyTotal = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kReps; ++i) Push(ref, data);  // steady state: the ring overflows
        auto t1 = Clock::now();
        for (int i = 0; i < kReps; ++i) {
            std::memcpy(copy.data(), packet.data(), packet.size() * sizeof(float));
            benchmark::ClobberMemory();
        }
        auto t2 = Clock::now();
        pushTotal += seconds(t1 - t0);
        copyTotal += seconds(t2 - t1);
        state.SetIterationTime(seconds(t1 - t0));
    }
    benchmark::DoNotOptimize(copy.data());
    CFRelease(data);
    const double pushes = double(state.iterations()) * kReps;
    state.counters["push_ns"] = pushTotal / pushes * 1e9;
    state.counters["copy_ns"] = copyTotal / pushes * 1e9;
    state.counters["cost_vs_copy"] = pushTotal / copyTotal;
}
BENCHMARK(BM_PushMaximalPacket)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
