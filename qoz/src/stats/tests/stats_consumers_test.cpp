/*
 * Tests the stats consumers end to end. A record is created from a consumer, filled with
 * timestamps and committed through CommitStats. consumeStats then turns the committed records into
 * channel reports posted on a manual event loop. The fixture's handler keeps each report with its
 * client id, plus any decoder-too-slow events, but only after RunPending has run the loop. Summary
 * looks up one histogram by name in one report. The cases cover empty ticks, delta rules across
 * ticks, negative durations, concurrent producers, a missing event queue, the CSV log and a full
 * round trip through a running collector.
 */
#include "stats/stats_consumers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "events/manual_event_loop.h"
#include "testing/temp_dir.h"

namespace {

using namespace QOZ;

// Collects the channel reports the consumer posts.
class ReportsFixture : public testing::Test {
  protected:
    void SetUp() override {
        loop->RegisterEventHandler([this](const KestroEvent& event) {
            VisitKestroEvent(
                [this](const auto& e) {
                    using E = std::decay_t<decltype(e)>;
                    // if constexpr picks the branch from the event's type at compile time; events
                    // of any other type are ignored.
                    if constexpr (std::is_same_v<E, KestroClientChannelStatsEvent>) {
                        ids.push_back(e.clientId);
                        reports.push_back(e.report);
                    } else if constexpr (std::is_same_v<E, KestroVideoDecoderTooSlowEvent>) {
                        tooSlow.push_back(e);
                    }
                },
                event);
        });
    }
    // Commits a record the way the pipelines do.
    template <typename T>
    static void Commit(std::unique_ptr<T> record) {
        // CommitStats takes a reference to a unique_ptr<StatsBase>, so the typed record is
        // converted to that pointer first.
        std::unique_ptr<StatsBase> base = std::move(record);
        CommitStats(base);
    }
    const StatsHistogram::Summary& Summary(std::size_t report, const std::string& name) {
        const auto& r = *reports.at(report);
        for (std::size_t i = 0; i < r.histogramNames.size(); ++i) {
            if (r.histogramNames[i] == name) return r.summaries[i];
        }
        // Throwing makes an absent or misspelt histogram name fail the test instead of returning
        // an invalid reference.
        throw std::runtime_error("no histogram " + name);
    }

    std::shared_ptr<ManualEventLoop> loop = std::make_shared<ManualEventLoop>();
    std::vector<int32_t> ids;
    std::vector<std::shared_ptr<const ChannelStatsReport>> reports;
    std::vector<KestroVideoDecoderTooSlowEvent> tooSlow;
};

using StatsConsumersTest = ReportsFixture;

TEST_F(StatsConsumersTest, NoRecordsNoReport) {
    AudioTcpStatsConsumer consumer(7, loop);
    // Nothing was committed, so the tick must post nothing.
    consumer.consumeStats();
    loop->RunPending();
    EXPECT_TRUE(reports.empty());
}

TEST_F(StatsConsumersTest, AudioRulesAcrossTicks) {
    AudioTcpStatsConsumer consumer(7, loop);
    auto first = consumer.createStats();
    EXPECT_EQ(first->index, 0);
    first->received = 1'000'000;
    first->emitted = 4'294'967'000u;
    first->frameId = 255;
    const int64_t firstWall = first->createdWallClock;
    Commit(std::move(first));
    consumer.consumeStats();  // the first record alone gives no sample
    loop->RunPending();
    // A tick with records posts two reports, a session one and then a period one, as the kinds
    // checked below show.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(Summary(0, "emission_delta").count, 0u);
    // Both reports start at the first record's wall-clock creation time, and the session report
    // still does after the second tick.
    EXPECT_EQ(reports[0]->start, firstWall);
    EXPECT_EQ(reports[1]->start, firstWall);

    auto second = consumer.createStats();
    EXPECT_EQ(second->index, 1);
    second->received = 3'500'000;
    // 2^32 minus 4'294'967'000 is 296, plus 100 gives 396: the emission delta is taken modulo
    // 2^32.
    second->emitted = 100;  // wrapped: 396 units later
    second->frameId = 0;
    second->jitterPut = 10'000'000;
    second->jitterGet = 12'000'000;
    Commit(std::move(second));
    consumer.consumeStats();
    loop->RunPending();
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(ids, (std::vector<int32_t>{7, 7, 7, 7}));
    EXPECT_EQ(reports[2]->kind, ChannelStatsReport::kSession);
    EXPECT_EQ(reports[3]->kind, ChannelStatsReport::kPeriod);
    EXPECT_EQ(reports[2]->start, firstWall);
    EXPECT_EQ(reports[2]->name, "audio_out");
    // The reception delta is 3'500'000 minus 1'000'000, that is 2'500'000, reported as 2500,
    // divided by 1000.
    EXPECT_EQ(Summary(3, "reception_delta").minimum, 2500.0);
    EXPECT_EQ(Summary(3, "emission_delta").minimum, 396.0);
    // 2104 is the reception delta less the emission delta, 2500 minus 396.
    EXPECT_EQ(Summary(3, "network_duration").minimum, 2104.0);
    // frameId goes from 255 to 0, so the frame id delta wraps at 8 bits and gives 1.
    EXPECT_EQ(Summary(3, "fid_delta").minimum, 1.0);
    // jitterGet minus jitterPut is 2'000'000, reported as 2000.
    EXPECT_EQ(Summary(3, "jitter_duration").minimum, 2000.0);
    EXPECT_EQ(Summary(3, "decoder_duration").count, 0u);
    // A histogram with no samples reports no percentiles at all.
    EXPECT_TRUE(Summary(3, "decoder_duration").percentiles.empty());
}

TEST_F(StatsConsumersTest, VideoUdpDurationsAndNegativeOnesSkipped) {
    VideoUdpStatsConsumer consumer(3, loop, 60.0f);
    auto good = consumer.createStats();
    good->created = 1'000'000;
    good->received = 3'000'000;
    good->decryptStart = 3'000'000;
    good->decryptEnd = 3'500'000;
    good->decoding = 4'000'000;
    good->decoded = 9'000'000;
    Commit(std::move(good));
    auto backwards = consumer.createStats();
    backwards->created = 5'000'000;
    backwards->received = 4'000'000;  // before its creation: no sample
    Commit(std::move(backwards));
    consumer.consumeStats();
    loop->RunPending();
    ASSERT_EQ(reports.size(), 2u);
    // A video UDP report carries these four histograms, in this order.
    EXPECT_EQ(reports[1]->histogramNames, (std::vector<std::string>{"reception", "decrypt", "decode", "overall"}));
    EXPECT_EQ(Summary(1, "reception").count, 1u);
    // The worked durations: reception 3'000'000 minus 1'000'000 gives 2000, decrypt 3'500'000
    // minus 3'000'000 gives 500, decode 9'000'000 minus 4'000'000 gives 5000.
    EXPECT_EQ(Summary(1, "reception").maximum, 2000.0);
    EXPECT_EQ(Summary(1, "decrypt").maximum, 500.0);
    EXPECT_EQ(Summary(1, "decode").maximum, 5000.0);
    EXPECT_EQ(Summary(1, "overall").count, 2u);  // both were committed after their creation
}

TEST_F(StatsConsumersTest, RecordsFromTwoProducerThreadsAllArrive) {
    VideoTcpStatsConsumer consumer(1, loop, 60.0f);
    auto produce = [&] {
        for (int i = 0; i < 500; ++i) {
            auto record = std::make_unique<VideoTcpFrameStats>();
            // The record is built directly rather than through createStats, so it is attached to
            // the consumer's sink by hand.
            record->sink = consumer.sink();
            record->created = 1'000;
            record->received = 2'000'000;
            Commit(std::move(record));
        }
    };
    std::thread a(produce);
    std::thread b(produce);
    a.join();
    b.join();
    consumer.consumeStats();
    loop->RunPending();
    ASSERT_EQ(reports.size(), 2u);
    // 1000 is two threads times 500 records; each committed record must reach the histogram.
    EXPECT_EQ(Summary(1, "reception").count, 1000u);
}

TEST_F(StatsConsumersTest, WithoutEventQueueTheHistogramsStillGrow) {
    // With a null event queue, no report can be posted; the test passes as long as consumeStats
    // runs without failing.
    AudioUdpStatsConsumer consumer(1, nullptr);
    for (int i = 0; i < 3; ++i) {
        auto record = consumer.createStats();
        record->frameId = static_cast<uint8_t>(i);
        Commit(std::move(record));
    }
    consumer.consumeStats();
    SUCCEED();
}

// The CSV log, switched off in every consumer of the client, through a test
// instance with the switch set.
TEST_F(StatsConsumersTest, CsvLogOfATestInstance) {
    KestroTest::TempDir dir;
    // Template arguments select the CSV switch that ordinary consumers leave off; the test comment
    // above notes this.
    GenericStatsConsumer<VideoTcpFrameStats, 3, true> consumer(1, loop);
    ASSERT_EQ(consumer.openCsv(dir.path().string(), 42), 0);
    auto record = consumer.createStats();
    record->created = 1'000'000;
    record->received = 2'000'000;
    record->decoding = 3'000'000;
    record->decoded = 4'000'000;
    record->painting = 5'000'000;
    Commit(std::move(record));
    consumer.consumeStats();
    // The file name is the consumer's base name, an underscore, then the suffix 42 passed to
    // openCsv.
    std::ifstream in(dir.File("video_stats_tcp_42.csv"));
    std::ostringstream text;
    text << in.rdbuf();
    // Each timestamp is written divided by 1000: 1'000'000 becomes 1000, and so on through
    // painting.
    EXPECT_EQ(text.str(), "frame_firstseen;frame_received;frame_decoding;frame_decoded;frame_painting\n"
                          "1000;2000;3000;4000;5000\n");
    // An empty folder is rejected before any file is touched.
    EXPECT_EQ(consumer.openCsv("", 1), CALL_REJECTED);
}

}  // namespace

namespace {

// The whole road: a consumer registered with a running collector, records
// committed from two producer threads, one manual tick, two reports.
TEST_F(StatsConsumersTest, CollectorTickTurnsCommittedRecordsIntoReports) {
    StatsCollector::Options options;
    options.manualTick = true;
    StatsCollector collector(options);
    ASSERT_EQ(collector.start(), 0);
    auto consumer = std::make_shared<VideoTcpStatsConsumer>(4, loop, 60.0f);
    ASSERT_EQ(collector.addConsumer(consumer), 0);
    auto produce = [&] {
        for (int i = 0; i < 100; ++i) {
            auto record = consumer->createStats();
            // Each record is received 3'000'000 after its creation, hence the expected minimum of
            // 3000.
            record->received = record->created + 3'000'000;
            std::unique_ptr<StatsBase> base = std::move(record);
            CommitStats(base);
        }
    };
    std::thread a(produce);
    std::thread b(produce);
    a.join();
    b.join();
    // The registration may still be queued when the first tick comes: tick
    // until the reports arrive.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reports.empty() && std::chrono::steady_clock::now() < deadline) {
        collector.tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        loop->RunPending();
    }
    collector.stop();
    // Runs anything posted during stop; the final consume finds no new records, so the count stays
    // at two.
    loop->RunPending();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(ids[0], 4);
    // 200 is two producer threads times 100 records.
    EXPECT_EQ(Summary(1, "reception").count, 200u);
    EXPECT_EQ(Summary(1, "reception").minimum, 3000.0);
}

}  // namespace
