/*
 * Tests for FakeMainLoop, which fires timers and front-end events against a manual clock moved by
 * AdvanceBy and runs tasks posted from any thread once Run or RunUntilIdle drives it. The cases
 * cover timer ids, how repeating and one-shot timers end, callbacks that kill their own timer, the
 * order of zero-delay and delayed events, per-thread task order, and queued work being destroyed
 * unrun when the loop goes away.
 */
#include "platform/mainloop/fake_main_loop.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace KestroPlatform {
namespace {

using std::chrono::milliseconds;

TEST(FakeMainLoop, TimersFireOnTheManualClockAndIdsAreNeverReused) {
    FakeMainLoop loop;
    std::vector<std::string> fired;
    const int64_t once = loop.SetTimer([&] { fired.push_back("once"); return true; }, 500, false);
    int repeats = 0;
    // The repeating timer fires at 200, 400 and 600 ms; on the third call ++repeats reaches 3, the
    // callback returns false, and that ends the timer.
    const int64_t every = loop.SetTimer([&] { fired.push_back("every"); return ++repeats < 3; }, 200, true);
    EXPECT_EQ(once, 0);
    EXPECT_EQ(every, 1);
    // At 499 ms only the 200 and 400 ms firings have happened, because the one-shot timer is due
    // at 500.
    loop.AdvanceBy(milliseconds(499));
    EXPECT_EQ(fired, (std::vector<std::string>{"every", "every"}));
    loop.AdvanceBy(milliseconds(1));
    EXPECT_EQ(fired.back(), "once");
    EXPECT_EQ(loop.KillTimer(once), -1);  // a one-shot timer is gone after firing
    loop.AdvanceBy(milliseconds(1000));
    EXPECT_EQ(repeats, 3);                // false from the callback ended it
    EXPECT_EQ(loop.LiveTimerCount(), 0u);
    EXPECT_EQ(loop.KillTimer(-1), 0);
    // Ids 0 and 1 are finished, yet the next timer gets 2, and after 2 is killed the next one gets
    // 3.
    EXPECT_EQ(loop.SetTimer([] { return true; }, 10, false), 2);
    EXPECT_EQ(loop.KillTimer(2), 0);
    EXPECT_EQ(loop.KillTimer(2), -1);
    EXPECT_EQ(loop.SetTimer([] { return true; }, 10, false), 3);
    // A period above kMaxTimerPeriodMs is refused with -1 instead of an id.
    EXPECT_EQ(loop.SetTimer([] { return true; }, MainLoop::kMaxTimerPeriodMs + 1, false), -1);
}

TEST(FakeMainLoop, CallbackMayKillItselfAndStartOthers) {
    FakeMainLoop loop;
    int64_t self = -1;
    int selfRuns = 0;
    int childRuns = 0;
    // The timer runs at 10 ms, kills itself and starts a one-shot child due at 20 ms; advancing
    // 100 ms covers both.
    self = loop.SetTimer(
        [&] {
            ++selfRuns;
            EXPECT_EQ(loop.KillTimer(self), 0);
            loop.SetTimer([&] { ++childRuns; return true; }, 10, false);
            return true;  // judged after the record is gone: no more firings
        },
        10, true);
    loop.AdvanceBy(milliseconds(100));
    EXPECT_EQ(selfRuns, 1);
    EXPECT_EQ(childRuns, 1);
}

TEST(FakeMainLoop, FrontEndEventsKeepOrderAndDelays) {
    FakeMainLoop loop;
    std::vector<int> order;
    // The delayed event is posted first, but RunUntilIdle runs only the zero-delay ones, in post
    // order; the 250 ms event waits until the manual clock reaches 250.
    loop.PostFrontEndEvent([&] { order.push_back(3); }, 250);
    loop.PostFrontEndEvent([&] { order.push_back(1); }, 0);
    loop.PostFrontEndEvent([&] { order.push_back(2); }, 0);
    loop.RunUntilIdle();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    loop.AdvanceBy(milliseconds(249));
    EXPECT_EQ(order.size(), 2u);
    loop.AdvanceBy(milliseconds(1));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(FakeMainLoop, TasksFromSeveralThreadsKeepEachThreadsOrder) {
    FakeMainLoop loop;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    std::vector<std::vector<int>> seen(kThreads);
    // Four posters push tasks while Run executes them on its own thread; order is only required
    // within one thread, so each thread's values are checked separately.
    std::thread runner([&] { loop.Run(); });
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                ASSERT_TRUE(loop.PostTask([&, t, i] { seen[t].push_back(i); }));
            }
        });
    }
    for (auto& poster : posters) {
        poster.join();
    }
    // The stop task is posted after every poster has joined, so it queues behind all 8000 tasks
    // and Run returns only after they have run.
    loop.PostTask([&] { loop.Stop(); });
    runner.join();
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPerThread));
        for (int i = 0; i < kPerThread; ++i) {
            ASSERT_EQ(seen[t][i], i);
        }
    }
}

TEST(FakeMainLoop, QueuedWorkIsFreedUndeliveredAtDestruction) {
    auto token = std::make_shared<int>(0);
    {
        FakeMainLoop loop;
        loop.PostTask([token] {});
        loop.PostFrontEndEvent([token] {}, 0);
        loop.PostFrontEndEvent([token] {}, 100);
        // The count of 4 is the local token plus one copy in each of the three queued closures.
        EXPECT_EQ(token.use_count(), 4);
    }
    // Back to 1: destroying the loop destroyed the three closures without running them.
    EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
}  // namespace KestroPlatform
