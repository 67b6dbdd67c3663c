// The per-channel stats consumers: each is its channel's record source
// (StatsBuilder) and, on every tick of the stats collector, turns the records
// committed since the previous tick into histograms and posts two reports
// (whole session, last period) as KestroClientChannelStatsEvent.
//
// createStats runs on the channel's one producing thread; consumeStats on
// the collector's thread. Records reach the consumer through its MultiSink.
#pragma once

#include <atomic>
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "errors/kestro_error_codes.h"
#include "events/event_loop_abstract.h"
#include "logger/logger.h"
#include "stats/channel_stats_report.h"
#include "stats/frame_stats.h"
#include "stats/stats_collector.h"
#include "stats/stats_csv_logger.h"
#include "stats/stats_histogram.h"
#include "stats/stats_list_sink.h"
#include "stats/video_stats_monitoring_sink.h"

namespace QOZ {

// What a record type's consumer reads of it: its name, histogram names, the
// samples of one record, and its CSV file.
template <typename T>
struct StatsConsumerTraits;

namespace StatsRules {

// (end - start) / 1000, when both are set and end is not before start.
inline bool Microseconds(int64_t start, int64_t end, double& out) {
    // An unset point or a reversed pair yields no sample. Example: start 1,000,000 ns and end
    // 3,500,000 ns give 2500.
    if (start == 0 || end == 0 || end < start) {
        return false;
    }
    // The nanosecond difference is truncated to whole microseconds before becoming a double.
    out = static_cast<double>(static_cast<uint64_t>((end - start) / 1000));
    return true;
}

template <typename T>
void PushAudio(const T& c, const T* p, std::vector<double>* samples) {
    // Audio deltas are taken against the previous record, so the very first record a consumer ever
    // sees adds no samples.
    if (p == nullptr) {
        return;
    }
    int64_t reception = 0;
    // Reception and network samples need both arrival times; emission and frame-id samples are
    // pushed for every record once a previous record exists.
    bool hasReception = c.received != 0 && p->received != 0;
    if (hasReception) {
        reception = (c.received - p->received) / 1000;
        samples[0].push_back(static_cast<double>(reception));
    }
    // Taken in uint32_t, so a wrapped counter still gives the forward distance: previous
    // 4294967290 and current 5 give 11.
    const uint32_t emission = c.emitted - p->emitted;
    samples[1].push_back(static_cast<double>(emission));
    if (hasReception) {
        // The reception gap minus the emission gap; it is negative when frames arrive closer
        // together than they were sent.
        samples[2].push_back(static_cast<double>(reception - static_cast<int64_t>(emission)));
    }
    // Cut to 8 bits, so 254 followed by 2 gives 4 and a repeated id gives 0.
    samples[3].push_back(static_cast<double>(static_cast<uint8_t>(c.frameId - p->frameId)));
    // Jitter and decoder durations lie within the current record, and each needs both of its
    // points set.
    if (c.jitterPut != 0 && c.jitterGet != 0) {
        samples[4].push_back(static_cast<double>((c.jitterGet - c.jitterPut) / 1000));
    }
    if (c.decodeStart != 0 && c.decodeEnd != 0) {
        samples[5].push_back(static_cast<double>((c.decodeEnd - c.decodeStart) / 1000));
    }
}

}  // namespace StatsRules

template <>
struct StatsConsumerTraits<AudioTcpFrameStats> {
    static constexpr std::size_t kHistograms = 6;
    static const char* Name() { return "audio_out"; }
    static const std::vector<std::string>& HistogramNames();
    static void Push(const AudioTcpFrameStats& c, const AudioTcpFrameStats* p, std::vector<double>* samples) {
        StatsRules::PushAudio(c, p, samples);
    }
    static const char* FileName() { return "audio_stats_tcp"; }
    static std::vector<std::string> Columns();
    static std::vector<uint64_t> Row(const AudioTcpFrameStats& r);
};

template <>
struct StatsConsumerTraits<AudioUdpFrameStats> {
    static constexpr std::size_t kHistograms = 6;
    static const char* Name() { return "audio_out"; }
    static const std::vector<std::string>& HistogramNames();
    static void Push(const AudioUdpFrameStats& c, const AudioUdpFrameStats* p, std::vector<double>* samples) {
        StatsRules::PushAudio(c, p, samples);
    }
    static const char* FileName() { return "audio_stats_udp"; }
    static std::vector<std::string> Columns();
    static std::vector<uint64_t> Row(const AudioUdpFrameStats& r);
};

template <>
struct StatsConsumerTraits<VideoTcpFrameStats> {
    static constexpr std::size_t kHistograms = 3;
    static const char* Name() { return "video"; }
    static const std::vector<std::string>& HistogramNames();
    // Video samples come from one record alone, so the previous record is ignored; the overall
    // sample runs from creation to finished.
    static void Push(const VideoTcpFrameStats& c, const VideoTcpFrameStats*, std::vector<double>* samples) {
        double v;
        if (StatsRules::Microseconds(c.created, c.received, v)) samples[0].push_back(v);
        if (StatsRules::Microseconds(c.decoding, c.decoded, v)) samples[1].push_back(v);
        if (StatsRules::Microseconds(c.created, c.finished, v)) samples[2].push_back(v);
    }
    static const char* FileName() { return "video_stats_tcp"; }
    static std::vector<std::string> Columns();
    static std::vector<uint64_t> Row(const VideoTcpFrameStats& r);
};

template <>
struct StatsConsumerTraits<VideoUdpFrameStats> {
    static constexpr std::size_t kHistograms = 4;
    static const char* Name() { return "video"; }
    static const std::vector<std::string>& HistogramNames();
    static void Push(const VideoUdpFrameStats& c, const VideoUdpFrameStats*, std::vector<double>* samples) {
        double v;
        if (StatsRules::Microseconds(c.created, c.received, v)) samples[0].push_back(v);
        if (StatsRules::Microseconds(c.decryptStart, c.decryptEnd, v)) samples[1].push_back(v);
        if (StatsRules::Microseconds(c.decoding, c.decoded, v)) samples[2].push_back(v);
        if (StatsRules::Microseconds(c.created, c.finished, v)) samples[3].push_back(v);
    }
    static const char* FileName() { return "video_stats_udp"; }
    static std::vector<std::string> Columns();
    static std::vector<uint64_t> Row(const VideoUdpFrameStats& r);
};

// N must equal the traits' histogram count so that the samples array, the histograms and the names
// list line up index by index.
template <typename T, std::size_t N, bool CsvLogging>
class GenericStatsConsumer : public StatsBuilder<T>, public StatsConsumer {
    using Traits = StatsConsumerTraits<T>;
    static_assert(Traits::kHistograms == N, "histogram count of the record type");

  public:
    using Record = T;

    // The list sink is attached to the MultiSink at construction, before any record can be created
    // with m_Sink.
    GenericStatsConsumer(int32_t id, std::shared_ptr<EventLoopAbstract> events)
        : m_Id(id), m_Events(std::move(events)) {
        m_Sink->AddSink(m_ListSink);
    }

    // Producer thread.
    std::unique_ptr<T> createStats() override {
        // Each record gets a rising index, steady and wall creation times, and the shared sink;
        // the wall time later sets the reports' start and end.
        auto record = std::make_unique<T>();
        record->index = m_NextIndex.fetch_add(1, std::memory_order_relaxed);
        record->created = StatsSteadyNowNs();
        record->createdWallClock = StatsWallNowUs();
        record->sink = m_Sink;
        return record;
    }

    // Collector thread.
    void consumeStats() override {
        // TakeStats hands over the records committed since the last call; with none, no report is
        // posted for this tick.
        std::vector<std::unique_ptr<StatsBase>> taken = m_ListSink->TakeStats();
        if (taken.empty()) {
            return;
        }
        std::array<std::vector<double>, N> samples;
        for (auto& s : samples) {
            s.reserve(taken.size());
        }
        // Report bounds are the wall-clock creation times of the first and last taken records; a
        // null entry gives 0.
        const int64_t first = taken.front() ? taken.front()->createdWallClock : 0;
        const int64_t last = taken.back() ? taken.back()->createdWallClock : 0;
        // Fixed on the first non-empty tick and kept afterwards; if that first time is 0 it is set
        // again on a later tick.
        if (m_SessionStart == 0) {
            m_SessionStart = first;
        }
        for (auto& entry : taken) {
            // An entry of another StatsBase type casts to null, is skipped and stays owned by
            // taken.
            T* record = dynamic_cast<T*>(entry.get());
            if (record == nullptr) {
                KLOG_WARN("Got null stats");
                continue;
            }
            // m_Previous carries across ticks, so a period's first record is compared with the
            // last record of the period before.
            Traits::Push(*record, m_Previous.get(), samples.data());
            if constexpr (CsvLogging) {
                writeCsvRow(*record);
            }
            // Ownership moves from taken to m_Previous, which frees its former record; each record
            // lives until the next one replaces it.
            entry.release();
            m_Previous.reset(record);
        }
        // Each sample list is sorted ascending before both histograms receive it.
        for (auto& s : samples) {
            std::sort(s.begin(), s.end());
        }
        // m_Cumulative is a member kept across ticks, while period is fresh on each call, so only
        // the session histograms have been given samples before this tick.
        report(ChannelStatsReport::kSession, m_SessionStart, last, m_Cumulative, samples);
        std::array<StatsHistogram, N> period;
        report(ChannelStatsReport::kPeriod, first, last, period, samples);
    }

    const std::shared_ptr<MultiSink>& sink() const { return m_Sink; }

    // With CsvLogging: every consumed record also becomes one row of
    // "<folder>/<file name>_<suffix>.csv". 0 or CALL_REJECTED.
    int openCsv(const std::string& folder, int64_t suffix) {
        // With CsvLogging false, as in all four aliases below, this returns CALL_REJECTED.
        if constexpr (CsvLogging) {
            return m_Csv.open(folder, Traits::FileName(), suffix, Traits::Columns());
        }
        return CALL_REJECTED;
    }

  protected:
    std::shared_ptr<MultiSink> m_Sink = std::make_shared<MultiSink>();

  private:
    void writeCsvRow(const T& record) { m_Csv.writeRow(Traits::Row(record)); }

    void report(int32_t kind, int64_t start, int64_t end, std::array<StatsHistogram, N>& histograms,
                const std::array<std::vector<double>, N>& samples) {
        auto report = std::make_shared<ChannelStatsReport>();
        report->name = Traits::Name();
        report->kind = kind;
        report->start = start;
        report->end = end;
        report->histogramNames = Traits::HistogramNames();
        // One summary per histogram, filled by AddSamples in the order of the names list.
        report->summaries.resize(N);
        for (std::size_t i = 0; i < N; ++i) {
            histograms[i].AddSamples(samples[i], report->summaries[i]);
        }
        // Without an event loop the samples still go into the histograms, but nothing is posted.
        if (m_Events) {
            m_Events->PostEvent(MakeKestroEvent(KestroClientChannelStatsEvent{m_Id, std::move(report)}));
        }
    }

    int32_t m_Id;
    std::shared_ptr<EventLoopAbstract> m_Events;
    std::shared_ptr<StatsListSink> m_ListSink = std::make_shared<StatsListSink>();
    // Records may be made on several producer threads (a channel and its transport).
    std::atomic<int32_t> m_NextIndex{0};
    StatsCsvLogger m_Csv;
    int64_t m_SessionStart = 0;
    std::array<StatsHistogram, N> m_Cumulative;
    std::unique_ptr<T> m_Previous;
};

template <typename T, std::size_t N>
class VideoStatsConsumer : public GenericStatsConsumer<T, N, false> {
  public:
    // The monitoring sink is attached to the same MultiSink as the list sink, after it, and gets
    // the channel id, event loop and frame rate.
    VideoStatsConsumer(int32_t id, std::shared_ptr<EventLoopAbstract> events, float frameRate)
        : GenericStatsConsumer<T, N, false>(id, events),
          m_Monitoring(std::make_shared<VideoStatsMonitoringSink>(id, events, frameRate)) {
        this->m_Sink->AddSink(m_Monitoring);
    }
    // The video channel manager keeps a weak reference for queue-full reports.
    const std::shared_ptr<VideoStatsMonitoringSink>& monitoringSink() const { return m_Monitoring; }

  private:
    std::shared_ptr<VideoStatsMonitoringSink> m_Monitoring;
};

using AudioTcpStatsConsumer = GenericStatsConsumer<AudioTcpFrameStats, 6, false>;
using AudioUdpStatsConsumer = GenericStatsConsumer<AudioUdpFrameStats, 6, false>;
using VideoTcpStatsConsumer = VideoStatsConsumer<VideoTcpFrameStats, 3>;
using VideoUdpStatsConsumer = VideoStatsConsumer<VideoUdpFrameStats, 4>;

}  // namespace QOZ
