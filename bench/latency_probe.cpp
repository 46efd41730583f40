// latency_probe: records PipeWire source nodes with a time stamp per capture
// cycle while it runs a sender, for scripts/latency-stability.sh.
//
//   latency_probe OUTDIR NODE... -- PROGRAM ARG...
//
// Starts one capture per node (by node name), notes CLOCK_MONOTONIC and runs
// PROGRAM; once it exits, records one more second and stops. Writes, per node
// i (from 0): OUTDIR/i.f32 (channel 0, native float32) and OUTDIR/i.txt (first
// line: node name and rate; then one line per cycle: frames so far and the
// monotonic time of the callback), and OUTDIR/launch.txt (the monotonic time
// just before PROGRAM started, and its exit status). All times come from the
// same clock, so the analysis can line the recordings up with the sender.
#include "velmora/hal/AudioSystem.h"
#include "velmora/hal/CoreFoundation.h"
#include "velmora/hal/PipeWireAudioSystem.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

double monotonic() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Room for this long a run; the capture stops adding beyond it.
constexpr double kMaxSeconds = 900;

struct Capture {
    std::string node;
    std::unique_ptr<velmora::hal::CaptureUnit> unit;
    double rate = 0;
    std::vector<float> storage;
    std::vector<float*> channels;
    std::vector<float> samples;  // reserved up front: the callback never allocates
    std::vector<std::pair<std::uint64_t, double>> cycles;
    std::atomic<bool> full{false};

    static OSStatus input(void* context, UInt32 frames) {
        auto* self = static_cast<Capture*>(context);
        const double now = monotonic();
        if (frames > velmora::hal::PipeWireAudioSystem::kMaximumFramesPerSlice) return -1;
        const velmora::hal::CaptureBufferList buffers{UInt32(self->channels.size()), self->channels.data()};
        if (self->unit->render(frames, buffers) != 0) return 0;
        if (self->samples.size() + frames > self->samples.capacity() ||
            self->cycles.size() == self->cycles.capacity()) {
            self->full = true;
            return 0;
        }
        self->samples.insert(self->samples.end(), self->channels[0], self->channels[0] + frames);
        self->cycles.emplace_back(self->samples.size(), now);
        return 0;
    }
};

AudioObjectID nodeID(const std::string& name) {
    velmora::cf::Owned<CFStringRef> uid(CFStringCreateWithCString(name.c_str()));
    CFStringRef qualifier = uid.get();
    AudioObjectID id = 0;
    UInt32 size = sizeof id;
    const AudioObjectPropertyAddress address{kAudioHardwarePropertyTranslateUIDToDevice,
                                             kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    if (velmora::hal::audioSystem().getPropertyData(kAudioObjectSystemObject, address, sizeof qualifier, &qualifier,
                                                    &size, &id) != 0)
        return 0;
    return id;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> nodes;
    int dash = 0;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            dash = i;
            break;
        }
        nodes.push_back(argv[i]);
    }
    if (argc < 4 || dash == 0 || dash + 1 >= argc || nodes.empty()) {
        std::fprintf(stderr, "usage: latency_probe OUTDIR NODE... -- PROGRAM ARG...\n");
        return 2;
    }
    const std::string out = argv[1];
    velmora::hal::setAudioSystem(std::make_shared<velmora::hal::PipeWireAudioSystem>());

    std::vector<std::unique_ptr<Capture>> captures;
    for (const std::string& node : nodes) {
        auto c = std::make_unique<Capture>();
        c->node = node;
        AudioObjectID id = 0;
        for (int attempt = 0; attempt < 50 && id == 0; ++attempt) {
            id = nodeID(node);
            if (id == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        c->unit = velmora::hal::audioSystem().makeCaptureUnit();
        AudioStreamBasicDescription format{};
        if (id == 0 || !c->unit || c->unit->setCurrentDevice(id) != 0 || c->unit->getDeviceFormat(&format) != 0) {
            std::fprintf(stderr, "latency_probe: cannot capture from %s\n", node.c_str());
            return 1;
        }
        c->rate = format.mSampleRate;
        const UInt32 channels = format.mChannelsPerFrame;
        const UInt32 maxFrames = velmora::hal::PipeWireAudioSystem::kMaximumFramesPerSlice;
        c->storage.assign(std::size_t(channels) * maxFrames, 0.0f);
        for (UInt32 ch = 0; ch < channels; ++ch) c->channels.push_back(c->storage.data() + std::size_t(ch) * maxFrames);
        c->samples.reserve(std::size_t(kMaxSeconds * c->rate));
        c->cycles.reserve(std::size_t(kMaxSeconds * c->rate / 64));
        AudioStreamBasicDescription client = format;
        client.mFormatID = kAudioFormatLinearPCM;
        client.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
        client.mBytesPerPacket = client.mBytesPerFrame = sizeof(float);
        client.mFramesPerPacket = 1;
        client.mBitsPerChannel = 32;
        if (c->unit->setClientFormat(client) != 0 || c->unit->setInputCallback(&Capture::input, c.get()) != 0 ||
            c->unit->initialize() != 0 || c->unit->start() != 0) {
            std::fprintf(stderr, "latency_probe: cannot start capturing from %s\n", node.c_str());
            return 1;
        }
        captures.push_back(std::move(c));
    }
    // Let every capture settle into its cycle before the sender starts.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    const double launch = monotonic();
    pid_t child = -1;
    if (posix_spawnp(&child, argv[dash + 1], nullptr, nullptr, argv + dash + 1, environ) != 0) {
        std::fprintf(stderr, "latency_probe: cannot run %s\n", argv[dash + 1]);
        return 1;
    }
    int status = 0;
    waitpid(child, &status, 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (auto& c : captures) {
        (void)c->unit->stop();
        (void)c->unit->uninitialize();
    }

    std::ofstream(out + "/launch.txt") << std::fixed << launch << " " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1)
                                       << "\n";
    for (std::size_t i = 0; i < captures.size(); ++i) {
        const Capture& c = *captures[i];
        std::ofstream samples(out + "/" + std::to_string(i) + ".f32", std::ios::binary);
        samples.write(reinterpret_cast<const char*>(c.samples.data()),
                      std::streamsize(c.samples.size() * sizeof(float)));
        std::ofstream cycles(out + "/" + std::to_string(i) + ".txt");
        cycles << c.node << " " << c.rate << "\n" << std::fixed;
        for (const auto& [frames, time] : c.cycles) cycles << frames << " " << time << "\n";
        if (c.full) std::fprintf(stderr, "latency_probe: the recording of %s was cut short\n", c.node.c_str());
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
