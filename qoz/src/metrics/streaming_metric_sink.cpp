/*
 * Turns streaming-connection figures into metric documents and sends them through the sink's own
 * send function. Each Record call builds an envelope with Frame, which adds the per-connection
 * metadata gathered in the constructor, then fills "values" and passes the document to SendMetric.
 * SendMetric appends it to the dump file, calls the send function on the caller's thread and, when
 * DUMP_METRICS is set, logs a short copy. These documents skip SendExternalMetric, so the global
 * metadata and the pending queue do not apply.
 */
#include "metrics/streaming_metric_sink.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "errors/kestro_error_codes.h"
#include "logger/logger.h"

namespace QOZ {

namespace {

// Null for any unrecognised channel type. The Record methods reject on null, while the
// configuration metric writes "unknown" instead.
const char* ProtocolName(int32_t channelType) {
    switch (channelType) {
        case kChannelTypeUdp:
            return "udp";
        case kChannelTypeTcp:
            return "tcp";
        case kChannelTypeQuic:
            return "quic";
        default:
            return nullptr;
    }
}

const char* CodecName(int32_t codec) {
    static const char* const names[] = {"Undefined", "Default", "H264", "H265", "AV1"};
    // Negative codecs and those of 5 and above give an empty name rather than failing.
    return codec >= 0 && codec < 5 ? names[codec] : "";
}

void Window(nlohmann::json& values, int64_t begin, int64_t end) {
    // Integer division by 1000 truncates, so 5,123,456 becomes 5123.
    values["begin_collect"] = static_cast<uint64_t>(begin / 1000);
    values["end_collect"] = static_cast<uint64_t>(end / 1000);
}

}  // namespace

StreamingMetricSink::StreamingMetricSink(SendMetricsFunction send, const std::string& sessionId, uint8_t outputId,
                                         const std::string& connectionId, const std::string& vmUuid,
                                         const std::string& vmSessionId)
    : SinkInterface(std::move(send)), m_Dump(std::getenv("DUMP_METRICS") != nullptr) {
    AddBaseMetadata("session_id", sessionId);
    AddBaseMetadata("connection_id", connectionId);
    // The output id is stored as decimal text, so 3 becomes "3".
    AddBaseMetadata("output_id", std::to_string(outputId));
    AddBaseMetadata("vm-uuid", vmUuid);
    AddBaseMetadata("vm_session_id", vmSessionId);
    if (m_Dump) {
        KLOG_INFO("Metrics metadata: {}", m_BaseMetadata.dump());
    }
}

void StreamingMetricSink::AddBaseMetadata(const char* key, const std::string& value) {
    // The first value of a key wins, and a repeat is logged and ignored. Empty values are stored
    // as given.
    if (m_BaseMetadata.is_object() && m_BaseMetadata.contains(key)) {
        KLOG_WARN("Trying to add an existing metadata: '{}'", key);
        return;
    }
    m_BaseMetadata[key] = value;
}

nlohmann::json StreamingMetricSink::Frame(const std::string& metric) const {
    nlohmann::json document;
    FillBasics(document, metric, 1);
    // Copied after FillBasics, whose fresh metadata would otherwise replace them. A base key equal
    // to a renderer key would overwrite it.
    for (const auto& [key, value] : m_BaseMetadata.items()) {
        document["metadata"][key] = value;
    }
    return document;
}

int StreamingMetricSink::Record(const VideoNetworkMetrics& r, int64_t begin, int64_t end) {
    const char* protocol = ProtocolName(r.channelType);
    if (protocol == nullptr) {
        KLOG_ERROR("Unknown channel type {}", r.channelType);
        // Nothing is built or sent for an unknown channel type.
        return CALL_REJECTED;
    }
    nlohmann::json document = Frame("video_network_session");
    nlohmann::json& v = document["values"];
    Window(v, begin, end);
    v["protocol"] = protocol;
    v["queue_full"] = r.queueFull;
    v["queue_filling"] = r.queueFilling;
    v["queue_size_avg"] = r.queueSizeAvg;
    v["idr_request"] = r.idrRequest;
    v["received_frames"] = r.receivedFrames;
    // Packet and resend counters are sent only for UDP; TCP and QUIC documents carry the shared
    // counters alone.
    if (r.channelType == kChannelTypeUdp) {
        v["received_packets"] = r.receivedPackets;
        v["required_packets"] = r.requiredPackets;
        v["resent_packets"] = r.resentPackets;
        v["full_frame_resend"] = r.fullFrameResend;
        v["partial_frame_resend"] = r.partialFrameResend;
        v["unique_chunk_resend"] = r.uniqueChunkResend;
        v["detected_missing_packets"] = r.detectedMissingPackets;
        v["expected_packets"] = r.expectedPackets;
        // Integer mean: a sum of 1000 over 3 deltas gives 333, and no deltas gives 0 rather than
        // dividing by zero.
        v["delta_timestamp_mean"] =
            r.timestampDeltaCount == 0 ? uint64_t{0} : r.timestampDeltaSum / r.timestampDeltaCount;
    }
    return SendMetric(std::move(document));
}

int StreamingMetricSink::Record(const VideoPipelineMetrics& r, int64_t begin, int64_t end) {
    nlohmann::json document = Frame("video_pipeline_session");
    nlohmann::json& v = document["values"];
    Window(v, begin, end);
    v["decoded_frames"] = r.decodedFrames;
    v["presented_frames"] = r.presentedFrames;
    return SendMetric(std::move(document));
}

int StreamingMetricSink::Record(const DynamicQualityMetrics& r, int64_t begin, int64_t end) {
    nlohmann::json document = Frame("dynamic_quality");
    nlohmann::json& v = document["values"];
    Window(v, begin, end);
    v["stabilisation_factor_mean"] = r.stabilisationFactorMean;
    return SendMetric(std::move(document));
}

int StreamingMetricSink::Record(const AudioOutNetworkMetrics& r, int64_t begin, int64_t end) {
    const char* protocol = ProtocolName(r.channelType);
    if (protocol == nullptr) {
        KLOG_ERROR("Unknown channel type {}", r.channelType);
        return CALL_REJECTED;
    }
    nlohmann::json document = Frame("audio_out_network_session");
    nlohmann::json& v = document["values"];
    Window(v, begin, end);
    v["protocol"] = protocol;
    v["received_frames"] = r.receivedFrames;
    if (r.channelType == kChannelTypeUdp) {
        v["received_packets"] = r.receivedPackets;
        v["dropped_packets"] = r.droppedPackets;
    }
    return SendMetric(std::move(document));
}

int StreamingMetricSink::Record(const AudioOutPipelineMetrics& r, const AudioOutNetworkMetrics& network,
                                int64_t begin, int64_t end) {
    // The network record supplies only the protocol, so an unknown channel type rejects the
    // pipeline document as well.
    const char* protocol = ProtocolName(network.channelType);
    if (protocol == nullptr) {
        KLOG_ERROR("Unknown channel type {}", network.channelType);
        return CALL_REJECTED;
    }
    nlohmann::json document = Frame("audio_out_pipeline_session");
    nlohmann::json& v = document["values"];
    Window(v, begin, end);
    v["protocol"] = protocol;
    v["presented_samples"] = r.presentedSamples;
    v["presented_silenced_samples"] = r.presentedSilencedSamples;
    v["rotated_buffer"] = r.rotatedBuffer;
    return SendMetric(std::move(document));
}

int StreamingMetricSink::RecordClientConfig(const std::string& event, const StreamingClientConfig& config) {
    nlohmann::json document = Frame("streamer_configuration");
    auto protocol = [](int32_t type) {
        const char* name = ProtocolName(type);
        return std::string(name == nullptr ? "unknown" : name);
    };
    // Protocols go under metadata, not values, alongside the base keys Frame already copied there.
    nlohmann::json& m = document["metadata"];
    m["video-protocol"] = protocol(config.videoChannel);
    m["input-protocol"] = protocol(config.inputChannel);
    m["audio-out-protocol"] = protocol(config.audioOutChannel);
    m["audio-in-protocol"] = protocol(config.audioInChannel);
    m["cursor-protocol"] = protocol(config.cursorChannel);
    m["controller-protocol"] = protocol(config.controllerChannel);
    m["clipboard-protocol"] = protocol(config.clipboardChannel);
    m["client-role"] = config.role.ToString();
    nlohmann::json& v = document["values"];
    v["codec"] = CodecName(config.codec);
    v["bitrate"] = config.bitrate;
    v["resolution"] = config.resolution;
    v["control-rate"] = static_cast<double>(config.controlRate);
    v["event"] = event;
    return SendMetric(std::move(document));
}

int StreamingMetricSink::RecordChannelStats(const ChannelStatsReport& report) {
    // Summaries and names are paired by index; entries past the shorter list are skipped.
    const std::size_t count = std::min(report.summaries.size(), report.histogramNames.size());
    for (std::size_t i = 0; i < count; ++i) {
        RecordDistribution(report.name.c_str(), report.kind, report.start, report.end,
                           report.histogramNames[i].c_str(), report.summaries[i]);
    }
    // Always 0; the results of single distributions are not reported.
    return 0;
}

int StreamingMetricSink::RecordDistribution(const char* prefix, int32_t kind, const int64_t& begin,
                                            const int64_t& end, const char* histogramName,
                                            const StatsHistogram::Summary& summary) {
    // A histogram with no samples produces no document.
    if (summary.count == 0) {
        return 0;
    }
    // E.g. prefix "video" and histogram "latency" give "video_latency", plus "_session" for a
    // session report.
    std::string metric = std::string(prefix) + "_" + histogramName;
    if (kind == ChannelStatsReport::kSession) {
        metric += "_session";
    }
    nlohmann::json document = Frame(metric);
    nlohmann::json values;
    values["min"] = summary.minimum;
    values["max"] = summary.maximum;
    values["average"] = summary.mean;
    values["count"] = summary.count;
    for (const auto& [percentile, value] : summary.percentiles) {
        char key[16];
        // Two decimals, so 95 gives "P95.00" and 99.9 gives "P99.90"; the 16-byte buffer truncates
        // longer keys.
        std::snprintf(key, sizeof(key), "P%.02f", percentile);
        values[key] = value;
    }
    Window(values, begin, end);
    document["values"] = std::move(values);
    return SendMetric(std::move(document));
}

int StreamingMetricSink::SendMetric(nlohmann::json document) {
    nlohmann::json dump;
    if (m_Dump) {
        // The log copy is taken before the document is moved into the send function.
        dump = {{"name", document["name"]}, {"timestamp", document["timestamp"]}, {"values", document["values"]}};
    }
    // Runs on the calling thread, whether or not a send function exists.
    AppendMetricToDumpFile(MetricsDumpFile(), document);
    int result;
    if (!m_SendFunction) {
        // The atomic exchange makes the warning appear once per sink, even when several threads
        // record.
        if (!m_WarnedEmpty.exchange(true)) {
            KLOG_WARN("No send function for streaming metrics: dropping documents of this sink");
        }
        result = CALL_REJECTED;
    } else {
        // The send function's result is returned unchanged; the log line below treats only 0 as
        // sent.
        result = m_SendFunction(std::move(document));
    }
    if (m_Dump) {
        KLOG_INFO("{}: {}", result == 0 ? "Metrics sent" : "Unable to send metrics", dump.dump());
    }
    return result;
}

}  // namespace QOZ
