/*
 * Drives a SessionGamepadManager on a started BaseEngine and checks its return codes and the
 * notifications it reports. It sends to a local port that never answers. The Notifications helper
 * collects every notification from the manager's callback under a mutex, and the test thread waits
 * on it for a bounded time. Each test builds its manager through Make, so TearDown can release the
 * manager before stopping the engine it was made with.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/base_engine.h"
#include "errors/kestro_error_codes.h"
#include "session_managers/session_gamepad_manager.h"
#include "testing/await_limit.h"

namespace {

using QOZ::GamepadStateRecord;
using QOZ::SessionGamepadManager;

// The manager's notifications, awaited from the test thread.
struct Notifications {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::int32_t> seen;

    // Each notification is appended under the mutex and wakes every waiter, so Await sees it
    // whichever thread reports it.
    SessionGamepadManager::NotifyCallback Callback() {
        return [this](const KestroGamepadNotifyEvent& event) {
            std::lock_guard lock(mutex);
            seen.push_back(event.notification);
            changed.notify_all();
        };
    }
    // Returns true as soon as the notification is among those seen, including ones recorded before
    // the call, and false if kAwaitLimit passes first.
    bool Await(std::int32_t notification) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, KestroTest::kAwaitLimit, [&] {
            return std::find(seen.begin(), seen.end(), notification) != seen.end();
        });
    }
};

class GamepadManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        engine = std::make_shared<BaseEngine>("Input");
        engine->start();
    }
    void TearDown() override {
        manager.reset();
        engine->stop();
    }
    void Make(ChannelType transport) {
        SessionGamepadManager::Config config;
        config.host = "127.0.0.1";
        config.port = 9;  // datagrams to the discard port: nothing answers
        config.transport = transport;
        manager = std::make_shared<SessionGamepadManager>(engine, config, notifications.Callback(),
                                                          std::weak_ptr<QOZ::ChannelsObserver>{},
                                                          std::weak_ptr<Kestro::ChannelManager::Client>{}, 1);
    }
    std::shared_ptr<BaseEngine> engine;
    std::shared_ptr<SessionGamepadManager> manager;
    Notifications notifications;
};

// The channel's start and end reach the session client as the gamepad
// notifications it waits for; a second start is refused.
TEST_F(GamepadManagerTest, StartAndStopAreReported) {
    Make(ChannelType::UDP);
    ASSERT_EQ(manager->Start(), 0);
    ASSERT_TRUE(notifications.Await(static_cast<std::int32_t>(GamepadChannelNotification::Started)));
    manager->OnChannelStarted();
    // The manager is already started, so a second Start returns NETWORK_STATE_INVALID instead of
    // 0.
    EXPECT_EQ(manager->Start(), NETWORK_STATE_INVALID);
    ASSERT_EQ(manager->Stop(), 0);
    ASSERT_TRUE(notifications.Await(static_cast<std::int32_t>(GamepadChannelNotification::Stopped)));
}

// Pads are sent under the streamer's id from their plug reply; a pad that
// was never plugged, or was unplugged, sends nothing.
TEST_F(GamepadManagerTest, PadsTravelUnderTheStreamersId) {
    Make(ChannelType::UDP);
    ASSERT_EQ(manager->Start(), 0);
    ASSERT_TRUE(notifications.Await(static_cast<std::int32_t>(GamepadChannelNotification::Started)));
    // Pad 1 has not been plugged yet, so sending a button for it returns CHANNEL_INVALID.
    EXPECT_EQ(manager->SendButton(1, 1, 0, true, false), CHANNEL_INVALID);
    EXPECT_EQ(manager->Plug(1, 3), 0);
    // Plug accepts 3 as its second argument but rejects 0x100 with CALL_REJECTED.
    EXPECT_EQ(manager->Plug(1, 0x100), CALL_REJECTED);
    GamepadStateRecord state;
    // The reply binds local pad 1 to remote id 7 and writes the pad's record into state, which the
    // next two lines check.
    ASSERT_EQ(manager->PlugReply(1, 7, state), 0);
    EXPECT_EQ(state.remoteId, 7);
    EXPECT_EQ(state.state, GamepadStateRecord::kPlugged);
    EXPECT_EQ(manager->SendButton(1, 1, 0, true, false), 0);
    EXPECT_EQ(manager->SendAxis(1, 1, 2, -300), 0);
    // The values 2 and -300 pass, but 300 in the third argument is rejected.
    EXPECT_EQ(manager->SendAxis(1, 1, 300, 0), CALL_REJECTED);
    EXPECT_EQ(manager->SendHat(1, 0.0f, 1.0f), 0);
    GamepadStateRecord found;
    // The lookup runs in the other direction: remote id 7 leads back to local pad 1, while id 8
    // was never bound.
    ASSERT_EQ(manager->FindGamepadFromRemoteId(7, found), 0);
    EXPECT_EQ(found.localId, 1);
    EXPECT_EQ(manager->FindGamepadFromRemoteId(8, found), CHANNEL_INVALID);
    EXPECT_EQ(manager->Unplug(1, false), 0);
    // After Unplug the pad is refused again, as if it had never been plugged.
    EXPECT_EQ(manager->SendButton(1, 1, 0, false, false), CHANNEL_INVALID);
    ASSERT_EQ(manager->Stop(), 0);
    ASSERT_TRUE(notifications.Await(static_cast<std::int32_t>(GamepadChannelNotification::Stopped)));
}

// Over QUIC the pads travel on the session's connection: the stream's life
// is reported at once.
TEST_F(GamepadManagerTest, QuicStreamIsReportedAtOnce) {
    Make(ChannelType::QUIC);
    ASSERT_EQ(manager->Start(), 0);
    // Here the Started notification is only expected, not asserted, so the test still stops the
    // manager if it never arrives.
    EXPECT_TRUE(notifications.Await(static_cast<std::int32_t>(GamepadChannelNotification::Started)));
    manager->OnChannelStarted();
    ASSERT_EQ(manager->Stop(), 0);
    EXPECT_TRUE(notifications.Await(static_cast<std::int32_t>(GamepadChannelNotification::Stopped)));
}

}  // namespace
