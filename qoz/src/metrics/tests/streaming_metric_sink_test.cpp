/*
 * Checks StreamingMetricSink's documents through a send function that collects them in sent. It
 * covers the fixed per-connection metadata and the names and exact value keys per record type and
 * channel. It also covers rejection of unnamed channel types, client configuration documents and
 * distribution metrics built from channel stats reports. SetUp sets a global session id to show
 * the sink never takes global metadata. The last tests show what the sink writes to a dump file or
 * logs under its dump switch.
 */
#include "metrics/streaming_metric_sink.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "errors/kestro_error_codes.h"
#include <fstream>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "utils/json_validator.h"

namespace {

using nlohmann::json;
using namespace QOZ;

// Same key and type template as in the external metric tests; every document the sink builds must
// match it.
const json kProxyTemplate = {{"metadata", json::object()}, {"name", ""},     {"privacy", ""},
                             {"timestamp", 0},             {"values", json::object()}, {"version", 0}};

class StreamingMetricSinkTest : public testing::Test {
  protected:
    void SetUp() override {
        KestroMetricsTesting::Reset();
        SetMetricSessionId("global-session");  // never merged into this sink's documents
    }
    void TearDown() override { KestroMetricsTesting::Reset(); }
    // The lambda captures this, so sent must outlive the sink, which holds within one test.
    // Returning the sink by value relies on C++17 guaranteed elision, since it holds a
    // std::atomic.
    StreamingMetricSink Make() {
        return StreamingMetricSink([this](json&& d) { return sent.push_back(std::move(d)), 0; }, "S", 2, "C", "U",
                                   "VS");
    }
    std::vector<json> sent;
};

// Metadata is exactly the constructor's values plus renderer mode and version; global-session is
// absent, and output_id becomes the string 2. Begin and end go from microseconds to milliseconds
// by dropping digits: 1'000'999 becomes 1000, not 1001.
TEST_F(StreamingMetricSinkTest, BaseMetadataOnly) {
    StreamingMetricSink sink = Make();
    ASSERT_EQ(sink.Record(VideoPipelineMetrics{10, 9}, 1'000'999, 2'000'000), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["metadata"], (json{{"session_id", "S"}, {"connection_id", "C"}, {"output_id", "2"},
                                         {"vm-uuid", "U"}, {"vm_session_id", "VS"}, {"renderer-mode", "RELEASE"},
                                         {"renderer-version", "13.2.5"}}));
    EXPECT_EQ(sent[0]["values"]["begin_collect"], 1000u);  // truncated
    EXPECT_EQ(sent[0]["values"]["end_collect"], 2000u);
    EXPECT_EQ(sent[0]["name"], "renderer.video_pipeline_session");
}

// Each record type maps to one metric name and an exact set of value keys, always including
// begin_collect and end_collect. UDP video adds packet and resend counters and
// delta_timestamp_mean, and UDP audio adds received and dropped packets. TCP video and QUIC audio
// carry no packet counters.
TEST_F(StreamingMetricSinkTest, NamesAndKeysByRecord) {
    StreamingMetricSink sink = Make();
    VideoNetworkMetrics tcp;
    tcp.channelType = kChannelTypeTcp;
    VideoNetworkMetrics udp;
    udp.channelType = kChannelTypeUdp;
    udp.timestampDeltaSum = 10;
    udp.timestampDeltaCount = 4;
    AudioOutNetworkMetrics audioUdp;
    audioUdp.channelType = kChannelTypeUdp;
    AudioOutNetworkMetrics audioQuic;
    audioQuic.channelType = kChannelTypeQuic;
    const std::set<std::string> window{"begin_collect", "end_collect"};
    auto keys = [](const json& values) {
        std::set<std::string> k;
        for (const auto& [key, value] : values.items()) k.insert(key);
        return k;
    };
    auto with = [&](std::set<std::string> extra) {
        extra.insert(window.begin(), window.end());
        return extra;
    };
    struct Case {
        std::function<int()> call;
        const char* name;
        std::set<std::string> keys;
    };
    const std::set<std::string> videoCommon{"protocol", "queue_full", "queue_filling", "queue_size_avg",
                                            "idr_request", "received_frames"};
    std::set<std::string> videoUdp = videoCommon;
    for (const char* k : {"received_packets", "required_packets", "resent_packets", "full_frame_resend",
                          "partial_frame_resend", "unique_chunk_resend", "detected_missing_packets",
                          "expected_packets", "delta_timestamp_mean"}) {
        videoUdp.insert(k);
    }
    const Case cases[] = {
        {[&] { return sink.Record(tcp, 0, 0); }, "renderer.video_network_session", with(videoCommon)},
        {[&] { return sink.Record(udp, 0, 0); }, "renderer.video_network_session", with(videoUdp)},
        {[&] { return sink.Record(DynamicQualityMetrics{0.5}, 0, 0); }, "renderer.dynamic_quality",
         with({"stabilisation_factor_mean"})},
        {[&] { return sink.Record(audioQuic, 0, 0); }, "renderer.audio_out_network_session",
         with({"protocol", "received_frames"})},
        {[&] { return sink.Record(audioUdp, 0, 0); }, "renderer.audio_out_network_session",
         with({"protocol", "received_frames", "received_packets", "dropped_packets"})},
        {[&] { return sink.Record(AudioOutPipelineMetrics{1, 2, 3}, audioUdp, 0, 0); },
         "renderer.audio_out_pipeline_session",
         with({"protocol", "presented_samples", "presented_silenced_samples", "rotated_buffer"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        ASSERT_EQ(c.call(), 0);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]["name"], c.name);
        EXPECT_EQ(keys(sent[0]["values"]), c.keys);
        EXPECT_TRUE(KestroUtils::ValidateKeysAndTypes(sent[0], kProxyTemplate));
    }
    // delta_timestamp_mean is the delta sum over the count, so 10 over 4 gives 2; with a zero
    // count it is 0 rather than a division.
    sent.clear();
    sink.Record(udp, 0, 0);
    EXPECT_EQ(sent[0]["values"]["delta_timestamp_mean"], 2u);
    EXPECT_EQ(sent[0]["values"]["protocol"], "udp");
    udp.timestampDeltaCount = 0;
    sink.Record(udp, 0, 0);
    EXPECT_EQ(sent[1]["values"]["delta_timestamp_mean"], 0u);
}

// Channel type 3 has no name, so Record logs it, returns CALL_REJECTED and sends nothing.
TEST_F(StreamingMetricSinkTest, UnknownChannelTypeSendsNothing) {
    StreamingMetricSink sink = Make();
    VideoNetworkMetrics bad;
    bad.channelType = 3;
    std::string log = KestroTest::CaptureLog([&] { EXPECT_EQ(sink.Record(bad, 0, 0), CALL_REJECTED); });
    EXPECT_TRUE(KestroTest::Contains(log, "Unknown channel type 3"));
    EXPECT_TRUE(sent.empty());
}

// The event name goes into values beside codec, bitrate, resolution and control-rate, while each
// channel's protocol goes into metadata by name. Codec 7 and the unset role come out as an empty
// codec and unknown role.
TEST_F(StreamingMetricSinkTest, ClientConfig) {
    StreamingMetricSink sink = Make();
    StreamingClientConfig config;
    config.codec = 7;
    config.bitrate = 20000;
    config.controlRate = 0.5f;
    config.resolution = "1920x1080";
    config.videoChannel = kChannelTypeUdp;
    config.inputChannel = kChannelTypeTcp;
    config.audioOutChannel = kChannelTypeQuic;
    ASSERT_EQ(sink.RecordClientConfig("bitrate", config), 0);
    const json& d = sent.at(0);
    EXPECT_EQ(d["name"], "renderer.streamer_configuration");
    EXPECT_EQ(d["values"], (json{{"codec", ""}, {"bitrate", 20000}, {"resolution", "1920x1080"},
                                 {"control-rate", 0.5}, {"event", "bitrate"}}));
    EXPECT_EQ(d["metadata"]["video-protocol"], "udp");
    EXPECT_EQ(d["metadata"]["input-protocol"], "tcp");
    EXPECT_EQ(d["metadata"]["audio-out-protocol"], "quic");
    EXPECT_EQ(d["metadata"]["client-role"], "unknown role");
    EXPECT_TRUE(KestroUtils::ValidateKeysAndTypes(d, kProxyTemplate));
}

// Six histograms with the last one empty yield five documents named renderer.<report
// name>_<histogram>, with _session appended only for session reports. Each holds 29 values: 4
// fixed ones such as count, 23 percentile keys like P0.10 and P99.90, and the window, where
// 5'000'000 µs becomes 5000 ms.
TEST_F(StreamingMetricSinkTest, DistributionsFromAReport) {
    StreamingMetricSink sink = Make();
    ChannelStatsReport report;
    report.name = "audio_out";
    report.kind = ChannelStatsReport::kSession;
    report.start = 5'000'000;
    report.end = 6'000'000;
    report.histogramNames = {"reception_delta", "emission_delta", "network_duration",
                             "fid_delta",       "jitter_duration", "decoder_duration"};
    report.summaries.resize(6);
    for (auto& summary : report.summaries) {
        // A fresh histogram per summary fills each with the same three samples, so count is 3.
        StatsHistogram histogram;
        histogram.AddSamples({1.0, 2.0, 3.0}, summary);
    }
    report.summaries[5] = {};  // empty: nothing sent for it
    EXPECT_EQ(sink.RecordChannelStats(report), 0);
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0]["name"], "renderer.audio_out_reception_delta_session");
    const json& values = sent[0]["values"];
    EXPECT_TRUE(values.contains("P0.10"));
    EXPECT_TRUE(values.contains("P99.90"));
    EXPECT_TRUE(values.contains("P50.00"));
    EXPECT_EQ(values["count"], 3u);
    EXPECT_EQ(values["begin_collect"], 5000u);
    EXPECT_EQ(values.size(), 4u + 23u + 2u);
    EXPECT_TRUE(KestroUtils::ValidateKeysAndTypes(sent[0], kProxyTemplate));
    sent.clear();
    report.kind = ChannelStatsReport::kPeriod;
    sink.RecordChannelStats(report);
    EXPECT_EQ(sent.at(0)["name"], "renderer.audio_out_reception_delta");
}

// With a dump file set, each document the sink sends is appended as one JSON line, in sending
// order.
TEST_F(StreamingMetricSinkTest, DumpFileLinesInSendingOrder) {
    KestroTest::TempDir dir;
    KestroMetricsTesting::SetDumpFile(dir.File("dump.jsonl"));
    StreamingMetricSink sink = Make();
    sink.Record(VideoPipelineMetrics{1, 1}, 0, 0);
    sink.Record(DynamicQualityMetrics{0.5}, 0, 0);
    KestroMetricsTesting::SetDumpFile("");
    std::ifstream in(dir.File("dump.jsonl"));
    std::string line;
    std::vector<std::string> names;
    while (std::getline(in, line)) names.push_back(json::parse(line)["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"renderer.video_pipeline_session", "renderer.dynamic_quality"}));
}

// setDump(true) logs each sent document after Metrics sent:. An empty send function makes each
// Record return non-zero, but m_WarnedEmpty lets the warning appear only once.
TEST_F(StreamingMetricSinkTest, DumpLogsAndEmptyFunction) {
    StreamingMetricSink sink = Make();
    sink.setDump(true);
    std::string log = KestroTest::CaptureLog([&] { sink.Record(DynamicQualityMetrics{1.0}, 0, 0); });
    EXPECT_TRUE(KestroTest::Contains(log, "Metrics sent: "));
    EXPECT_TRUE(KestroTest::Contains(log, "renderer.dynamic_quality"));

    StreamingMetricSink empty(SendMetricsFunction{}, "S", 1, "C", "U", "VS");
    log = KestroTest::CaptureLog([&] {
        EXPECT_NE(empty.Record(DynamicQualityMetrics{1.0}, 0, 0), 0);
        EXPECT_NE(empty.Record(DynamicQualityMetrics{1.0}, 0, 0), 0);
    });
    std::size_t first = log.find("No send function");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("No send function", first + 1), std::string::npos);
}

}  // namespace
