// Starting, running and stopping a receiving session.
#include "ReceiverModelState.h"

namespace velmora::model {

// ---------------------------------------------------------------------------
// Session

void ReceiverModel::State::start() {
    if (running || starting || selectedDevice == 0) return;
    assign(starting, true, ModelProperty::starting);
    assign(status, texts::starting(), ModelProperty::status);
    const AttemptID attempt = AttemptID::random();
    generation = attempt;
    services.mainThread->post([weak = weak(), attempt] {
        auto self = weak.lock();
        if (self && self->generation == attempt) self->begin(attempt);
    });
}

void ReceiverModel::State::begin(const AttemptID& attempt) {
    const AudioObjectID id = selectedDevice;
    const delivery::SinkChoice choice = delivery::sinkChoiceFor(findDevice(devices, id));

    // The job never touches the model: it holds the sinks themselves and
    // hands its outcome back to the main thread. The other sinks stop before
    // the chosen one starts, so only one of them plays a session.
    audioQueue->submit([sinks = sinks, choice, id, mainThread = services.mainThread, weak = weak(), attempt] {
        std::exception_ptr error;
        try {
            for (const auto& [other, sink] : sinks)
                if (other != choice) sink->stop();
            sinks.at(choice)->start(delivery::sinkBackend(choice).sessionDevice(id));
        } catch (...) {
            error = std::current_exception();
        }
        mainThread->post([weak, attempt, error, choice] {
            if (auto self = weak.lock()) self->sinkStarted(attempt, error, choice);
        });
    });
}

void ReceiverModel::State::sinkStarted(const AttemptID& attempt, const std::exception_ptr& error,
                                       delivery::SinkChoice choice) {
    if (error) {
        if (generation == attempt) {
            stop();
            assign(status, describe(error), ModelProperty::status);
        }
        return;
    }
    if (generation != attempt) return;

    std::unique_ptr<ingest::Receiver> newReceiver;
    try {
        newReceiver = std::make_unique<ingest::Receiver>();
    } catch (...) {
        // No thread for the receiver's queue: the same ending as a failed start.
        const auto failure = std::current_exception();
        stop();
        assign(status, describe(failure), ModelProperty::status);
        return;
    }
    const auto mainThread = services.mainThread;
    // Latency control, fixed for the session.
    const bool latencyControl = services.toggle(OptionId::latencyControl);
    // The samples handler runs on the receiver's thread: it delivers first,
    // then measures, then posts one small update. It never reads or writes
    // the model. Its delivery holds the session's sink weakly: the model
    // owns the sinks.
    // Noise suppression follows the model's switch while the session runs.
    sessionSink = sinks.at(choice);
    newReceiver->onSamples = [delivery = delivery::makeSampleDelivery(sessionSink, latencyControl, noiseSuppression),
                              mainThread, weak = weak(), attempt](std::vector<float> samples) {
        const std::optional<OSStatus> pushStatus = delivery->deliver(samples);
        if (!pushStatus) return;
        const float rms = rootMeanSquare(samples);
        mainThread->post([weak, attempt, rms, status = *pushStatus] {
            if (auto self = weak.lock()) self->packetUpdate(attempt, rms, status);
        });
    };
    newReceiver->onReady = [mainThread, weak = weak(), attempt] {
        mainThread->post([weak, attempt] {
            auto self = weak.lock();
            if (self && self->generation == attempt && self->starting) self->didStart(attempt);
        });
    };
    newReceiver->onFailure = [mainThread, weak = weak(), attempt](std::string description) {
        mainThread->post([weak, attempt, description = std::move(description)] {
            if (auto self = weak.lock()) self->listenerFailed(description, attempt);
        });
    };

    try {
        newReceiver->start(services.port, token);
    } catch (...) {
        const auto failure = std::current_exception();
        newReceiver.reset();
        if (generation == attempt) {
            stop();
            assign(status, describe(failure), ModelProperty::status);
        }
        return;
    }
    receiver = std::move(newReceiver);
}

void ReceiverModel::State::didStart(const AttemptID& attempt) {
    assign(starting, false, ModelProperty::starting);
    assign(running, true, ModelProperty::running);
    assign(receiving, false, ModelProperty::receiving);
    assign(status, texts::waitingForWatch(), ModelProperty::status);
    assign(packets, 0, ModelProperty::packets);
    assign(lastAudio, std::nullopt, ModelProperty::lastAudio);
    lastSignal.reset();
    assign(sessionStart, std::nullopt, ModelProperty::sessionStart);
    assign(sessionDurationText, std::nullopt, ModelProperty::sessionDurationText);
    // Each tick goes through the main thread's queue like every other
    // deferred result, so a tick already on its way when the session ends is
    // dropped by the attempt check.
    refreshTimer = services.clock->schedule(activity::kRefreshInterval, true,
                                            [mainThread = services.mainThread, weak = weak(), attempt] {
                                                mainThread->post([weak, attempt] {
                                                    if (auto self = weak.lock()) self->tick(attempt);
                                                });
                                            });
}

void ReceiverModel::State::listenerFailed(const std::string& description, const AttemptID& attempt) {
    if (generation != attempt) return;
    stop();
    assign(status, texts::listenerFailed(description), ModelProperty::status);
}

void ReceiverModel::State::stop() {
    // The loopback test ends with the session: its capture, player and
    // recording go first.
    if (captureTask) {
        captureTask->cancel();
        captureTask.reset();
    }
    if (capture) {
        capture->stop();
        capture.reset();
    }
    assign(testing, false, ModelProperty::testing);
    if (player) {
        player->stop();
        player.reset();
    }
    if (testURL) {
        std::error_code ignored;
        std::filesystem::remove(*testURL, ignored);
        assign(testURL, std::nullopt, ModelProperty::testURL);
    }
    assign(testStatus, std::string(), ModelProperty::testStatus);
    // Everything still on its way from earlier attempts is cut off.
    generation = AttemptID::random();
    // Synchronous: no callback of this receiver runs after it returns.
    if (receiver) {
        receiver->stop();
        receiver.reset();
    }
    // Queued behind any sink start still pending, so a start that an
    // abandoned attempt left running is undone.
    audioQueue->submit([sinks = sinks] {
        for (const auto& entry : sinks) entry.second->stop();
    });
    // The session's tick stops with it.
    if (refreshTimer) {
        refreshTimer->invalidate();
        refreshTimer.reset();
    }
    // Observers see an idle session last, when nothing of it runs any more.
    assign(starting, false, ModelProperty::starting);
    assign(running, false, ModelProperty::running);
    assign(receiving, false, ModelProperty::receiving);
    assign(level, 0.0f, ModelProperty::level);
    assign(sessionStart, std::nullopt, ModelProperty::sessionStart);
    assign(sessionDurationText, std::nullopt, ModelProperty::sessionDurationText);
    assign(status, texts::stopped(), ModelProperty::status);
}

void ReceiverModel::State::packetUpdate(const AttemptID& attempt, float rms, OSStatus pushStatus) {
    if (generation != attempt || !running) return;
    const TimePoint now = services.clock->now();
    if (!sessionStart) assign(sessionStart, now, ModelProperty::sessionStart);
    assign(level, meterLevel(rms), ModelProperty::level);
    assign(packets, packets + 1, ModelProperty::packets);
    assign(lastAudio, now, ModelProperty::lastAudio);
    assign(receiving, pushStatus == 0, ModelProperty::receiving);
    if (rms >= activity::kSoundThreshold) lastSignal = now;

    if (pushStatus != 0) {
        assign(status, sessionSink->failureText(pushStatus), ModelProperty::status);
    } else {
        const std::optional<TimePoint> reference = lastSignal ? lastSignal : sessionStart;
        if (reference && Seconds(now - *reference) > activity::kSilenceWindow) {
            assign(status, texts::receivingNoSound(), ModelProperty::status);
        } else {
            assign(status, texts::receiving(), ModelProperty::status);
        }
    }
    updateDurationText(now);
}

void ReceiverModel::State::tick(const AttemptID& attempt) {
    if (generation != attempt || !running) return;
    const TimePoint now = services.clock->now();
    if (receiving && lastAudio && Seconds(now - *lastAudio) > activity::kStaleWindow) {
        assign(level, 0.0f, ModelProperty::level);
        assign(receiving, false, ModelProperty::receiving);
        assign(status, texts::waitingForWatch(), ModelProperty::status);
    }
    updateDurationText(now);
}

void ReceiverModel::State::updateDurationText(TimePoint now) {
    if (!sessionStart) {
        assign(sessionDurationText, std::nullopt, ModelProperty::sessionDurationText);
        return;
    }
    assign(sessionDurationText, velmora::model::sessionDurationText(Seconds(now - *sessionStart).count(), packets),
           ModelProperty::sessionDurationText);
}

}  // namespace velmora::model
