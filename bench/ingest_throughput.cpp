// Loopback figures for the upload path, each against a baseline measured in
// the same run:
//  - ingest throughput: maximal packets (8000 samples) from the upload client
//    in burst mode into a Receiver, on 1 and 8 connections, against the same
//    request bytes pushed through plain TCP sockets to readers that discard
//    them (ratio_vs_plain_tcp = Receiver throughput / plain throughput);
//  - CPU per wall second of one real-time stream (100 ms packets) in the
//    Receiver's thread, against a plain reader thread taking the same stream.
#include "velmora/ingest/Receiver.h"
#include "velmora/tools/Sender.h"
#include "velmora/tools/UploadClient.h"

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using velmora::tools::Sender;
using velmora::tools::SendOptions;

const std::string kToken = "0123456789ab";
// Packets per measurement, shared out over the connections.
constexpr unsigned kPacketsPerRun = 960;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A Receiver on a free loopback port that counts what it is given.
struct CountingReceiver {
    velmora::ingest::Receiver receiver;
    std::atomic<std::uint64_t> samples{0};

    CountingReceiver() {
        receiver.onSamples = [this](std::vector<float> s) { samples += s.size(); };
        std::promise<void> ready;
        receiver.onReady = [&ready] { ready.set_value(); };
        receiver.start(0, kToken);
        ready.get_future().wait();
        receiver.onReady = nullptr;
    }
    ~CountingReceiver() { receiver.stop(); }
};

SendOptions burstOptions(std::uint16_t port, unsigned connections, unsigned packetsPerConnection) {
    SendOptions o;
    o.port = port;
    o.token = kToken;
    o.input = SendOptions::Input::tone;
    o.toneHz = 441;
    o.packetMs = 500;  // 8000 samples, the largest packet
    o.seconds = 0.5 * packetsPerConnection;
    o.burst = true;
    o.connections = connections;
    return o;
}

// One complete upload request with a maximal packet, as the client sends it.
std::vector<std::uint8_t> maximalRequest(std::uint16_t port) {
    velmora::tools::ToneSource tone(441);
    std::vector<std::int16_t> samples(velmora::tools::kMaxPacketSamples);
    tone.read(samples);
    auto body = velmora::tools::encodePacket(samples);
    std::string head = velmora::tools::requestHead("127.0.0.1", port, kToken, body.size());
    std::vector<std::uint8_t> request(head.begin(), head.end());
    request.insert(request.end(), body.begin(), body.end());
    return request;
}

int loopbackListener(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    port = ntohs(a.sin_port);
    return fd;
}

int loopbackClient(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("cannot connect");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void sendAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        off += static_cast<std::size_t>(n);
    }
}

// Reads a connection to its end and throws the bytes away; returns the count
// and, through cpu, the reading thread's CPU time.
std::uint64_t discardAll(int fd, double* cpu = nullptr) {
    std::vector<char> buf(20000);  // the Receiver's read size
    std::uint64_t total = 0;
    for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) total += static_cast<std::uint64_t>(n);
    if (cpu) {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        *cpu = static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
    }
    ::close(fd);
    return total;
}

// The same requests over plain TCP, `connections` at once; returns the time
// until every reader has seen every byte.
double plainTcpSeconds(unsigned connections, unsigned packetsPerConnection) {
    std::uint16_t port = 0;
    int listener = loopbackListener(port);
    auto request = maximalRequest(port);
    std::vector<int> clients;
    std::vector<int> servers;
    for (unsigned i = 0; i < connections; ++i) {
        clients.push_back(loopbackClient(port));
        servers.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    }
    ::close(listener);
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < connections; ++i) {
        threads.emplace_back([fd = servers[i]] { discardAll(fd); });
        threads.emplace_back([fd = clients[i], &request, packetsPerConnection] {
            for (unsigned p = 0; p < packetsPerConnection; ++p) sendAll(fd, request);
            ::shutdown(fd, SHUT_WR);
        });
    }
    for (auto& t : threads) t.join();
    double elapsed = seconds(Clock::now() - start);
    for (int fd : clients) ::close(fd);
    return elapsed;
}

void BM_IngestThroughput(benchmark::State& state) {
    const auto connections = static_cast<unsigned>(state.range(0));
    const unsigned perConnection = kPacketsPerRun / connections;
    const double bytes = static_cast<double>(maximalRequest(8439).size()) * perConnection * connections;
    double receiverTotal = 0;
    double plainTotal = 0;
    for (auto _ : state) {
        double plain = plainTcpSeconds(connections, perConnection);

        CountingReceiver target;
        Sender sender(burstOptions(target.receiver.port(), connections, perConnection),
                      velmora::tools::makeSourceFactory(burstOptions(0, connections, perConnection)));
        auto summary = sender.run();
        if (!summary.clean() || target.samples != std::uint64_t{perConnection} * connections * 8000) {
            state.SkipWithError("not every packet was accepted");
            return;
        }
        state.SetIterationTime(summary.elapsedSeconds);
        receiverTotal += summary.elapsedSeconds;
        plainTotal += plain;
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["receiver_MBps"] = bytes * iterations / receiverTotal / 1e6;
    state.counters["plain_tcp_MBps"] = bytes * iterations / plainTotal / 1e6;
    state.counters["packets_per_s"] = kPacketsPerRun * iterations / receiverTotal;
    state.counters["ratio_vs_plain_tcp"] = plainTotal / receiverTotal;
}
BENCHMARK(BM_IngestThroughput)
    ->ArgName("connections")
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// CPU time of this process's threads whose name begins with `prefix`, from
// the scheduler's nanosecond accounting.
double threadsCpuSeconds(const std::string& prefix) {
    double total = 0;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return 0;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::string base = std::string("/proc/self/task/") + e->d_name;
        std::string name;
        std::getline(std::ifstream(base + "/comm"), name);
        if (name.rfind(prefix, 0) != 0) continue;
        std::uint64_t ns = 0;
        std::ifstream(base + "/schedstat") >> ns;
        total += static_cast<double>(ns) * 1e-9;
    }
    ::closedir(dir);
    return total;
}

constexpr double kStreamSeconds = 4.0;

void BM_RealTimeStreamCpu(benchmark::State& state) {
    const double wall = kStreamSeconds;
    double receiverCpu = 0;
    double plainCpu = 0;
    for (auto _ : state) {
        // Baseline: the same paced requests (100 ms packets of the same tone)
        // read and dropped by one plain thread, on its own CPU clock.
        {
            std::uint16_t port = 0;
            int listener = loopbackListener(port);
            velmora::tools::ToneSource tone(441);
            std::vector<std::int16_t> samples(1600);
            tone.read(samples);
            auto body = velmora::tools::encodePacket(samples);
            std::string head = velmora::tools::requestHead("127.0.0.1", port, kToken, body.size());
            std::vector<std::uint8_t> small(head.begin(), head.end());
            small.insert(small.end(), body.begin(), body.end());

            int client = loopbackClient(port);
            int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            ::close(listener);
            double cpu = 0;
            std::thread reader([server, &cpu] { discardAll(server, &cpu); });
            auto start = Clock::now();
            const int packets = static_cast<int>(wall * 10);
            for (int p = 0; p < packets; ++p) {
                std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * p));
                sendAll(client, small);
            }
            ::shutdown(client, SHUT_WR);
            reader.join();
            ::close(client);
            plainCpu += cpu;
        }
        {
            CountingReceiver target;
            SendOptions o = burstOptions(target.receiver.port(), 1, 0);
            o.burst = false;
            o.packetMs = 100;
            o.seconds = wall;
            Sender sender(o, velmora::tools::makeSourceFactory(o));
            double before = threadsCpuSeconds("velmora.rec");
            auto summary = sender.run();
            double after = threadsCpuSeconds("velmora.rec");
            if (!summary.clean()) {
                state.SkipWithError("not every packet was accepted");
                return;
            }
            state.SetIterationTime(summary.elapsedSeconds);
            receiverCpu += after - before;
        }
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["receiver_cpu_s_per_s"] = receiverCpu / (wall * iterations);
    state.counters["plain_tcp_cpu_s_per_s"] = plainCpu / (wall * iterations);
    state.counters["ratio_vs_plain_tcp"] = plainCpu > 0 ? receiverCpu / plainCpu : 0;
}
BENCHMARK(BM_RealTimeStreamCpu)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
