#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "metrics/external_metric.h"
#include "metrics/streaming_metric_records.h"
#include "stats/channel_stats_report.h"
#include "stats/stats_histogram.h"

namespace QOZ {

// Turns one streaming connection's figures into metric documents and sends
// each straight to the connection's send function (not through the sender
// slot: no queue, no throttle, no global metadata). No lock: the session
// client calls it from its own threads and must not destroy it meanwhile.
class StreamingMetricSink : public SinkInterface {
  public:
    // Reads DUMP_METRICS once, here.
    StreamingMetricSink(SendMetricsFunction send, const std::string& sessionId, uint8_t outputId,
                        const std::string& connectionId, const std::string& vmUuid, const std::string& vmSessionId);
    virtual ~StreamingMetricSink() = default;

    // begin and end: wall-clock microseconds of the collection window. Each
    // returns SendMetric's result, or CALL_REJECTED for a channel type
    // without a name.
    virtual int Record(const VideoNetworkMetrics& record, int64_t begin, int64_t end);
    virtual int Record(const VideoPipelineMetrics& record, int64_t begin, int64_t end);
    virtual int Record(const DynamicQualityMetrics& record, int64_t begin, int64_t end);
    virtual int Record(const AudioOutNetworkMetrics& record, int64_t begin, int64_t end);
    virtual int Record(const AudioOutPipelineMetrics& record, const AudioOutNetworkMetrics& network, int64_t begin,
                       int64_t end);
    virtual int RecordClientConfig(const std::string& event, const StreamingClientConfig& config);
    // One distribution metric per non-empty summary; always 0.
    virtual int RecordChannelStats(const ChannelStatsReport& report);
    int RecordDistribution(const char* prefix, int32_t kind, const int64_t& begin, const int64_t& end,
                           const char* histogramName, const StatsHistogram::Summary& summary);
    int SendMetric(nlohmann::json document);

    const nlohmann::json& baseMetadata() const { return m_BaseMetadata; }
    // With the dump switch, as DUMP_METRICS sets it (tests).
    void setDump(bool dump) { m_Dump = dump; }

  private:
    void AddBaseMetadata(const char* key, const std::string& value);
    nlohmann::json Frame(const std::string& metric) const;

    nlohmann::json m_BaseMetadata;
    bool m_Dump = false;
    std::atomic<bool> m_WarnedEmpty{false};
};

}  // namespace QOZ
