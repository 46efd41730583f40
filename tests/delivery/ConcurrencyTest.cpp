// Several threads on the FIFO, the bridge and the monitor output at once, the
// way the receiver, the audio-control queue and the real-time thread meet.
// These find their faults under the thread sanitizer; the checks here hold in
// any interleaving.
#include "velmora/delivery/AudioFIFO.h"
#include "velmora/delivery/AudioOutput.h"
#include "velmora/delivery/DriverBridge.h"
#include "SimFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace velmora::delivery {
namespace {

using hal::SimDevice;

TEST(AudioFIFOConcurrency, AppendRenderAndResetKeepTheOrder) {
    AudioFIFO fifo(8000);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        float next = 1;
        std::vector<float> block(320);
        for (int i = 0; i < 3000; ++i) {
            for (float& v : block) v = next++;
            fifo.append(block);
            if (i % 7 == 0) std::this_thread::yield();
        }
        done = true;
    });
    std::thread resetter([&] {
        for (int i = 0; i < 200 && !done; ++i) {
            fifo.reset();
            std::this_thread::yield();
        }
    });
    // The real-time side: whatever it plays must come out in the order it
    // went in (drops and silence allowed, reordering and repeats not).
    float last = 0;
    std::vector<float> out(512);
    while (!done) {
        fifo.render(out.data(), std::int64_t(out.size()));
        for (float v : out) {
            if (v == 0) continue;
            ASSERT_GT(v, last);
            last = v;
        }
    }
    writer.join();
    resetter.join();
}

// Tails set and levels read while the real-time side renders: every rendered
// frame that is not a buffered sample is counted once, by its cause.
TEST(AudioFIFOConcurrency, TailsAndLevelsBesideTheRender) {
    AudioFIFO fifo(8000);
    std::atomic<bool> done{false};
    std::uint64_t tailSamplesSet = 0;
    std::thread writer([&] {
        const std::vector<float> block(320, 0.5f), tail(400, 0.25f);
        for (int i = 0; i < 2000; ++i) {
            fifo.append(block);
            fifo.setProvisional(tail);
            tailSamplesSet += tail.size();
            if (i % 3 == 0) std::this_thread::yield();
        }
        done = true;
    });
    std::thread reader([&] {
        while (!done) {
            const AudioFIFO::Level level = fifo.level();
            EXPECT_LE(level.provisional, 400);
            std::this_thread::yield();
        }
    });
    std::uint64_t rendered = 0;
    std::vector<float> out(512);
    // At least one render, even when a loaded machine lets the writer finish
    // before this thread first runs (the last render's size is judged below).
    do {
        fifo.render(out.data(), std::int64_t(out.size()));
        rendered += out.size();
        // Buffered, tail, silence, or a blend between them; nothing else.
        for (float v : out) ASSERT_TRUE(v >= 0.0f && v <= 0.5f) << v;
    } while (!done);
    writer.join();
    reader.join();
    const AudioFIFO::Level level = fifo.level();
    EXPECT_LE(level.counters.fillInSamples, tailSamplesSet);
    EXPECT_LE(level.counters.zeroFramesEmpty + level.counters.zeroFramesBusy + level.counters.fillInSamples, rendered);
    EXPECT_EQ(level.lastRenderFrames, 512);
}

class BridgeConcurrency : public testing::SimFixture {};

TEST_F(BridgeConcurrency, PushStartStopAndADeviceThatMoves) {
    sim->addDevice(SimDevice::velmoraDevice(70));
    DriverBridge bridge;
    bridge.start(70);
    std::atomic<bool> done{false};

    std::thread control([&] {  // the audio-control queue
        for (int i = 0; i < 300; ++i) {
            if (auto id = DriverBridge::installedDeviceID()) {
                try {
                    bridge.start(*id);
                } catch (const std::exception&) {
                    // the device moved between the look-up and the write
                }
            }
            if (i % 3 == 0) bridge.stop();
        }
        done = true;
    });
    std::thread reloader([&] {  // the plug-in reloaded under new IDs
        for (int i = 0; i < 50 && !done; ++i) {
            if (auto id = DriverBridge::installedDeviceID()) sim->reassignDeviceID(*id);
            std::this_thread::yield();
        }
    });
    std::vector<float> packet(160);
    int pushes = 0;
    while (!done) {  // the receiver's queue
        for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = float(pushes) + float(i) / 1000.0f;
        OSStatus status = bridge.push(packet);
        EXPECT_TRUE(status == 0 || status == kAudioHardwareBadDeviceError || status == kAudioHardwareBadObjectError)
            << status;
        ++pushes;
    }
    control.join();
    reloader.join();

    // Every write is whole: a reset is empty, a packet arrives intact.
    for (const auto& w : sim->pushWrites()) {
        ASSERT_TRUE(w.isCFData);
        if (w.bytes.empty()) continue;
        auto s = w.samples();
        ASSERT_EQ(s.size(), packet.size());
        for (std::size_t i = 0; i < s.size(); ++i) ASSERT_EQ(s[i], s[0] + float(i) / 1000.0f);
    }
}

class MonitorConcurrency : public testing::SimFixture {};

TEST_F(MonitorConcurrency, AppendAndRenderWhileTheOutputRestarts) {
    sim->addDevice({.id = 40, .uid = "speakers", .name = "Speakers", .outputStreams = 1});
    AudioOutput output;
    output.start(40);
    std::atomic<bool> done{false};
    std::thread receiver([&] {
        std::vector<float> packet(320, 0.5f);
        while (!done) output.fifo().append(packet);
    });
    std::thread realtime([&] {
        while (!done) sim->advance(512);
    });
    for (int i = 0; i < 200; ++i) {  // the audio-control queue
        if (i % 2)
            output.stop();
        else
            output.start(40);
    }
    done = true;
    receiver.join();
    realtime.join();
    for (float v : sim->playedSamples(40)) ASSERT_TRUE(v == 0.0f || v == 0.5f);
}

}  // namespace
}  // namespace velmora::delivery
