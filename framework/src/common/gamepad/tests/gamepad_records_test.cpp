// Gamepad records of every kind and version, and the datagrams the streamer
// sends read within their length.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gamepad/src/gamepad_records.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds one record and writes it at offset 0 into 128 bytes prefilled with 0xEE. The vector is
// then cut to the returned count, so a return of zero or less gives an empty vector, which the
// version-5 ping check depends on.
Bytes Write(std::uint8_t version, GamepadRecordKind kind, const GamepadModel::Fields& f) {
    GamepadModel record(version, kind, f);
    Bytes out(128, 0xEE);
    const std::int64_t n = record.write(out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// Fills only the fields a button record reads; every other field keeps its default.
GamepadModel::Fields Button(std::uint8_t pad, std::int64_t ts, std::uint16_t button, bool pressed, bool flag) {
    GamepadModel::Fields f;
    f.pad = pad;
    f.timestamp = ts;
    f.button = button;
    f.pressed = pressed;
    f.flag = flag;
    return f;
}

// The same button gives 14 bytes in version 4, 12 in version 3 and 6 in version 2. The version
// byte comes first and the pad second in all three.
TEST(GamepadRecordTest, ButtonInEachVersion) {
    EXPECT_EQ(Write(4, GamepadRecordKind::Button, Button(7, 1, 3, true, true)),
              (Bytes{4, 7, 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 3}));
    EXPECT_EQ(Write(3, GamepadRecordKind::Button, Button(7, 1, 3, true, true)),
              (Bytes{3, 7, 0, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Write(2, GamepadRecordKind::Button, Button(7, 1, 14, false, false)), (Bytes{2, 7, 0, 14, 0, 0}));
}

TEST(GamepadRecordTest, AxisHatPlugUnplugPing) {
    GamepadModel::Fields axis;
    axis.pad = 1;
    axis.timestamp = 0x0102;
    axis.axis = 3;
    axis.value = -32768;
    // The timestamp 0x0102 appears as 2, 1 at bytes 3 and 4, and -32768 (0x8000) as 0x00, 0x80 in
    // the last two bytes, so both are little-endian.
    EXPECT_EQ(Write(4, GamepadRecordKind::Axis, axis), (Bytes{4, 1, 1, 2, 1, 0, 0, 0, 0, 0, 0, 3, 0x00, 0x80}));
    EXPECT_EQ(Write(2, GamepadRecordKind::Axis, axis), (Bytes{2, 1, 1, 3, 0x00, 0x80}));

    GamepadModel::Fields hat;
    hat.pad = 2;
    hat.hatX = -0.7f;
    hat.hatY = 0.7f;
    // These values are pinned by the test: the diagonal hat gives 6 at byte 3, the centred hat
    // writes only zeros after the header, and HatBits(1, -1) is 9.
    EXPECT_EQ(Write(3, GamepadRecordKind::Hat, hat)[3], 6);
    hat.hatX = 0;
    hat.hatY = 0;
    EXPECT_EQ(Write(4, GamepadRecordKind::Hat, hat), (Bytes{4, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(GamepadModel::HatBits(1, -1), 9);

    GamepadModel::Fields plug;
    plug.pad = 5;
    plug.controllerType = 2;
    // In version 2, byte 2 holds 3 here, where the button, axis and hat records hold 0, 1 and 2.
    // In version 3, the controller type appears at byte 3.
    EXPECT_EQ(Write(2, GamepadRecordKind::Plugged, plug), (Bytes{2, 5, 3, 0, 0, 0}));
    EXPECT_EQ(Write(3, GamepadRecordKind::Plugged, plug)[3], 2);
    EXPECT_EQ(Write(3, GamepadRecordKind::Ping, plug), (Bytes{3, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // An unsupported version writes nothing, so Write returns an empty vector.
    EXPECT_TRUE(Write(5, GamepadRecordKind::Ping, plug).empty());
}

// The ipd subtype in version 3 is 88 bytes long. The 32-bit ipd lands little-endian at bytes 12 to
// 15.
TEST(GamepadRecordTest, VrRecords) {
    GamepadModel::Fields f;
    f.pad = 9;
    f.timestamp = 5;
    f.vrSubtype = 2;
    f.ipd = 0x01020304;
    const Bytes ipd = Write(3, GamepadRecordKind::Vr, f);
    ASSERT_EQ(ipd.size(), 88u);
    EXPECT_EQ(Bytes(ipd.begin(), ipd.begin() + 5), (Bytes{4, 9, 9, 2, 5}));
    EXPECT_EQ(Bytes(ipd.begin() + 12, ipd.begin() + 16), (Bytes{4, 3, 2, 1}));
    f.vrSubtype = 0;
    f.tracking.values[18] = 0xAABBCCDD;
    const Bytes tracking = Write(4, GamepadRecordKind::Vr, f);
    // Tracking value 18 fills the last four bytes, from byte 84, again little-endian.
    EXPECT_EQ(Bytes(tracking.begin() + 84, tracking.end()), (Bytes{0xDD, 0xCC, 0xBB, 0xAA}));
}

// `name` becomes the suffix of each generated test name through the lambda passed to the
// instantiation.
struct InboundCase {
    std::string name;
    std::uint8_t version;
    Bytes bytes;
    GamepadInbound::Type type;
};

class GamepadInboundTest : public ::testing::TestWithParam<InboundCase> {};

TEST_P(GamepadInboundTest, Reads) {
    const auto& c = GetParam();
    EXPECT_EQ(GamepadInbound::Parse(c.version, c.bytes.data(), c.bytes.size()).type, c.type);
}

using T = GamepadInbound::Type;
// Length decides many of these cases. A vibration needs 5 bytes in version 3, a reply needs 11, a
// reply of message type 3 needs a 12th byte, and a 2-byte header is too short. The same kind byte
// also reads differently by version: 5 is ignored in version 3 but unhandled in version 4, and 9
// is unhandled in version 3.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, GamepadInboundTest,
    ::testing::Values(InboundCase{"Vibration", 3, {3, 1, 7, 10, 200}, T::Vibration},
                      InboundCase{"VibrationShort", 3, {3, 1, 7, 10}, T::TooShort},
                      InboundCase{"VibrationV2", 2, {2, 1, 7, 10, 200, 0}, T::Vibration},
                      InboundCase{"OtherV2Dropped", 2, {2, 1, 8, 0}, T::Ignored},
                      InboundCase{"PingV3Ignored", 3, {3, 0, 5}, T::Ignored},
                      InboundCase{"PingV4Unhandled", 4, {4, 0, 5}, T::Unhandled},
                      InboundCase{"Kind6", 4, {4, 0, 6}, T::Ignored},
                      InboundCase{"Reply", 3, {3, 2, 8, 4, 0, 0, 0, 0, 0, 0, 0}, T::Reply},
                      InboundCase{"PlugReplyWithoutLocalId", 3, {3, 2, 8, 3, 0, 0, 0, 0, 0, 0, 0}, T::TooShort},
                      InboundCase{"ReplyShort", 4, {4, 2, 8, 4, 0, 0, 0}, T::TooShort},
                      InboundCase{"HapticShort", 4, Bytes{4, 1, 9, 1, 0, 0, 0, 0}, T::TooShort},
                      InboundCase{"VrOther", 4, {4, 1, 9, 2}, T::VrUnhandled},
                      InboundCase{"VrOnV3", 3, {3, 1, 9, 1}, T::Unhandled},
                      InboundCase{"Header", 4, {4, 1}, T::TooShort}),
    [](const auto& info) { return info.param.name; });

// The status 0x10 at byte 7 reads as 16, and the 0xFF at byte 11 reads as local id -1. The pad is
// taken from byte 1.
TEST(GamepadInboundTest, FieldsOfAPlugReplyAndAHaptic) {
    const Bytes plug{3, 2, 8, 3, 0, 0, 0, 0x10, 0, 0, 0, 0xFF};
    const auto reply = GamepadInbound::Parse(3, plug.data(), plug.size());
    EXPECT_EQ(reply.type, T::Reply);
    EXPECT_EQ(reply.messageType, 3u);
    EXPECT_EQ(reply.status, 16u);
    EXPECT_EQ(reply.localId, -1);
    EXPECT_EQ(reply.pad, 2);

    // A 36-byte haptic datagram; the test reads the haptic value from byte 4 and the third haptic
    // value from byte 28.
    Bytes haptic(36, 0);
    haptic[0] = 4;
    haptic[1] = 6;
    haptic[2] = 9;
    haptic[3] = 1;
    haptic[4] = 0xFF;
    haptic[28] = 7;
    const auto h = GamepadInbound::Parse(4, haptic.data(), haptic.size());
    EXPECT_EQ(h.type, T::Haptic);
    EXPECT_EQ(h.hapticValue, 0xFF);
    EXPECT_EQ(h.haptic.values[2], 7);
}

}  // namespace
