/*
 * Tests the asynchronous traceroute front end: run ids, kills, and the fallback from the
 * program-based runner to the TCP-based one. Each test swaps in runners and poor-traceroute
 * options through the KestroTracerouteTesting hooks. TearDown puts back the native runners and
 * default options, because both are process-wide. Calls gathers callback invocations under a mutex
 * so the test thread can wait for a count. Gate holds every poor attempt until it is opened, which
 * keeps runs alive long enough to observe their ids and stops.
 */
#include "traceroute/traceroute_async.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <vector>

#include "testing/await_limit.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace {

using KestroPoorTraceroute::AttemptOutcome;
using KestroPoorTraceroute::AttemptStatus;
using nlohmann::json;
using namespace std::chrono_literals;

// One callback invocation. When retry is set, newId names the run that takes over; the poor-run
// tests expect -1 there when nothing takes over.
struct Call {
    json result;
    int32_t id;
    bool retry;
    int32_t newId;
};

// Collects callback calls and lets the test await them.
class Calls {
  public:
    TracerouteAsyncCallback callback() {
        // Runs on the traceroute's thread. The notify wakes await, which returns a copy of all
        // calls so far once count is reached or the limit runs out.
        return [this](const json& result, int32_t id, bool retry, int32_t newId) {
            std::lock_guard lock(m_Mutex);
            m_Calls.push_back({result, id, retry, newId});
            m_Changed.notify_all();
        };
    }
    std::vector<Call> await(std::size_t count) {
        std::unique_lock lock(m_Mutex);
        EXPECT_TRUE(m_Changed.wait_for(lock, KestroTest::AwaitLimit(), [&] { return m_Calls.size() >= count; }));
        return m_Calls;
    }

  private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<Call> m_Calls;
};

// A poor traceroute whose attempts wait until released; each attempt reaches.
class Gate {
  public:
    KestroPoorTraceroute::Options options() {
        KestroPoorTraceroute::Options o;
        // Counts each attempt before blocking, so awaitWaiting can tell a run has started. Once
        // the gate is open, every attempt, including later ones, returns Reached at once.
        o.attempt = [this](const sockaddr_storage&, socklen_t, int, std::chrono::milliseconds) {
            std::unique_lock lock(m_Mutex);
            ++m_Waiting;
            m_Changed.notify_all();
            m_Changed.wait(lock, [&] { return m_Open; });
            return AttemptOutcome{AttemptStatus::Reached, 1ms};
        };
        return o;
    }
    void awaitWaiting(int count) {
        std::unique_lock lock(m_Mutex);
        EXPECT_TRUE(m_Changed.wait_for(lock, KestroTest::AwaitLimit(), [&] { return m_Waiting >= count; }));
    }
    void open() {
        std::lock_guard lock(m_Mutex);
        m_Open = true;
        m_Changed.notify_all();
    }

  private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    int m_Waiting = 0;
    bool m_Open = false;
};

// The script answers the -V probe with a version banner on stderr and otherwise runs body. icmp is
// turned off for this runner.
std::unique_ptr<TraceRouteRunner> FakeRunner(const KestroTest::TempDir& dir, const std::string& body) {
    std::string program = dir.File("traceroute");
    {
        std::ofstream script(program);
        script << "#!/bin/sh\nif [ \"$1\" = \"-V\" ]; then echo 'Modern traceroute for Linux, version 2.1.2' >&2;"
               << " exit 0; fi\n"
               << body << "\n";
    }
    ::chmod(program.c_str(), 0700);
    LinuxTraceRouteRunner::Options options;
    options.program = program;
    options.icmp = false;
    return std::make_unique<LinuxTraceRouteRunner>(options);
}

class TracerouteAsyncTest : public testing::Test {
  protected:
    void TearDown() override {
        // Runners and poor options are global, so each test must restore them or the next test
        // inherits its scripts.
        KestroTracerouteTesting::SetRunners(CreateNativeTraceRouteRunners());
        KestroTracerouteTesting::SetPoorOptions({});
    }
    void UseRunner(const std::string& body) {
        std::vector<std::unique_ptr<TraceRouteRunner>> runners;
        runners.push_back(FakeRunner(dir, body));
        KestroTracerouteTesting::SetRunners(std::move(runners));
    }
    KestroTest::TempDir dir;
};

TEST_F(TracerouteAsyncTest, PoorRunIdsAreTheSmallestFree) {
    Gate gate;
    KestroTracerouteTesting::SetPoorOptions(gate.options());
    Calls calls;
    // The first run is still held at the gate when the second starts, so the ids are 0 and then 1.
    EXPECT_EQ(PoorTracerouteAsync("127.0.0.1", calls.callback(), 80), 0);
    EXPECT_EQ(PoorTracerouteAsync("127.0.0.1", calls.callback(), 80), 1);
    gate.awaitWaiting(2);
    gate.open();
    auto done = calls.await(2);
    for (const Call& c : done) {
        EXPECT_FALSE(c.retry);
        EXPECT_EQ(c.newId, -1);
        // Each run reached at hop 1, which gives a single record.
        EXPECT_EQ(c.result.size(), 1u);
    }
    // Both ended by themselves: 0 is free again.
    Calls again;
    int32_t id = PoorTracerouteAsync("127.0.0.1", again.callback(), 80);
    // Waits for this run to finish too, so it is not still using the gate's options when TearDown
    // resets them.
    again.await(1);
    EXPECT_EQ(id, 0);
}

TEST_F(TracerouteAsyncTest, KillStopsAPoorRunWhichStillReports) {
    Gate gate;
    KestroTracerouteTesting::SetPoorOptions(gate.options());
    Calls calls;
    int32_t id = PoorTracerouteAsync("127.0.0.1", calls.callback(), 80);
    gate.awaitWaiting(1);
    // The run may end only once the stop was asked for: opening the gate
    // earlier would let it finish on its own.
    std::thread opener([&] {
        const auto limit = std::chrono::steady_clock::now() + KestroTest::AwaitLimit();
        while (!KestroTracerouteTesting::StopRequested(id) && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(1ms);
        }
        gate.open();
    });
    // The kill asks the blocked run to stop; the opener thread sees the request and releases the
    // attempt. The run then meets the stop before its next attempt and reports an empty array.
    std::string log = KestroTest::CaptureLog([&] { TracerouteAsyncKill(id); });
    opener.join();
    auto done = calls.await(1);
    EXPECT_EQ(done[0].result, json::array());
    EXPECT_TRUE(KestroTest::Contains(log, "Poor traceroute asked to be stopped"));
    // Not running any more: only the warning.
    std::string second = KestroTest::CaptureLog([&] { PoorTracerouteAsyncKill(id); });
    EXPECT_TRUE(KestroTest::Contains(second, "not found"));
}

TEST_F(TracerouteAsyncTest, NativeSuccess) {
    UseRunner("echo ' 1  127.0.0.1  0.5 ms'");
    Calls calls;
    int32_t id = TracerouteAsync("127.0.0.1", calls.callback());
    ASSERT_GE(id, 0);
    auto done = calls.await(1);
    EXPECT_EQ(done[0].id, id);
    EXPECT_FALSE(done[0].retry);
    EXPECT_EQ(done[0].result, json::parse(R"([{"hop":1,"ip":"127.0.0.1","latencies":[{"latency":0.5}]}])"));
}

TEST_F(TracerouteAsyncTest, NativeFailureRetriesWithThePoorTraceroute) {
    // The native run fails, so its callback carries retry, a null result and newId naming the poor
    // run. The poor run's own callback then delivers the single hop.
    UseRunner("exit 1");
    KestroPoorTraceroute::Options reached;
    reached.attempt = [](const sockaddr_storage&, socklen_t, int, std::chrono::milliseconds) {
        return AttemptOutcome{AttemptStatus::Reached, 2ms};
    };
    KestroTracerouteTesting::SetPoorOptions(reached);
    Calls calls;
    int32_t id = TracerouteAsync("127.0.0.1", calls.callback());
    auto done = calls.await(2);
    EXPECT_EQ(done[0].id, id);
    EXPECT_TRUE(done[0].retry);
    EXPECT_TRUE(done[0].result.is_null());
    EXPECT_EQ(done[1].id, done[0].newId);
    EXPECT_FALSE(done[1].retry);
    EXPECT_EQ(done[1].result.size(), 1u);
}

TEST_F(TracerouteAsyncTest, NoNativeRunnerStartsAPoorRunAndNativeIdsAreUnique) {
    // With no native runner, TracerouteAsync starts a poor run directly and returns its id, 0
    // since no other run holds it.
    KestroTracerouteTesting::SetRunners({});
    KestroPoorTraceroute::Options reached;
    reached.attempt = [](const sockaddr_storage&, socklen_t, int, std::chrono::milliseconds) {
        return AttemptOutcome{AttemptStatus::Reached, 2ms};
    };
    KestroTracerouteTesting::SetPoorOptions(reached);
    Calls calls;
    EXPECT_EQ(TracerouteAsync("127.0.0.1", calls.callback()), 0);
    calls.await(1);

    // The script sleeps 30 seconds, so both native runs are alive at once and must hold different
    // ids.
    UseRunner("exec sleep 30");
    Calls slow;
    int32_t first = TracerouteAsync("127.0.0.1", slow.callback());
    int32_t second = TracerouteAsync("127.0.0.1", slow.callback());
    EXPECT_NE(first, second);
    TracerouteAsyncKill(first);
    TracerouteAsyncKill(second);
    // A killed run is not replaced: one empty final result each.
    auto done = slow.await(2);
    for (const Call& c : done) {
        EXPECT_FALSE(c.retry);
        EXPECT_EQ(c.result, json::array());
    }
}

}  // namespace

namespace {

// The version probe runs on a thread of its own: TracerouteAsync returns
// before it ends, and a kill while it runs still yields one empty result.
TEST_F(TracerouteAsyncTest, StartDoesNotWaitForTheProbeAndKillWhileStarting) {
    std::string program = dir.File("slowprobe");
    {
        std::ofstream script(program);
        script << "#!/bin/sh\nif [ \"$1\" = \"-V\" ]; then sleep 1; "
               << "echo 'Modern traceroute for Linux, version 2.1.2' >&2; exit 0; fi\nexec sleep 30\n";
    }
    ::chmod(program.c_str(), 0700);
    LinuxTraceRouteRunner::Options options;
    options.program = program;
    options.icmp = false;
    std::vector<std::unique_ptr<TraceRouteRunner>> runners;
    runners.push_back(std::make_unique<LinuxTraceRouteRunner>(options));
    KestroTracerouteTesting::SetRunners(std::move(runners));
    Calls calls;
    auto before = std::chrono::steady_clock::now();
    int32_t id = TracerouteAsync("127.0.0.1", calls.callback());
    // The probe sleeps a full second before answering, so returning in under half of that shows
    // the probe is not on the caller's thread.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
    ASSERT_GE(id, 0);
    // The kill lands while the probe is still running; the one callback still carries the same id
    // and an empty array.
    TracerouteAsyncKill(id);
    auto done = calls.await(1);
    EXPECT_EQ(done[0].id, id);
    EXPECT_FALSE(done[0].retry);
    EXPECT_EQ(done[0].result, json::array());
}

}  // namespace
