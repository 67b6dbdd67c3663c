/*
 * Checks ChannelManager through TestManager, which starts and stops a pretend channel the way a
 * derived manager would. The tests play the engine's side by calling OnChannelStarted and
 * OnChannelStopped directly. They then compare the resulting state, the number of Stop calls and
 * the captured log lines. Together they expect a channel's end in any live state to return the
 * manager to Stopped, ready to start again.
 */
#include "channel_manager/channel_manager.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ctrlchanv2/stream_type.h"
#include "errors/kestro_error_codes.h"
#include "testing/log_capture.h"

using KestroTest::CaptureLog;
using KestroTest::Contains;

namespace {

// A manager that follows the derived-manager contract, with a pretend channel
// standing for the one it would hand to an engine.
class TestManager : public QOZ::ChannelManager {
  public:
    using QOZ::ChannelManager::ChannelManager;

    std::int32_t Start() override {
        // With logging on and an empty caller, a refusal logs "Client 5 : (VIDEO) current state …
        // != Stopped", the line StartWhileStartingIsRefused looks for.
        if (!IsState(NetworkState::Stopped, true, "")) {
            return NETWORK_STATE_INVALID;
        }
        Notify(NetworkState::Starting);
        // Set whatever Notify returned; in these single-threaded tests the state was just seen as
        // Stopped, so the move to Starting succeeds.
        hasChannel = true;
        return 0;
    }
    std::int32_t Stop() override {
        ++stopCalls;
        // With failStop set, Stop returns before any state change and the manager stays Started.
        // The test using it therefore shows that OnChannelStopped must reach Stopped without this
        // Stop's help.
        if (failStop || IsStoppingOrStopped()) {
            return NETWORK_STATE_INVALID;
        }
        Notify(NetworkState::Stopping);
        if (!hasChannel) {
            // StopWithoutAChannelEndsInStopped expects this path to return CHANNEL_INVALID and
            // leave the manager Stopped, since no engine will report a channel end.
            return FinishStopWithoutChannel();
        }
        hasChannel = false;  // handed back to its engine, which ends it
        return 0;
    }
    std::int32_t Resume() override { return NOT_IMPLEMENTED; }
    std::int32_t Pause() override { return NOT_IMPLEMENTED; }

    bool hasChannel = false;
    bool failStop = false;  // a Stop that gives up before moving to Stopping
    // Counts every call, refused ones included, so a test can tell whether OnChannelStopped called
    // Stop.
    int stopCalls = 0;
};

std::unique_ptr<TestManager> MakeVideoManager() {
    // Empty observer and client pointers, since the tests need only identity and state. 5 is the
    // client id that shows as "Client 5" in every expected log line.
    return std::make_unique<TestManager>(StreamType::VIDEO, std::weak_ptr<QOZ::ChannelsObserver>{},
                                         std::weak_ptr<Kestro::ChannelManager::Client>{}, 5);
}

// 3 is VIDEO and AUDIO together, which has no name, and -1 and 256 match no value, so all three
// expect an empty string.
TEST(StreamTypeNames, EveryValueAndTheGaps) {
    const struct {
        int value;
        const char* name;
    } cases[] = {
        {0, "UNDEFINED"}, {1, "VIDEO"},       {2, "AUDIO"},      {4, "INPUT"},          {8, "CURSOR"},
        {16, "MICRO"},    {32, "CONTROLLER"}, {64, "CLIPBOARD"}, {128, "FILETRANSFER"}, {129, "MAX_VALUE"},
        {3, ""},          {-1, ""},           {256, ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(StreamTypeToString(static_cast<StreamType>(c.value)), c.name) << c.value;
    }
}

TEST(ChannelManager, BothConstructorFormsSetIdentity) {
    auto stream = MakeVideoManager();
    EXPECT_STREQ(stream->GetName(), "VIDEO");
    EXPECT_EQ(stream->GetId(), 5);
    EXPECT_EQ(stream->GetKind(), QOZ::ChannelManagerKind::Stream);
    EXPECT_EQ(stream->GetStreamType(), StreamType::VIDEO);
    EXPECT_EQ(stream->GetState(), NetworkState::Stopped);

    // The kind-and-name form; a Control manager has no stream type, so GetStreamType reports
    // UNDEFINED.
    TestManager control(QOZ::ChannelManagerKind::Control, "Control", 2);
    EXPECT_STREQ(control.GetName(), "Control");
    EXPECT_EQ(control.GetKind(), QOZ::ChannelManagerKind::Control);
    EXPECT_EQ(control.GetStreamType(), StreamType::UNDEFINED);

    // Only the return codes are checked here.
    EXPECT_EQ(control.EnableFrameDump("/tmp/never-written"), 0);
    EXPECT_EQ(control.DisableFrameDump(), 0);
}

TEST(ChannelManager, FullLifeCycleCanBeRepeated) {
    auto manager = MakeVideoManager();
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(manager->Start(), 0);
        EXPECT_EQ(manager->GetState(), NetworkState::Starting);
        manager->OnChannelStarted();
        EXPECT_EQ(manager->GetState(), NetworkState::Started);
        EXPECT_EQ(manager->Stop(), 0);
        EXPECT_EQ(manager->GetState(), NetworkState::Stopping);
        // From Stopping, the channel's end is expected to complete the stop without any log line.
        std::string out = CaptureLog([&] { manager->OnChannelStopped(); });
        EXPECT_EQ(manager->GetState(), NetworkState::Stopped);
        EXPECT_EQ(out, "");
    }
}

TEST(ChannelManager, StartWhileStartingIsRefused) {
    auto manager = MakeVideoManager();
    ASSERT_EQ(manager->Start(), 0);
    std::string out = CaptureLog([&] { EXPECT_EQ(manager->Start(), NETWORK_STATE_INVALID); });
    EXPECT_TRUE(Contains(out, "Client 5 : (VIDEO) current state Starting != Stopped")) << out;
    EXPECT_EQ(manager->GetState(), NetworkState::Starting);
}

TEST(ChannelManager, StopOnAStoppedManagerIsRefused) {
    auto manager = MakeVideoManager();
    std::string out = CaptureLog([&] { EXPECT_EQ(manager->Stop(), NETWORK_STATE_INVALID); });
    EXPECT_TRUE(Contains(out, "Client 5 : (VIDEO) state is already Stopped")) << out;
    EXPECT_EQ(manager->GetState(), NetworkState::Stopped);
}

TEST(ChannelManager, ChannelThatEndsWhileStartingStopsTheManager) {
    auto manager = MakeVideoManager();
    ASSERT_EQ(manager->Start(), 0);
    // No OnChannelStarted here: the channel ends while the manager is still Starting. The manager
    // is expected to log this and answer with exactly one Stop.
    std::string out = CaptureLog([&] { manager->OnChannelStopped(); });
    EXPECT_TRUE(Contains(out, "[warni] Client 5 : error while starting channel (VIDEO)")) << out;
    EXPECT_EQ(manager->stopCalls, 1);
    EXPECT_FALSE(manager->hasChannel);
    EXPECT_EQ(manager->GetState(), NetworkState::Stopped);
    EXPECT_EQ(manager->Start(), 0);
}

// A channel that dies on its own must not leave the manager Started for good.
TEST(ChannelManager, ChannelThatDiesWhileStartedReturnsTheManagerToStopped) {
    auto manager = MakeVideoManager();
    ASSERT_EQ(manager->Start(), 0);
    manager->OnChannelStarted();
    std::string out = CaptureLog([&] { manager->OnChannelStopped(); });
    EXPECT_TRUE(Contains(out, "Client 5 : channel stopped while started (VIDEO)")) << out;
    // The manager must go Started -> Stopping -> Stopped in order; a direct Started -> Stopped
    // would log an invalid transition.
    EXPECT_FALSE(Contains(out, "invalid transition")) << out;
    EXPECT_EQ(manager->stopCalls, 1);
    EXPECT_FALSE(manager->hasChannel);
    EXPECT_EQ(manager->GetState(), NetworkState::Stopped);
    EXPECT_EQ(manager->Start(), 0);
}

TEST(ChannelManager, ChannelEndStillCompletesWhenTheManagersStopGivesUp) {
    auto manager = MakeVideoManager();
    ASSERT_EQ(manager->Start(), 0);
    manager->OnChannelStarted();
    manager->failStop = true;
    // The Stop that OnChannelStopped calls gives up, yet the manager is still expected to end in
    // Stopped.
    CaptureLog([&] { manager->OnChannelStopped(); });
    EXPECT_EQ(manager->GetState(), NetworkState::Stopped);
}

TEST(ChannelManager, StartReportedAfterStopIsRefusedUntilTheChannelEnds) {
    auto manager = MakeVideoManager();
    ASSERT_EQ(manager->Start(), 0);
    ASSERT_EQ(manager->Stop(), 0);
    // The table refuses Stopping -> Started, so a start reported for a channel already being
    // stopped leaves the state alone.
    std::string out = CaptureLog([&] { manager->OnChannelStarted(); });
    EXPECT_TRUE(Contains(out, "notifying state is Started but was Stopping")) << out;
    EXPECT_EQ(manager->GetState(), NetworkState::Stopping);
    out = CaptureLog([&] { manager->OnChannelStopped(); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(manager->GetState(), NetworkState::Stopped);
    // Only the test called Stop; finishing from Stopping needs no second Stop.
    EXPECT_EQ(manager->stopCalls, 1);
}

// No channel will ever report its end, so the stop must finish at once.
TEST(ChannelManager, StopWithoutAChannelEndsInStopped) {
    auto manager = MakeVideoManager();
    ASSERT_EQ(manager->Start(), 0);
    // Simulates a channel that never came to exist, so Stop takes the FinishStopWithoutChannel
    // path.
    manager->hasChannel = false;
    EXPECT_EQ(manager->Stop(), CHANNEL_INVALID);
    EXPECT_EQ(manager->GetState(), NetworkState::Stopped);
    EXPECT_EQ(manager->Start(), 0);
}

TEST(ChannelManager, LateChannelEndOnAStoppedManagerOnlyWarns) {
    auto manager = MakeVideoManager();
    std::string out = CaptureLog([&] { manager->OnChannelStopped(); });
    // The table refuses Stopped -> Stopped, so a late channel end only warns and doesn't call
    // Stop.
    EXPECT_TRUE(Contains(out, "notifying state is Stopped but was Stopped")) << out;
    EXPECT_EQ(manager->stopCalls, 0);
    EXPECT_EQ(manager->GetState(), NetworkState::Stopped);
}

}  // namespace
