// The ten-second loopback test: record what the chosen device receives, then
// play it back.
#include "ReceiverModelState.h"

namespace velmora::model {

// ---------------------------------------------------------------------------
// Loopback test

void ReceiverModel::State::recordTest() {
    if (!running || !loopbackSelected() || testing) return;
    // Raised before the job is posted, so a second call in the meantime returns at the check
    // above.
    assign(testing, true, ModelProperty::testing);

    auto job = std::make_shared<TestJob>();
    const delivery::OutputDevice* entry = findDevice(devices, selectedDevice);
    job->device = (entry && entry->isVelmoraDriver)
                      ? delivery::DriverBridge::installedDeviceID().value_or(selectedDevice)
                      : selectedDevice;
    // A finished test leaves its job in captureTask; cancelling it turns away whatever of it is
    // still to come.
    if (captureTask) captureTask->cancel();
    captureTask = job;
    services.mainThread->post([weak = weak(), job] {
        if (auto self = weak.lock()) self->testCheckPermission(job);
    });
}

void ReceiverModel::State::testCheckPermission(const std::shared_ptr<TestJob>& job) {
    // No clean-up is needed on this path: stop() cancels the job and resets testing and testStatus
    // itself.
    if (job->cancelled || !running) return;
    switch (services.microphone->authorizationStatus()) {
        case MicrophoneAuthorization::authorized: testPermissionAnswered(job, true); return;
        case MicrophoneAuthorization::notDetermined:
            assign(testStatus, texts::requestingMicrophone(), ModelProperty::testStatus);
            // The answer arrives on any thread; it comes back through the main thread.
            services.microphone->requestAccess([mainThread = services.mainThread, weak = weak(), job](bool granted) {
                // The job is held strongly here, so its cancelled flag can still be read after
                // stop() has dropped captureTask.
                mainThread->post([weak, job, granted] {
                    if (auto self = weak.lock()) self->testPermissionAnswered(job, granted);
                });
            });
            return;
        case MicrophoneAuthorization::restricted:
        case MicrophoneAuthorization::denied: testPermissionAnswered(job, false); return;
    }
}

void ReceiverModel::State::testPermissionAnswered(const std::shared_ptr<TestJob>& job, bool granted) {
    if (job->cancelled || !running) return;
    if (!granted) {
        assign(testing, false, ModelProperty::testing);
        assign(testStatus, texts::allowMicrophone(), ModelProperty::testStatus);
        return;
    }
    // The previous recording goes only once access is granted, so a refusal leaves it playable;
    // the player stops before its file is deleted.
    if (player) player->stop();
    if (testURL) {
        std::error_code ignored;
        std::filesystem::remove(*testURL, ignored);
    }
    assign(testURL, std::nullopt, ModelProperty::testURL);

    // Kept local until start() succeeds, so a set capture means a recorder that started;
    // testWaitEnded and stop() rely on that.
    auto recorder = std::make_unique<delivery::LoopbackCapture>();
    try {
        recorder->start(job->device, kRecordingSeconds);
    } catch (...) {
        if (!job->cancelled) testFailed(std::current_exception());
        return;
    }
    capture = std::move(recorder);
    assign(testStatus, texts::recordingTenSeconds(), ModelProperty::testStatus);
    // The timer belongs to the job, so it refers back to the job weakly.
    job->wait = services.clock->schedule(kRecordingLength, false, [weak = weak(), weakJob = std::weak_ptr(job)] {
        // The local strong reference keeps the job alive through testWaitEnded, even if an
        // observer calls stop() and captureTask is dropped.
        auto self = weak.lock();
        auto job = weakJob.lock();
        if (self && job) self->testWaitEnded(job);
    });
}

void ReceiverModel::State::testWaitEnded(const std::shared_ptr<TestJob>& job) {
    if (job->cancelled || !capture) return;
    capture->stop();
    // Taken out of capture first, so a failing save() leaves testFailed nothing to stop a second
    // time.
    std::unique_ptr<delivery::LoopbackCapture> recorder = std::move(capture);
    std::filesystem::path file;
    try {
        file = recorder->save();
    } catch (...) {
        if (!job->cancelled) testFailed(std::current_exception());
        return;
    }
    assign(testURL, file, ModelProperty::testURL);
    const std::vector<float> samples = recorder->samples();
    std::optional<float> peak;
    // The peak is the largest magnitude: -0.5 and 0.2 give 0.5. With no samples it stays empty and
    // counts as no sound, as does a peak exactly at the threshold.
    for (float sample : samples) peak = std::max(peak.value_or(0.0f), std::abs(sample));
    assign(testStatus,
           (peak && *peak > activity::kRecordingPeakThreshold) ? texts::recordingReady() : texts::noSoundDetected(),
           ModelProperty::testStatus);
    assign(testing, false, ModelProperty::testing);
}

void ReceiverModel::State::testFailed(const std::exception_ptr& error) {
    if (capture) {
        capture->stop();
        capture.reset();
    }
    assign(testStatus, describe(error), ModelProperty::testStatus);
    assign(testing, false, ModelProperty::testing);
}

void ReceiverModel::State::playTest() {
    if (!testURL) return;
    // The new player is made before the old one is stopped, so a failure here changes only
    // testStatus and leaves the old one as it was.
    std::unique_ptr<AudioPlayer> made;
    try {
        made = services.makePlayer(*testURL);
    } catch (...) {
        assign(testStatus, describe(std::current_exception()), ModelProperty::testStatus);
        return;
    }
    if (!made) {
        assign(testStatus, texts::unableToPlay(), ModelProperty::testStatus);
        return;
    }
    if (player) player->stop();
    // Held in the model, so stop() can end the playback before it deletes the file.
    player = std::move(made);
    assign(testStatus, player->play() ? texts::playbackStarted() : texts::unableToPlay(), ModelProperty::testStatus);
}

}  // namespace velmora::model
