// The model's clock in the program: wall-clock "now", and timers that fire in
// the main thread's Qt event loop, measured on Qt's monotonic clock.
#pragma once

#include "velmora/model/ModelServices.h"

namespace velmora::runtime {

class QtModelClock final : public model::ModelClock {
public:
    TimePoint now() override;
    // Call on the main thread (the timer belongs to the calling thread's event
    // loop). The timer may be invalidated or destroyed from inside `fire`.
    std::unique_ptr<model::ModelTimer> schedule(std::chrono::nanoseconds interval, bool repeats,
                                                std::function<void()> fire) override;
};

}  // namespace velmora::runtime
