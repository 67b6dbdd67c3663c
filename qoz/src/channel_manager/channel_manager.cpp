#include "channel_manager/channel_manager.h"

#include <utility>

#include "ctrlchanv2/stream_type.h"
#include "errors/kestro_error_codes.h"
#include "logger/logger.h"

namespace QOZ {

ChannelManager::ChannelManager(StreamType streamType, std::weak_ptr<ChannelsObserver> observer,
                               std::weak_ptr<Kestro::ChannelManager::Client> quicClient,
                               std::int32_t clientId)
    : NetworkStateMachine(StreamTypeToString(streamType), clientId),
      m_Observer(std::move(observer)),
      m_QuicClient(std::move(quicClient)),
      m_Kind(ChannelManagerKind::Stream),
      m_StreamType(streamType) {}

ChannelManager::ChannelManager(ChannelManagerKind kind, std::string name, std::int32_t clientId)
    : NetworkStateMachine(std::move(name), clientId), m_Kind(kind), m_StreamType(StreamType::UNDEFINED) {}

ChannelManager::~ChannelManager() = default;

std::int32_t ChannelManager::EnableFrameDump(const std::string& /*path*/) {
    return 0;
}

std::int32_t ChannelManager::DisableFrameDump() {
    return 0;
}

void ChannelManager::OnChannelStarted() {
    Notify(NetworkState::Started);
}

void ChannelManager::OnChannelStopped() {
    const NetworkState state = GetState();
    if (state == NetworkState::Starting) {
        KLOG_WARN("Client {} : error while starting channel ({})", GetId(), GetName());
        StopAfterChannelEnded();
    } else if (state == NetworkState::Started) {
        // Left alone, the manager would stay Started with a dead channel and
        // refuse every later Start.
        KLOG_WARN("Client {} : channel stopped while started ({})", GetId(), GetName());
        StopAfterChannelEnded();
    }
    Notify(NetworkState::Stopped);
}

void ChannelManager::StopAfterChannelEnded() {
    Stop();
    // A manager whose Stop gave up before moving to Stopping would refuse the
    // final move to Stopped; take that step here. Refused (and only logged)
    // when another thread moved the machine meanwhile.
    const NetworkState state = GetState();
    if (state == NetworkState::Starting || state == NetworkState::Started) {
        Notify(NetworkState::Stopping);
    }
}

std::int32_t ChannelManager::FinishStopWithoutChannel() {
    Notify(NetworkState::Stopped);
    return CHANNEL_INVALID;
}

}  // namespace QOZ
