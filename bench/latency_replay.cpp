// Replays a trace that velmora-receive wrote (VELMORA_LATENCY_TRACE=FILE)
// through a fresh latency controller, to study its law on a real run.
//
//   latency_replay TRACE            the recorded levels, fed back in the
//       order they were read: the controller sees exactly what it saw then,
//       so its integral and ratio must come out as recorded (a check that
//       the trace is complete), and a change to the law shows what it would
//       have decided on the same readings (open loop: the readings do not
//       answer the new decisions)
//   latency_replay --closed TRACE   the recorded arrivals (times and sizes)
//       into a simulated sink read at the recorded read size on an exact
//       clock: how the law settles on that link, closed loop
//
// Prints, per 10 s of the stream, the means of the smoothed low-water mark,
// the target, the integral term and the ratio's deviation.
#include "velmora/delivery/LatencyController.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = velmora::delivery::LatencyController::Clock;

Clock::time_point at(double seconds) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

struct Row {
    char kind = 'P';
    Clock::time_point time{};
    double seconds = 0;
    unsigned samples = 0;
    bool readable = false;
    velmora::delivery::SinkLevel level{};
    double integral = 0;
    double ratio = 1;
};

std::vector<Row> load(const char* path) {
    std::ifstream in(path);
    std::vector<Row> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream f(line);
        Row r;
        int readable = 0, lowPoint = 0, afterFillIn = 0, integrated = 0;
        long long late = 0, deficit = 0, ticks = 0;
        double lowWater = 0, target = 0, band = 0, speed = 1;
        f >> r.kind >> ticks >> r.samples >> readable >> r.level.queued >> r.level.provisional >> r.level.readSamples >>
            late >> lowPoint >> afterFillIn >> deficit >> lowWater >> target >> band >> integrated >> r.integral >>
            r.ratio >> speed;
        if (!f) continue;
        r.readable = readable != 0;
        r.time = Clock::time_point(Clock::duration(ticks));
        r.seconds = std::chrono::duration<double>(r.time.time_since_epoch()).count();
        rows.push_back(r);
    }
    return rows;
}

// Hands back the recorded levels in order.
class ReplaySink final : public velmora::delivery::Sink {
public:
    void start(AudioObjectID) override {}
    void stop() override {}
    std::optional<velmora::delivery::SinkLevel> next;
    OSStatus write(const float*, std::size_t) override { return 0; }
    std::optional<std::int64_t> backlog() override { return next ? std::optional(next->queued) : std::nullopt; }
    std::optional<velmora::delivery::SinkLevel> level() override {
        ++reads;
        return next;
    }
    bool fillsInAtRead() const override { return true; }
    OSStatus writeProvisional(const float*, std::size_t) override { return 0; }
    std::uint64_t reads = 0;
};

// A ring read at a fixed size on an exact clock, with a provisional tail.
class SimSink final : public velmora::delivery::Sink {
public:
    void start(AudioObjectID) override {}
    void stop() override {}
    explicit SimSink(double readSamples) : read_(readSamples) {}
    OSStatus write(const float*, std::size_t count) override {
        queued_ += double(count);
        tail_ = 0;
        return 0;
    }
    std::optional<std::int64_t> backlog() override { return std::int64_t(std::floor(queued_)); }
    std::optional<velmora::delivery::SinkLevel> level() override {
        return velmora::delivery::SinkLevel{std::int64_t(std::floor(queued_)), std::int64_t(tail_),
                                            std::int64_t(std::ceil(read_))};
    }
    bool fillsInAtRead() const override { return true; }
    OSStatus writeProvisional(const float*, std::size_t count) override {
        tail_ = double(count);
        return 0;
    }
    void cycle() {
        double due = read_;
        const double real = std::min(queued_, due);
        queued_ -= real;
        due -= real;
        const double filled = std::min(tail_, due);
        tail_ -= filled;
        fillIn += filled;
    }
    double fillIn = 0;

private:
    double read_;
    double queued_ = 0;
    double tail_ = 0;
};

struct Buckets {
    struct Sum {
        double n = 0, lowWater = 0, target = 0, integral = 0, deviation = 0;
    };
    std::vector<Sum> sums;
    double origin = -1;
    void add(double t, const velmora::delivery::LatencyController& c) {
        if (origin < 0) origin = t;
        const auto b = std::size_t((t - origin) / 10);
        if (sums.size() <= b) sums.resize(b + 1);
        const velmora::delivery::LatencyStats s = c.stats();
        Sum& x = sums[b];
        x.n += 1;
        x.lowWater += s.lowWater;
        x.target += s.targetSamples;
        x.integral += s.integral;
        x.deviation += c.ratio() - 1;
    }
    void print() const {
        std::printf("from (s)  low-water (ms)  target (ms)  integral (ppm)  ratio - 1 (ppm)\n");
        for (std::size_t b = 0; b < sums.size(); ++b) {
            const Sum& x = sums[b];
            if (x.n == 0) continue;
            std::printf("%8zu  %14.2f  %11.2f  %14.0f  %15.0f\n", b * 10, x.lowWater / x.n / 16, x.target / x.n / 16,
                        x.integral / x.n * 1e6, x.deviation / x.n * 1e6);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    const bool closed = argc == 3 && std::strcmp(argv[1], "--closed") == 0;
    if (argc != 2 && !closed) {
        std::fprintf(stderr, "usage: latency_replay [--closed] TRACE\n");
        return 2;
    }
    const std::vector<Row> rows = load(argv[argc - 1]);
    if (rows.empty()) {
        std::fprintf(stderr, "latency_replay: no records in %s\n", argv[argc - 1]);
        return 1;
    }
    std::vector<float> packet;
    Buckets buckets;
    if (!closed) {
        ReplaySink sink;
        velmora::delivery::LatencyController controller(sink);
        std::size_t mismatches = 0;
        double worst = 0;
        for (const Row& r : rows) {
            sink.next = r.readable ? std::optional(r.level) : std::nullopt;
            const std::uint64_t before = sink.reads;
            if (r.kind == 'P') {
                packet.assign(r.samples, 0.0f);
                (void)controller.deliver(packet, r.time);
                buckets.add(r.seconds, controller);
                const double d = std::fabs(controller.stats().integral - r.integral);
                worst = std::max(worst, d);
                if (d > 1e-9) ++mismatches;
            } else {
                controller.tick(r.time);
                // A tick read that the replay did not make: the controller
                // predicted differently, so the replay has left the run.
                if (sink.reads == before) ++mismatches;
            }
        }
        buckets.print();
        std::printf("records %zu, differing from the run: %zu (integral at most %.1f ppm apart)\n", rows.size(),
                    mismatches, worst * 1e6);
        return 0;
    }
    // Closed loop: the arrivals as recorded, an exact device.
    std::int64_t read = 0;
    for (const Row& r : rows)
        if (r.readable && r.level.readSamples > 0) read = r.level.readSamples;
    const double readSamples = read == 342 || read == 341 ? 1024.0 / 3.0 : double(read ? read : 342);
    const double cycleSeconds = readSamples / 16000.0;
    SimSink sink(readSamples);
    velmora::delivery::LatencyController controller(sink);
    double device = rows.front().seconds;
    double tick = rows.front().seconds;
    for (const Row& r : rows) {
        if (r.kind != 'P') continue;
        while (std::min(device, tick) < r.seconds) {
            if (device <= tick) {
                sink.cycle();
                device += cycleSeconds;
            } else {
                controller.tick(at(tick));
                tick += 0.005;
            }
        }
        packet.assign(r.samples, 0.0f);
        (void)controller.deliver(packet, at(r.seconds));
        buckets.add(r.seconds, controller);
    }
    buckets.print();
    std::printf("fill-ins played: %.0f ms\n", sink.fillIn / 16);
    return 0;
}
