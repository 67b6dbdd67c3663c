/*
 * Drives VideoStatsMonitoringSink with synthetic frame records and queue-full reports, then checks
 * which decoder events reach the event loop. SetUp registers one handler on a ManualEventLoop. The
 * handler sorts the two decoder event types into vectors and ignores all others. Posted events are
 * delivered only by RunPending, so Window and the queue-full test run the loop after pushing.
 */
#include "stats/video_stats_monitoring_sink.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "events/manual_event_loop.h"
#include "testing/log_capture.h"

namespace {

using namespace QOZ;

constexpr int64_t kMs = 1'000'000;

class MonitoringTest : public testing::Test {
  protected:
    void SetUp() override {
        loop->RegisterEventHandler([this](const KestroEvent& event) {
            VisitKestroEvent(
                [this](const auto& e) {
                    using E = std::decay_t<decltype(e)>;
                    if constexpr (std::is_same_v<E, KestroVideoDecoderTooSlowEvent>) {
                        tooSlow.push_back(e);
                    } else if constexpr (std::is_same_v<E, KestroVideoDecoderQueueFullEvent>) {
                        queueFull.push_back(e);
                    }
                },
                event);
        });
    }
    // `count` frames spread over two seconds, each decoding in `decodeMs`.
    void Window(VideoStatsMonitoringSink& sink, int count, int64_t decodeMs, int64_t startNs = 0) {
        for (int i = 0; i < count; ++i) {
            auto record = std::make_unique<VideoTcpFrameStats>();
            // Spacing is 2000 ms over count - 1 gaps, so count must be at least 2; for 61 frames
            // the step is 33,333,333 ns.
            record->created = startNs + i * (2000 * kMs / (count - 1));
            record->decoding = record->created + kMs;
            record->decoded = record->decoding + decodeMs * kMs;
            // Each record spans 2 ms plus its decode time. With 20 ms decodes, the span first
            // reaches two seconds at the 61st record (60 × 33,333,333 ns + 22 ms), closing a
            // window of 61.
            record->finished = record->decoded + kMs;
            std::unique_ptr<StatsBase> base = std::move(record);
            sink.pushStat(base);
        }
        loop->RunPending();
    }
    std::shared_ptr<ManualEventLoop> loop = std::make_shared<ManualEventLoop>();
    std::vector<KestroVideoDecoderTooSlowEvent> tooSlow;
    std::vector<KestroVideoDecoderQueueFullEvent> queueFull;
};

TEST_F(MonitoringTest, TooSlowAtSixtyHertz) {
    VideoStatsMonitoringSink sink(5, loop, 60.0f);
    EXPECT_EQ(sink.threshold(), 15u);
    Window(sink, 61, 20);
    ASSERT_EQ(tooSlow.size(), 1u);
    EXPECT_EQ(tooSlow[0].clientId, 5);
    // The average of 20 exceeds the threshold of 15 (1000 / 60 truncated to 16, minus one). 1000 /
    // 21 truncates to 47, which is under 60 and above the 30 Hz floor; maximum carries the
    // threshold.
    EXPECT_EQ(tooSlow[0].average, 20u);
    EXPECT_EQ(tooSlow[0].maximum, 15u);
    EXPECT_EQ(tooSlow[0].count, 61u);
    EXPECT_EQ(tooSlow[0].recommendedFrameRate, 47.0f);
    tooSlow.clear();
    // A window averaging exactly the threshold does not exceed it, so it posts nothing.
    Window(sink, 61, 15, 10'000 * kMs);
    EXPECT_TRUE(tooSlow.empty());
}

TEST_F(MonitoringTest, SparseWindowIsNotEvaluated) {
    VideoStatsMonitoringSink sink(5, loop, 60.0f);
    // Thirty records span two seconds but fall short of the 60 needed at 60 Hz, so the 50 ms
    // average is dropped with the window.
    Window(sink, 30, 50);
    EXPECT_TRUE(tooSlow.empty());
}

TEST_F(MonitoringTest, StallIsCappedInTheWindow) {
    VideoStatsMonitoringSink sink(5, loop, 60.0f);
    std::string log = KestroTest::CaptureLog([&] {
        auto record = std::make_unique<VideoTcpFrameStats>();
        record->created = 1;
        record->decoding = 2;
        // 500 ms exceeds the cap of ten 16 ms periods; the single record spans about 500 ms, so
        // the window stays open.
        record->decoded = 2 + 500 * kMs;
        record->finished = 3 + 500 * kMs;
        std::unique_ptr<StatsBase> base = std::move(record);
        sink.pushStat(base);
    });
    EXPECT_TRUE(KestroTest::Contains(log, "Decoder stall: single frame took 500ms (> cap 160ms"));
    EXPECT_TRUE(KestroTest::Contains(log, "New max decoding time: 500ms"));
}

TEST_F(MonitoringTest, RecordsWithoutDecodeTimesAreSkipped) {
    VideoStatsMonitoringSink sink(5, loop, 60.0f);
    std::string log = KestroTest::CaptureLog([&] {
        // The three pairs are decode start missing, decode end missing, and end before start; each
        // is dropped before any max, min or stall log.
        for (auto [decoding, decoded] : {std::pair<int64_t, int64_t>{0, 900 * kMs}, {900 * kMs, 0},
                                         {900 * kMs, 800 * kMs}}) {
            auto record = std::make_unique<VideoTcpFrameStats>();
            record->decoding = decoding;
            record->decoded = decoded;
            std::unique_ptr<StatsBase> base = std::move(record);
            sink.pushStat(base);
        }
    });
    EXPECT_FALSE(KestroTest::Contains(log, "stall"));
    EXPECT_FALSE(KestroTest::Contains(log, "New max"));
}

TEST_F(MonitoringTest, FrameRatesThatCannotBeUsed) {
    struct Case {
        float rate;
        float expectedRate;
        uint64_t expectedThreshold;
    };
    // Unusable rates leave the 60 Hz set at construction, and 144 Hz truncates to a 6 ms period.
    // Records without decode times still carry the rate, since pushStat updates it before the
    // timing check.
    const Case cases[] = {
        {0.0f, 60.0f, 15},
        {-5.0f, 60.0f, 15},
        {std::numeric_limits<float>::quiet_NaN(), 60.0f, 15},
        {std::numeric_limits<float>::infinity(), 60.0f, 15},
        {1001.0f, 1001.0f, 0},  // period held at 1 ms, the threshold does not wrap
        {144.0f, 144.0f, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        VideoStatsMonitoringSink sink(5, loop, 60.0f);
        auto record = std::make_unique<VideoTcpFrameStats>();
        record->frameRate = c.rate;
        std::unique_ptr<StatsBase> base = std::move(record);
        sink.pushStat(base);
        EXPECT_EQ(sink.frameRate(), c.expectedRate);
        EXPECT_EQ(sink.threshold(), c.expectedThreshold);
        // With an unusable rate here, the sink keeps its initial rate of 0 and period of 1 ms.
        VideoStatsMonitoringSink constructed(5, loop, c.rate);  // never divides by zero
    }
}

TEST_F(MonitoringTest, QueueFullWindows) {
    struct Case {
        float rate;
        std::vector<int64_t> timesMs;
        std::size_t events;
        float recommended;
    };
    // Recommendations are floor(1000 / (2 × period + 1)): 30 for a 16 ms period, 76 for 6 ms. A 30
    // Hz stream is not above the floor, and at 2500 the report at 0 is over two seconds old,
    // leaving two.
    const Case cases[] = {
        {60.0f, {0, 500, 1000}, 1, 30.0f},
        {144.0f, {0, 500, 1000}, 1, 76.0f},
        {30.0f, {0, 500, 1000}, 0, 0.0f},
        {60.0f, {0, 1500, 2500}, 0, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        queueFull.clear();
        VideoStatsMonitoringSink sink(9, loop, c.rate);
        for (int64_t t : c.timesMs) sink.pushQueueFullTime(t * kMs);
        loop->RunPending();
        ASSERT_EQ(queueFull.size(), c.events);
        if (c.events == 1) {
            EXPECT_EQ(queueFull[0].recommendedFrameRate, c.recommended);
            EXPECT_EQ(queueFull[0].count, 3u);
            EXPECT_EQ(queueFull[0].windowMs, 2000u);
        }
    }
}

}  // namespace
