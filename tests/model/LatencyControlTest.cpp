// Latency control on the monitor output. (How the command line and the
// setting decide, and what it does on the virtual microphone, is in
// OptionChoiceTest.cpp.)
#include "ModelFixture.h"

namespace velmora::testing {
namespace {

TEST_F(ModelFixture, LatencyControlOnTheMonitorOutputReadsTheFIFO) {
    addVirtualMicAndSpeakers();
    doubles.settings->set(model::kLatencyControlKey, model::SettingValue{true});
    make();
    model->setSelectedDevice(kSpeakersID);
    startSession();
    deliver(std::vector<float>(1600, 0.1f));
    EXPECT_NEAR(model->level(), 0.5f, 1e-5f);
    EXPECT_EQ(model->packets(), 1);
    for (const auto& w : sim->pushWrites()) EXPECT_TRUE(w.bytes.empty()) << "only the ring's reset";
}

}  // namespace
}  // namespace velmora::testing
