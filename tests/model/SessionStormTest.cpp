// Many sessions started and stopped in quick succession, with the real
// receiver fed by an uploader thread and both sinks running on the simulated
// system's own audio thread. Run under TSan this shows the model, the
// receiver, the audio-control worker and the sinks share nothing unguarded;
// with latency control on, neither does the delivery's ticker, which reads
// and tops up the sinks between packets while sessions end around it.
#include "velmora/tools/UploadClient.h"
#include "ModelFixture.h"

#include <atomic>
#include <thread>

namespace velmora::testing {
namespace {

class SessionStorm : public ModelFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(SessionStorm, StartStopStormWithTheRealReceiverAndBothSinks) {
    addVirtualMicAndSpeakers();
    doubles.settings->set(model::kLatencyControlKey, model::SettingValue{GetParam()});
    auto& m = make();
    const std::string token = m.token();
    std::atomic<std::uint16_t> port{0};
    std::atomic<bool> done{false};

    // Plays the phone: posts packets to whichever port the current session
    // listens on, reconnecting whenever a session ends.
    std::thread uploader([&] {
        const std::vector<std::int16_t> samples(320, 8000);
        const auto packet = tools::encodePacket(samples);
        while (!done.load()) {
            const std::uint16_t p = port.load();
            if (p == 0) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            try {
                tools::UploadConnection connection("127.0.0.1", p, token);
                connection.connect();
                for (int i = 0; i < 50 && !done.load() && port.load() == p; ++i) connection.post(packet);
            } catch (const tools::UploadError&) {
                std::this_thread::sleep_for(1ms);
            }
        }
    });
    // The audio system's clock: renders the monitor output and runs captures.
    std::thread audioThread([&] {
        while (!done.load()) {
            sim->advance(160);
            std::this_thread::sleep_for(1ms);
        }
    });

    for (int round = 0; round < 48; ++round) {
        m.setSelectedDevice(round % 2 == 0 ? kVirtualMicID : kSpeakersID);
        m.start();
        switch (round % 4) {
            case 0:  // stopped before begin runs
                m.stop();
                break;
            case 1:  // stopped while the sink starts
                doubles.mainThread->runAll();
                m.stop();
                break;
            default: {  // a session that receives for a moment
                doubles.mainThread->runAll();
                ASSERT_TRUE(pumpUntil([&] { return m.running() || !m.starting(); })) << m.status();
                ASSERT_TRUE(m.running()) << m.status();
                port.store(m.port());
                pumpUntil([&] { return m.packets() >= 3; }, 2s);
                if (round % 8 == 3) {
                    m.recordTest();
                    doubles.mainThread->runAll();
                }
                advance(600ms);
                port.store(0);
                m.stop();
                break;
            }
        }
        doubles.mainThread->runAll();
        EXPECT_FALSE(m.running());
        EXPECT_FALSE(m.starting());
    }
    done.store(true);
    uploader.join();
    audioThread.join();

    m.waitForAudioControlIdle();
    doubles.mainThread->runAll();
    EXPECT_EQ(m.status(), "Stopped");
    EXPECT_EQ(sim->runningPlaybackUnits(), 0u);
    EXPECT_EQ(sim->liveCaptureUnits(), 0u);
    EXPECT_EQ(doubles.clock->activeTimers(), 0u);
}

INSTANTIATE_TEST_SUITE_P(LatencyControl, SessionStorm, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "on" : "off"; });

}  // namespace
}  // namespace velmora::testing
