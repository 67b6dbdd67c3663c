/*
 * Tests the program runner. RunProgram and RunProgramAsync are checked on refused command lines,
 * exit statuses, both streams, time-outs and chunk callbacks. Ordering, killing, cancellation,
 * descriptor exhaustion and destruction are tested on private UvProcessManager instances.
 * Callbacks run on the manager thread, so results come back through Signal or futures with bounded
 * waits. Runs that race exit against the end of output are repeated many times to catch lost
 * bytes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "logger/logger.h"
#include "testing/await_limit.h"
#include "uv_wrapper/program.h"
#include "uv_wrapper/uv_process_manager.h"

namespace KestroUtils {
namespace {

using namespace std::chrono_literals;

// The last argument becomes $0 of the script; the quick-exit test prints it as its output.
std::vector<std::string> Shell(const std::string& script, const std::string& name = "sh") {
    return {"/bin/sh", "-c", script, name};
}

// Waits (bounded) for a flag that a manager-thread callback sets.
class Signal {
  public:
    // The flag is set under the lock before notifying, so a Wait that starts after Set still
    // returns true at once.
    void Set() {
        std::lock_guard<std::mutex> lock(mutex_);
        set_ = true;
        condition_.notify_all();
    }
    // Returns false when `limit` passes without a Set; the predicate also absorbs spurious
    // wake-ups.
    bool Wait(std::chrono::milliseconds limit = KestroTest::kAwaitLimit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return condition_.wait_for(lock, limit, [&] { return set_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool set_ = false;
};

// Each refused command line must give -1 from both entry points and log its reason. The console
// fallback is on only around the capture, so the log text reaches the captured stdout.
TEST(ChildProcessTest, RefusedCommandLines) {
    struct Case {
        std::vector<std::string> commandLine;
        const char* logged;
    };
    const Case cases[] = {{{}, "empty command line"}, {{"", "-x"}, "empty command name"}};
    for (const auto& c : cases) {
        auto& logger = Kestro::SpdlogLogger::Instance();
        logger.SetConsoleFallbackEnabled(true);
        testing::internal::CaptureStdout();
        // The done callback fails the test if a refused run ever calls it.
        EXPECT_EQ(RunProgramAsync(c.commandLine, [](const Program::Result&) { FAIL(); }), -1);
        auto result = RunProgram(c.commandLine);
        // Flushes stdio first, so buffered log text is inside the capture when it is read.
        std::fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        logger.SetConsoleFallbackEnabled(false);
        EXPECT_NE(out.find(c.logged), std::string::npos) << out;
        EXPECT_EQ(result.exitStatus, -1);
    }
}

TEST(ChildProcessTest, ResultsOfFinishedRuns) {
    struct Case {
        const char* name;
        std::vector<std::string> commandLine;
        int64_t timeoutMs;
        int32_t exitStatus;
        int32_t termSignal;
        bool timedOut;
        std::string out;
        std::string err;
    };
    // "time-out kills": the 200 ms limit ends a 10 s sleep, with exit status 0, signal 9 and
    // timedOut set. A program that cannot start gives -1. Limits of 0 and -5 both mean no
    // time-out, so the 0.2 s sleep finishes. The echo case prints "$HOME ; ls" literally, since
    // nothing is passed through a shell.
    const Case cases[] = {
        {"missing program", {"/nonexistent/program"}, 0, -1, 0, false, "", ""},
        {"exit status and both streams", Shell("echo out; echo err >&2; exit 3"), 0, 3, 0, false, "out\n",
         "err\n"},
        {"time-out kills", {"sleep", "10"}, 200, 0, 9, true, "", ""},
        {"no time-out below 1 ms", Shell("sleep 0.2; echo late"), 0, 0, 0, false, "late\n", ""},
        {"negative time-out", Shell("sleep 0.2; echo late"), -5, 0, 0, false, "late\n", ""},
        {"arguments are not a shell", {"/bin/echo", "$HOME", ";", "ls"}, 0, 0, 0, false, "$HOME ; ls\n", ""},
    };
    for (const auto& c : cases) {
        auto result = RunProgram(c.commandLine, c.timeoutMs);
        EXPECT_EQ(result.exitStatus, c.exitStatus) << c.name;
        EXPECT_EQ(result.termSignal, c.termSignal) << c.name;
        EXPECT_EQ(result.timedOut, c.timedOut) << c.name;
        EXPECT_EQ(result.out, c.out) << c.name;
        EXPECT_EQ(result.err, c.err) << c.name;
    }
}

TEST(ChildProcessTest, LargeOutputsArriveWholeOnEveryRun) {
    // The child exits right after writing: output still in the pipes when its
    // exit is seen must not be lost.
    const auto script =
        Shell("head -c 1000000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2");
    // Repeated 15 times because how much pipe data is still unread when the exit is seen differs
    // between runs. 1,000,000 'a' bytes and 300,000 'b' bytes must arrive whole each time.
    for (int i = 0; i < 15; ++i) {
        auto result = RunProgram(script);
        ASSERT_EQ(result.exitStatus, 0);
        ASSERT_EQ(result.out, std::string(1000000, 'a')) << "run " << i;
        ASSERT_EQ(result.err, std::string(300000, 'b')) << "run " << i;
    }
}

TEST(ChildProcessTest, ShortOutputsOfQuickExitsArriveWholeOnEveryRun) {
    // Exit and end of output race each other differently on every run.
    const auto script = Shell("printf '%s' \"$0\"; printf e >&2", "out-of-a-quick-child");
    // A hundred runs of a child that exits right after two tiny writes; its stdout text comes from
    // $0, set through Shell's name argument.
    for (int i = 0; i < 100; ++i) {
        auto result = RunProgram(script);
        ASSERT_EQ(result.exitStatus, 0) << "run " << i;
        ASSERT_EQ(result.out, "out-of-a-quick-child") << "run " << i;
        ASSERT_EQ(result.err, "e") << "run " << i;
    }
}

TEST(ChildProcessTest, ChunkCallbacksReceiveEverythingInOrder) {
    std::string chunks;
    int calls = 0;
    auto result = RunProgram(Shell("seq 1 50000"), 0,
                             [&](std::string_view chunk) {
                                 chunks.append(chunk);
                                 ++calls;
                             },
                             {});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(result.out.empty());
    EXPECT_GT(calls, 0);
    std::string expected;
    for (int i = 1; i <= 50000; ++i) {
        expected += std::to_string(i) + "\n";
    }
    EXPECT_EQ(chunks, expected);
}

// Three runs queued back to back on one manager must complete in queue order, and the second run's
// id is one above the first.
TEST(ChildProcessTest, RunsStartOldestFirst) {
    UvProcessManager manager;
    std::mutex mutex;
    std::vector<int> order;
    std::vector<Program::RunId> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(manager.runAsync({"/bin/true"},
                                       [&, i](const Program::Result&) {
                                           std::lock_guard<std::mutex> lock(mutex);
                                           order.push_back(i);
                                       },
                                       0, {}, {}));
    }
    for (auto id : ids) {
        EXPECT_TRUE(manager.waitForProcessEnd(id, 10000));
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(ids[1], ids[0] + 1);
    // A run can be waited for once.
    EXPECT_FALSE(manager.waitForProcessEnd(ids[0], 10000));
}

// Kills the second run right after queueing it, while the first still sleeps. A thread blocked in
// waitForProcessEnd with no limit (-1) must be released with true, and the killed run's done
// callback must never run.
TEST(ChildProcessTest, KillingAPendingRunReleasesItsWaiters) {
    UvProcessManager manager;
    Signal started;
    auto first = manager.runAsync(
        Shell("echo up; sleep 10"), [](const Program::Result&) {}, 0,
        [&](std::string_view) { started.Set(); }, {});
    bool secondCalled = false;
    auto second = manager.runAsync({"/bin/echo", "never"},
                                   [&](const Program::Result&) { secondCalled = true; }, 0, {}, {});
    // A waiter of the second run, as RunProgram would be.
    auto waiter = std::async(std::launch::async, [&] { return manager.waitForProcessEnd(second, -1); });
    EXPECT_TRUE(manager.kill(second, 0));
    ASSERT_EQ(waiter.wait_for(KestroTest::kAwaitLimit), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    // The first run's stdout chunk shows it has started. It is then killed with up to 5 s to end
    // before the manager goes out of scope.
    ASSERT_TRUE(started.Wait());
    EXPECT_TRUE(manager.kill(first, 5000));
    EXPECT_FALSE(secondCalled);
}

// `exec` makes sleep the child itself, so SIGTERM ends it directly, well inside the 5 s wait.
// `result` is read right after kill returns, so the done callback has run by then. A kill is not
// reported as a time-out.
TEST(ChildProcessTest, KillTerminatesARunningChild) {
    UvProcessManager manager;
    Signal started;
    Program::Result result;
    auto id = manager.runAsync(
        Shell("echo up; exec sleep 10"), [&](const Program::Result& r) { result = r; }, 0,
        [&](std::string_view) { started.Set(); }, {});
    ASSERT_TRUE(started.Wait());
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(manager.kill(id, 5000));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_EQ(result.termSignal, 15);
    EXPECT_FALSE(result.timedOut);
}

TEST(ChildProcessTest, ChildIgnoringTerminationIsKilled) {
    // Stopped one by one and all at once: SIGTERM is ignored, SIGKILL follows.
    for (bool all : {false, true}) {
        SCOPED_TRACE(all ? "cancelAll" : "kill");
        UvProcessManager manager;
        Signal started;
        Program::Result result;
        bool done = false;
        // The child traps TERM, so only the SIGKILL after the grace period ends it, giving signal
        // 9. Both kill and cancelAll must return only after the done callback has set `done`.
        const auto id = manager.runAsync(
            Shell("trap '' TERM; echo up; while :; do sleep 0.05; done"),
            [&](const Program::Result& r) {
                result = r;
                done = true;
            },
            0, [&](std::string_view) { started.Set(); }, {});
        ASSERT_TRUE(started.Wait());
        auto stopped = std::async(std::launch::async, [&] {
            if (all) {
                manager.cancelAll();
                return true;
            }
            return manager.kill(id, 10000);
        });
        // Waits up to 15 s, above kill's own 10 s wait.
        ASSERT_EQ(stopped.wait_for(15s), std::future_status::ready);
        EXPECT_TRUE(stopped.get());
        EXPECT_TRUE(done);
        EXPECT_EQ(result.termSignal, 9);
        EXPECT_FALSE(result.timedOut);
    }
}

// The background sleep inherits the stdout pipe and holds it open for 3 s after the shell exits.
// The result must come back before that, still with the shell's own output.
TEST(ChildProcessTest, OutputHeldOpenByAGrandchildDoesNotBlockTheResult) {
    const auto before = std::chrono::steady_clock::now();
    auto result = RunProgram(Shell("sleep 3 & echo done"));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2900ms);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, "done\n");
}

// Without free descriptors, the manager thread cannot build its loop. Every run queued then,
// including one queued from a done callback, must fail with -1. Once descriptors are freed, a
// later run must work again.
TEST(ChildProcessTest, AThreadWithoutALoopFailsItsRunsAndLaterRunsStillWork) {
    // One whole run first: libuv's process-wide set-up (and the sanitizers'
    // first checks of these types) need descriptors of their own.
    EXPECT_EQ(UvProcessManager().run({"/bin/true"}, 0, {}, {}).exitStatus, 0);

    // Use up every descriptor so that the manager thread cannot make its loop.
    std::vector<int> filler;
    // Opens /dev/null until open fails at the descriptor limit; O_CLOEXEC keeps these descriptors
    // out of any child.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
        filler.push_back(fd);
    }
    UvProcessManager manager;
    Signal failed;
    Program::Result first;
    Program::Result requeued;
    const auto firstId = manager.runAsync({"/bin/true"},
                                          [&](const Program::Result& r) {
                                              first = r;
                                              // Queued from the failing thread's own callback: must not hang.
                                              manager.runAsync({"/bin/true"},
                                                               [&](const Program::Result& again) {
                                                                   requeued = again;
                                                                   failed.Set();
                                                               },
                                                               0, {}, {});
                                          },
                                          0, {}, {});
    // A run that failed to start still counts as ended for waitForProcessEnd.
    EXPECT_TRUE(manager.waitForProcessEnd(firstId, 10000));
    const bool bothFailed = failed.Wait();
    for (int fd : filler) {
        ::close(fd);
    }
    // The descriptors are closed before this assertion, so a failure here does not leave later
    // tests without descriptors.
    ASSERT_TRUE(bothFailed);
    EXPECT_EQ(first.exitStatus, -1);
    EXPECT_EQ(requeued.exitStatus, -1);

    // With descriptors back, a new run gets a new thread and runs.
    Signal done;
    Program::Result later;
    const auto laterId = manager.runAsync(Shell("echo back"),
                                          [&](const Program::Result& r) {
                                              later = r;
                                              done.Set();
                                          },
                                          0, {}, {});
    // The same manager object serves this run after its earlier thread failed.
    EXPECT_TRUE(manager.waitForProcessEnd(laterId, 10000));
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(later.exitStatus, 0);
    EXPECT_EQ(later.out, "back\n");
}

// Destroying the manager while one caller is blocked in run() and another run is queued must
// finish within 10 s. The blocked caller must get -1, and the queued run's callback must never
// run.
TEST(ChildProcessTest, DestructionReleasesWaiters) {
    auto manager = std::make_unique<UvProcessManager>();
    UvProcessManager* raw = manager.get();
    Signal started;
    // Blocked in run() when the manager goes away, as a caller of RunProgram
    // would be at exit.
    auto waiter = std::async(std::launch::async, [&] {
        // The chunk callback shows the child is up, so the destruction happens while run() is
        // still blocked.
        return raw->run(Shell("echo up; exec sleep 10"), 0, [&](std::string_view) { started.Set(); }, {});
    });
    ASSERT_TRUE(started.Wait());
    bool called = false;
    raw->runAsync({"/bin/true"}, [&](const Program::Result&) { called = true; }, 0, {}, {});
    const auto before = std::chrono::steady_clock::now();
    manager.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    ASSERT_EQ(waiter.wait_for(KestroTest::kAwaitLimit), std::future_status::ready);
    EXPECT_EQ(waiter.get().exitStatus, -1);  // results are no longer handed out
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace KestroUtils
