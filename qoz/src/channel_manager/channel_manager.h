// The base of every engine-side manager that owns a network channel (stream
// managers, the control-channel manager, the VM-proxy manager): the manager's
// identity, weak links to the session's QUIC objects and the operations the
// session client calls on every manager.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "channel_manager/network_state_machine.h"
#include "ctrlchanv2/stream_type.h"

namespace Kestro::ChannelManager {
class Client;  // the session's QUIC channel-manager client
}  // namespace Kestro::ChannelManager

namespace QOZ {

class ChannelsObserver;  // receives the QUIC channel manager's callbacks

enum class ChannelManagerKind : std::int32_t {
    VmProxy = 1,
    Control = 2,
    Stream = 3,
};

// Threads: Start, Stop, Resume and Pause are called by the session client;
// OnChannelStarted and OnChannelStopped run on the channel's engine thread.
// The state machine makes each transition atomic; the weak references are
// locked for each use. Managers are shared through std::shared_ptr.
//
// What a derived manager must do:
// - Start: IsState(Stopped, true, "") or return NETWORK_STATE_INVALID; then
//   Notify(Starting), create the channel and hand it to its engine; return 0.
// - Stop: when IsStoppingOrStopped() return NETWORK_STATE_INVALID; otherwise
//   Notify(Stopping) and stop the channel. The channel's end completes the
//   move to Stopped through OnChannelStopped. A manager that finds no channel
//   returns FinishStopWithoutChannel(): no channel will ever report an end, so
//   the manager must not be left in Stopping.
class ChannelManager : public NetworkStateMachine {
  public:
    // Stream manager: named after the stream type; kind Stream.
    ChannelManager(StreamType streamType, std::weak_ptr<ChannelsObserver> observer,
                   std::weak_ptr<Kestro::ChannelManager::Client> quicClient, std::int32_t clientId);
    // Control-channel or VM-proxy manager: a fixed name, no QUIC links,
    // stream type UNDEFINED.
    ChannelManager(ChannelManagerKind kind, std::string name, std::int32_t clientId);
    ~ChannelManager() override;

    // 0 on success or a negative engine error code.
    virtual std::int32_t Start() = 0;
    virtual std::int32_t Resume() = 0;
    virtual std::int32_t Pause() = 0;
    virtual std::int32_t Stop() = 0;
    // Default: nothing to dump, 0.
    virtual std::int32_t EnableFrameDump(const std::string& path);
    virtual std::int32_t DisableFrameDump();

    // Channel's engine thread. Moves to Started; refused (and logged) when the
    // manager was told to stop meanwhile. An override calls this first.
    virtual void OnChannelStarted();
    // Channel's engine thread. Completes the move to Stopped. A channel that
    // ends while the manager is Starting (it never started) or Started (it
    // died on its own) makes the manager run its own Stop first, so that it
    // lets go of the channel, and still ends in Stopped, ready to be started
    // again.
    virtual void OnChannelStopped();

    ChannelManagerKind GetKind() const { return m_Kind; }
    StreamType GetStreamType() const { return m_StreamType; }

  protected:
    // Any thread. Empty when the session object is gone or was never given.
    std::shared_ptr<ChannelsObserver> LockObserver() const { return m_Observer.lock(); }
    std::shared_ptr<Kestro::ChannelManager::Client> LockQuicClient() const { return m_QuicClient.lock(); }

    // For a Stop that found no channel after moving to Stopping: completes the
    // move to Stopped and returns CHANNEL_INVALID.
    std::int32_t FinishStopWithoutChannel();

  private:
    // Runs the manager's Stop for a channel that ended before the manager was
    // told to stop, and makes sure the machine reached Stopping.
    void StopAfterChannelEnded();

    const std::weak_ptr<ChannelsObserver> m_Observer;
    const std::weak_ptr<Kestro::ChannelManager::Client> m_QuicClient;
    const ChannelManagerKind m_Kind;
    const StreamType m_StreamType;
};

}  // namespace QOZ
