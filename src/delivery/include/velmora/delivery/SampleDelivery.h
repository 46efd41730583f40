// The one path from received samples to a session's sink, on the receiver's
// thread. The receiver model and velmora-receive both deliver through it, so
// the diagnostic tool exercises exactly what the application does. The
// caller measures and reports the samples as received; this path only decides
// how they reach the sink: straight in, or through a latency controller that
// keeps the sink's backlog near its target, and whether noise suppression
// (VoiceProcessor) cleans them up on the way, before the controller, so its
// fill-ins and catch-up work on what the listener hears.
#pragma once

#include "velmora/delivery/DeliveryTicker.h"
#include "velmora/delivery/LatencyController.h"
#include "velmora/delivery/Sink.h"
#include "velmora/delivery/VoiceProcessor.h"
#include "velmora/hal/CoreAudioTypes.h"

#include <memory>
#include <optional>
#include <span>

namespace velmora::delivery {

// Delivery into one Sink. With latency control off every packet goes to the
// sink exactly as it came, with no backlog read; with it on, through a
// controller made here, on the constructing thread, so the receiver's thread
// never allocates for it. When no controller can be made (no resampler) it
// delivers uncontrolled rather than not at all. Latency control is on unless
// the caller says off (makeSampleDelivery's default).
//
// Lifetimes. The sink's owner (the receiver model, velmora-receive) keeps it;
// this object holds it weakly, and locks it for each call, from the packet's
// thread and from the ticker alike: a packet, or a tick between packets, that
// comes once the owner has let the sink go reaches nothing. A packet keeps the
// sink locked for the whole of its delivery, so all of its writes reach the
// same sink. With concealment on, a ticker thread (DeliveryTicker) calls the
// controller's tick() every tickSeconds, so a stall is concealed between
// packets; it starts in the constructor and is stopped and joined first thing
// in the destructor, before the controller and the weak handle on the sink
// go: no tick runs once the destructor has begun. Destroy this from any
// thread but the ticker's (a tick never holds a reference to it). The session
// owns it through its samples handler.
//
// Given a noise-suppression switch, a VoiceProcessor made here runs ahead of
// the controller while the switch is on (read at every packet). Its delay is
// taken off the controller's ceiling, and off a fixed target when the switch
// is on from the start, so the stage adds nothing to the delay a listener was
// promised. Without a switch, or when the library cannot be set up, there is
// no stage.
class SampleDelivery {
public:
    // `sink` must be alive here; from then on it is held weakly.
    SampleDelivery(const std::shared_ptr<Sink>& sink, std::optional<LatencyControlConfig> latencyControl,
                   std::shared_ptr<const NoiseSuppressionSwitch> noiseSuppression = nullptr);
    SampleDelivery(const std::shared_ptr<Sink>& sink, bool latencyControl, LatencyControlConfig config = {})
        : SampleDelivery(sink, latencyControl ? std::optional(config) : std::nullopt) {}
    ~SampleDelivery();
    SampleDelivery(const SampleDelivery&) = delete;
    SampleDelivery& operator=(const SampleDelivery&) = delete;

    // Delivers one packet. Returns the sink's status (0 from a sink that
    // cannot refuse, also when it is gone), or none when the packet must be
    // dropped without being measured or reported (a sink that can refuse is
    // gone).
    std::optional<OSStatus> deliver(std::span<const float> samples);
    // Null when latency control is off.
    LatencyController* controller() { return controller_.get(); }
    // The sink's hole counters, when it keeps them and is still there.
    std::optional<SinkCounters> sinkCounters();
    // Whether a ticker runs (latency control and concealment on).
    bool ticking() const { return ticker_ != nullptr; }
    // Whether there is a noise-suppression stage.
    bool processing() const { return voice_ != nullptr; }

private:
    class Target;

    // What the controller writes into: the sink, locked per call.
    std::unique_ptr<Target> target_;
    std::unique_ptr<VoiceProcessor> voice_;
    std::unique_ptr<LatencyController> controller_;
    // Declared after the controller and the target, so even without the
    // explicit stop in the destructor it would be joined before they go.
    std::unique_ptr<DeliveryTicker> ticker_;
};

// The delivery of one session of the receiver model, latency control on by
// default with the default configuration; `noiseSuppression` is the model's
// switch, which a session follows while it runs.
std::shared_ptr<SampleDelivery> makeSampleDelivery(
    const std::shared_ptr<Sink>& sink, bool latencyControl = true,
    std::shared_ptr<const NoiseSuppressionSwitch> noiseSuppression = nullptr);

}  // namespace velmora::delivery
