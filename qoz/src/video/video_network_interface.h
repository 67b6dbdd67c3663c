// Connects the video path's network judgement to the engine: the analyzer
// reads the video channel's counters and the streamer's capture statistics
// through it; bitrate changes and network-state changes become engine events
// and metrics. Runs on the analyzer's ("StatsAnalyzer") thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "events/event_loop_abstract.h"
#include "video/src/dynamic_quality.h"
#include "video/src/video_network_notifications.h"
#include "video/src/video_network_stats_analyzer.h"

namespace QOZ {

class VideoChanManager;

// Where the streamer's capture statistics are asked for (the control-channel
// manager): the reply comes later, on another thread. Negative: refused.
class CaptureStatisticsSource {
  public:
    virtual ~CaptureStatisticsSource() = default;
    virtual std::int32_t RequestStatistics(std::function<void(const QuendorStats&)> reply) = 0;
};

// The client's metric metadata: copied into every metric sent from here.
struct MetricMetadata {
    std::mutex mutex;
    nlohmann::json value = nlohmann::json::object();
};

class VideoNetworkInterface : public VideoNetworkStatsAnalyzer::Interface,
                              public DynamicQualityLegacy::Interface,
                              public VideoNetworkNotifications::Observer {
  public:
    // Receives each finished metric document; empty: the process-wide metric
    // sender (queued while none is installed).
    using MetricSender = std::function<void(nlohmann::json metric)>;
    static constexpr std::chrono::milliseconds kReplyTimeout{1000};

    VideoNetworkInterface(std::weak_ptr<VideoChanManager> video, std::weak_ptr<CaptureStatisticsSource> capture,
                          std::shared_ptr<EventLoopAbstract> loop, std::weak_ptr<MetricMetadata> metadata,
                          std::int32_t clientId, MetricSender sender = {});

    std::int32_t GetNetworkMetrics(VideoNetworkMetrics& out) override;
    // Waits at most kReplyTimeout; a later reply is dropped and never writes
    // into `out`.
    std::int32_t GetVmMetrics(QuendorStats& out) override;
    void SendEvent(std::int32_t bitrate) override;
    void SendEvent(std::int32_t previous, std::int32_t next) override;

  private:
    void SendMetric(nlohmann::json values);

    std::weak_ptr<VideoChanManager> m_Video;
    std::weak_ptr<CaptureStatisticsSource> m_Capture;
    std::shared_ptr<EventLoopAbstract> m_Loop;
    std::weak_ptr<MetricMetadata> m_Metadata;
    std::int32_t m_ClientId;
    MetricSender m_Sender;
};

}  // namespace QOZ
