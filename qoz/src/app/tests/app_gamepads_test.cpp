/*
 * Tests the app's gamepad handling by delivering gamepad events through the fixture and checking
 * the fake client's text log of calls. They also check the joystick fake's vibrations, completion
 * codes and observer notifications. SetUp clears the log after init, so each test sees only the
 * calls its own events cause. The cases cover handing out up to four local pad ids, routing button
 * events by pad, gamepad-to-mouse taking pad input, compatibility-mode re-plugging and removal on
 * replies.
 */
#include <string>
#include <vector>

#include "app_fixture.h"
#include "errors/kestro_error_codes.h"

namespace AppTest {
namespace {

class GamepadsTest : public AppFixture {
  protected:
    void SetUp() override {
        ASSERT_EQ(BuildAndInit(), 0);
        factory->client->calls.clear();
    }
    std::vector<std::string>& Calls() { return factory->client->calls; }
};

TEST_F(GamepadsTest, AtMostFourPadsArePluggedAndAFreedIdIsReused) {
    // Keys 10 to 14 are five plugs, but only four calls are expected: locals 1 to 4 are handed out
    // in turn and key 14 gets none. The trailing 2 matches the plug event's first field.
    for (uint16_t key = 10; key < 15; ++key) {
        Deliver(KestroGamepadPlugEvent{2, key});
    }
    EXPECT_EQ(Calls(), (std::vector<std::string>{"PlugGamepad 1 2", "PlugGamepad 2 2", "PlugGamepad 3 2",
                                                 "PlugGamepad 4 2"}));
    Calls().clear();
    // Unplugging key 11 frees local 2, so the next plug, key 14, which was refused before, reuses
    // id 2.
    Deliver(KestroGamepadUnplugEvent{11});
    Deliver(KestroGamepadPlugEvent{2, 14});
    EXPECT_EQ(Calls(), (std::vector<std::string>{"UnplugGamepad 2", "PlugGamepad 2 2"}));
    // In compatibility mode pads are announced as Xbox 360 ones.
    Calls().clear();
    Deliver(KestroGamepadCompatibilityModeEvent{true, {}});
    Deliver(KestroGamepadUnplugEvent{14});
    Deliver(KestroGamepadPlugEvent{2, 20});
    // With compatibility mode on, the same plug is announced with 0 instead of 2.
    EXPECT_EQ(Calls().back(), "PlugGamepad 2 0");
}

TEST_F(GamepadsTest, ButtonsOfAnUnknownPadGoNowhere) {
    Deliver(KestroGamepadPlugEvent{2, 10});
    Calls().clear();
    KestroGamepadButtonEvent known;
    known.padId = 10;
    known.button = 15;  // completes a shortcut on the first pad
    Deliver(known);
    known.button = 3;
    Deliver(known);
    KestroGamepadButtonEvent unknown;
    unknown.padId = 99;
    unknown.button = 15;
    Deliver(unknown);
    // Only button 3 of pad 10 reaches the client, as local pad 1. Button 15 of the known pad and
    // every button of pad 99 produce no call.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"GamepadButton 1 3"}));
}

TEST_F(GamepadsTest, GamepadToMouseTakesThePadInputWhileOn) {
    Deliver(KestroGamepadPlugEvent{2, 10});
    int answered = -1;
    // answered stays -1 unless the completion runs, so 0 shows the request completed with success.
    Deliver(KestroGamepadToMouseModeEvent{QOZ::CompletionHandle::FromFunction([&](int32_t r) { answered = r; }), 0});
    EXPECT_EQ(answered, 0);
    EXPECT_TRUE(factory->gamepadToMouse->enabled);
    Calls().clear();
    KestroGamepadButtonEvent button;
    button.padId = 10;
    button.button = 2;
    Deliver(button);
    Deliver(KestroGamepadAxisEvent{10, 0, 1, 300});
    // Events the emulation posts itself are not offered to it again.
    button.fromGamepadToMouse = true;
    Deliver(button);
    // Button 2 and the axis event from pad 10 are taken by the emulation. Only the copy marked
    // fromGamepadToMouse reaches the client, again as local pad 1.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"GamepadButton 1 2"}));
}

TEST_F(GamepadsTest, RumbleAndListsReachTheirTargets) {
    Deliver(KestroGamepadPlugEvent{2, 10});
    Deliver(KestroGamepadVibrationEvent{1, 10, 20});
    // The vibration event for pad 10 reaches the joystick fake, which records the value 1.
    EXPECT_EQ(factory->joysticks->vibrations, (std::vector<uint8_t>{1}));
    int answered = -1;
    Deliver(KestroGamepadListEvent{QOZ::CompletionHandle::FromFunction([&](int32_t r) { answered = r; })});
    EXPECT_EQ(answered, 0);
}

TEST_F(GamepadsTest, RepliesMovePadsInAndOutOfTheTable) {
    Deliver(KestroGamepadPlugEvent{2, 10});
    // A reply with status 0 binds local 1 to remote 7 in the table.
    Deliver(KestroGamepadPlugReplyEvent{{1, 7}, 0});
    Deliver(KestroGamepadPlugEvent{2, 11});
    Deliver(KestroGamepadPlugReplyEvent{{2, 8}, 5});  // refused: the pad is forgotten
    Calls().clear();
    // Compatibility mode re-plugs the plugged DualShock pad as an Xbox 360 one.
    Deliver(KestroGamepadCompatibilityModeEvent{true, {}});
    // The next reply to remote 7 now reads as a re-plug. The pad is unplugged with "replug" and
    // plugged again as type 0, because compatibility mode is on.
    factory->client->replyState = QOZ::GamepadStateRecord::kReplugging;
    Deliver(KestroGamepadReplyEvent{7, 4, 0});
    EXPECT_EQ(Calls(), (std::vector<std::string>{"UnplugGamepad 1 replug", "GamepadReply 7 4", "PlugGamepad 1 0"}));
    // An unplug answered without replug removes the pad.
    factory->client->replyState = QOZ::GamepadStateRecord::kUndefined;
    Calls().clear();
    // With kUndefined the reply removes the pad. Turning compatibility mode off afterwards then
    // re-plugs nothing, because no pad is left.
    Deliver(KestroGamepadReplyEvent{7, 4, 0});
    Deliver(KestroGamepadCompatibilityModeEvent{false, {}});
    EXPECT_EQ(Calls(), (std::vector<std::string>{"GamepadReply 7 4"}));
}

class PadObserver : public QOZ::Observer {
  public:
    void OnGamepadAdded(const QOZ::GamepadData& pad) override {
        // Additions record the pad's name and local index. Removals also record the remote index,
        // which shows the pad came from the table after its reply.
        events.push_back("added " + pad.name + " " + std::to_string(pad.localIndex));
    }
    void OnGamepadRemoved(const QOZ::GamepadData& pad) override {
        events.push_back("removed " + pad.name + " " + std::to_string(pad.localIndex) + " " +
                         std::to_string(pad.remoteIndex));
    }
    std::vector<std::string> events;
};

TEST_F(GamepadsTest, AddedAndRemovedNotificationsCarryThePadOfTheTable) {
    auto pads = std::make_shared<PadObserver>();
    app->AddObserver(pads);
    Deliver(KestroGamepadPlugEvent{2, 10});
    Deliver(KestroGamepadPlugReplyEvent{{1, 7}, 0});  // local 1 is now remote 7
    Deliver(KestroGamepadPlugReplyEvent{{3, 9}, 0});  // local 3 was never plugged: nobody is told
    Deliver(KestroGamepadReplyEvent{9, 4, 0});        // remote 9 is no pad of the table
    Deliver(KestroGamepadReplyEvent{7, 4, 0});        // unplugged
    Deliver(KestroGamepadReplyEvent{7, 4, 0});        // and gone from the table
    // The reply for local 3 and the reply for remote 9 notify nobody. The first reply for remote 7
    // removes the pad, and the repeated one finds nothing left to remove.
    EXPECT_EQ(pads->events, (std::vector<std::string>{"added pad10 1", "removed pad10 1 7"}));
}

}  // namespace
}  // namespace AppTest
