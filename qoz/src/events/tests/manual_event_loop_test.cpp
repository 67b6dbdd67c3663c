/*
 * Exercises ManualEventLoop, whose clock moves only through AdvanceBy. SetTimer(callback,
 * interval, repeat) returns an id, or -1 when it refuses the timer. AdvanceBy fires the timers
 * that fall due in order of due time and runs posted tasks between them. KillTimer returns 0 for a
 * timer it stopped and also for -1, and returns -1 for an id that is no longer live.
 */
#include "events/manual_event_loop.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logger/logger.h"

namespace {

TEST(ManualEventLoopTimers, KillTimerResults) {
    ManualEventLoop loop;
    int fired = 0;
    // The comma operator counts the call and then returns Continue; because repeat is false, the
    // timer still fires only once.
    const int64_t id = loop.SetTimer([&] { return ++fired, TimerRet::Continue; }, 100, false);
    ASSERT_GE(id, 0);
    EXPECT_EQ(loop.KillTimer(-1), 0);  // no timer: nothing to do
    // 99 ms is one short of the 100 ms interval, so nothing fires; the next millisecond reaches
    // the due time exactly.
    loop.AdvanceBy(99);
    EXPECT_EQ(fired, 0);
    loop.AdvanceBy(1);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(loop.KillTimer(id), -1) << "a fired one-shot timer is gone";
    loop.AdvanceBy(1000);
    EXPECT_EQ(fired, 1);

    const int64_t other = loop.SetTimer([] { return TimerRet::Continue; }, 10, true);
    EXPECT_NE(other, id);
    EXPECT_EQ(loop.KillTimer(other), 0);
    EXPECT_EQ(loop.KillTimer(other), -1);
    EXPECT_EQ(loop.LiveTimerCount(), 0u);
}

TEST(ManualEventLoopTimers, RepeatingTimerKeepsPeriodUntilStop) {
    ManualEventLoop loop;
    std::vector<int64_t> firedAt;
    loop.SetTimer(
        [&] {
            // Now() inside the callback is the timer's due time, not the end of the advance: the
            // trace records 250, 500 and 750 within a 2000 ms advance.
            firedAt.push_back(loop.Now());
            // Stop on the third call removes the timer, so the remaining 1250 ms fire nothing.
            return firedAt.size() < 3 ? TimerRet::Continue : TimerRet::Stop;
        },
        250, true);
    loop.AdvanceBy(2000);
    EXPECT_EQ(firedAt, (std::vector<int64_t>{250, 500, 750}));
    EXPECT_EQ(loop.LiveTimerCount(), 0u);
}

TEST(ManualEventLoopTimers, TimersFireInTimeOrderAndTasksRunBetween) {
    ManualEventLoop loop;
    std::vector<std::string> trace;
    loop.SetTimer([&] { return trace.push_back("b@" + std::to_string(loop.Now())), TimerRet::Stop; }, 30, false);
    loop.SetTimer(
        [&] {
            trace.push_back("a@" + std::to_string(loop.Now()));
            // This task runs before b fires at 30 ms, which shows that posted tasks drain before
            // the next timer.
            loop.PostTask([&] { trace.push_back("task"); });
            return TimerRet::Continue;
        },
        20, true);
    // From 0 to 45 ms, a fires at 20 and 40 and b fires at 30; nothing falls due at 45, yet Now()
    // still ends at 45.
    loop.AdvanceBy(45);
    EXPECT_EQ(trace, (std::vector<std::string>{"a@20", "task", "b@30", "a@40", "task"}));
    EXPECT_EQ(loop.Now(), 45);
}

TEST(ManualEventLoopTimers, CallbackMayKillItsOwnTimer) {
    ManualEventLoop loop;
    int fired = 0;
    // The callback captures id by reference, and it only runs inside AdvanceBy, so by then id
    // holds the value SetTimer returned.
    int64_t id = -1;
    id = loop.SetTimer(
        [&] {
            ++fired;
            // Killing the timer from inside its own callback succeeds and outweighs the Continue
            // returned afterwards: fired stays at 1 over 50 ms.
            EXPECT_EQ(loop.KillTimer(id), 0);
            return TimerRet::Continue;
        },
        5, true);
    loop.AdvanceBy(50);
    EXPECT_EQ(fired, 1);
}

TEST(ManualEventLoopTimers, ThrowingTimerIsStoppedAndLogged) {
    // Turns on the console fallback so the logger's error line reaches stdout, where CaptureStdout
    // can read it; it is turned off again before the checks.
    Kestro::SpdlogLogger::Instance().SetConsoleFallbackEnabled(true);
    ManualEventLoop loop;
    int fired = 0;
    loop.SetTimer(
        [&]() -> TimerRet {
            ++fired;
            throw std::runtime_error("timer failure");
        },
        10, true);
    testing::internal::CaptureStdout();
    // The exception stays inside AdvanceBy, and the timer is stopped after its first throw, so
    // fired is 1 and no timer is live.
    EXPECT_NO_THROW(loop.AdvanceBy(100));
    const std::string out = testing::internal::GetCapturedStdout();
    Kestro::SpdlogLogger::Instance().SetConsoleFallbackEnabled(false);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(loop.LiveTimerCount(), 0u);
    EXPECT_NE(out.find("Timer callback threw, stopping the timer: timer failure"), std::string::npos) << out;
}

TEST(ManualEventLoopTimers, InvalidTimersAreRefused) {
    ManualEventLoop loop;
    // Three timers are refused: one with an empty callback, one with a negative interval, and a
    // repeating one with a zero interval.
    EXPECT_EQ(loop.SetTimer(TimerCallbackFn{}, 10, false), -1);
    EXPECT_EQ(loop.SetTimer([] { return TimerRet::Continue; }, -1, false), -1);
    EXPECT_EQ(loop.SetTimer([] { return TimerRet::Continue; }, 0, true), -1);
    EXPECT_EQ(loop.LiveTimerCount(), 0u);
}

}  // namespace
