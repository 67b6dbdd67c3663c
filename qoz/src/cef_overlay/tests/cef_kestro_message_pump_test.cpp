/*
 * Tests CefKestroMessagePump, which turns CEF's requests for pump work into tasks and timers on
 * the fake main loop and runs one pass of the given work for each. RunUntilIdle runs queued tasks
 * and AdvanceBy moves fake time so timers fire. Each test therefore schedules a delay, then checks
 * Passes and HasPendingTimer at chosen moments. The cases cover capped delays, immediate runs, the
 * heartbeat that follows each pass, requests made from inside a pass, and destruction while a
 * timer is armed.
 */
#include "cef_overlay/cef_kestro_message_pump.h"

#include <gtest/gtest.h>

#include "platform/mainloop/fake_main_loop.h"

namespace QOZ {
namespace {

using namespace std::chrono_literals;

class PumpFixture : public ::testing::Test {
  protected:
    KestroPlatform::FakeMainLoop loop;
    std::function<void()> work = [] {};
    // The callback goes through the work member, so a test can replace the work after the pump
    // exists.
    std::shared_ptr<CefKestroMessagePump> pump =
        std::make_shared<CefKestroMessagePump>(loop, [this] { work(); });
};

TEST_F(PumpFixture, DelaysAreCappedAndZeroRunsOnTheNextTurn) {
    struct Case {
        int64_t delay;
        std::chrono::milliseconds before;  // still nothing
        std::chrono::milliseconds after;   // the pass ran
    };
    // A delay of 100 and a heartbeat request both wait 33 ms: nothing at 32 ms, then one pass 1 ms
    // later. A delay of 5 runs at 5 ms.
    const Case cases[] = {{100, 32ms, 1ms}, {5, 4ms, 1ms}, {CefKestroMessagePump::kHeartbeatRequest, 32ms, 1ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delay);
        auto p = std::make_shared<CefKestroMessagePump>(loop, [] {});
        p->OnScheduleMessagePumpWork(c.delay);
        // Running the queued tasks arms the timer; it has not fired yet.
        loop.RunUntilIdle();
        EXPECT_TRUE(p->HasPendingTimer());
        loop.AdvanceBy(c.before);
        EXPECT_EQ(p->Passes(), 0u);
        loop.AdvanceBy(c.after);
        EXPECT_EQ(p->Passes(), 1u);
    }
    pump->OnScheduleMessagePumpWork(40);
    loop.RunUntilIdle();
    // The negative delay replaces the 40 ms wait with an immediate pass.
    pump->OnScheduleMessagePumpWork(-1);  // disarms and runs now
    loop.RunUntilIdle();
    EXPECT_EQ(pump->Passes(), 1u);
    // The heartbeat follows the pass; a heartbeat request keeps the timer.
    EXPECT_TRUE(pump->HasPendingTimer());
    pump->OnScheduleMessagePumpWork(CefKestroMessagePump::kHeartbeatRequest);
    // 33 ms matches the cap above; the heartbeat request kept the timer armed by the pass, so
    // exactly one more pass ran.
    loop.AdvanceBy(33ms);
    EXPECT_EQ(pump->Passes(), 2u);
}

TEST_F(PumpFixture, IdleHeartbeatRunsAboutThirtyTimesASecond) {
    pump->OnScheduleMessagePumpWork(0);
    loop.RunUntilIdle();
    loop.AdvanceBy(1000ms);
    // One pass every 33 ms gives about 30 in a second; the range leaves room on either side.
    EXPECT_GE(pump->Passes(), 25u);
    EXPECT_LE(pump->Passes(), 35u);
}

TEST_F(PumpFixture, RequestsFromInsideTheWorkBecomeOneMorePass) {
    int depth = 0;
    int maxDepth = 0;
    int calls = 0;
    // The first pass requests more work and services the loop from inside itself; the pump must
    // not start the second pass while the first is still running.
    work = [&] {
        ++calls;
        maxDepth = std::max(maxDepth, ++depth);
        if (calls == 1) {
            // The loop's queue serviced from within the work.
            pump->OnScheduleMessagePumpWork(0);
            loop.RunUntilIdle();
        }
        --depth;
    };
    pump->OnScheduleMessagePumpWork(0);
    loop.RunUntilIdle();
    // Depth never exceeds 1, so the nested request ran as a separate pass after the first
    // returned, and only once.
    EXPECT_EQ(maxDepth, 1);
    EXPECT_EQ(calls, 2);
}

TEST_F(PumpFixture, DestroyedWithATimerArmedNothingRunsLater) {
    pump->OnScheduleMessagePumpWork(20);
    loop.RunUntilIdle();
    ASSERT_TRUE(pump->HasPendingTimer());
    pump->OnScheduleMessagePumpWork(0);  // queued, not yet run
    int ran = 0;
    work = [&] { ++ran; };
    // Releasing the pump while a timer and a queued request are both pending must cancel both: no
    // pass runs and the loop keeps no live timer.
    pump.reset();
    loop.AdvanceBy(100ms);
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(loop.LiveTimerCount(), 0u);
}

}  // namespace
}  // namespace QOZ
