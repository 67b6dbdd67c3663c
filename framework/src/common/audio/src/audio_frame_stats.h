#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "protocols/src/kufp/udp_frame.h"
#include "stats/stats_base.h"
#include "stats/stats_sink.h"

// The statistics record that rides with one audio frame from its arrival to
// the moment the player took its samples. Readings are steady-clock ticks
// (nanoseconds); 0 means "not taken". When the frame is destroyed the record
// is stamped complete and handed to its sink (a record without a sink is
// simply destroyed).
//
// Written by the audio-out engine thread only.
struct AudioFrameStats : public StatsBase {
    // Network part, filled by the channel just before the frame is played.
    std::int64_t frame_received = 0;
    std::uint32_t frame_emitted = 0;
    std::uint8_t fid = 0;

    // Record part: running index and the creation and completion times.
    std::uint64_t index = 0;
    std::chrono::steady_clock::time_point created{};
    std::chrono::system_clock::time_point createdWall{};
    std::chrono::steady_clock::time_point completed{};
    std::chrono::system_clock::time_point completedWall{};
    std::shared_ptr<StatsSink> sink;

    // Audio part. The jitter readings are never taken on the audio-out road.
    std::int64_t jitter_put = 0;
    std::int64_t jitter_get = 0;
    std::int64_t decode_start = 0;
    std::int64_t decode_end = 0;
    std::int64_t play_start = 0;
    std::int64_t play_end = 0;

    std::unique_ptr<StatsBase> clone() const override { return std::make_unique<AudioFrameStats>(*this); }

    static std::int64_t Now() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

// A frame received over KTFP: the network and audio parts.
struct AudioTcpFrameStats : public AudioFrameStats {
    std::unique_ptr<StatsBase> clone() const override { return std::make_unique<AudioTcpFrameStats>(*this); }
};

// A frame reassembled from KUFP chunks: the reassembly times as well.
struct AudioUdpFrameStats : public AudioFrameStats {
    UdpFrameTimingStats udp;
    std::unique_ptr<StatsBase> clone() const override { return std::make_unique<AudioUdpFrameStats>(*this); }
};

// Makes the record of each new frame of one stream: the next index, the
// creation times, the link to the sink. Any thread.
template <typename Record>
class AudioStatsBuilder {
  public:
    explicit AudioStatsBuilder(std::shared_ptr<StatsSink> sink) : m_Sink(std::move(sink)) {}
    virtual ~AudioStatsBuilder() = default;

    virtual std::unique_ptr<Record> Build() {
        auto record = std::make_unique<Record>();
        record->index = m_NextIndex.fetch_add(1);
        record->created = std::chrono::steady_clock::now();
        record->createdWall = std::chrono::system_clock::now();
        record->sink = m_Sink;
        return record;
    }
    const std::shared_ptr<StatsSink>& GetSink() const { return m_Sink; }

  private:
    std::shared_ptr<StatsSink> m_Sink;
    std::atomic<std::uint64_t> m_NextIndex{0};
};

// Stamps the completion and gives the record to its sink.
template <typename Record>
void ReleaseAudioStats(std::unique_ptr<Record> record) {
    if (!record || !record->sink) {
        return;
    }
    auto sink = std::move(record->sink);
    record->completed = std::chrono::steady_clock::now();
    record->completedWall = std::chrono::system_clock::now();
    std::unique_ptr<StatsBase> base = std::move(record);
    sink->pushStat(base);
}
