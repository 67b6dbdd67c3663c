/*
 * Tests the libuv wrappers. UvLoopDestroy must close and free handles and wait for queued work.
 * The timer, pipe, spawn, read, run and kill wrappers must log failures with libuv's error text
 * and leave nothing open. ConsoleLog captures the log text each check searches, and MustReturn
 * bounds calls that could hang.
 */
#include "uv_wrapper/uv_wrapper.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

#include "logger/logger.h"
#include "testing/engine_fixtures.h"
#include "testing/log_capture.h"

namespace {

using KestroTest::CountOpenHandles;

using KestroTest::ConsoleLog;

// Runs `work` on another thread and ends the test run if it does not return:
// a hang must fail the test, not the whole suite's time budget.
template <typename Work>
void MustReturn(Work work) {
    // std::launch::async gives `work` its own thread; done.get() rethrows anything `work` threw.
    auto done = std::async(std::launch::async, work);
    if (done.wait_for(KestroTest::kAwaitLimit) != std::future_status::ready) {
        ADD_FAILURE() << "did not return";
        // _Exit skips destructors, because the future's destructor would otherwise block on the
        // hung thread.
        std::_Exit(1);
    }
    done.get();
}

TEST(UvLoopDestroy, ClosesOpenHandlesAndFreesThoseMadeByTheWrappers) {
    uv_loop_t* loop = UvLoopCreate();
    ASSERT_NE(loop, nullptr);
    // An active repeating timer and a pipe made by the wrappers: freed by the
    // destroy (the leak checker would report them otherwise).
    uv_timer_t* timer = UvTimerCreate(loop);
    ASSERT_NE(timer, nullptr);
    ASSERT_TRUE(UvTimerStart(
        timer, [](uv_timer_t*) {}, 60'000, 60'000));
    ASSERT_NE(UvPipeCreate(loop), nullptr);
    // A handle owned by someone else: closed but left to its owner.
    uv_timer_t owned{};
    // `owned` lives on the stack, so the destroy must close it without freeing it.
    ASSERT_EQ(uv_timer_init(loop, &owned), 0);
    ASSERT_EQ(uv_timer_start(
                  &owned, [](uv_timer_t*) {}, 60'000, 60'000),
              0);

    MustReturn([loop] { UvLoopDestroy(loop); });
    EXPECT_TRUE(uv_is_closing(reinterpret_cast<uv_handle_t*>(&owned)));
}

// The work callback blocks until the promise is set, which happens only after the destroy was
// launched on another thread. afterWorkStatus starts at 1, so 0 shows the completion ran with
// success rather than being cancelled.
TEST(UvLoopDestroy, WaitsForRequestsInFlight) {
    uv_loop_t* loop = UvLoopCreate();
    ASSERT_NE(loop, nullptr);
    struct Work {
        uv_work_t request{};
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        int afterWorkStatus = 1;
    } work;
    work.request.data = &work;
    ASSERT_EQ(uv_queue_work(
                  loop, &work.request,
                  [](uv_work_t* request) { static_cast<Work*>(request->data)->released.wait(); },
                  [](uv_work_t* request, int status) {
                      static_cast<Work*>(request->data)->afterWorkStatus = status;
                  }),
              0);
    auto destroyed = std::async(std::launch::async, [loop] { UvLoopDestroy(loop); });
    work.release.set_value();
    ASSERT_EQ(destroyed.wait_for(KestroTest::kAwaitLimit), std::future_status::ready);
    // The completion ran on the loop before it was closed.
    EXPECT_EQ(work.afterWorkStatus, 0);
}

// A null loop must return without effect.
TEST(UvLoopDestroy, IgnoresNull) {
    UvLoopDestroy(nullptr);
}

// After a failed start, no handle may stay open on the loop: the failed timer must already be
// closed.
TEST(UvWrappers, FailedTimerStartLeavesNoHandleBehind) {
    uv_loop_t* loop = UvLoopCreate();
    ASSERT_NE(loop, nullptr);
    uv_timer_t* timer = UvTimerCreate(loop);
    ASSERT_NE(timer, nullptr);
    ConsoleLog log;
    // libuv refuses a timer without a callback.
    EXPECT_FALSE(UvTimerStart(timer, nullptr, 10, 0));
    EXPECT_NE(log.take().find("uv_timer_start error: invalid argument"), std::string::npos);
    EXPECT_EQ(CountOpenHandles(loop), 0u);
    UvLoopDestroy(loop);
}

// The timer stops the loop on its first firing while it is still active, so UvRun returns false
// and logs. After the timer is stopped and closed, the next run returns true.
TEST(UvWrappers, RunReportsALoopStoppedWithActiveHandles) {
    uv_loop_t* loop = UvLoopCreate();
    ASSERT_NE(loop, nullptr);
    uv_timer_t* timer = UvTimerCreate(loop);
    ASSERT_NE(timer, nullptr);
    ASSERT_TRUE(UvTimerStart(
        timer, [](uv_timer_t* t) { uv_stop(t->loop); }, 0, 1'000));
    ConsoleLog log;
    EXPECT_FALSE(UvRun(loop));
    EXPECT_NE(log.take().find("uv_run error: "), std::string::npos);
    UvTimerStop(timer);
    UvTimerClose(timer);
    EXPECT_TRUE(UvRun(loop));
    UvLoopDestroy(loop);
}

// A spawn of a missing program must return nullptr without calling its exit callback. A read of a
// pipe that was never opened must fail without calling its read callback. Both failures must be
// logged.
TEST(UvWrappers, FailuresAreLoggedAndReleased) {
    uv_loop_t* loop = UvLoopCreate();
    ASSERT_NE(loop, nullptr);

    char program[] = "/nonexistent/kestro-test-program";
    char* args[] = {program, nullptr};
    uv_process_options_t options{};
    options.file = program;
    options.args = args;
    options.exit_cb = [](uv_process_t*, int64_t, int) { ADD_FAILURE() << "exit callback of a failed spawn"; };
    ConsoleLog log;
    EXPECT_EQ(UvSpawn(loop, &options), nullptr);

    // A pipe that was never opened cannot be read.
    uv_pipe_t* pipe = UvPipeCreate(loop);
    ASSERT_NE(pipe, nullptr);
    EXPECT_FALSE(UvReadStart(
        reinterpret_cast<uv_stream_t*>(pipe), [](uv_handle_t*, size_t, uv_buf_t*) {},
        [](uv_stream_t*, ssize_t, const uv_buf_t*) { ADD_FAILURE() << "read callback of a failed read"; }));
    UvHandleClose(reinterpret_cast<uv_handle_t*>(pipe));

    const std::string text = log.take();
    EXPECT_NE(text.find("uv_spawn error: no such file or directory"), std::string::npos) << text;
    EXPECT_NE(text.find("uv_read_start error: "), std::string::npos) << text;
    UvLoopDestroy(loop);
}

TEST(UvWrappers, KillsAChildProcess) {
    uv_loop_t* loop = UvLoopCreate();
    ASSERT_NE(loop, nullptr);
    char program[] = "sleep";
    char seconds[] = "30";
    char* args[] = {program, seconds, nullptr};
    // Static, because the exit callback must be a capture-less lambda to convert to libuv's
    // function pointer.
    static int termSignal = 0;
    uv_process_options_t options{};
    options.file = program;
    options.args = args;
    options.exit_cb = [](uv_process_t* process, int64_t, int signal) {
        termSignal = signal;
        // Closing the process handle in the exit callback leaves the loop with nothing active, so
        // UvRun returns once the child has ended.
        UvProcessClose(process);
    };
    uv_process_t* process = UvSpawn(loop, &options);
    ASSERT_NE(process, nullptr);
    ConsoleLog log;
    EXPECT_TRUE(UvProcessKill(process, SIGTERM));
    const std::string text = log.take();
    // The log line carries the child's pid and signal 15.
    EXPECT_NE(
        text.find("Kill process pid=" + std::to_string(uv_process_get_pid(process)) + " using signal=15"),
        std::string::npos)
        << text;
    MustReturn([loop] { EXPECT_TRUE(UvRun(loop)); });
    EXPECT_EQ(termSignal, SIGTERM);
    UvLoopDestroy(loop);
}

// Known handle types print as their enumerator names; 31, outside the enumeration, prints as its
// number.
TEST(UvWrappers, HandleTypesPrintAsTheirEnumeratorNames) {
    struct Case {
        uv_handle_type type;
        const char* name;
    };
    const Case cases[] = {
        {UV_TCP, "UV_TCP"},
        {UV_TIMER, "UV_TIMER"},
        {UV_NAMED_PIPE, "UV_NAMED_PIPE"},
        {UV_ASYNC, "UV_ASYNC"},
        {UV_UNKNOWN_HANDLE, "UV_UNKNOWN_HANDLE"},
        {static_cast<uv_handle_type>(31), "31"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UvHandleTypeName(c.type), c.name);
    }
}

}  // namespace
