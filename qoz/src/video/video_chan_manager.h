// The engine-side owner of one output's video receive channel: picks the
// transport (TCP, TLS, UDP plain or sealed), runs the channel on its own
// "VideoMngr" engine and turns every channel notification into an engine
// event. Life-cycle and request operations run on the client's thread; the
// channel on the engine thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "channel_manager/channel_manager.h"
#include "core/high_priority_engine.h"
#include "ctrlchanv2/channel_type.h"
#include "events/event_loop_abstract.h"
#include "network/ssl_context.h"
#include "stats/stats_collector.h"
#include "stats/video_stats_monitoring_sink.h"
#include "video/src/video_channel.h"
#include "video/src/video_packet_stats.h"

class CryptoFactory;

namespace QOZ {

class VideoChanManager : public ChannelManager {
  public:
    struct Endpoint {
        std::string host;
        std::uint16_t port = 0;
        ChannelType transport = ChannelType::UDP;
        bool encrypted = false;
        std::uint8_t outputId = 0;
    };
    // Streamers above this version take numbered IDR requests.
    static constexpr std::uint32_t kIdrProtocol2Version = 5090009;

    // `tlsContext` holds the session's trust settings for media TLS (the
    // process-wide client context when empty). The streaming token is never
    // logged. With a stats collector, each started channel's frame records
    // go to a stats consumer registered with it; without one the stream
    // runs without statistics.
    VideoChanManager(Endpoint endpoint, std::shared_ptr<EventLoopAbstract> loop,
                     std::shared_ptr<VideoFrameQueue> queue, std::weak_ptr<ChannelsObserver> observer,
                     std::weak_ptr<Kestro::ChannelManager::Client> quicClient, float frameRate, std::int32_t clientId,
                     std::vector<std::uint8_t> streamingToken, std::shared_ptr<CryptoFactory> cipher,
                     std::shared_ptr<VideoPacketStats::Observer> dynamicQuality, bool idrProtocol2,
                     std::shared_ptr<SslContext> tlsContext = nullptr,
                     std::shared_ptr<StatsCollector> statsCollector = nullptr);
    ~VideoChanManager() override;

    std::int32_t Start() override;
    std::int32_t Resume() override;
    std::int32_t Pause() override;
    std::int32_t Stop() override;

    std::int32_t EnableFrameDump(const std::string& path) override;
    std::int32_t DisableFrameDump() override;
    std::int32_t RequestIFrame();
    void OnVideoQueueFull();
    // Posted to the channel's engine thread; not waited for.
    std::int32_t SendVrVsync(const std::uint8_t (&record)[24]);
    void PrintStats();
    std::int32_t GetPacketCounters(std::pair<std::int32_t, std::uint64_t>* out);
    std::int32_t GetNetworkMetrics(VideoNetworkMetrics* out);
    // The moments the queue ran full (steady clock), oldest first, at most
    // kMaxQueueFullTimes.
    std::vector<std::chrono::steady_clock::time_point> GetQueueFullTimes();
    static constexpr std::size_t kMaxQueueFullTimes = 64;

  private:
    std::shared_ptr<VideoChannel> Channel();
    // The channel's stats builder for records of type T, through a new
    // consumer registered with the collector; empty without a collector or
    // when the collector refuses it.
    template <typename Consumer>
    std::shared_ptr<VideoStatsBuilder> CreateStatsBuilder();
    // Unregisters and drops the current consumer.
    void DropStatsConsumer();

    Endpoint m_Endpoint;
    std::shared_ptr<EventLoopAbstract> m_Loop;
    std::shared_ptr<VideoFrameQueue> m_Queue;
    std::shared_ptr<HighPriorityEngine> m_Engine;
    std::vector<std::uint8_t> m_Token;
    std::mutex m_ChannelMutex;
    std::shared_ptr<VideoChannel> m_Channel;
    std::shared_ptr<CryptoFactory> m_Cipher;
    std::shared_ptr<VideoPacketStats::Observer> m_DynamicQuality;
    bool m_IdrProtocol2;
    float m_FrameRate;
    std::shared_ptr<SslContext> m_TlsContext;
    std::shared_ptr<StatsCollector> m_StatsCollector;
    std::shared_ptr<StatsConsumer> m_StatsConsumer;
    std::mutex m_QueueFullMutex;
    std::weak_ptr<VideoStatsMonitoringSink> m_MonitoringSink;  // guarded by m_QueueFullMutex
    std::vector<std::chrono::steady_clock::time_point> m_QueueFullTimes;
};

}  // namespace QOZ
