// The read path's real-time promises, checked from inside: a busy lock gives a
// silent cycle without touching the ring, and a read cycle allocates nothing.
// The driver source is compiled into this test so the test can hold its locks.
#include "AllocationCounter.h"
#include "VelmoraDriver.cpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr AudioObjectID kDevice = 2;
constexpr AudioObjectID kStream = 3;

class DriverRealtimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        CFUUIDRef type = CFUUIDCreateFromUUIDBytes(kAudioServerPlugInTypeUUIDBytes);
        ref = static_cast<AudioServerPlugInDriverRef>(VelmoraDriverCreate(nullptr, type));
        CFRelease(type);
        ASSERT_NE(ref, nullptr);
        ASSERT_EQ((*ref)->Initialize(ref, nullptr), kAudioHardwareNoError);
    }
    // Writes samples as a CFData to the push or the tail property.
    OSStatus write(AudioObjectPropertySelector selector, const std::vector<float>& samples) {
        CFDataRef data = CFDataCreate(samples.data(), CFIndex(samples.size() * sizeof(float)));
        AudioObjectPropertyAddress a = {selector, kAudioObjectPropertyScopeGlobal, 0};
        OSStatus s = (*ref)->SetPropertyData(ref, kDevice, 0, &a, 0, nullptr, sizeof data, &data);
        CFRelease(data);
        return s;
    }
    OSStatus push(const std::vector<float>& samples) { return write(kVelmoraPushPropertySelector, samples); }
    OSStatus pushTail(const std::vector<float>& samples) { return write(kVelmoraProvisionalPropertySelector, samples); }
    OSStatus read(std::vector<float>& out, const AudioServerPlugInIOCycleInfo* cycle = nullptr) {
        return (*ref)->DoIOOperation(ref, kDevice, kStream, 1, kAudioServerPlugInIOOperationReadInput,
                                     UInt32(out.size()), cycle, out.data(), nullptr);
    }
    AudioServerPlugInDriverRef ref = nullptr;
};

TEST_F(DriverRealtimeTest, BusyLockGivesASilentCycleAndLeavesTheRingAlone) {
    for (DriverLock* busy : {&gDriver.stateLock, &gDriver.ringLock}) {
        SCOPED_TRACE(busy == &gDriver.stateLock ? "stateLock held" : "ringLock held");
        ASSERT_EQ((*ref)->Initialize(ref, nullptr), kAudioHardwareNoError);
        ASSERT_EQ(push({0.5f, 0.25f, 0.125f}), kAudioHardwareNoError);
        std::vector<float> out(4, 0.0f);
        ASSERT_EQ(read(out), kAudioHardwareNoError);  // primes on 0.5
        const UInt32 count = gDriver.ringCount;
        const UInt32 index = gDriver.ringReadIndex;
        const Float64 phase = gDriver.phase;

        busy->lock();
        std::vector<float> silent(64, 7.0f);
        EXPECT_EQ(read(silent), kAudioHardwareNoError);
        busy->unlock();
        for (float s : silent) EXPECT_EQ(s, 0.0f);
        EXPECT_EQ(ReadStatus().mZeroFramesBusy, 64u);
        EXPECT_EQ(ReadStatus().mZeroFramesEmpty, 0u);
        EXPECT_EQ(gDriver.ringCount, count);
        EXPECT_EQ(gDriver.ringReadIndex, index);
        EXPECT_EQ(gDriver.phase, phase);
        EXPECT_TRUE(gDriver.primed);
    }
}

// A writer that holds the lock for a moment on another core, as a push or a
// level read does, costs the read nothing: it tries again for a few
// microseconds before it gives up the cycle.
TEST_F(DriverRealtimeTest, ALockHeldForAMomentElsewhereIsWaitedOutNotCountedBusy) {
    ASSERT_EQ(push(std::vector<float>(512, 0.5f)), kAudioHardwareNoError);
    std::vector<float> out(64, 0.0f);
    ASSERT_EQ(read(out), kAudioHardwareNoError);
    for (int round = 0; round < 200; ++round) {
        std::atomic<bool> held{false};
        std::thread writer([&] {
            gDriver.ringLock.lock();
            held = true;
            // About a ring copy's worth of time, then let go.
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(1);
            while (std::chrono::steady_clock::now() < until) {}
            gDriver.ringLock.unlock();
        });
        while (!held) {}
        std::vector<float> cycle(4, 0.0f);
        EXPECT_EQ(read(cycle), kAudioHardwareNoError);
        writer.join();
        if (gDriver.ringCount < 16) {
            ASSERT_EQ(push(std::vector<float>(512, 0.5f)), kAudioHardwareNoError);
        }
    }
    // Each read began while the lock was held: one try alone would have
    // silenced every one of them. A writer that loses its core in that
    // microsecond (a loaded machine) still silences one now and then.
    EXPECT_LT(ReadStatus().mZeroFramesBusy, 4u * 20u) << "brief holds elsewhere silenced cycles";
}

// Hosts ask for the zero time stamp on the IO thread: it answers while either
// lock is held elsewhere (this thread holds it, so a wait would never end),
// and a clock caught in the middle of a rewrite answers "not ready" at once.
TEST_F(DriverRealtimeTest, ZeroTimeStampTakesNoLock) {
    ASSERT_EQ((*ref)->StartIO(ref, kDevice, 1), kAudioHardwareNoError);
    Float64 sampleTime = -1;
    UInt64 hostTime = 0, seed = 0;
    ASSERT_EQ((*ref)->GetZeroTimeStamp(ref, kDevice, 1, &sampleTime, &hostTime, &seed), kAudioHardwareNoError);
    const UInt64 expectedSeed = seed;
    for (DriverLock* busy : {&gDriver.stateLock, &gDriver.ringLock}) {
        SCOPED_TRACE(busy == &gDriver.stateLock ? "stateLock held" : "ringLock held");
        busy->lock();
        const OSStatus status = (*ref)->GetZeroTimeStamp(ref, kDevice, 1, &sampleTime, &hostTime, &seed);
        busy->unlock();
        EXPECT_EQ(status, kAudioHardwareNoError);
        EXPECT_EQ(seed, expectedSeed);
        EXPECT_GE(sampleTime, 0.0);
    }

    // A writer stopped halfway leaves an odd sequence behind.
    gDriver.clock.sequence.fetch_add(1);
    EXPECT_EQ((*ref)->GetZeroTimeStamp(ref, kDevice, 1, &sampleTime, &hostTime, &seed), kAudioHardwareNotReadyError);
    gDriver.clock.sequence.fetch_add(1);
    EXPECT_EQ((*ref)->GetZeroTimeStamp(ref, kDevice, 1, &sampleTime, &hostTime, &seed), kAudioHardwareNoError);
    ASSERT_EQ((*ref)->StopIO(ref, kDevice, 1), kAudioHardwareNoError);
}

TEST_F(DriverRealtimeTest, ReadCycleAllocatesNothing) {
    if (!velmora::test::allocationCountingAvailable())
        GTEST_SKIP() << "the allocator cannot be replaced in a sanitizer build";
    std::vector<float> out(512);
    std::vector<float> block(400, 0.5f);
    for (UInt64 rate : {16000u, 44100u, 48000u}) {
        SCOPED_TRACE(rate);
        ASSERT_EQ((*ref)->PerformDeviceConfigurationChange(ref, kDevice, rate, nullptr), kAudioHardwareNoError);
        ASSERT_EQ(push(block), kAudioHardwareNoError);
        ASSERT_EQ(pushTail(block), kAudioHardwareNoError);
        // Primed, interpolating, across the join into the tail, running dry,
        // judging the cycle's sample time and silent cycles all count.
        long allocations = 0;
        {
            velmora::test::CountAllocations counting;
            for (int cycle = 0; cycle < 6; ++cycle) {
                AudioServerPlugInIOCycleInfo info{};
                info.mInputTime.mSampleTime = Float64(cycle * 1024);
                info.mInputTime.mFlags = kAudioTimeStampSampleTimeValid;
                ASSERT_EQ(read(out, &info), kAudioHardwareNoError);
            }
            gDriver.ringLock.lock();
            read(out);
            gDriver.ringLock.unlock();
            allocations = counting.count();
        }
        EXPECT_EQ(allocations, 0);
        EXPECT_GT(ReadStatus().mFillInSamples, 0u);
        EXPECT_GT(ReadStatus().mSkippedCycles, 0u);
    }

    // The counter does see the driver's allocations: reading the push
    // property creates a CFData.
    AudioObjectPropertyAddress a = {kVelmoraPushPropertySelector, kAudioObjectPropertyScopeGlobal, 0};
    CFDataRef data = nullptr;
    UInt32 size = 0;
    long allocations = 0;
    {
        velmora::test::CountAllocations counting;
        ASSERT_EQ((*ref)->GetPropertyData(ref, kDevice, 0, &a, 0, nullptr, sizeof data, &size, &data),
                  kAudioHardwareNoError);
        allocations = counting.count();
    }
    EXPECT_GE(allocations, 1);
    CFRelease(data);
}

}  // namespace
