/*
 * Checks VideoNetworkInterface on its own: capture statistics requests that wait a bounded time
 * for an asynchronous reply, and SendEvent posting engine events alongside "renderer.event" metric
 * documents. Metric documents go to the given callback, or wait until a global metric sender is
 * set. A released metadata holder stops the document but not the event.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "events/kestro_event.h"
#include "events/manual_event_loop.h"
#include "metrics/external_metric.h"
#include "video/video_network_interface.h"

namespace {

// Stores each reply callback instead of calling it, so the test decides whether and when the
// request is answered. With refuse set, it returns -1953 and stores nothing.
class SlowSource : public QOZ::CaptureStatisticsSource {
  public:
    std::int32_t RequestStatistics(std::function<void(const QuendorStats&)> reply) override {
        if (refuse) {
            return -1953;
        }
        replies.push_back(std::move(reply));
        // The callback is stored before the counter is raised, so the answering thread finds
        // replies[0] once it sees a nonzero count.
        ++count;
        return 0;
    }
    bool refuse = false;
    std::atomic<int> count{0};
    std::vector<std::function<void(const QuendorStats&)>> replies;
};

TEST(VideoNetworkInterfaceTest, CaptureStatisticsWaitAtMostASecond) {
    auto source = std::make_shared<SlowSource>();
    QOZ::VideoNetworkInterface network({}, source, nullptr, {}, 1, nullptr);
    QuendorStats out;
    // A reply on another thread while the request waits.
    std::thread answer([&] {
        while (source->count == 0) {
            std::this_thread::yield();
        }
        QuendorStats stats;
        stats.video.total_data_sent = 77;
        source->replies[0](stats);
    });
    // The reply arrives while GetVmMetrics waits, so the call returns 0 with the replied
    // statistics copied into out.
    EXPECT_EQ(network.GetVmMetrics(out), 0);
    answer.join();
    EXPECT_EQ(out.video.total_data_sent, 77u);
    // No reply within the second: -1, and the late reply changes nothing.
    QuendorStats untouched;
    // With nothing answering, the call gives up with -1.
    EXPECT_EQ(network.GetVmMetrics(untouched), -1);
    QuendorStats stats;
    stats.video.total_data_sent = 99;
    // Answering the abandoned request afterwards must not write into the caller's struct.
    source->replies[1](stats);
    EXPECT_EQ(untouched.video.total_data_sent, 0u);
    source->refuse = true;
    // The source's own refusal code is passed back unchanged.
    EXPECT_EQ(network.GetVmMetrics(out), -1953);
    // Without a statistics source, both queries return -1.
    QOZ::VideoNetworkInterface orphan({}, {}, nullptr, {}, 1, nullptr);
    EXPECT_EQ(orphan.GetVmMetrics(out), -1);
    VideoNetworkMetrics metrics;
    EXPECT_EQ(orphan.GetNetworkMetrics(metrics), -1);
}

TEST(VideoNetworkInterfaceTest, EventsAndMetrics) {
    auto loop = std::make_shared<ManualEventLoop>();
    int bitrateEvents = 0;
    int stateEvents = 0;
    loop->RegisterEventHandler([&](const KestroEvent& event) {
        if (std::holds_alternative<KestroDynamicBitrateEvents>(event)) {
            ++bitrateEvents;
        }
        if (std::holds_alternative<KestroNetworkEvents>(event)) {
            ++stateEvents;
        }
    });
    auto metadata = std::make_shared<QOZ::MetricMetadata>();
    metadata->value = {{"session", "s1"}};
    std::vector<nlohmann::json> metrics;
    QOZ::VideoNetworkInterface network({}, {}, loop, metadata, 4, [&](nlohmann::json m) { metrics.push_back(m); });
    // A bitrate alone posts a dynamic bitrate event and a set_bitrate document. The two-argument
    // form posts a network event and a network_state document whose state 7 is reported as
    // "unknown".
    network.SendEvent(5000000);
    network.SendEvent(1, 7);
    loop->RunPending();
    EXPECT_EQ(bitrateEvents, 1);
    EXPECT_EQ(stateEvents, 1);
    ASSERT_EQ(metrics.size(), 2u);
    EXPECT_EQ(metrics[0]["name"], "renderer.event");
    EXPECT_EQ(metrics[0]["version"], 1);
    EXPECT_EQ(metrics[0]["values"], (nlohmann::json{{"type", "dynamic_bitrate"}, {"event", "set_bitrate"},
                                                     {"bitrate", 5000000}}));
    // The holder's members join the envelope's metadata.
    EXPECT_EQ(metrics[0]["metadata"]["session"], "s1");
    // The envelope adds a renderer-version key next to the holder's own members.
    EXPECT_TRUE(metrics[0]["metadata"].contains("renderer-version"));
    EXPECT_EQ(metrics[1]["values"], (nlohmann::json{{"type", "dynamic_bitrate"}, {"event", "network_state"},
                                                     {"state", "unknown"}}));
    // Once the holder is released, SendEvent(1) still posts its event, but no document is
    // produced, so the count stays at 2.
    metadata.reset();
    network.SendEvent(1);
    loop->RunPending();
    EXPECT_EQ(bitrateEvents, 2) << "the event still goes out";
    EXPECT_EQ(metrics.size(), 2u);
}

// A metric sender that keeps every document it is given, for inspection.
class KeptMetrics : public QOZ::MetricSenderInterface {
  public:
    int Send(nlohmann::json&& document) override {
        documents.push_back(std::move(document));
        return 0;
    }
    std::vector<nlohmann::json> documents;
};

TEST(VideoNetworkInterfaceTest, WithoutASenderTheMetricWaitsAndTheEventGoesAtOnce) {
    // Resets the global metrics state before and after, so documents held by this test or by
    // others do not leak between them.
    KestroMetricsTesting::Reset();
    auto loop = std::make_shared<ManualEventLoop>();
    int bitrateEvents = 0;
    loop->RegisterEventHandler([&](const KestroEvent& event) {
        bitrateEvents += std::holds_alternative<KestroDynamicBitrateEvents>(event) ? 1 : 0;
    });
    auto metadata = std::make_shared<QOZ::MetricMetadata>();
    // With no metric callback and no sender, the document is held back while the event goes out at
    // once.
    QOZ::VideoNetworkInterface network({}, {}, loop, metadata, 4);
    network.SendEvent(3000000);
    loop->RunPending();
    EXPECT_EQ(bitrateEvents, 1);
    auto sender = std::make_shared<KeptMetrics>();
    // Setting a sender delivers the held document during the call, so it is present right after.
    SetMetricSender(sender);
    ASSERT_EQ(sender->documents.size(), 1u);
    EXPECT_EQ(sender->documents[0]["values"]["event"], "set_bitrate");
    EXPECT_EQ(sender->documents[0]["values"]["bitrate"], 3000000);
    SetMetricSender(nullptr);
    KestroMetricsTesting::Reset();
}

}  // namespace
