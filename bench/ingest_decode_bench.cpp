// Cost of turning upload bytes into samples, against plain memcpy of the same
// bytes measured in the same run:
//   decode of a maximal packet (16008 bytes, 8000 samples)
//   parse of a complete maximal request (header block + that packet)
// Each benchmark reports cost_vs_memcpy = our time / memcpy time and the
// per-operation times in ns.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "velmora/core/AudioPacket.h"
#include "velmora/ingest/HTTPPeer.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

const std::string kToken = "0a1b2c3d4e5f";

std::vector<std::uint8_t> maximalPacket() {
    std::vector<std::uint8_t> bytes{'V', 'L', '0', '1', 0x40, 0x1F, 0x00, 0x00};  // 8000
    for (int i = 0; i < 8000; ++i) {
        const auto sample = std::uint16_t(std::int16_t((i * 37) % 65536 - 32768));
        bytes.push_back(std::uint8_t(sample & 0xFF));
        bytes.push_back(std::uint8_t(sample >> 8));
    }
    return bytes;
}

std::vector<std::uint8_t> maximalRequest() {
    const std::string head = "POST /audio HTTP/1.1\r\nHost: 192.168.1.20:8439\r\nAuthorization: Bearer " + kToken +
                             "\r\nContent-Type: application/octet-stream\r\nContent-Length: 16008\r\n\r\n";
    std::vector<std::uint8_t> bytes(head.begin(), head.end());
    const auto packet = maximalPacket();
    bytes.insert(bytes.end(), packet.begin(), packet.end());
    return bytes;
}

template <typename Work>
void againstMemcpy(benchmark::State& state, const std::vector<std::uint8_t>& input, Work work) {
    constexpr int kReps = 32;
    std::vector<std::uint8_t> copy(input.size());
    double ourTotal = 0, memcpyTotal = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kReps; ++i) work();
        const auto t1 = Clock::now();
        for (int i = 0; i < kReps; ++i) {
            std::memcpy(copy.data(), input.data(), input.size());
            benchmark::ClobberMemory();
        }
        const auto t2 = Clock::now();
        ourTotal += seconds(t1 - t0);
        memcpyTotal += seconds(t2 - t1);
        state.SetIterationTime(seconds(t1 - t0));
    }
    benchmark::DoNotOptimize(copy.data());
    const double operations = double(state.iterations()) * kReps;
    state.counters["ours_ns"] = ourTotal / operations * 1e9;
    state.counters["memcpy_ns"] = memcpyTotal / operations * 1e9;
    state.counters["cost_vs_memcpy"] = ourTotal / memcpyTotal;
}

void BM_DecodeMaximalPacket(benchmark::State& state) {
    const auto packet = maximalPacket();
    againstMemcpy(state, packet, [&] {
        auto samples = velmora::AudioPacket::decode(packet);
        benchmark::DoNotOptimize(samples);
        if (!samples) state.SkipWithError("packet rejected");
    });
}
BENCHMARK(BM_DecodeMaximalPacket)->UseManualTime();

void BM_ParseMaximalRequest(benchmark::State& state) {
    const auto request = maximalRequest();
    againstMemcpy(state, request, [&] {
        auto outcome = velmora::parseRequest(request, kToken);
        benchmark::DoNotOptimize(outcome);
        if (outcome.status != 200) state.SkipWithError("request rejected");
    });
}
BENCHMARK(BM_ParseMaximalRequest)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
