#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "stats/stats_base.h"
#include "stats/stats_sink.h"

// The statistics record that rides with one video frame from its arrival to
// the moment its picture is shown, dropped or replaced. Each stage stamps its
// steady-clock time; when the record is released it is stamped once more and
// handed to the sink it names (a record without a sink is destroyed).
//
// Written by one thread at a time: the channel's engine thread, then the
// decoding thread, then the painter's thread.
struct VideoFrameStats : public StatsBase {
    using TimePoint = std::chrono::steady_clock::time_point;

    std::uint32_t frameId = 0;
    float frameRate = 0.0f;
    bool idr = false;

    TimePoint arrival{};      // first byte or chunk of the frame
    TimePoint reassembled{};  // complete and header-parsed
    TimePoint queued{};       // pushed on the decoding queue
    TimePoint decodeStart{};  // popped by the decoding engine
    TimePoint decoded{};      // picture published
    TimePoint released{};     // taken off by the painter, or dropped
    std::chrono::system_clock::time_point releasedWall{};

    std::shared_ptr<StatsSink> sink;

    std::unique_ptr<StatsBase> clone() const override { return std::make_unique<VideoFrameStats>(*this); }

    // Stamps the release and gives the record to its sink; without a sink the
    // record is destroyed.
    static void Release(std::unique_ptr<VideoFrameStats> record) {
        if (!record) {
            return;
        }
        auto sink = std::move(record->sink);
        if (!sink) {
            return;
        }
        record->released = std::chrono::steady_clock::now();
        record->releasedWall = std::chrono::system_clock::now();
        std::unique_ptr<StatsBase> base = std::move(record);
        sink->pushStat(base);
    }
};

// Makes the record of each new frame of one stream. Any thread.
class VideoStatsBuilder {
  public:
    explicit VideoStatsBuilder(std::shared_ptr<StatsSink> sink) : m_Sink(std::move(sink)) {}
    virtual ~VideoStatsBuilder() = default;

    virtual std::unique_ptr<VideoFrameStats> Build() {
        auto record = std::make_unique<VideoFrameStats>();
        record->sink = m_Sink;
        return record;
    }
    const std::shared_ptr<StatsSink>& GetSink() const { return m_Sink; }

  private:
    std::shared_ptr<StatsSink> m_Sink;
};
