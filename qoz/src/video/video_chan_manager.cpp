#include "video/video_chan_manager.h"

#include <sys/socket.h>

#include "crypto/crypto_factory.h"
#include "errors/kestro_error_codes.h"
#include "events/kestro_event.h"
#include "logger/logger.h"
#include "stats/stats_consumers.h"
#include "streaming_capabilities/stream_interface.h"
#include "video/src/video_tcp_channel.h"
#include "video/src/video_udp_channel.h"

namespace QOZ {

VideoChanManager::VideoChanManager(Endpoint endpoint, std::shared_ptr<EventLoopAbstract> loop,
                                   std::shared_ptr<VideoFrameQueue> queue, std::weak_ptr<ChannelsObserver> observer,
                                   std::weak_ptr<Kestro::ChannelManager::Client> quicClient, float frameRate,
                                   std::int32_t clientId, std::vector<std::uint8_t> streamingToken,
                                   std::shared_ptr<CryptoFactory> cipher,
                                   std::shared_ptr<VideoPacketStats::Observer> dynamicQuality, bool idrProtocol2,
                                   std::shared_ptr<SslContext> tlsContext,
                                   std::shared_ptr<StatsCollector> statsCollector)
    : ChannelManager(StreamType::VIDEO, std::move(observer), std::move(quicClient), clientId),
      m_Endpoint(std::move(endpoint)),
      m_Loop(std::move(loop)),
      m_Queue(std::move(queue)),
      m_Engine(std::make_shared<HighPriorityEngine>("VideoMngr")),
      m_Token(std::move(streamingToken)),
      m_Cipher(std::move(cipher)),
      m_DynamicQuality(std::move(dynamicQuality)),
      m_IdrProtocol2(idrProtocol2),
      m_FrameRate(frameRate),
      m_TlsContext(std::move(tlsContext)),
      m_StatsCollector(std::move(statsCollector)) {}

VideoChanManager::~VideoChanManager() {
    std::shared_ptr<VideoChannel> channel;
    {
        std::lock_guard lock(m_ChannelMutex);
        channel = std::move(m_Channel);
    }
    if (channel) {
        m_Engine->Remove(channel);
    }
    m_Engine->stop();
    DropStatsConsumer();
}

template <typename Consumer>
std::shared_ptr<VideoStatsBuilder> VideoChanManager::CreateStatsBuilder() {
    if (!m_StatsCollector) {
        KLOG_WARN("({}) No stats collector available", GetId());
        return nullptr;
    }
    auto consumer = std::make_shared<Consumer>(GetId(), m_Loop, m_FrameRate);
    if (m_StatsCollector->addConsumer(consumer) < 0) {
        return nullptr;
    }
    DropStatsConsumer();
    m_StatsConsumer = consumer;
    {
        std::lock_guard lock(m_QueueFullMutex);
        m_MonitoringSink = consumer->monitoringSink();
    }
    return VideoStatsBuilder::FromStatsBuilder(
        std::static_pointer_cast<StatsBuilder<typename Consumer::Record>>(consumer));
}

void VideoChanManager::DropStatsConsumer() {
    if (m_StatsCollector && m_StatsConsumer) {
        m_StatsCollector->removeConsumer(m_StatsConsumer);
    }
    m_StatsConsumer.reset();
    std::lock_guard lock(m_QueueFullMutex);
    m_MonitoringSink.reset();
}

std::shared_ptr<VideoChannel> VideoChanManager::Channel() {
    std::lock_guard lock(m_ChannelMutex);
    return m_Channel;
}

std::int32_t VideoChanManager::Start() {
    if (!IsState(NetworkState::Stopped, true, "")) {
        return NETWORK_STATE_INVALID;
    }
    Notify(NetworkState::Starting);
    const std::int32_t clientId = GetId();
    const std::uint8_t outputId = m_Endpoint.outputId;
    auto stream = std::make_shared<StreamInterface>(m_Loop, clientId, outputId);
    const std::uint8_t protocol = m_IdrProtocol2 ? 2 : 1;
    KLOG_INFO("Using iframe request proto v{}", protocol);
    std::weak_ptr<EventLoopAbstract> weakLoop = m_Loop;
    auto callback = [weakLoop, clientId, outputId](VideoChannelNotification notification) {
        if (auto loop = weakLoop.lock()) {
            loop->PostEvent(MakeKestroEvent(KestroVideoChannelNotifyEvent{clientId, notification, outputId, 0}));
        }
    };
    const std::set<std::int32_t> families = {AF_INET, AF_INET6};
    std::shared_ptr<VideoChannel> channel;
    if (m_Endpoint.transport == ChannelType::TCP) {
        KLOG_INFO("({}) video: using {}TCP", clientId, m_Endpoint.encrypted ? "SSL encrypted " : "");
        auto statsBuilder = CreateStatsBuilder<VideoTcpStatsConsumer>();
        if (m_Endpoint.encrypted) {
            SslContext& context = m_TlsContext ? *m_TlsContext : TlsClientContext();
            channel = std::make_shared<VideoSslTcpChannel>(m_Endpoint.host, m_Endpoint.port, context, outputId,
                                                           protocol, m_Queue, m_Token, callback, stream,
                                                           statsBuilder, families);
        } else {
            channel = std::make_shared<VideoTcpChannel>(m_Endpoint.host, m_Endpoint.port, outputId, protocol, m_Queue,
                                                        m_Token, callback, stream, statsBuilder, families);
        }
    } else {
        KLOG_INFO("({}) video: using UDP", clientId);
        auto statsBuilder = CreateStatsBuilder<VideoUdpStatsConsumer>();
        channel = std::make_shared<VideoUdpChannel>(m_Endpoint.host, m_Endpoint.port, outputId, protocol, m_Queue,
                                                    m_Token, m_Endpoint.encrypted ? m_Cipher : nullptr, callback,
                                                    stream, statsBuilder, m_DynamicQuality, families);
    }
    {
        std::lock_guard lock(m_ChannelMutex);
        m_Channel = channel;
    }
    m_Engine->start();
    m_Engine->Add(channel);
    return 0;
}

std::int32_t VideoChanManager::Resume() {
    if (!IsState(NetworkState::Started, true, "")) {
        return NETWORK_STATE_INVALID;
    }
    auto channel = Channel();
    if (!channel) {
        return CHANNEL_INVALID;
    }
    if (!channel->setPaused(false)) {
        return MESSAGE_FAILED_TO_SEND;
    }
    return RequestIFrame();
}

std::int32_t VideoChanManager::Pause() {
    if (!IsState(NetworkState::Started, true, "")) {
        return NETWORK_STATE_INVALID;
    }
    auto channel = Channel();
    if (!channel) {
        return CHANNEL_INVALID;
    }
    return channel->setPaused(true) ? 0 : MESSAGE_FAILED_TO_SEND;
}

std::int32_t VideoChanManager::Stop() {
    auto channel = Channel();
    if (!channel) {
        return CHANNEL_INVALID;
    }
    if (IsStoppingOrStopped()) {
        return NETWORK_STATE_INVALID;
    }
    Notify(NetworkState::Stopping);
    {
        std::lock_guard lock(m_ChannelMutex);
        m_Channel.reset();
    }
    m_Engine->Remove(channel);
    m_Engine->stop();
    DropStatsConsumer();
    return 0;
}

std::int32_t VideoChanManager::EnableFrameDump(const std::string& path) {
    auto channel = Channel();
    if (!channel) {
        return CHANNEL_INVALID;
    }
    if (IsStoppingOrStopped()) {
        return NETWORK_STATE_INVALID;
    }
    return channel->StartStreamDump(path);
}

std::int32_t VideoChanManager::DisableFrameDump() {
    auto channel = Channel();
    if (!channel) {
        return CHANNEL_INVALID;
    }
    if (IsStoppingOrStopped()) {
        return NETWORK_STATE_INVALID;
    }
    return channel->StopStreamDump() ? 0 : -1;
}

std::int32_t VideoChanManager::RequestIFrame() {
    auto channel = Channel();
    if (!channel) {
        return CHANNEL_INVALID;
    }
    if (!IsState(NetworkState::Started, true, "")) {
        return NETWORK_STATE_INVALID;
    }
    if (!channel->AskForIdrFrameAsync()) {
        KLOG_WARN("({}) IFrame request rejected", GetId());
        return CALL_REJECTED;
    }
    return 0;
}

void VideoChanManager::OnVideoQueueFull() {
    std::lock_guard lock(m_QueueFullMutex);
    if (m_QueueFullTimes.size() == kMaxQueueFullTimes) {
        m_QueueFullTimes.erase(m_QueueFullTimes.begin());
    }
    const auto now = std::chrono::steady_clock::now();
    m_QueueFullTimes.push_back(now);
    if (const auto sink = m_MonitoringSink.lock()) {
        sink->pushQueueFullTime(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
    }
}

std::vector<std::chrono::steady_clock::time_point> VideoChanManager::GetQueueFullTimes() {
    std::lock_guard lock(m_QueueFullMutex);
    return m_QueueFullTimes;
}

std::int32_t VideoChanManager::SendVrVsync(const std::uint8_t (&record)[24]) {
    if (!IsState(NetworkState::Started, true, "")) {
        return NETWORK_STATE_INVALID;
    }
    auto channel = Channel();
    if (!channel) {
        return CHANNEL_INVALID;
    }
    if (!m_Engine->isStarted()) {
        return CALL_REJECTED;
    }
    std::array<std::uint8_t, 24> copy;
    std::copy(std::begin(record), std::end(record), copy.begin());
    std::weak_ptr<VideoChannel> weak = channel;
    m_Engine->CallCb(std::weak_ptr<::Channel>(channel), BaseEngine::Function([weak, copy] {
                         if (auto target = weak.lock()) {
                             std::uint8_t bytes[24];
                             std::copy(copy.begin(), copy.end(), bytes);
                             target->SendVrVsync(bytes);
                         }
                     }));
    return 0;
}

void VideoChanManager::PrintStats() {
    auto channel = Channel();
    if (channel && IsState(NetworkState::Started, false, "")) {
        channel->PrintStats();
    }
}

std::int32_t VideoChanManager::GetPacketCounters(std::pair<std::int32_t, std::uint64_t>* out) {
    if (!IsState(NetworkState::Started, true, "")) {
        return NETWORK_STATE_INVALID;
    }
    auto channel = Channel();
    if (!channel) {
        return CHANNEL_INVALID;
    }
    if (out != nullptr) {
        *out = channel->GetPacketCounters();
    }
    return 0;
}

std::int32_t VideoChanManager::GetNetworkMetrics(VideoNetworkMetrics* out) {
    if (!IsState(NetworkState::Started, true, "")) {
        return NETWORK_STATE_INVALID;
    }
    auto channel = Channel();
    if (!channel) {
        return CHANNEL_INVALID;
    }
    return out != nullptr ? channel->GetNetworkMetrics(*out) : -1;
}

}  // namespace QOZ
