// The state behind one PipeWireAudioSystem: the connection to PipeWire (made
// on first use, again by the dispatch thread after PipeWire went away), the
// registry of audio nodes and the "default" metadata, the snapshot property
// calls read, and the listeners of the system object with the thread that
// notifies them.
#pragma once

#include "velmora/hal/PipeWireAudioSystem.h"
#include "PipeWireInternal.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::hal {

struct PipeWireAudioSystem::Impl final : pwimpl::NodeDirectory {
    using Loop = pwimpl::Loop;
    using NodeInfo = pwimpl::NodeInfo;

    // One bound audio node; lives on the loop thread.
    struct BoundNode {
        Impl* owner = nullptr;
        uint32_t id = 0;
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
        NodeInfo info;
        bool haveInfo = false;
        bool enumSeen = false;
        // Callers see the node once its info and first params are in, so a
        // capture never starts from a half-known format.
        int readySeq = -1;
        bool ready = false;
    };

    struct Listener {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        std::shared_ptr<Executor> executor;
        PropertyListener fn;
        std::shared_ptr<std::atomic<bool>> active;
        bool forwarded = false;
        ListenerID hostID = 0;
    };

    Impl(std::shared_ptr<HostClient> hostClient, std::chrono::milliseconds timeout);
    ~Impl() override;

    std::shared_ptr<Loop> loop() const { return loop_; }
    std::chrono::milliseconds timeout() const { return timeout_; }

    // --- connection -----------------------------------------------------------

    // Answers at once whenever a connection was made (or tried) before: a
    // reconnect runs on the dispatch thread, and callers meanwhile answer
    // kAudioHardwareNotRunningError. A reconnect holds the connect mutex
    // through two round trips, each bounded only by the timeout, so the
    // receiver's pushes or the main thread must never queue behind it. Only
    // the very first use connects in the caller: there is nothing to answer
    // before it, and callers that arrive meanwhile wait for that one.
    OSStatus ensureConnected();

    // Asks the dispatch thread to connect again soon; never waits for it.
    void requestReconnect();

    // With connectMutex_ held (only the first caller and the dispatch thread
    // connect).
    OSStatus connectLocked();
    bool roundTripLocked(std::chrono::steady_clock::time_point start);
    void teardownLocked();
    void destroyMetadataLocked();

    // --- loop-thread callbacks ----------------------------------------------------

    // The registry watcher of the connection (RegistryWatcher.h) hands its
    // events to the three below.
    struct Watcher;
    void globalAdded(uint32_t id, const char* type, const spa_dict* props);
    void globalRemoved(uint32_t id);
    void syncDone(int seq);
    static void onCoreError(void* data, uint32_t id, int, int res, const char*);
    static void onNodeInfo(void* data, const pw_node_info* info);
    static void onNodeParam(void* data, int, uint32_t id, uint32_t index, uint32_t, const spa_pod* param);
    static int onMetadataProperty(void* data, uint32_t subject, const char* key, const char*, const char* value);
    static const pw_metadata_events& metadataEvents();
    void publishNode(const BoundNode& node);

    // With stateMutex_ held: queues notifications for what changed since the
    // last commit.
    void commitStateLocked();
    AudioObjectID defaultInputLocked() const;
    // With stateMutex_ held: a device takes input, yet none is the default.
    bool defaultInputMissingLocked() const;

    // On the dispatch thread, while connected: PipeWire does not pass every
    // change of a metadata to every client bound to it (a change made while
    // another client's bind is being answered reaches only that client), so
    // while a default input is missing the "default" metadata is bound
    // afresh now and then, which sends its current entries again.
    void rereadMissingDefault();
    // On the dispatch thread, while connected: when the default input asked
    // for is a device there, yet a second later the effective one is still
    // another, its change may have been lost the same way; the metadata is
    // read again, once for each new request.
    void rereadLaggingDefault();
    // With the loop lock held, while connected: binds the "default" metadata
    // again, so that its current entries are sent afresh. False when the
    // bind failed (there is no metadata until the registry announces it).
    bool rebindMetadataLocked();

    // --- notifications ------------------------------------------------------------

    void dispatchLoop();
    bool hasSystemListeners();
    void deliver(AudioObjectPropertySelector selector);

    // --- look-ups -----------------------------------------------------------------

    OSStatus lookupNode(AudioObjectID id, NodeInfo* out) override;

    // 0 and whether the node is a plug-in device, or the lookupNode errors.
    OSStatus nodeKind(AudioObjectID id, bool* plugIn);
    std::vector<AudioObjectID> deviceIDs();
    AudioObjectID defaultInput();
    AudioObjectID deviceForName(const std::string& name);
    std::shared_ptr<HostClient> hostClient();
    OSStatus setDefaultInput(AudioObjectID device);

    // --- listeners ------------------------------------------------------------------

    ListenerID addListener(Listener l);
    bool takeListener(AudioObjectID object, const AudioObjectPropertyAddress& address, ListenerID id, Listener* out);

private:
    std::shared_ptr<Loop> loop_;
    std::mutex hostMutex_;
    std::shared_ptr<HostClient> host_;
    const std::chrono::milliseconds timeout_;

    // Held by whoever connects: the first caller, later the dispatch thread.
    std::mutex connectMutex_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> firstConnectDone_{false};

    // Guarded by the loop lock.
    pw_core* core_ = nullptr;
    spa_hook coreListener_{};
    std::unique_ptr<Watcher> watcher_;
    pw_proxy* metadata_ = nullptr;
    spa_hook metadataListener_{};
    uint32_t metadataID_ = SPA_ID_INVALID;
    // When the metadata was last bound, and how often it was bound again
    // since a default input was last known.
    std::chrono::steady_clock::time_point metadataBoundAt_{};
    int metadataRereads_ = 0;
    std::map<uint32_t, std::unique_ptr<BoundNode>> bound_;
    int syncSeq_ = 0;
    bool syncDone_ = false;
    bool coreFailed_ = false;

    // The snapshot property calls read. Lock order: loop lock, stateMutex_,
    // queueMutex_.
    std::mutex stateMutex_;
    std::map<AudioObjectID, NodeInfo> nodes_;
    std::string defaultSourceName_;
    // The default input asked for (by Velmora or any other program, through
    // PipeWire's configured key), since when, and whether the metadata was
    // read again for it because the session manager's answer never came.
    std::string configuredSourceName_;
    std::chrono::steady_clock::time_point configuredChangedAt_{};
    bool configuredReread_ = false;
    std::vector<AudioObjectID> publishedDevices_;
    AudioObjectID publishedDefault_ = kAudioObjectUnknown;

    std::mutex listenerMutex_;
    std::map<ListenerID, Listener> listeners_;
    ListenerID nextListenerID_ = 1;

    std::mutex queueMutex_;
    std::condition_variable queueCv_;
    std::vector<AudioObjectPropertySelector> pending_;
    bool reconnectRequested_ = false;
    bool stopping_ = false;
    std::thread dispatcher_;
};

}  // namespace velmora::hal
