/*
 * Tests ChannelsObserver by calling its protocol callbacks directly and collecting, through its
 * sink lambda, every event it posts for client 7. The cases check the connection reports, the
 * mapping of reply kinds, the pad table built from connect and disconnect replies, the conversion
 * of haptic floats to integers, and the size caps on clipboard and cursor payloads with their drop
 * counters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "client/channels_observer.h"

namespace {

namespace Controller = Kestro::Protocols::Controller::Client;

class ChannelsObserverTest : public ::testing::Test {
  protected:
    // Uses a generic visitor and if constexpr to keep the events whose variant type is exactly T,
    // as copies in the order they were posted.
    template <typename T>
    std::vector<T> Posted() const {
        std::vector<T> found;
        for (const auto& event : events) {
            VisitKestroEvent(
                [&](const auto& e) {
                    if constexpr (std::is_same_v<std::decay_t<decltype(e)>, T>) {
                        found.push_back(e);
                    }
                },
                event);
        }
        return found;
    }
    // The local pad index goes in `index` and the far side's id in `deviceId`. The observer pairs
    // these two ids in its pad table.
    void Reply(std::int32_t kind, std::int32_t status, std::uint8_t local, std::uint8_t remote) {
        Controller::Reply reply;
        reply.request = kind;
        reply.status = status;
        reply.index = local;
        reply.deviceId = remote;
        observer.OnReply(reply);
    }
    void Vibrate(std::uint8_t remote) {
        Controller::VibrationValue v;
        v.deviceId = remote;
        // The two motors get distinct values, so a test can tell which one lands in
        // secondStrength.
        v.motor1 = 10;
        v.motor2 = 20;
        observer.OnVibrationValue(v);
    }

    std::vector<KestroEvent> events;
    // `events` is declared before the observer, so it is built first and outlives the sink that
    // writes to it.
    QOZ::ChannelsObserver observer{[this](const KestroEvent& e) { events.push_back(e); }, 7};
};

TEST_F(ChannelsObserverTest, ConnectionReports) {
    observer.onConnectionReady();
    observer.onConnectionError("handshake refused");
    // Channel type 7 has no name. The error is only logged, and ChannelTypeName falls back to the
    // number.
    observer.onChannelError(static_cast<Kestro::Protocols::ChannelType::TypeName>(7), 0, "x");
    ASSERT_EQ(Posted<KestroClientChannelManagerConnectedEvent>().size(), 1u);
    ASSERT_EQ(Posted<KestroClientChannelManagerFailedToConnectEvent>().size(), 1u);
    EXPECT_EQ(Posted<KestroClientChannelManagerFailedToConnectEvent>()[0].error, "handshake refused");
    EXPECT_EQ(events.size(), 2u);  // a channel error is only logged
    EXPECT_EQ(QOZ::ChannelsObserver::ChannelTypeName(7), "7");
    EXPECT_EQ(QOZ::ChannelsObserver::ChannelTypeName(2), "kController");
}

TEST_F(ChannelsObserverTest, ReplyKindsMapped) {
    // Pairs of reply kind and expected message type. Kinds 6, 8 and 10 all map to 9, and both 0
    // and 12 map to 5.
    const std::pair<std::int32_t, std::int32_t> table[] = {{1, 3}, {2, 4}, {3, 0}, {4, 1}, {5, 2},
                                                          {6, 9}, {8, 9}, {10, 9}, {12, 5}, {0, 5}};
    for (const auto& [kind, expected] : table) {
        EXPECT_EQ(QOZ::ChannelsObserver::ToControllerMessageType(kind), expected) << kind;
    }
    Reply(0, 1, 0, 3);  // unknown: logged, nothing posted
    // Kind 8 is not a connect or disconnect reply, so it arrives as a generic reply event carrying
    // the mapped kind 9.
    Reply(8, 2, 0, 3);
    ASSERT_EQ(Posted<KestroGamepadReplyEvent>().size(), 1u);
    EXPECT_EQ(Posted<KestroGamepadReplyEvent>()[0].replyKind, 9);
}

// A pad is addressable from its connect reply until its disconnect reply.
TEST_F(ChannelsObserverTest, PadTableFollowsConnectAndDisconnect) {
    // Before any connect reply, remote pad 3 is unknown, so its vibration is dropped.
    Vibrate(3);
    EXPECT_TRUE(Posted<KestroGamepadVibrationEvent>().empty());
    // Status 1 means success and becomes error 0. Any other status, here 7, is passed through as
    // the error.
    Reply(1, 1, 0, 3);
    Reply(1, 7, 1, 4);
    const auto plugs = Posted<KestroGamepadPlugReplyEvent>();
    ASSERT_EQ(plugs.size(), 2u);
    EXPECT_EQ(plugs[0].error, 0u);  // status 1 is success
    EXPECT_EQ(plugs[1].error, 7u);
    // padIdBytes holds {local index, remote id}.
    EXPECT_EQ(plugs[0].padIdBytes, (std::array<std::uint8_t, 2>{0, 3}));
    Vibrate(3);
    ASSERT_EQ(Posted<KestroGamepadVibrationEvent>().size(), 1u);
    // The vibration is addressed by the local index 0 that the connect reply gave remote pad 3.
    EXPECT_EQ(Posted<KestroGamepadVibrationEvent>()[0].pad, 0);
    EXPECT_EQ(Posted<KestroGamepadVibrationEvent>()[0].secondStrength, 20);
    // A disconnect reply (kind 2) posts a generic reply with kind 4 and removes the pad, so the
    // next vibration for remote 3 is dropped.
    Reply(2, 1, 0, 3);
    ASSERT_EQ(Posted<KestroGamepadReplyEvent>().size(), 1u);
    EXPECT_EQ(Posted<KestroGamepadReplyEvent>()[0].replyKind, 4);
    Vibrate(3);
    EXPECT_EQ(Posted<KestroGamepadVibrationEvent>().size(), 1u);
}

TEST_F(ChannelsObserverTest, HapticValuesNeverUndefined) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // Finite values are truncated toward zero (2.9 to 2, -1.5 to -1). NaN becomes 0, and
    // infinities or out-of-range values clamp to the int64 limits.
    const std::pair<float, std::int64_t> table[] = {
        {2.9f, 2}, {-1.5f, -1}, {0.4f, 0}, {std::nanf(""), 0}, {INFINITY, kMax}, {-INFINITY, kMin},
        {1e30f, kMax}, {-1e30f, kMin},
    };
    for (const auto& [value, expected] : table) {
        EXPECT_EQ(QOZ::ChannelsObserver::HapticValue(value), expected) << value;
    }
    // Registers remote pad 9 as local pad 2, so the haptic below is addressed to pad 2.
    Reply(1, 1, 2, 9);
    Controller::VrHaptic haptic;
    haptic.deviceId = 9;
    haptic.value0 = 44;
    haptic.value1 = 2.9f;
    haptic.value2 = std::nanf("");
    haptic.value3 = 1e30f;
    // value0 is passed through as `value`, and value1 to value3 are converted one by one into
    // `pulse`.
    observer.OnVrControllerHaptic(haptic);
    const auto posted = Posted<KestroGamepadHapticEvent>();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].pad, 2);
    EXPECT_EQ(posted[0].value, 44);
    EXPECT_EQ(posted[0].pulse, (std::array<std::int64_t, 3>{2, 0, kMax}));
    haptic.deviceId = 10;  // unknown pad
    observer.OnVrControllerHaptic(haptic);
    EXPECT_EQ(Posted<KestroGamepadHapticEvent>().size(), 1u);
}

// Clipboard contents are copied up to 1 MiB; larger ones are dropped and
// counted.
TEST_F(ChannelsObserverTest, ClipboardBounded) {
    // Two MiB is twice the cap, so the update is dropped and counted instead of copied.
    std::vector<std::uint8_t> big(2 * 1024 * 1024, 'a');
    Kestro::Protocols::Clipboard::Client::Update update;
    update.data = big.data();
    update.size = static_cast<std::uint32_t>(big.size());
    observer.OnClipboardUpdate(update);
    EXPECT_TRUE(Posted<KestroClipboardDataEvent>().empty());
    EXPECT_EQ(observer.DroppedClipboards(), 1u);
    // Exactly kMaxClipboardBytes is accepted, so the cap is inclusive.
    update.size = QOZ::ChannelsObserver::kMaxClipboardBytes;
    observer.OnClipboardUpdate(update);
    // An empty update with null data still posts, with an empty payload.
    update.size = 0;
    update.data = nullptr;
    observer.OnClipboardUpdate(update);
    const auto posted = Posted<KestroClipboardDataEvent>();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].data.size(), QOZ::ChannelsObserver::kMaxClipboardBytes);
    EXPECT_EQ(posted[0].clientId, 7);
    EXPECT_TRUE(posted[1].data.empty());
}

TEST_F(ChannelsObserverTest, InputPositionAndCursor) {
    Kestro::Protocols::Inputs::Client::Position position;
    position.x = -5;
    position.y = 300;
    position.flags = 1;
    observer.OnInputPosition(position);
    const auto positions = Posted<KestroInputPositionEvent>();
    ASSERT_EQ(positions.size(), 1u);
    // A negative x survives the round trip as -5 once cast to int64.
    EXPECT_EQ(static_cast<std::int64_t>(positions[0].x), -5);
    EXPECT_EQ(positions[0].y, 300u);

    // 32 by 32 pixels at 4 bytes each is 4096 bytes.
    std::vector<std::uint8_t> pixels(4 * 32 * 32, 0xFF);
    Kestro::Protocols::Cursor::Client::Shape shape;
    shape.visible = true;
    shape.info.width = 32;
    shape.info.height = 32;
    shape.info.hotX = 4;
    shape.data = pixels.data();
    shape.length = static_cast<std::uint32_t>(pixels.size());
    observer.OnCursor(shape);
    // One byte over kMaxCursorBytes: this shape is dropped and counted, so only the first one is
    // posted.
    shape.length = QOZ::ChannelsObserver::kMaxCursorBytes + 1;
    observer.OnCursor(shape);
    const auto cursors = Posted<KestroCursorReceivedEvent>();
    ASSERT_EQ(cursors.size(), 1u);
    EXPECT_EQ(cursors[0].image.size(), pixels.size());
    EXPECT_EQ(cursors[0].values.hotspotX, 4u);
    EXPECT_EQ(observer.DroppedCursors(), 1u);
}

}  // namespace
