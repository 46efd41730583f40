// Pushes, reads and configuration traffic on separate threads at once. Run
// under ThreadSanitizer (scripts/sanitize.sh thread) it also proves the locking;
// in every build it checks that samples come out in the order they went in.
#include "TestHost.h"

#include <atomic>
#include <thread>

using namespace drivertest;

namespace {

TEST(DriverConcurrencyTest, PushesAndReadsOnSeparateThreadsKeepSampleOrder) {
    RecordingHost host;
    Driver d;
    ASSERT_EQ(d.t().Initialize(d.ref(), host.ref()), kNoErr);
    // 16000 Hz: every sample comes out unchanged, so order is checkable exactly.
    ASSERT_EQ(d.t().PerformDeviceConfigurationChange(d.ref(), kDevice, 16000, nullptr), kNoErr);

    constexpr UInt32 kBlocks = 1500;
    constexpr UInt32 kBlockSize = 160;
    constexpr float kTotal = float(kBlocks * kBlockSize);
    std::atomic<bool> pushing{true};
    std::atomic<bool> configuring{true};

    std::thread pusher([&] {
        Driver p;
        std::vector<float> block(kBlockSize);
        UInt32 next = 1;  // 0 is silence
        for (UInt32 b = 0; b < kBlocks; ++b) {
            for (float& s : block) s = float(next++);
            EXPECT_EQ(p.push(block), kNoErr);
            if (b % 8 == 0) std::this_thread::yield();
        }
        pushing = false;
    });

    // Configuration and property traffic that takes stateLock and ringLock
    // without changing what the reader outputs.
    std::thread configurer([&] {
        Driver c;
        UInt32 i = 0;
        while (configuring) {
            EXPECT_EQ(c.t().StartIO(c.ref(), kDevice, 1), kNoErr);
            EXPECT_EQ(c.setValue<UInt32>(kDevice, FourCC("fsiz"), 64 + (i++ % 512)), kNoErr);
            EXPECT_EQ(c.rate(), 16000.0);
            c.queued();
            Float64 st;
            UInt64 ht, seed;
            EXPECT_EQ(c.t().GetZeroTimeStamp(c.ref(), kDevice, 1, &st, &ht, &seed), kNoErr);
            EXPECT_EQ(c.t().StopIO(c.ref(), kDevice, 1), kNoErr);
        }
    });

    std::vector<float> seen;
    seen.reserve(kBlocks * kBlockSize);
    std::vector<float> cycle(256);
    for (;;) {
        const bool lastRound = !pushing;
        ASSERT_EQ(d.t().DoIOOperation(d.ref(), kDevice, kStream, 1, kAudioServerPlugInIOOperationReadInput,
                                      UInt32(cycle.size()), nullptr, cycle.data(), nullptr),
                  kNoErr);
        for (float s : cycle)
            if (s != 0.0f) seen.push_back(s);
        if (lastRound && d.queued() == 0) break;
        std::this_thread::yield();
    }
    configuring = false;
    pusher.join();
    configurer.join();

    // In order, each at most once: a busy lock silences a cycle without
    // consuming, an overflow drops the oldest, nothing is repeated or reordered.
    ASSERT_FALSE(seen.empty());
    for (size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1], seen[i]) << "at " << i;
    for (float s : seen) ASSERT_EQ(s, float(UInt32(s)));
    EXPECT_EQ(seen.back(), kTotal);
}

}  // namespace
