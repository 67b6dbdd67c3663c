/*
 * Checks NetworkStateMachine against a hand-written table of all sixteen state pairs, against its
 * logging rules, and under concurrent use. Each case builds a fresh machine and brings it to the
 * needed state with DriveTo. DriveTo walks only the normal life cycle, so every starting state is
 * reached through accepted moves. Log output is captured around single calls, so a test can
 * require either an exact warning or no output at all.
 */
#include "channel_manager/network_state_machine.h"

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/log_capture.h"

using KestroTest::CaptureLog;
using KestroTest::Contains;

namespace {

// Each state once, for loops that check one behaviour in every state.
constexpr std::array<NetworkState, 4> kAllStates = {NetworkState::Stopped, NetworkState::Starting,
                                                    NetworkState::Started, NetworkState::Stopping};

// Brings a fresh machine to `target` along the normal life cycle.
void DriveTo(NetworkStateMachine& machine, NetworkState target) {
    // Stopped is never a step: a fresh machine already starts there and is caught by the first
    // check.
    const std::array<NetworkState, 3> path = {NetworkState::Starting, NetworkState::Started,
                                              NetworkState::Stopping};
    for (NetworkState step : path) {
        if (machine.GetState() == target) {
            return;
        }
        // A fatal assertion here ends only DriveTo. The calling test keeps running, and its own
        // checks then report the wrong state.
        ASSERT_TRUE(machine.Notify(step));
    }
    // Only a Stopping target gets here, after the last step; every other state returns from inside
    // the loop.
    ASSERT_EQ(machine.GetState(), target);
}

struct TransitionCase {
    NetworkState from;
    NetworkState to;
    // Whether Notify must succeed; a refused case must also leave the state at `from` and log a
    // warning.
    bool accepted;
};

// Every pair of states, written out rather than derived from the code.
constexpr std::array<TransitionCase, 16> kTransitions = {{
    {NetworkState::Stopped, NetworkState::Stopped, false},
    {NetworkState::Stopped, NetworkState::Starting, true},
    {NetworkState::Stopped, NetworkState::Started, false},
    {NetworkState::Stopped, NetworkState::Stopping, false},
    {NetworkState::Starting, NetworkState::Stopped, false},
    {NetworkState::Starting, NetworkState::Starting, false},
    {NetworkState::Starting, NetworkState::Started, true},
    {NetworkState::Starting, NetworkState::Stopping, true},
    {NetworkState::Started, NetworkState::Stopped, false},
    {NetworkState::Started, NetworkState::Starting, false},
    {NetworkState::Started, NetworkState::Started, false},
    {NetworkState::Started, NetworkState::Stopping, true},
    {NetworkState::Stopping, NetworkState::Stopped, true},
    {NetworkState::Stopping, NetworkState::Starting, false},
    {NetworkState::Stopping, NetworkState::Started, false},
    {NetworkState::Stopping, NetworkState::Stopping, false},
}};

TEST(NetworkStateMachine, EveryTransitionFollowsTheTable) {
    for (const auto& c : kTransitions) {
        // A new machine for each case, so no case depends on the state an earlier one left.
        NetworkStateMachine machine("VIDEO", 4);
        DriveTo(machine, c.from);
        std::string out = CaptureLog([&] { EXPECT_EQ(machine.Notify(c.to), c.accepted); });
        const std::string label =
            std::string(NetworkStateToString(c.from)) + " -> " + std::string(NetworkStateToString(c.to));
        EXPECT_EQ(machine.GetState(), c.accepted ? c.to : c.from) << label;
        if (c.accepted) {
            EXPECT_EQ(out, "") << label;
        } else {
            EXPECT_TRUE(
                Contains(out, "[warni] Client 4 : (VIDEO) invalid transition state -> notifying state is " +
                                  std::string(NetworkStateToString(c.to)) + " but was " +
                                  std::string(NetworkStateToString(c.from))))
                << label << ": " << out;
        }
        // Also checks the constexpr table on its own, so a disagreement between it and Notify
        // shows up in one check or the other.
        EXPECT_EQ(IsNetworkTransitionAllowed(c.from, c.to), c.accepted) << label;
    }
}

TEST(NetworkStateMachine, ConstructionAndNames) {
    NetworkStateMachine unnamed;
    EXPECT_EQ(unnamed.GetId(), 0);
    EXPECT_STREQ(unnamed.GetName(), "");
    EXPECT_EQ(unnamed.GetState(), NetworkState::Stopped);

    NetworkStateMachine named("Control", 7);
    EXPECT_EQ(named.GetId(), 7);
    EXPECT_STREQ(named.GetName(), "Control");

    EXPECT_EQ(NetworkStateToString(NetworkState::Stopped), "Stopped");
    EXPECT_EQ(NetworkStateToString(NetworkState::Starting), "Starting");
    EXPECT_EQ(NetworkStateToString(NetworkState::Started), "Started");
    EXPECT_EQ(NetworkStateToString(NetworkState::Stopping), "Stopping");
}

TEST(NetworkStateMachine, IsStateLogsOnlyWhenAskedAndNamesTheCaller) {
    NetworkStateMachine machine("Control", 2);
    std::string out = CaptureLog([&] {
        // A match with logging on and a mismatch with logging off must both stay silent.
        EXPECT_TRUE(machine.IsState(NetworkState::Stopped, true, "Start"));
        EXPECT_FALSE(machine.IsState(NetworkState::Started, false, "Start"));
    });
    EXPECT_EQ(out, "");

    out = CaptureLog([&] { EXPECT_FALSE(machine.IsState(NetworkState::Started, true, "Pause")); });
    // A non-empty caller appears after the name as "from Pause".
    EXPECT_TRUE(Contains(out, "Client 2 : (Control from Pause) current state Stopped != Started")) << out;

    out = CaptureLog([&] { EXPECT_FALSE(machine.IsState(NetworkState::Started, true, "")); });
    EXPECT_TRUE(Contains(out, "Client 2 : (Control) current state Stopped != Started")) << out;
}

TEST(NetworkStateMachine, IsStoppingOrStoppedWarnsOnlyForTheTwoEndStates) {
    for (NetworkState state : kAllStates) {
        NetworkStateMachine machine("CURSOR", 1);
        DriveTo(machine, state);
        // Starting and Started must give false with no output.
        const bool ending = state == NetworkState::Stopped || state == NetworkState::Stopping;
        std::string out = CaptureLog([&] { EXPECT_EQ(machine.IsStoppingOrStopped(), ending); });
        if (ending) {
            EXPECT_TRUE(Contains(
                out, "Client 1 : (CURSOR) state is already " + std::string(NetworkStateToString(state))))
                << out;
        } else {
            EXPECT_EQ(out, "");
        }
    }
}

// Several threads race through the life cycle on one machine while others
// read it. Every accepted move must come from the state the table asks for:
// counting the accepted moves per target shows any lost check, for instance
// two threads both leaving Stopped for Starting.
TEST(NetworkStateMachine, ConcurrentTransitionsNeverSkipTheTable) {
    // Each writer walks the full cycle kRounds times and counts only its accepted moves. Readers
    // keep loading the state until all writers have finished.
    NetworkStateMachine machine("INPUT", 3);
    constexpr int kWriters = 4;
    constexpr int kReaders = 2;
    constexpr int kRounds = 20000;
    // Indexed by the target's enum value: index 0 counts Stopped, and 1 to 3 count Starting,
    // Started and Stopping.
    std::array<std::atomic<int>, 4> accepted{};
    std::atomic<bool> writersDone{false};
    std::atomic<int> badReads{0};

    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&] {
            const std::array<NetworkState, 4> cycle = {NetworkState::Starting, NetworkState::Started,
                                                       NetworkState::Stopping, NetworkState::Stopped};
            for (int i = 0; i < kRounds; ++i) {
                for (NetworkState next : cycle) {
                    if (machine.Notify(next)) {
                        accepted[static_cast<int>(next)].fetch_add(1);
                    }
                }
            }
        });
    }
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&] {
            while (!writersDone.load()) {
                const auto value = static_cast<int>(machine.GetState());
                // A value outside 0 to 3 would be a byte that no enumerator names.
                if (value < 0 || value > 3) {
                    badReads.fetch_add(1);
                }
                machine.IsState(NetworkState::Started, false, "");
            }
        });
    }
    // The writers are the first kWriters entries. They are joined before the readers are told to
    // stop, so readers run for the whole race.
    for (int w = 0; w < kWriters; ++w) {
        threads[w].join();
    }
    writersDone = true;
    for (std::size_t t = kWriters; t < threads.size(); ++t) {
        threads[t].join();
    }

    const NetworkState last = machine.GetState();
    // The indices follow the enum values, not the life-cycle order.
    const int starting = accepted[1];
    const int started = accepted[2];
    const int stopping = accepted[3];
    const int stopped = accepted[0];
    EXPECT_EQ(badReads.load(), 0);
    EXPECT_GT(stopped, 0);
    // Each cycle leaves Stopped once and comes back once.
    EXPECT_EQ(starting, stopped + (last == NetworkState::Stopped ? 0 : 1));
    // Every accepted Stopping is followed by exactly one Stopped, unless the race ended in
    // Stopping. Example: a final state of Stopping with 100 Stopped moves needs 101 Stopping
    // moves.
    EXPECT_EQ(stopping, stopped + (last == NetworkState::Stopping ? 1 : 0));
    // Started is reached at most once per start.
    EXPECT_LE(started, starting);
}

}  // namespace
