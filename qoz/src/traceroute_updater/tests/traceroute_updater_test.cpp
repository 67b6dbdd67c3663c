/*
 * Tests TracerouteUpdater against a scripted service and a loop driven by hand. Runs are started
 * and completed on demand, the loop's pending tasks and timers advance only when the test asks,
 * and the clock is fixed. The fixture records the started and update events that the loop
 * delivers. Each test then checks what reached the loop and which run and timer ids the updater
 * still tracks. A last test checks the metric document built from one update event.
 */
#include "traceroute_updater/traceroute_updater.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "events/manual_event_loop.h"
#include "testing/log_capture.h"

namespace {

using nlohmann::json;
using QOZ::TracerouteUpdater;
using namespace std::chrono_literals;

// The network module as a table: every start gets the next id and keeps its
// callback, so the test completes runs when and from where it likes.
class FakeService : public QOZ::TracerouteService {
  public:
    int32_t start(const std::string& host, TracerouteAsyncCallback callback) override {
        hosts.push_back(host);
        callbacks.push_back(std::move(callback));
        return nextId++;
    }
    // Ids count up from 0 and index callbacks, so at() finds the run's callback; an id that was
    // never started throws std::out_of_range. The report is made synchronously, on the caller's
    // thread.
    void kill(int32_t id) override {
        killed.push_back(id);
        // A killed run still reports once, with an empty result.
        callbacks.at(static_cast<std::size_t>(id))(json::array(), id, false, -1);
    }
    std::vector<std::string> hosts;
    std::vector<TracerouteAsyncCallback> callbacks;
    std::vector<int32_t> killed;
    int32_t nextId = 0;
};

class TracerouteUpdaterTest : public testing::Test {
  protected:
    // Only these two event types are kept; anything else the loop delivers is ignored.
    void SetUp() override {
        loop->RegisterEventHandler([this](const KestroEvent& event) {
            VisitKestroEvent(
                [this](const auto& e) {
                    using T = std::decay_t<decltype(e)>;
                    if constexpr (std::is_same_v<T, KestroNetworkTracerouteStartedEvent>) {
                        started.push_back(e);
                    } else if constexpr (std::is_same_v<T, KestroNetworkTracerouteUpdateEvent>) {
                        updates.push_back(e);
                    }
                },
                event);
        });
    }
    // The clock is fixed at 1000 seconds after the epoch, so every time field the updater posts
    // reads 1000.
    std::shared_ptr<TracerouteUpdater> Make() {
        return std::make_shared<TracerouteUpdater>(loop, service,
                                                   [] { return std::chrono::system_clock::time_point(1000s); });
    }

    std::shared_ptr<ManualEventLoop> loop = std::make_shared<ManualEventLoop>();
    std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
    std::vector<KestroNetworkTracerouteStartedEvent> started;
    std::vector<KestroNetworkTracerouteUpdateEvent> updates;
};

TEST_F(TracerouteUpdaterTest, StartsAtOnceThenEveryPeriod) {
    auto updater = Make();
    // One run starts at once, and the 1800 s period becomes a repeating 1800000 ms timer: 1799999
    // ms later there is still one run, and one more millisecond starts the second.
    int64_t timer = updater->periodicTracerouteUpdate(1800s, "vm.example");
    ASSERT_GE(timer, 0);
    loop->RunPending();
    EXPECT_EQ(service->hosts.size(), 1u);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].time, 1000u);
    loop->AdvanceBy(1800000 - 1);
    EXPECT_EQ(service->hosts.size(), 1u);
    loop->AdvanceBy(1);
    EXPECT_EQ(service->hosts.size(), 2u);
    // Neither run has completed, so both ids 0 and 1 stay tracked.
    EXPECT_EQ(updater->runningTracerouteIds(), (std::set<int32_t>{0, 1}));
}

TEST_F(TracerouteUpdaterTest, ResultBecomesFirstAndLastMeans) {
    auto updater = Make();
    updater->startTraceroute("h");
    // Completed from another thread, handled on the loop's.
    std::thread([&] {
        // The first hop's latencies 1, 2 and 3 average 2; the last hop's 20 and 30 average 25.
        service->callbacks[0](json::parse(R"([{"hop":1,"ip":"a","latencies":[{"latency":1},{"latency":2},{"latency":3}]},
                                              {"hop":2,"ip":"b","latencies":[{"latency":20},{"latency":30}]}])"),
                              0, false, -1);
    }).join();
    // The completion was only posted as a task, so the update appears after RunPending.
    EXPECT_TRUE(updates.empty());
    loop->RunPending();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].firstHopMs, 2.0);
    EXPECT_EQ(updates[0].lastHopMs, 25.0);
    EXPECT_EQ(updates[0].time, 1000u);
    EXPECT_TRUE(updater->runningTracerouteIds().empty());
}

TEST_F(TracerouteUpdaterTest, MeanLatencyTable) {
    struct Case {
        const char* record;
        double mean;
    };
    // Zeros are summed but not counted, so {0,2} gives 2/1 = 2, while a lone 0 leaves the sum at 0
    // and gives -1. In the mixed row only 1.5 and 2.5 are numbers under "latency", giving 4/2 = 2.
    // A non-array "latencies" or a record that is not an object gives -1.
    const Case cases[] = {
        {R"({"latencies":[{"latency":0},{"latency":2}]})", 2.0},
        {R"({"latencies":[]})", -1.0},
        {R"({"latencies":[{"latency":0}]})", -1.0},
        {R"({"hop":1})", -1.0},
        {R"({"latencies":[{"latency":1.5},{"other":3},"x",{"latency":"7"},{"latency":2.5}]})", 2.0},
        {R"({"latencies":5})", -1.0},
        {"[]", -1.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TracerouteUpdater::MeanLatency(json::parse(c.record)), c.mean) << c.record;
    }
}

TEST_F(TracerouteUpdaterTest, ShortResultsAreInvalidButStillPosted) {
    auto updater = Make();
    // An empty array, a single hop and a non-array all fall short of the two hops needed, so both
    // means stay -1 while the raw result is still posted.
    for (const char* text : {"[]", R"([{"hop":1,"ip":"","latencies":[{"latency":3}]}])", "null"}) {
        updates.clear();
        std::string log = KestroTest::CaptureLog([&] {
            updater->onTracerouteResult(json::parse(text));
            loop->RunPending();
        });
        EXPECT_TRUE(KestroTest::Contains(log, std::string("Invalid traceroute result: ") + json::parse(text).dump()));
        ASSERT_EQ(updates.size(), 1u);
        EXPECT_EQ(updates[0].firstHopMs, -1.0);
        EXPECT_EQ(updates[0].lastHopMs, -1.0);
        EXPECT_EQ(updates[0].result, json::parse(text));
    }
}

TEST_F(TracerouteUpdaterTest, RetryMovesTheTrackedId) {
    auto updater = Make();
    updater->startTraceroute("h");  // id 0
    updater->startTraceroute("h");  // id 1
    // Run 1 reports a retry as id 7: id 1 leaves the tracked set, 7 joins it, and no update is
    // posted.
    service->callbacks[1](json(), 1, true, 7);
    std::string log = KestroTest::CaptureLog([&] { loop->RunPending(); });
    EXPECT_TRUE(KestroTest::Contains(log, "Traceroute has failed and now is retrying with id 7"));
    EXPECT_EQ(updater->runningTracerouteIds(), (std::set<int32_t>{0, 7}));
    EXPECT_TRUE(updates.empty());
    // The retried run completes through the same callback under id 7, which is then removed,
    // leaving only run 0.
    service->callbacks[1](json::parse(R"([{"latencies":[{"latency":1}]},{"latencies":[{"latency":4}]}])"), 7,
                          false, -1);
    loop->RunPending();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updater->runningTracerouteIds(), (std::set<int32_t>{0}));
}

// A run that completes before startTraceroute has recorded its id: the
// completion waits on the loop, so the id is known by the time it is handled.
TEST_F(TracerouteUpdaterTest, CompletionRacingStart) {
    class InstantService : public FakeService {
      public:
        int32_t start(const std::string& host, TracerouteAsyncCallback callback) override {
            int32_t id = FakeService::start(host, callback);
            // The completion runs and is joined before start returns, so it is posted before the
            // updater records the id; RunPending handles it after the id is in the set.
            std::thread([callback, id] {
                callback(json::parse(R"([{"latencies":[{"latency":1}]},{"latencies":[{"latency":3}]}])"), id, false,
                         -1);
            }).join();
            return id;
        }
    };
    service = std::make_shared<InstantService>();
    auto updater = Make();
    updater->startTraceroute("h");
    loop->RunPending();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].lastHopMs, 3.0);
    EXPECT_TRUE(updater->runningTracerouteIds().empty());
}

TEST_F(TracerouteUpdaterTest, StopCancelsTimersKillsRunsAndIgnoresTheirResults) {
    auto updater = Make();
    updater->periodicTracerouteUpdate(1800s, "h");
    updater->startTraceroute("h");
    loop->RunPending();
    started.clear();
    // Kills runs 0 and 1; the fake reports each one synchronously, and the posted completions find
    // their ids already removed, so no update follows.
    updater->stop();
    updater->stop();  // twice: nothing more
    loop->RunPending();
    EXPECT_EQ(service->killed, (std::vector<int32_t>{0, 1}));
    EXPECT_TRUE(updater->runningTracerouteIds().empty());
    EXPECT_TRUE(updater->periodicUpdateIds().empty());
    EXPECT_TRUE(updates.empty());
    EXPECT_EQ(loop->LiveTimerCount(), 0u);
    // Two periods' worth of time passes without a new start, because the timer was killed.
    loop->AdvanceBy(3600000);
    EXPECT_TRUE(started.empty());
}

TEST_F(TracerouteUpdaterTest, KillOnlyItsOwnTimers) {
    auto updater = Make();
    // This timer was not armed by the updater, so killing it through the updater leaves both
    // timers alive.
    int64_t foreign = loop->SetTimer([] { return TimerRet::Continue; }, 1000, true);
    int64_t own = updater->periodicTracerouteUpdate(60s, "h");
    updater->killPeriodicTracerouteUpdate(foreign);
    EXPECT_EQ(loop->LiveTimerCount(), 2u);
    updater->killPeriodicTracerouteUpdate(own);
    EXPECT_EQ(loop->LiveTimerCount(), 1u);
}

TEST_F(TracerouteUpdaterTest, DestroyedUpdaterEndsItsTimerAndDropsResults) {
    auto updater = Make();
    updater->periodicTracerouteUpdate(60s, "h");
    TracerouteAsyncCallback callback = service->callbacks[0];
    // Destruction runs stop, which kills the timer; by then the weak pointer held by the run's
    // callback has expired.
    updater.reset();  // stop cancels the timer
    EXPECT_EQ(loop->LiveTimerCount(), 0u);
    // A late completion finds the updater gone and posts nothing.
    callback(json::array(), 0, false, -1);
    loop->RunPending();
    EXPECT_TRUE(updates.empty());
}

TEST_F(TracerouteUpdaterTest, LoopGone) {
    auto updater = Make();
    loop.reset();
    // With the loop gone, the call returns -1 before starting any run.
    EXPECT_EQ(updater->periodicTracerouteUpdate(60s, "h"), -1);
    EXPECT_TRUE(service->hosts.empty());
}

}  // namespace

namespace {

TEST(TracerouteMetricTest, PrivateDocumentWithTheThreeValues) {
    // Fields in order: first-hop mean, last-hop mean, raw result, time.
    KestroNetworkTracerouteUpdateEvent event{2.0, 25.0, json::parse(R"([{"hop":1,"ip":"192.168.1.1"}])"), 1000};
    json document = QOZ::BuildTracerouteMetric(event);
    EXPECT_EQ(document["name"], "renderer.network_traceroute");
    EXPECT_EQ(document["privacy"], "PRIVATE");
    EXPECT_EQ(document["values"]["first_hop_average_latency_ms"], 2.0);
    EXPECT_EQ(document["values"]["last_hop_average_latency_ms"], 25.0);
    EXPECT_EQ(document["values"]["result"], event.result);
}

}  // namespace
