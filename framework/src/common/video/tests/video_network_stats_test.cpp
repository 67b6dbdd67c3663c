// The per-second network judgement: the analyzer's differences, the state
// with hysteresis, and the bitrate controller.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "video/src/dynamic_quality.h"
#include "video/src/video_network_notifications.h"
#include "video/src/video_network_stats_analyzer.h"

namespace {

using Stats = VideoNetworkStatsAnalyzer::Stats;

// A metrics source whose GetVmMetrics counts its calls and, once gate is set, blocks until the
// test fulfils the promise, holding the analyzer inside a fetch.
class FakeSource : public VideoNetworkStatsAnalyzer::Interface {
  public:
    std::int32_t GetNetworkMetrics(VideoNetworkMetrics& out) override {
        out = metrics;
        return 0;
    }
    std::int32_t GetVmMetrics(QuendorStats& out) override {
        ++vmCalls;
        if (gate) {
            gate->get_future().wait();
        }
        out = capture;
        return 0;
    }
    VideoNetworkMetrics metrics;
    QuendorStats capture;
    std::atomic<int> vmCalls{0};  // read by the test while the analyzer's thread fetches
    std::shared_ptr<std::promise<void>> gate;
};

class Collector : public VideoNetworkStatsAnalyzer::Observer {
  public:
    void OnNewStatsComputed(const Stats& stats) override { seen.push_back(stats); }
    std::vector<Stats> seen;
};

TEST(VideoNetworkStatsAnalyzerTest, DifferencesOverTheLastInterval) {
    auto source = std::make_shared<FakeSource>();
    VideoNetworkStatsAnalyzer analyzer(source, std::chrono::milliseconds(0));
    analyzer.ComputeOnce();
    EXPECT_EQ(source->vmCalls, 0) << "no observer, nothing fetched";
    auto collector = std::make_shared<Collector>();
    analyzer.AddObserver(collector);
    // received 90, unique 80, resent 10, delay variation 400, data 100000
    source->metrics.estimator = {90, 80, 0, 10, 0, 0, 0, 400, 100000, 0, 0};
    source->metrics.kind = VideoNetworkMetrics::kKindUdp;
    // latencyUs 12000 is reported as ping 12, in milliseconds.
    source->metrics.video.latencyUs = 12000;
    source->capture.video.total_data_sent = 5000;
    analyzer.ComputeOnce();
    ASSERT_EQ(collector->seen.size(), 1u);
    EXPECT_FLOAT_EQ(collector->seen[0].packetDrop, 0.1f);
    EXPECT_FLOAT_EQ(collector->seen[0].jitter, 5.0f);
    EXPECT_FLOAT_EQ(collector->seen[0].ping, 12.0f);
    EXPECT_FLOAT_EQ(collector->seen[0].receivedBytes, 100000.0f);
    EXPECT_FLOAT_EQ(collector->seen[0].sentBytes, 5000.0f);
    analyzer.ComputeOnce();
    EXPECT_EQ(collector->seen.size(), 1u) << "nothing received in the interval";
    // Only the last reference goes. The counter moves on by 5 so the interval has data and the
    // analyzer reaches its observer list again.
    collector.reset();
    source->metrics.estimator[0] += 5;
    analyzer.ComputeOnce();  // the destroyed observer is dropped
}

// Adding an observer does not wait for the streamer's answer.
TEST(VideoNetworkStatsAnalyzerTest, SlowFetchDoesNotHoldTheObserverLock) {
    auto source = std::make_shared<FakeSource>();
    source->gate = std::make_shared<std::promise<void>>();
    VideoNetworkStatsAnalyzer analyzer(source, std::chrono::milliseconds(0));
    analyzer.AddObserver(std::make_shared<Collector>());
    // This thread enters ComputeOnce and stays blocked in GetVmMetrics until the gate opens.
    std::thread cycle([&] { analyzer.ComputeOnce(); });
    while (source->vmCalls == 0) {
        std::this_thread::yield();
    }
    // AddObserver from another thread must finish within 5 s while the fetch is still blocked.
    auto added = std::async(std::launch::async, [&] { analyzer.AddObserver(std::make_shared<Collector>()); });
    EXPECT_EQ(added.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The gate is opened only after the check; otherwise the cycle thread would never return and
    // join would hang.
    source->gate->set_value();
    cycle.join();
}

class StateRecorder : public VideoNetworkNotifications::Observer {
  public:
    void SendEvent(std::int32_t previous, std::int32_t next) override { events.emplace_back(previous, next); }
    std::vector<std::pair<std::int32_t, std::int32_t>> events;
};

struct StateStep {
    float drop;
    float jitter;
    float ping;
    VideoNetworkNotifications::State expected;
};

// Rows push each measure across its thresholds. Drop 0.031 enters kUnstable, 0.025 keeps it there
// although 0.025 was kGreat from kGreat, and only 0.019 leaves. Ping 71, 60, 49 and jitter 11, 8,
// 5 do the same for kLaggy and kUnstable.
TEST(VideoNetworkNotificationsTest, HysteresisTable) {
    auto recorder = std::make_shared<StateRecorder>();
    VideoNetworkNotifications notifications(recorder);
    using S = VideoNetworkNotifications::State;
    const std::vector<StateStep> steps = {
        {0.0f, 1.0f, 10.0f, S::kGreat},     {0.025f, 1.0f, 10.0f, S::kGreat},  {0.031f, 1.0f, 10.0f, S::kUnstable},
        {0.025f, 1.0f, 10.0f, S::kUnstable}, {0.019f, 1.0f, 10.0f, S::kGreat},  {0.0f, 1.0f, 71.0f, S::kLaggy},
        {0.0f, 1.0f, 60.0f, S::kLaggy},     {0.0f, 1.0f, 49.0f, S::kGreat},    {0.0f, 11.0f, 1.0f, S::kUnstable},
        {0.0f, 8.0f, 1.0f, S::kUnstable},   {0.0f, 8.0f, 0.0f, S::kUnstable},  {0.0f, 5.0f, 1.0f, S::kGreat},
        {0.0f, 5.0f, 1.0f, S::kGreat},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        notifications.OnNewStatsComputed({steps[i].drop, steps[i].jitter, steps[i].ping, 0, 0});
        EXPECT_EQ(notifications.GetState(), steps[i].expected) << i;
    }
    // Six changes happen between rows. The seventh event is the first row itself, from the
    // starting state 0 to kGreat, which is the front pair.
    EXPECT_EQ(recorder->events.size(), 7u) << "one event per change";
    EXPECT_EQ(recorder->events.front(), std::make_pair(0, 1));
}

class BitrateRecorder : public DynamicQualityLegacy::Interface {
  public:
    void SendEvent(std::int32_t bitrate) override { sent.push_back(bitrate); }
    std::vector<std::int32_t> sent;
};

TEST(DynamicQualityTest, BandAndSteps) {
    auto recorder = std::make_shared<BitrateRecorder>();
    {
        // Drops of 0.05 step the target down and 0.0 steps it up, within 10,000,000 to 20,000,000,
        // half the maximum to the maximum.
        DynamicQualityLegacy quality(recorder, 20000000);
        quality.OnNewStatsComputed({0.01f, 0, 0, 0, 0});
        EXPECT_TRUE(recorder->sent.empty()) << "already at the maximum";
        quality.OnNewStatsComputed({0.05f, 0, 0, 0, 0});
        ASSERT_EQ(recorder->sent.size(), 1u);
        // A 5% drop lowers the target by 2,000,000, a tenth of the maximum.
        EXPECT_EQ(recorder->sent[0], 18000000);
        for (int i = 0; i < 20; ++i) {
            quality.OnNewStatsComputed({0.05f, 0, 0, 0, 0});
        }
        EXPECT_EQ(recorder->sent.back(), 10000000) << "never below half";
        for (int i = 0; i < 30; ++i) {
            quality.OnNewStatsComputed({0.0f, 0, 0, 0, 0});
        }
        EXPECT_EQ(recorder->sent.back(), 20000000) << "never above the maximum";
        // Bytes compared with bytes; the target in bits per second.
        quality.OnNewStatsComputed({0.0f, 0, 0, 1500000.0f, 2000000.0f});
        // 8 × 2,000,000 bytes is 16,000,000 bits, and the expected 15,200,000 is 95% of that.
        EXPECT_EQ(recorder->sent.back(), 15200000);
        recorder->sent.clear();
    }
    // The destructor sends the maximum once. The list was cleared, so this is its only event.
    EXPECT_EQ(recorder->sent, std::vector<std::int32_t>{20000000}) << "the maximum is restored";
}

TEST(DynamicQualityTest, AverageFollowsTheDelays) {
    DynamicQuality quality;
    quality.OnPacket(10, 1000);
    quality.OnPacket(20, 1000);
    // TakeMetrics returns the mean of the delays, (10 + 20) / 2 = 15, and empties the window, so
    // the next call returns 0.
    EXPECT_DOUBLE_EQ(quality.TakeMetrics(), 15.0);
    EXPECT_DOUBLE_EQ(quality.TakeMetrics(), 0.0);
}

}  // namespace
