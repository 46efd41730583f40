// Client side of velmora-halhost's Unix socket: property calls on plug-in
// objects from other processes. The object IDs used here are the ones clients
// see: a plug-in device's ID is the PipeWire global ID of the node the host
// publishes for it.
//
// Every call is one request and one reply with a bounded timeout, so a caller
// on a latency-sensitive thread (the receiver's push) is never held longer
// than one round trip plus the timeout. When no host listens, calls fail with
// kAudioHardwareNotRunningError and the next call tries to connect again.
// When a host listens but lets a call run into its timeout (stopped or
// stuck), calls fail with kAudioHardwareNotRunningError at once, without
// waiting, until a background probe sees the host answer again; the probe
// looks every 100 ms, so calls work again within that of the host answering.
// Thread-safe: calls from several threads are serialised on one connection.
#pragma once

#include "velmora/hal/AudioSystem.h"
#include "velmora/hal/CoreAudioTypes.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmora::hal {

class HostClient {
public:
    // The longest a call waits for the host. A round trip takes tens of
    // microseconds; this leaves room for a host that is busy (publishing a
    // device, serving a flood of other clients) on a loaded machine, and is
    // paid once per outage: after it, calls fail at once until the host
    // answers again.
    static constexpr std::chrono::milliseconds kDefaultTimeout{500};

    // `socketPath` empty: defaultSocketPath().
    explicit HostClient(std::string socketPath = {}, std::chrono::milliseconds timeout = kDefaultTimeout);
    ~HostClient();
    HostClient(const HostClient&) = delete;
    HostClient& operator=(const HostClient&) = delete;

    // $XDG_RUNTIME_DIR/velmora/halhost.sock
    static std::string defaultSocketPath();
    // The socket of the host this client calls.
    std::string socketPath() const;

    // The same contract as AudioSystem's property calls. Values that are CF
    // references (names, UIDs, the push CFData) travel by value and come back
    // as new local objects, retained for the caller. An ID the host does not
    // know answers kAudioHardwareBadObjectError.
    bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address);
    OSStatus isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address, bool* outSettable);
    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                                 const void* qualifier, UInt32* outSize);
    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                             const void* qualifier, UInt32* ioSize, void* outData);
    OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                             const void* qualifier, UInt32 dataSize, const void* data);

    // The client-visible IDs of the devices the host publishes now.
    OSStatus deviceList(std::vector<AudioObjectID>* outDevices);
    // Device UID -> client-visible ID (kAudioObjectUnknown when none).
    OSStatus translateUID(const std::string& uid, AudioObjectID* outDevice);

    // Change notifications from plug-in objects, delivered on `executor`.
    // Uses a second connection that the host pushes notifications on.
    OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 std::shared_ptr<Executor> executor, PropertyListener listener, ListenerID* outID);
    OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address, ListenerID id);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::hal
