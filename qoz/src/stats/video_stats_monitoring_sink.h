#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "events/event_loop_abstract.h"
#include "stats/frame_stats.h"
#include "stats/stats_sink.h"

namespace QOZ {

// Watches one video stream's decode times and decode-queue reports and posts
// KestroVideoDecoderTooSlowEvent / KestroVideoDecoderQueueFullEvent when the
// decoder cannot keep up, recommending a lower frame rate.
//
// pushStat runs on the committing thread (under the consumer's MultiSink
// lock); pushQueueFullTime on the application's main thread. They share only
// the frame rate and period, kept in atomics.
class VideoStatsMonitoringSink : public StatsSink {
  public:
    static constexpr int64_t kWindowNs = 2'000'000'000;
    static constexpr uint64_t kQueueFullWindowMs = 2000;
    static constexpr std::size_t kQueueFullReports = 3;
    static constexpr float kMinimumRecommendedRate = 30.0f;
    // Records of one decision window, at most (a frame rate of 1000 Hz for
    // two seconds, doubled).
    static constexpr std::size_t kMaxWindowRecords = 4000;

    VideoStatsMonitoringSink(int32_t id, std::shared_ptr<EventLoopAbstract> events, float frameRate);
    ~VideoStatsMonitoringSink() override;

    void pushStat(std::unique_ptr<StatsBase>& record) override;
    // Main thread: one decode-queue-full report at steady-clock ns `timeNs`.
    void pushQueueFullTime(int64_t timeNs);

    float frameRate() const { return m_FrameRate.load(); }
    uint64_t threshold() const { return m_Threshold.load(); }

  private:
    void updateFrameRate(float rate);
    void evaluateDecisionWindow(int64_t spanMs);
    void evaluateQueueFullWindow(int64_t timeNs);

    int32_t m_Id;
    std::atomic<float> m_FrameRate{0.0f};
    std::atomic<uint64_t> m_FramePeriod{1};
    std::atomic<uint64_t> m_Threshold{0};
    uint64_t m_WindowSum = 0;
    int64_t m_FrameCount = 0;
    int64_t m_MaxDecode = 0;
    int64_t m_MinDecode = INT64_MAX;
    float m_AverageDecode = 0.0f;
    std::shared_ptr<EventLoopAbstract> m_Events;
    struct WindowEntry {
        int64_t created;
        int64_t finished;
    };
    std::vector<WindowEntry> m_Window;
    std::deque<int64_t> m_QueueFullTimes;
};

}  // namespace QOZ
