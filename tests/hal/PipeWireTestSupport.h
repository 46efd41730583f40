// Small helpers shared by the PipeWire system tests.
#pragma once

#include "velmora/hal/CoreFoundation.h"
#include "velmora/hal/HostClient.h"
#include "velmora/hal/PipeWireAudioSystem.h"
#include "AudioSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test {

using namespace velmora::hal;

inline AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                          AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return {selector, scope, kAudioObjectPropertyElementMain};
}

// Polls `done` until it holds or a generous bound passes. The bound only
// keeps a broken build from hanging; nothing is measured.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A system whose plug-in calls go to a socket where no host listens.
inline std::shared_ptr<PipeWireAudioSystem> makeSystem(const AudioSession& session) {
    auto host = std::make_shared<HostClient>(session.directory() + "/no-halhost.sock", std::chrono::milliseconds(500));
    return std::make_shared<PipeWireAudioSystem>(host);
}

inline AudioObjectID translateUID(AudioSystem& system, const std::string& uid, OSStatus* status = nullptr) {
    CFStringRef ref = CFStringCreateWithCString(uid.c_str());
    AudioObjectID id = 0;
    UInt32 size = sizeof id;
    OSStatus st = system.getPropertyData(kAudioObjectSystemObject, address(kAudioHardwarePropertyTranslateUIDToDevice),
                                         sizeof ref, &ref, &size, &id);
    CFRelease(ref);
    if (status) *status = st;
    return st == 0 ? id : 0;
}

inline std::optional<std::string> stringProperty(AudioSystem& system, AudioObjectID id,
                                                 AudioObjectPropertySelector selector) {
    CFStringRef ref = nullptr;
    UInt32 size = sizeof ref;
    if (system.getPropertyData(id, address(selector), 0, nullptr, &size, &ref) != 0 || !ref) return std::nullopt;
    std::string text = CFStringGetCStringPtr(ref);
    CFRelease(ref);
    return text;
}

inline std::vector<AudioObjectID> deviceList(AudioSystem& system, OSStatus* status = nullptr) {
    UInt32 size = 0;
    OSStatus st =
        system.getPropertyDataSize(kAudioObjectSystemObject, address(kAudioHardwarePropertyDevices), 0, nullptr, &size);
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    if (st == 0 && size > 0)
        st = system.getPropertyData(kAudioObjectSystemObject, address(kAudioHardwarePropertyDevices), 0, nullptr, &size,
                                    ids.data());
    if (status) *status = st;
    if (st != 0) return {};
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
}

inline AudioObjectID defaultInput(AudioSystem& system, OSStatus* status = nullptr) {
    AudioObjectID id = 0;
    UInt32 size = sizeof id;
    OSStatus st = system.getPropertyData(kAudioObjectSystemObject, address(kAudioHardwarePropertyDefaultInputDevice), 0,
                                         nullptr, &size, &id);
    if (status) *status = st;
    return id;
}

inline std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// One private session per test suite and a fresh PipeWireAudioSystem per
// test, so each test starts from PipeWire's own state rather than another
// test's caches.
class PipeWireSessionFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { session_ = std::make_unique<AudioSession>(); }
    static void TearDownTestSuite() { session_.reset(); }
    void SetUp() override { system_ = makeSystem(*session_); }
    void TearDown() override { system_.reset(); }

    static inline std::unique_ptr<AudioSession> session_;
    std::shared_ptr<PipeWireAudioSystem> system_;
};

// Creates a null node that outlives pw-cli (object.linger) and removes it
// again by its global ID. `props`: further node properties in PipeWire's
// JSON-like syntax (media.class, node.description, ...).
class TestNode {
public:
    TestNode(AudioSystem& system, const std::string& name, const std::string& props) : system_(system), name_(name) {
        auto r = runProgram({"pw-cli", "create-node", "adapter",
                             "{ factory.name = support.null-audio-sink node.name = \"" + name +
                                 "\" object.linger = true " + props + " }"});
        EXPECT_EQ(r.exitStatus, 0) << r.output;
        eventually([&] { return (id_ = translateUID(system_, name_)) != 0; });
    }
    ~TestNode() { remove(); }
    TestNode(const TestNode&) = delete;
    TestNode& operator=(const TestNode&) = delete;

    AudioObjectID id() const { return id_; }
    const std::string& name() const { return name_; }
    void remove() {
        if (!id_) return;
        runProgram({"pw-cli", "destroy", std::to_string(id_)});
        id_ = 0;
    }

private:
    AudioSystem& system_;
    std::string name_;
    AudioObjectID id_ = 0;
};

// A recordable Audio/Source node: pw-play publishing a WAV file of a sine on
// the first channel (silence on the others) as a source, unlinked until
// someone records from it. Stopped by its PID.
class TestSource {
public:
    TestSource(AudioSystem& system, const AudioSession& session, const std::string& name, int channels = 1,
               int rate = 48000, double frequency = 440.0, double seconds = 20.0)
        : name_(name) {
        std::vector<float> samples(std::size_t(seconds * rate) * std::size_t(channels), 0.0f);
        for (std::size_t i = 0; i < samples.size() / std::size_t(channels); ++i)
            samples[i * std::size_t(channels)] = float(0.5 * std::sin(2.0 * M_PI * frequency * double(i) / rate));
        file_ = session.directory() + "/" + name + ".wav";
        EXPECT_TRUE(writeWav(file_, samples, channels, rate));
        process_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
            "pw-play", "--target", "0", "-P",
            "{ media.class = Audio/Source node.name = \"" + name + "\" node.description = \"" + name + "\" }", file_});
        eventually([&] { return (id_ = translateUID(system, name_)) != 0; });
    }
    ~TestSource() { remove(); }
    TestSource(const TestSource&) = delete;
    TestSource& operator=(const TestSource&) = delete;

    AudioObjectID id() const { return id_; }
    const std::string& name() const { return name_; }
    void remove() {
        if (process_) process_->stop();
        process_.reset();
        id_ = 0;
    }

private:
    std::string name_;
    std::string file_;
    std::unique_ptr<BackgroundProcess> process_;
    AudioObjectID id_ = 0;
};

// Counts listener calls; waits for a count.
class ListenerLog {
public:
    void record(std::function<void()> extra = {}) {
        if (extra) extra();
        std::lock_guard lk(m_);
        ++count_;
        cv_.notify_all();
    }
    int count() {
        std::lock_guard lk(m_);
        return count_;
    }
    bool waitFor(int atLeast, std::chrono::seconds bound = std::chrono::seconds(15)) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, bound, [&] { return count_ >= atLeast; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int count_ = 0;
};

// Records from `target` until `good` accepts a recording (a loaded machine
// may link the recorder late and leave a take empty); gives up after a few
// takes and returns the last one.
inline Recording recordUntil(const std::string& target, double seconds,
                             const std::function<bool(const Recording&)>& good) {
    Recording rec;
    for (int take = 0; take < 4; ++take) {
        rec = recordFromNode(target, seconds);
        if (rec.ok && good(rec)) break;
    }
    return rec;
}

// The frequency of a sine in `x` (mono, at `rate`), from the median
// distance between rising zero crossings, so that gaps (a dropped cycle)
// do not skew it. 0 when there are too few periods.
inline double sineFrequency(const std::vector<float>& x, int rate) {
    std::vector<double> periods;
    double last = -1.0;
    for (std::size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0.0f && x[i] >= 0.0f && x[i] - x[i - 1] > 0.01f) {
            // Interpolated crossing position.
            const double at = double(i - 1) + double(-x[i - 1]) / double(x[i] - x[i - 1]);
            if (last >= 0.0) periods.push_back(at - last);
            last = at;
        }
    }
    if (periods.size() < 20) return 0.0;
    std::nth_element(periods.begin(), periods.begin() + std::ptrdiff_t(periods.size() / 2), periods.end());
    return rate / periods[periods.size() / 2];
}

}  // namespace velmora::test
