#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "protocols/src/ktfp/network_frame.h"
#include "protocols/src/kufp/udp_frame.h"
#include "stats/stats_base.h"
#include "stats/stats_sink.h"

// The statistics record that rides with one video frame from its arrival to
// the moment its picture is shown, dropped or replaced. Its StatsBase part
// holds the creation (the frame first seen) and the hand-over to the sinks
// (the picture taken by the painter, or dropped); this part holds what the
// video side stamps. Every time point is steady-clock nanoseconds, 0 when not
// set. A record is made by the stream's stats builder (its stats consumer)
// as one of the two transport records below, and handed to its sink when it
// is released.
//
// Written by one thread at a time: the channel's engine thread, then the
// decoding thread, then the painter's thread.
struct VideoFrameStats : public StatsBase {
    std::uint32_t frameId = 0;
    float frameRate = 0.0f;  // Hz, set on IDR frames; 0 when not given
    bool iFrame = false;     // an IDR frame (it carried the stream attributes)
    std::int64_t queued = 0;    // pushed on the decoding queue
    std::int64_t decoding = 0;  // handed to the decoder
    std::int64_t decoded = 0;   // picture published
    std::int64_t painting = 0;  // taken by the painter

    // Stamps the hand-over and gives the record to its sink; without a sink
    // the record is destroyed. Any thread.
    static void Release(std::unique_ptr<VideoFrameStats> record) {
        std::unique_ptr<StatsBase> base = std::move(record);
        CommitStats(base);
    }

  protected:
    VideoFrameStats() = default;
    VideoFrameStats(const VideoFrameStats&) = default;
    VideoFrameStats& operator=(const VideoFrameStats&) = default;
};

// The transport parts of a record; null when the record has none.
inline NetworkFrame::Stats* NetworkStatsOf(VideoFrameStats* record) {
    return dynamic_cast<NetworkFrame::Stats*>(record);
}
inline UdpFrame::Stats* UdpStatsOf(VideoFrameStats* record) {
    return dynamic_cast<UdpFrame::Stats*>(record);
}

// The record of a frame received over KTFP (TCP, TLS) or read from a file;
// `received` is when the frame was complete.
struct VideoTcpFrameStats : VideoFrameStats, NetworkFrame::Stats {
    std::unique_ptr<StatsBase> clone() const override { return std::make_unique<VideoTcpFrameStats>(*this); }
};

// The record of a frame received in KUFP chunks; `received` is when the
// frame was reconstructed.
struct VideoUdpFrameStats : VideoFrameStats, NetworkFrame::Stats, UdpFrame::Stats {
    std::unique_ptr<StatsBase> clone() const override { return std::make_unique<VideoUdpFrameStats>(*this); }
};

// Makes the record of each new frame of one stream, with its creation time
// set. Any thread. This base form makes TCP records that go to one sink (a
// stream without a stats consumer, tests, benchmarks); FromStatsBuilder
// takes a stream's stats consumer.
class VideoStatsBuilder {
  public:
    explicit VideoStatsBuilder(std::shared_ptr<StatsSink> sink) : m_Sink(std::move(sink)) {}
    virtual ~VideoStatsBuilder() = default;

    virtual std::unique_ptr<VideoFrameStats> Build() {
        auto record = std::make_unique<VideoTcpFrameStats>();
        record->created = StatsSteadyNowNs();
        record->createdWallClock = StatsWallNowUs();
        record->sink = m_Sink;
        return record;
    }
    const std::shared_ptr<StatsSink>& GetSink() const { return m_Sink; }

    // The records of `builder` (a stream's stats consumer, which sets the
    // creation times, the sequence number and the sink itself).
    template <typename T>
    static std::shared_ptr<VideoStatsBuilder> FromStatsBuilder(std::shared_ptr<StatsBuilder<T>> builder);

  private:
    std::shared_ptr<StatsSink> m_Sink;
};

template <typename T>
class VideoStatsBuilderAdapter : public VideoStatsBuilder {
  public:
    explicit VideoStatsBuilderAdapter(std::shared_ptr<StatsBuilder<T>> builder)
        : VideoStatsBuilder(nullptr), m_Builder(std::move(builder)) {}
    std::unique_ptr<VideoFrameStats> Build() override { return m_Builder->createStats(); }

  private:
    std::shared_ptr<StatsBuilder<T>> m_Builder;
};

template <typename T>
std::shared_ptr<VideoStatsBuilder> VideoStatsBuilder::FromStatsBuilder(std::shared_ptr<StatsBuilder<T>> builder) {
    static_assert(std::is_base_of_v<VideoFrameStats, T>, "video records only");
    if (!builder) {
        return nullptr;
    }
    return std::make_shared<VideoStatsBuilderAdapter<T>>(std::move(builder));
}
