// Cost of turning upload bytes into samples, against plain memcpy of the same
// bytes measured in the same run:
//   decode of a maximal packet (16008 bytes, 8000 samples)
//   parse of a complete maximal request (header block + that packet)
// Each benchmark reports cost_vs_memcpy = our time / memcpy time and the
// per-operation times in ns.
// And the peer taking that request in N equal reads, against the same peer
// taking it in one read in the same run: ratio_vs_one_read shows what each
// further read costs (a peer that examined the whole request again on every
// read grows with N times the header's parse).
#include "velmora/core/AudioPacket.h"
#include "velmora/ingest/HTTPPeer.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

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
        auto samples = velmora::core::AudioPacket::decode(packet);
        benchmark::DoNotOptimize(samples);
        if (!samples) state.SkipWithError("packet rejected");
    });
}
BENCHMARK(BM_DecodeMaximalPacket)->UseManualTime();

void BM_ParseMaximalRequest(benchmark::State& state) {
    const auto request = maximalRequest();
    againstMemcpy(state, request, [&] {
        auto outcome = velmora::ingest::parseRequest(request, kToken);
        benchmark::DoNotOptimize(outcome);
        if (outcome.status != 200) state.SkipWithError("request rejected");
    });
}
BENCHMARK(BM_ParseMaximalRequest)->UseManualTime();

// Keeps the peer's outstanding completion for the loop to run, as the
// receiver's queue would.
struct HeldConnection final : velmora::ingest::PeerConnection {
    std::optional<ReadCompletion>* readHeld;
    std::optional<SendCompletion>* sendHeld;
    HeldConnection(std::optional<ReadCompletion>* read, std::optional<SendCompletion>* send)
        : readHeld(read),
          sendHeld(send) {}
    void receive(std::size_t, ReadCompletion completion) override { *readHeld = std::move(completion); }
    void send(std::string, SendCompletion completion) override { *sendHeld = std::move(completion); }
    void cancel() override {}
};

// One keep-alive peer serving `request` over and over, each time in `reads`
// reads of equal size (the last takes the rest).
class SplitDelivery {
public:
    SplitDelivery(const std::vector<std::uint8_t>& request, std::size_t reads)
        : request_(request),
          chunk_((request.size() + reads - 1) / reads) {
        peer_ = std::make_shared<velmora::ingest::HTTPPeer>(std::make_unique<HeldConnection>(&read_, &send_), kToken);
        peer_->onSamples = [this](std::vector<float> samples) { delivered_ += samples.size(); };
        peer_->start();
    }

    // false when the peer did not answer the request with one 200.
    bool serveOnce() {
        const std::size_t before = delivered_;
        for (std::size_t at = 0; at < request_.size(); at += chunk_) {
            if (!read_) return false;
            auto completion = std::move(*read_);
            read_.reset();
            completion(std::span(request_).subspan(at, std::min(chunk_, request_.size() - at)), false, {});
        }
        if (!send_ || delivered_ == before) return false;
        auto completion = std::move(*send_);
        send_.reset();
        completion({});
        return read_.has_value();
    }

private:
    const std::vector<std::uint8_t>& request_;
    const std::size_t chunk_;
    std::optional<velmora::ingest::PeerConnection::ReadCompletion> read_;
    std::optional<velmora::ingest::PeerConnection::SendCompletion> send_;
    std::shared_ptr<velmora::ingest::HTTPPeer> peer_;
    std::size_t delivered_ = 0;
};

void BM_PeerRequestInReads(benchmark::State& state) {
    constexpr int kReps = 16;
    const auto request = maximalRequest();
    const auto reads = std::size_t(state.range(0));
    SplitDelivery split(request, reads), whole(request, 1);
    double splitTotal = 0, wholeTotal = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kReps; ++i)
            if (!split.serveOnce()) state.SkipWithError("split request not served");
        const auto t1 = Clock::now();
        for (int i = 0; i < kReps; ++i)
            if (!whole.serveOnce()) state.SkipWithError("whole request not served");
        const auto t2 = Clock::now();
        splitTotal += seconds(t1 - t0);
        wholeTotal += seconds(t2 - t1);
        state.SetIterationTime(seconds(t1 - t0));
    }
    const double operations = double(state.iterations()) * kReps;
    state.counters["reads_ns"] = splitTotal / operations * 1e9;
    state.counters["one_read_ns"] = wholeTotal / operations * 1e9;
    state.counters["per_extra_read_ns"] = (splitTotal - wholeTotal) / operations / double(reads - 1) * 1e9;
    state.counters["ratio_vs_one_read"] = splitTotal / wholeTotal;
}
// 16 KiB in reads of about 2 KiB, 256 bytes and 32 bytes.
BENCHMARK(BM_PeerRequestInReads)->Arg(8)->Arg(64)->Arg(512)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
