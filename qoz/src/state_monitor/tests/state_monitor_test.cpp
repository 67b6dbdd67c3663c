/*
 * Exercises StateMonitor on a ManualEventLoop whose time is also the monitor's clock, so AdvanceBy
 * moves both the step times and the timers. The fixture records every state callback, ready call,
 * metric and time-out event. It counts invalid-pointer reports through a swapped-in handler, which
 * TearDown restores. The tests cover arming, replacing and cancelling time-outs, the time-out
 * table and its start-up sum, metrics and log text, and disabled time-outs. They also cover the
 * final StartupFailed state, a lost loop, and a monitor whose time-out outlives it or cannot reach
 * it.
 */
#include "state_monitor/state_monitor.h"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "errors/kestro_error_codes.h"
#include "events/manual_event_loop.h"
#include "state_monitor/renderer_state_timeouts.h"
#include "testing/log_capture.h"
#include "utils/defines.h"

using KestroTest::CaptureLog;
using KestroTest::Contains;

namespace {

using QOZ::RendererState;
using QOZ::StateMonitor;

struct Timeout {
    RendererState state;
    std::int32_t code;
    // The loop time, in milliseconds, at which the time-out event was handled.
    std::int64_t atMs;
    bool operator==(const Timeout&) const = default;
};

struct Metric {
    std::string name;
    std::uint32_t version;
    nlohmann::json values;
};

// A monitor on a manual loop whose clock also drives the monitor's step
// times, with everything the monitor reports recorded.
class StateMonitorTest : public testing::Test {
  protected:
    void SetUp() override {
        loop = std::make_shared<ManualEventLoop>();
        // Only the time-out event is expected on this loop, so any other event fails the
        // assertions.
        loop->RegisterEventHandler([this](const KestroEvent& event) {
            const auto* group = std::get_if<KestroAppEvents>(&event);
            ASSERT_NE(group, nullptr);
            const auto* timeout = std::get_if<KestroAppRendererStateTimeoutEvent>(group);
            ASSERT_NE(timeout, nullptr);
            timeouts.push_back({timeout->state, timeout->errorCode, loop->Now()});
        });
        // The global handler is saved so that TearDown can restore it for the tests that follow.
        savedHandler = Defines::InvalidPointerHandler;
        SetInvalidPointerHandler([this](const char*, std::int32_t) { ++invalidPointerReports; });
    }

    void TearDown() override {
        // The monitor is released first so its destructor cancels any armed timer before the
        // live-timer count is checked. The check is skipped when a test has dropped the loop.
        monitor.reset();
        if (loop) {
            EXPECT_EQ(loop->LiveTimerCount(), 0u) << "a time-out outlived its monitor";
        }
        SetInvalidPointerHandler(savedHandler);
    }

    std::shared_ptr<StateMonitor> MakeMonitor(bool timeoutsDisabled = false) {
        // The clock holds the loop weakly so it does not keep a dropped loop alive, and it reads 0
        // once the loop is gone.
        std::weak_ptr<ManualEventLoop> weakLoop = loop;
        return std::make_shared<StateMonitor>(
            [this](const RendererState& state) { states.push_back(state); },
            [this](bool ready) { readyCalls.push_back(ready); }, loop, timeoutsDisabled,
            [this](std::string_view name, std::uint32_t version, nlohmann::json values) {
                metrics.push_back({std::string(name), version, std::move(values)});
            },
            [weakLoop] {
                auto l = weakLoop.lock();
                // Loop time n becomes a time point n milliseconds past the clock's epoch.
                return std::chrono::steady_clock::time_point(std::chrono::milliseconds(l ? l->Now() : 0));
            });
    }

    std::shared_ptr<ManualEventLoop> loop;
    std::shared_ptr<StateMonitor> monitor;
    std::vector<RendererState> states;
    std::vector<bool> readyCalls;
    std::vector<Metric> metrics;
    std::vector<Timeout> timeouts;
    int invalidPointerReports = 0;
    Defines::InvalidPointerHandlerType savedHandler;
};

TEST_F(StateMonitorTest, EmptyCallbacksAreRefusedAtConstruction) {
    auto noop = [](const RendererState&) {};
    EXPECT_THROW(StateMonitor(
                     {}, [](bool) {}, loop, false),
                 std::invalid_argument);
    EXPECT_THROW(StateMonitor(noop, {}, loop, false), std::invalid_argument);
    EXPECT_NO_THROW(StateMonitor(
        noop, [](bool) {}, loop, false));
}

TEST_F(StateMonitorTest, FirstStateArmsItsTimeoutWhichFiresExactlyOnce) {
    monitor = MakeMonitor();
    std::string out = CaptureLog([&] { EXPECT_TRUE(monitor->onStateChanged(RendererState::Starting)); });
    EXPECT_TRUE(Contains(out, "[info ] Renderer moved from NoState to Starting in 0ms (total 0s)")) << out;
    EXPECT_TRUE(Contains(out,
                         "[info ] Setting timeout of 10s for state Starting with error code "
                         "RENDERER_STATE_TIMEOUT_STARTING"))
        << out;
    EXPECT_EQ(states, std::vector<RendererState>{RendererState::Starting});
    EXPECT_TRUE(readyCalls.empty());

    // Starting has a 10000ms limit: nothing fires at 9999, the event fires at exactly 10000, and
    // no second event follows however long the loop then runs.
    loop->AdvanceBy(9999);
    EXPECT_TRUE(timeouts.empty());
    loop->AdvanceBy(1);
    EXPECT_EQ(timeouts,
              (std::vector<Timeout>{{RendererState::Starting, RENDERER_STATE_TIMEOUT_STARTING, 10000}}));
    loop->AdvanceBy(100000);
    EXPECT_EQ(timeouts.size(), 1u);
    EXPECT_EQ(loop->LiveTimerCount(), 0u);
}

// Every state on its own: a timed state fires once, exactly at its time-out,
// with its error code; an untimed one arms nothing.
TEST_F(StateMonitorTest, EveryStateTimesOutAtItsOwnTimeWithItsCode) {
    const auto& table = QOZ::RendererStateTimeoutsMs();
    const auto& codes = QOZ::RendererStateTimeoutErrorCodes();
    // Runs every value from 0 up to and including kRendererStateCount, each on a fresh monitor.
    for (std::int32_t value = 0; value <= QOZ::kRendererStateCount; ++value) {
        const auto state = static_cast<RendererState>(value);
        if (state == RendererState::NoState) {
            continue;  // a fresh monitor is already there
        }
        timeouts.clear();
        monitor = MakeMonitor();
        // The loop is shared across iterations and its time keeps growing, so the expected firing
        // time is taken relative to this point.
        const std::int64_t armedAt = loop->Now();
        std::string out = CaptureLog([&] { EXPECT_TRUE(monitor->onStateChanged(state)) << value; });
        const auto timeout = table.find(state);
        if (timeout == table.end()) {
            EXPECT_EQ(loop->LiveTimerCount(), 0u) << value;
            EXPECT_TRUE(Contains(out, "No timeout for state " + QOZ::RendererStateLogName(state))) << out;
            loop->AdvanceBy(60000);
            EXPECT_TRUE(timeouts.empty()) << value;
            continue;
        }
        EXPECT_TRUE(Contains(out, "Setting timeout of " + std::to_string(timeout->second / 1000) +
                                      "s for state " + QOZ::RendererStateLogName(state) +
                                      " with error code " + KestroErrorToStr(codes.at(state))))
            << out;
        // Just short of the limit nothing fires. After the limit, and three times as long again,
        // exactly one event is expected, stamped armedAt plus the limit.
        loop->AdvanceBy(timeout->second - 1);
        EXPECT_TRUE(timeouts.empty()) << value;
        loop->AdvanceBy(1);
        loop->AdvanceBy(timeout->second * 3);
        EXPECT_EQ(timeouts, (std::vector<Timeout>{{state, codes.at(state), armedAt + timeout->second}}))
            << value;
    }
}

TEST_F(StateMonitorTest, TableHoldsTheStepLimitsAndTheirSum) {
    const auto& table = QOZ::RendererStateTimeoutsMs();
    const auto& codes = QOZ::RendererStateTimeoutErrorCodes();
    EXPECT_EQ(table.size(), 43u);
    ASSERT_EQ(codes.size(), 43u);
    for (const auto& [state, ms] : table) {
        EXPECT_EQ(codes.count(state), 1u);
    }
    EXPECT_EQ(table.count(RendererState::Ready), 0u);
    const struct {
        RendererState state;
        std::int64_t ms;
        std::int32_t code;
    } samples[] = {
        {RendererState::Starting, 10000, -1880},
        {RendererState::ConnectingCtrlChan, 15000, -1864},
        {RendererState::CtrlChanConnected, 1000, -1863},
        {RendererState::SettingDisplayConfig, 25000, -1854},
        {RendererState::ConnectingFileTransferChannel, 2000, -1843},
        {RendererState::WaitingShutdownOrReboot, 15000, -1980},
        {RendererState::WaitingForVmToStart, 5000, -1838},
    };
    for (const auto& s : samples) {
        EXPECT_EQ(table.at(s.state), s.ms);
        EXPECT_EQ(codes.at(s.state), s.code);
    }
    // The application refuses a maximum start-up time below this sum.
    std::int64_t seconds = 0;
    for (RendererState state : QOZ::kVmProxyClientSteps) {
        seconds += table.at(state) / 1000;
    }
    for (RendererState state : QOZ::kStreamerSteps) {
        // Ready is in kStreamerSteps but has no entry, so this loop uses find and counts it as 0.
        const auto found = table.find(state);
        seconds += found == table.end() ? 0 : found->second / 1000;
    }
    EXPECT_EQ(seconds, 141);
}

TEST_F(StateMonitorTest, LeavingAStateEarlyReplacesItsTimeout) {
    monitor = MakeMonitor();
    CaptureLog([&] {
        // Video's 2000ms limit would end at 2000. The switch at 1500 kills that timer and arms
        // Input's, which ends at 1500+2000 = 3500.
        monitor->onStateChanged(RendererState::ConnectingVideoChannel);
        loop->AdvanceBy(1500);
        monitor->onStateChanged(RendererState::ConnectingInputChannel);
    });
    EXPECT_EQ(loop->LiveTimerCount(), 1u);
    loop->AdvanceBy(1999);
    EXPECT_TRUE(timeouts.empty());
    loop->AdvanceBy(1);
    EXPECT_EQ(timeouts, (std::vector<Timeout>{{RendererState::ConnectingInputChannel,
                                               RENDERER_STATE_TIMEOUT_CONNECTING_INPUT_CHANNEL, 3500}}));
}

TEST_F(StateMonitorTest, ReadyCancelsThePendingTimeoutAndLeavingItIsReported) {
    monitor = MakeMonitor();
    std::string out = CaptureLog([&] {
        // Ready at 5000 kills Starting's timer, which was due at 10000, and arms none.
        monitor->onStateChanged(RendererState::Starting);
        loop->AdvanceBy(5000);
        EXPECT_TRUE(monitor->onStateChanged(RendererState::Ready));
    });
    EXPECT_TRUE(Contains(out, "No timeout for state Ready")) << out;
    EXPECT_EQ(readyCalls, std::vector<bool>{true});
    EXPECT_EQ(loop->LiveTimerCount(), 0u);
    loop->AdvanceBy(60000);
    EXPECT_TRUE(timeouts.empty());

    // Leaving Ready passes false to the ready callback, and the new state has no entry, so again
    // nothing is armed.
    CaptureLog([&] { EXPECT_TRUE(monitor->onStateChanged(RendererState::ReconfiguringVideoPipeline)); });
    EXPECT_EQ(readyCalls, (std::vector<bool>{true, false}));
    EXPECT_EQ(loop->LiveTimerCount(), 0u);
    EXPECT_EQ(states, (std::vector<RendererState>{RendererState::Starting, RendererState::Ready,
                                                  RendererState::ReconfiguringVideoPipeline}));
}

TEST_F(StateMonitorTest, RepeatingTheCurrentStateChangesNothing) {
    monitor = MakeMonitor();
    CaptureLog([&] { monitor->onStateChanged(RendererState::Authenticating); });
    loop->AdvanceBy(3000);
    // The repeat at 3000 is ignored silently, with no log, metric or callback.
    std::string out =
        CaptureLog([&] { EXPECT_FALSE(monitor->onStateChanged(RendererState::Authenticating)); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(metrics.size(), 1u);
    EXPECT_EQ(states.size(), 1u);
    // The time-out keeps counting from the first report.
    loop->AdvanceBy(2000);
    // The 5000 is measured from the first report at 0, not from the repeat at 3000.
    EXPECT_EQ(
        timeouts,
        (std::vector<Timeout>{{RendererState::Authenticating, RENDERER_STATE_TIMEOUT_AUTHENTICATING, 5000}}));
}

TEST_F(StateMonitorTest, StepAndTotalTimesAreMeasuredAndSentAsMetrics) {
    monitor = MakeMonitor();
    std::string out = CaptureLog([&] {
        monitor->onStateChanged(RendererState::Starting);
        // Starting comes at 0, StartingVMP at 1500 and StartedVMP at 2999. That makes steps of
        // 1500ms and 1499ms, with totals of 1500ms and 2999ms truncated to 1s and 2s.
        loop->AdvanceBy(1500);
        monitor->onStateChanged(RendererState::StartingVMP);
        loop->AdvanceBy(1499);
        monitor->onStateChanged(RendererState::StartedVMP);
    });
    EXPECT_TRUE(Contains(out, "Renderer moved from Starting to StartingVMP in 1500ms (total 1s)")) << out;
    EXPECT_TRUE(Contains(out, "Renderer moved from StartingVMP to StartedVMP in 1499ms (total 2s)")) << out;
    EXPECT_TRUE(Contains(out, "Setting timeout of 2s for state StartingVMP with error code")) << out;
    ASSERT_EQ(metrics.size(), 3u);
    EXPECT_EQ(metrics[2].name, "event");
    EXPECT_EQ(metrics[2].version, 1u);
    const nlohmann::json expected = {{"type", "renderer"},         {"event", "state_changed"},
                                     {"old_state", "StartingVMP"}, {"new_state", "StartedVMP"},
                                     {"step_time_ms", 1499u},      {"total_time_s", 2u}};
    EXPECT_EQ(metrics[2].values, expected);
    // The first metric is the move out of NoState, measured as 0ms.
    EXPECT_EQ(metrics[0].values["old_state"], "NoState");
    EXPECT_EQ(metrics[0].values["step_time_ms"], 0u);
}

TEST_F(StateMonitorTest, DisabledTimeoutsStillLogMeasureAndNotify) {
    monitor = MakeMonitor(true);
    std::string out = CaptureLog([&] {
        EXPECT_TRUE(monitor->onStateChanged(RendererState::Starting));
        // ConnectingCtrlChan has a time-out in the table. With time-outs disabled it is still
        // logged, recorded and sent as a metric, but nothing is armed.
        EXPECT_TRUE(monitor->onStateChanged(RendererState::ConnectingCtrlChan));
    });
    EXPECT_TRUE(Contains(out, "Renderer moved from Starting to ConnectingCtrlChan")) << out;
    EXPECT_FALSE(Contains(out, "Setting timeout")) << out;
    EXPECT_EQ(states.size(), 2u);
    EXPECT_EQ(metrics.size(), 2u);
    EXPECT_EQ(loop->LiveTimerCount(), 0u);
    loop->AdvanceBy(100000);
    EXPECT_TRUE(timeouts.empty());
}

TEST_F(StateMonitorTest, StartupFailedIsFinal) {
    monitor = MakeMonitor();
    CaptureLog([&] {
        monitor->onStateChanged(RendererState::Starting);
        // StartupFailed has no entry, so moving to it cancels Starting's timer and arms nothing.
        EXPECT_TRUE(monitor->onStateChanged(RendererState::StartupFailed));
    });
    EXPECT_EQ(loop->LiveTimerCount(), 0u);
    // Any later report is refused with an error log, and no callback or timer follows.
    std::string out = CaptureLog([&] { EXPECT_FALSE(monitor->onStateChanged(RendererState::Starting)); });
    EXPECT_TRUE(
        Contains(out, "[error] Received renderer state changed but renderer state is in StartupFailed"))
        << out;
    EXPECT_EQ(states.back(), RendererState::StartupFailed);
    EXPECT_EQ(loop->LiveTimerCount(), 0u);
}

TEST_F(StateMonitorTest, OutOfRangeStateIsLoggedAsItsNumber) {
    monitor = MakeMonitor();
    // For the out-of-range value 51, the log falls back to printing the number and the metric's
    // state string is empty.
    const auto unknown = static_cast<RendererState>(51);
    std::string out = CaptureLog([&] { EXPECT_TRUE(monitor->onStateChanged(unknown)); });
    EXPECT_TRUE(Contains(out, "Renderer moved from NoState to 51 in 0ms")) << out;
    EXPECT_TRUE(Contains(out, "No timeout for state 51")) << out;
    ASSERT_EQ(metrics.size(), 1u);
    EXPECT_EQ(metrics[0].values["new_state"], "");
}

TEST_F(StateMonitorTest, LostLoopIsReportedAndLeavesTheStateUntimed) {
    monitor = MakeMonitor();
    CaptureLog([&] { monitor->onStateChanged(RendererState::Starting); });
    loop.reset();  // the window manager went away with the armed time-out
    // With the loop gone, the state is recorded and called back but left untimed. One invalid
    // pointer is reported and the call returns false.
    std::string out = CaptureLog([&] { EXPECT_FALSE(monitor->onStateChanged(RendererState::StartingVMP)); });
    EXPECT_TRUE(Contains(out, "Invalid pointer use in state_monitor.cpp")) << out;
    EXPECT_EQ(invalidPointerReports, 1);
    EXPECT_EQ(states.back(), RendererState::StartingVMP);
    // A repeat of the current state returns false before the loop is checked, so the count stays
    // at 1.
    EXPECT_FALSE(monitor->onStateChanged(RendererState::StartingVMP));
    // The destructor cannot reach the loop either.
    CaptureLog([&] { monitor.reset(); });
    // The second report comes from the destructor, which still holds the id of Starting's timer.
    EXPECT_EQ(invalidPointerReports, 2);
}

TEST_F(StateMonitorTest, TimeoutAfterTheMonitorIsGoneTouchesNothing) {
    monitor = MakeMonitor();
    CaptureLog([&] { monitor->onStateChanged(RendererState::Authenticating); });
    // The destructor kills the armed timer, so advancing past Authenticating's 5000ms posts
    // nothing and OnTimeout never runs.
    monitor.reset();
    EXPECT_EQ(loop->LiveTimerCount(), 0u);  // cancelled by the destructor
    loop->AdvanceBy(10000);
    EXPECT_TRUE(timeouts.empty());
    EXPECT_EQ(invalidPointerReports, 0);
}

TEST_F(StateMonitorTest, MonitorNotOwnedBySharedPointerCannotPostItsTimeout) {
    // Built on the stack, so shared_from_this fails inside onStateChanged and the timer is armed
    // with an empty weak pointer.
    StateMonitor local([](const RendererState&) {}, [](bool) {}, loop, false);
    std::string out = CaptureLog([&] {
        EXPECT_TRUE(local.onStateChanged(RendererState::Starting));
        loop->AdvanceBy(10000);
    });
    EXPECT_TRUE(Contains(out, "[criti] Failed to convert to weak_ptr")) << out;
    EXPECT_TRUE(timeouts.empty());
    // The one report comes from OnTimeout, which finds no monitor when the timer fires at 10000.
    // It then returns Stop, so no timer is left for TearDown to find.
    EXPECT_EQ(invalidPointerReports, 1);
}

}  // namespace
