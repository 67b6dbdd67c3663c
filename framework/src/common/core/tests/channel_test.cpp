/*
 * Tests how a channel whose state combines several parts reports its composite state, and when it
 * notifies its owner. TwoPartChannel ORs its own state with two part states in getChannelState and
 * records every notification it receives. The tests expect one notification for each change of the
 * composite and none when the composite stays the same. The table shows that the composite is the
 * part furthest from Running. Holding the own state at Starting or Stopping while the parts move
 * leaves exactly two notifications per start or stop.
 */
#include "core/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <utility>
#include <vector>

namespace {

using State = Channel::State;

// A complete channel of two parts and, optionally, a state byte of its own;
// it records every notification it receives.
class TwoPartChannel : public Channel {
  public:
    bool start(uv_loop_s*) override { return true; }
    bool stop() override { return true; }
    bool isRunning() override { return getChannelState() == State::Running; }
    // The | of the three states gives the composite; while m_Own keeps its initial Running it adds
    // nothing, so the result is the two parts' combination alone.
    State getChannelState() override { return m_Own.load() | m_First.load() | m_Second.load(); }
    void onChannelStateChanged(State oldState, State newState) override {
        notifications.emplace_back(oldState, newState);
    }

    void setOwn(State s) { setState(m_Own, s); }
    void setFirst(State s) { setState(m_First, s); }
    void setSecond(State s) { setState(m_Second, s); }

    std::vector<std::pair<State, State>> notifications;

  private:
    // Starts Running so that it is neutral in the composite until a test sets it; the parts start
    // Stopped, so a fresh channel reports Stopped.
    std::atomic<State> m_Own{State::Running};
    std::atomic<State> m_First{State::Stopped};
    std::atomic<State> m_Second{State::Stopped};
};

TEST(ChannelState, CompositeIsThePartFurthestFromRunning) {
    struct Case {
        State first;
        State second;
        State composite;
    };
    // The order of the parts does not matter: Running with Stopped gives Stopped, and Stopping
    // with Running gives Stopping, the part that is not Running each time.
    const Case cases[] = {
        {State::Running, State::Running, State::Running},
        {State::Running, State::Stopped, State::Stopped},
        {State::Running, State::Starting, State::Starting},
        {State::Starting, State::Stopping, State::Stopping},
        {State::Stopped, State::Starting, State::Starting},
        {State::Stopping, State::Running, State::Stopping},
    };
    for (const Case& c : cases) {
        TwoPartChannel channel;
        channel.setFirst(c.first);
        channel.setSecond(c.second);
        EXPECT_EQ(channel.getChannelState(), c.composite) << ToString(c.first) << " | " << ToString(c.second);
        EXPECT_EQ(channel.isRunning(), c.composite == State::Running);
    }
}

TEST(ChannelState, BracketingTheStartLeavesTheOwnerTwoNotifications) {
    using Changes = std::vector<std::pair<State, State>>;

    // Parts started one after the other: the composite flips on each part.
    TwoPartChannel unbracketed;
    unbracketed.setFirst(State::Starting);
    unbracketed.setFirst(State::Running);
    unbracketed.setSecond(State::Starting);
    unbracketed.setSecond(State::Running);
    // Four notifications: Stopped to Starting, back to Stopped when the first part is Running
    // while the second is still Stopped, then Starting and Running for the second part.
    EXPECT_EQ(unbracketed.notifications, (Changes{{State::Stopped, State::Starting},
                                                  {State::Starting, State::Stopped},
                                                  {State::Stopped, State::Starting},
                                                  {State::Starting, State::Running}}));

    // The complete class's own Starting dominates the parts' passages.
    TwoPartChannel bracketed;
    // Setting the own state to Stopped gives the bracketed channel a Stopped baseline; that
    // notification is then cleared so only the start sequence is counted.
    bracketed.setOwn(State::Stopped);
    bracketed.notifications.clear();
    bracketed.setOwn(State::Starting);
    bracketed.setFirst(State::Starting);
    bracketed.setFirst(State::Running);
    bracketed.setSecond(State::Starting);
    bracketed.setSecond(State::Running);
    // While the own state is Starting, the composite stays Starting through every part change, so
    // only entering and leaving the bracket notify.
    bracketed.setOwn(State::Running);
    EXPECT_EQ(bracketed.notifications,
              (Changes{{State::Stopped, State::Starting}, {State::Starting, State::Running}}));

    bracketed.notifications.clear();
    bracketed.setOwn(State::Stopping);
    bracketed.setFirst(State::Stopping);
    bracketed.setFirst(State::Stopped);
    bracketed.setSecond(State::Stopping);
    bracketed.setSecond(State::Stopped);
    bracketed.setOwn(State::Stopped);
    EXPECT_EQ(bracketed.notifications,
              (Changes{{State::Running, State::Stopping}, {State::Stopping, State::Stopped}}));
}

TEST(ChannelState, DefaultTeardownKeepsTheWholeBudget) {
    TwoPartChannel channel;
    const std::int64_t budget = 1'000'000;
    // A channel that does not override teardown hands back the whole budget it was given.
    EXPECT_EQ(channel.teardown(budget), budget);
}

}  // namespace
