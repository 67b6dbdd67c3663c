#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "video/src/video_network_stats_analyzer.h"
#include "video/src/video_packet_stats.h"

// The dynamic-bitrate controller: each second it raises or lowers the video
// bitrate within [half the user's bitrate, the user's bitrate] from the
// second's drop and byte counts, and asks for each change through its
// interface. Byte counts are compared with byte counts; a target taken from
// them is turned into bits per second (x 8), the unit of the bitrate.
//
// OnNewStatsComputed on the analyzer's thread; SetMaxBitrate on the client's.
class DynamicQualityLegacy : public VideoNetworkStatsAnalyzer::Observer {
  public:
    class Interface {
      public:
        virtual ~Interface() = default;
        virtual void SendEvent(std::int32_t bitrate) = 0;
    };

    DynamicQualityLegacy(std::shared_ptr<Interface> target, std::int32_t bitrate);
    ~DynamicQualityLegacy() override;

    void OnNewStatsComputed(const VideoNetworkStatsAnalyzer::Stats& stats) override;
    void SetMaxBitrate(std::int32_t bitrate);
    float GetCurrent() const { return m_Current.load(); }

  private:
    std::weak_ptr<Interface> m_Target;
    std::atomic<float> m_Maximum;
    std::atomic<float> m_Minimum;
    std::atomic<float> m_Applied;
    std::atomic<float> m_Current;
};

// Averages, per metrics period, the streamer-to-client delay figure of every
// received video chunk (its sender timestamp minus its receive time).
class DynamicQuality : public VideoPacketStats::Observer {
  public:
    void OnPacket(std::int64_t delay, std::uint32_t size) override;
    void OnResent(std::uint64_t resent) override { (void)resent; }
    // The average since the last call; restarts from nothing.
    double TakeMetrics();

  private:
    std::mutex m_Mutex;
    double m_Count = 0.0;
    double m_Average = 0.0;
};
