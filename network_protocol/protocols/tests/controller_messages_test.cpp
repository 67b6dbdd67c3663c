/*
 * Tests the controller protocol through round trips. Client records are serialized, parsed back
 * with ParseMessage, and their union members and clamped fields are checked. For the streamer
 * side, raw tables are built by hand, including union types and missing fields that the generated
 * creators cannot express. These are fed to the reader, and the result code is compared along with
 * the callbacks that a Recorder logs. The shared helpers ServerWith, Reply and Feedback build
 * those streamer messages for the last three tests.
 */
#include <cstring>

#include "message_test_support.h"

namespace Kestro::Protocols {
namespace {

using Testing::Frame;
using Testing::HasField;
using Testing::MustParse;
using Testing::RawTable;
using Testing::Recorder;

namespace fb = Controller;
namespace rec = Controller::Client;

// Asserts that the message parsed as a controller client body and returns its Control member. The
// result is null when the union holds another member, so callers assert on it before use.
const fb::Control* ControlOf(const Testing::Parsed& parsed) {
    EXPECT_EQ(parsed.message.id, kControllerClient);
    const auto* client = parsed.root()->body_as_ControllerClient();
    EXPECT_NE(client, nullptr);
    return client->message_as_Control();
}

// Same walk for the Event member, also checking that the event carries the expected device index.
const fb::Event* EventOf(const Testing::Parsed& parsed, uint8_t device_index) {
    const auto* client = parsed.root()->body_as_ControllerClient();
    EXPECT_NE(client, nullptr);
    const auto* event = client->message_as_Event();
    EXPECT_NE(event, nullptr);
    EXPECT_EQ(event->deviceIndex(), device_index);
    return event;
}

// Gamepad mode 1 is kept and every other mode, including 2 and -1, is written as 0. VR variants 0
// and 1 are kept and anything else becomes 2.
TEST(ControllerMessages, ConnectAndDisconnect) {
    struct ModeCase {
        int32_t mode;
        uint8_t on_wire;
    };
    for (const auto& c : std::vector<ModeCase>{{0, 0}, {1, 1}, {2, 0}, {-1, 0}}) {
        SCOPED_TRACE(c.mode);
        rec::Gamepad::Connect connect;
        connect.deviceIndex = 3;
        connect.mode = c.mode;
        connect.value0 = 0x054C;
        connect.value1 = 0xFFFF;
        auto parsed = MustParse(Serialize(connect));
        const auto* wire = ControlOf(parsed)->message_as_Connect();
        ASSERT_NE(wire, nullptr);
        EXPECT_EQ(wire->deviceIndex(), 3);
        const auto* device = wire->device_as_GamepadDevice();
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->mode(), c.on_wire);
        EXPECT_EQ(device->value0(), 0x054C);
        EXPECT_EQ(device->value1(), 0xFFFF);
    }

    struct VariantCase {
        int32_t variant;
        uint8_t on_wire;
    };
    for (const auto& c : std::vector<VariantCase>{{0, 0}, {1, 1}, {2, 2}, {7, 2}, {-3, 2}}) {
        SCOPED_TRACE(c.variant);
        rec::VrController::Connect connect;
        connect.deviceIndex = 1;
        connect.variant = c.variant;
        auto parsed = MustParse(Serialize(connect));
        const auto* device = ControlOf(parsed)->message_as_Connect()->device_as_VrDevice();
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->variant(), c.on_wire);
        // A variant of 0 equals the field's default, so the builder omits it from the table; only
        // nonzero variants are present on the wire.
        EXPECT_EQ(HasField(device, fb::VrDevice::VT_VARIANT), c.on_wire != 0);
    }

    rec::Disconnect disconnect;
    auto parsed = MustParse(Serialize(disconnect));
    const auto* wire = ControlOf(parsed)->message_as_Disconnect();
    ASSERT_NE(wire, nullptr);
    // A default-constructed Disconnect writes no device index field; setting 9 makes it appear.
    EXPECT_FALSE(HasField(wire, fb::Disconnect::VT_DEVICEINDEX));
    disconnect.deviceIndex = 9;
    auto parsed_nine = MustParse(Serialize(disconnect));
    EXPECT_EQ(ControlOf(parsed_nine)->message_as_Disconnect()->deviceIndex(), 9);

    // An empty record still selects its own union member.
    auto parsed_three = MustParse(Serialize(rec::Message3{}));
    EXPECT_EQ(ControlOf(parsed_three)->message_type(), fb::ControlUnion_Message3);
}

// Out-of-range inputs are clamped to a fixed fallback instead of being rejected. Buttons above 18
// or negative become 18, and axes above 3 or negative become 3. Any nonzero trigger side reads
// back as the right side (true).
TEST(ControllerMessages, GamepadEventClamps) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        fb::GamepadUnion type;
        // For triggers the wire side is a bool, so the check compares against first != 0.
        int first;   // button, axis or side on the wire
        int second;  // pressed, value
    };
    const auto button = [](int32_t value, uint8_t pressed) {
        rec::Gamepad::Button message;
        message.deviceIndex = 2;
        message.button = value;
        message.pressed = pressed;
        return Serialize(message);
    };
    const auto axis = [](int32_t value, int16_t position) {
        rec::Gamepad::Axis message;
        message.deviceIndex = 2;
        message.axis = value;
        message.value = position;
        return Serialize(message);
    };
    const auto trigger = [](int32_t side, uint8_t value) {
        rec::Gamepad::Trigger message;
        message.deviceIndex = 2;
        message.side = side;
        message.value = value;
        return Serialize(message);
    };
    const std::vector<Case> cases = {
        {"button 0", button(0, 1), fb::GamepadUnion_Button, 0, 1},
        {"button 18", button(18, 0), fb::GamepadUnion_Button, 18, 0},
        {"button 19", button(19, 1), fb::GamepadUnion_Button, 18, 1},
        {"button 25", button(25, 1), fb::GamepadUnion_Button, 18, 1},
        {"button -1", button(-1, 1), fb::GamepadUnion_Button, 18, 1},
        {"axis 2", axis(2, -32768), fb::GamepadUnion_Axis, 2, -32768},
        {"axis 3", axis(3, 5), fb::GamepadUnion_Axis, 3, 5},
        {"axis 4", axis(4, 5), fb::GamepadUnion_Axis, 3, 5},
        {"axis -1", axis(-1, 32767), fb::GamepadUnion_Axis, 3, 32767},
        {"trigger left", trigger(0, 255), fb::GamepadUnion_Trigger, 0, 255},
        {"trigger right", trigger(1, 7), fb::GamepadUnion_Trigger, 1, 7},
        {"trigger side 5", trigger(5, 7), fb::GamepadUnion_Trigger, 1, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = MustParse(c.bytes);
        const auto* event = EventOf(parsed, 2);
        ASSERT_EQ(event->event_type(), fb::EventUnion_GamepadEvent);
        const auto* gamepad = event->event_as_GamepadEvent();
        ASSERT_EQ(gamepad->message_type(), c.type);
        switch (c.type) {
            case fb::GamepadUnion_Button:
                EXPECT_EQ(gamepad->message_as_Button()->button(), c.first);
                EXPECT_EQ(gamepad->message_as_Button()->pressed(), c.second != 0);
                break;
            case fb::GamepadUnion_Axis:
                EXPECT_EQ(gamepad->message_as_Axis()->axis(), c.first);
                EXPECT_EQ(gamepad->message_as_Axis()->value(), c.second);
                break;
            default:
                // The default branch handles the Trigger cases.
                EXPECT_EQ(gamepad->message_as_Trigger()->side(), c.first != 0);
                EXPECT_EQ(gamepad->message_as_Trigger()->value(), c.second);
                break;
        }
    }

    // Only the fields set here should differ from zero on the wire.
    rec::Gamepad::DPad dpad;
    dpad.deviceIndex = 4;
    dpad.yNegative = 1;
    dpad.xPositive = true;
    auto parsed = MustParse(Serialize(dpad));
    const auto* wire = EventOf(parsed, 4)->event_as_GamepadEvent()->message_as_DPad();
    ASSERT_NE(wire, nullptr);
    EXPECT_EQ(wire->yNegative(), 1);
    EXPECT_EQ(wire->yPositive(), 0);
    EXPECT_EQ(wire->xNegative(), 0);
    EXPECT_TRUE(wire->xPositive());
}

// Event1 inputs 0 to 3 are kept and 4 or -1 become 2. In Event2, inputs 6 and 2 are kept while 7
// and -1 become 0. States 1 and 2 are kept while 3 and -1 become 0. Float values pass unchanged.
TEST(ControllerMessages, VrEvents) {
    struct InputCase {
        int32_t input;
        uint8_t on_wire;
    };
    for (const auto& c : std::vector<InputCase>{{0, 0}, {3, 3}, {4, 2}, {-1, 2}}) {
        SCOPED_TRACE(c.input);
        rec::VrController::Event1 event;
        event.deviceIndex = 1;
        event.input = c.input;
        event.value = 0.25f;
        auto parsed = MustParse(Serialize(event));
        const auto* vr = EventOf(parsed, 1)->event_as_VrEvent();
        ASSERT_NE(vr, nullptr);
        const auto* wire = vr->message_as_VrEvent1();
        ASSERT_NE(wire, nullptr);
        EXPECT_EQ(wire->input(), c.on_wire);
        EXPECT_FLOAT_EQ(wire->value(), 0.25f);
    }
    struct StateCase {
        int32_t input;
        int32_t state;
        uint8_t input_on_wire;
        uint8_t state_on_wire;
    };
    // Event2 sets no device index, so EventOf expects 0.
    for (const auto& c : std::vector<StateCase>{{6, 1, 6, 1}, {7, 2, 0, 2}, {-1, 3, 0, 0}, {2, -1, 2, 0}}) {
        SCOPED_TRACE(c.input);
        rec::VrController::Event2 event;
        event.input = c.input;
        event.state = c.state;
        auto parsed = MustParse(Serialize(event));
        const auto* wire = EventOf(parsed, 0)->event_as_VrEvent()->message_as_VrEvent2();
        ASSERT_NE(wire, nullptr);
        EXPECT_EQ(wire->input(), c.input_on_wire);
        EXPECT_EQ(wire->state(), c.state_on_wire);
    }

    rec::VrController::Fov fov;
    fov.deviceIndex = 5;
    fov.value0 = -1.0f;
    fov.value1 = 1.0f;
    fov.value2 = 0.5f;
    fov.value3 = -0.5f;
    auto parsed_fov = MustParse(Serialize(fov));
    const auto* wire_fov = EventOf(parsed_fov, 5)->event_as_VrEvent()->message_as_Fov();
    ASSERT_NE(wire_fov, nullptr);
    EXPECT_FLOAT_EQ(wire_fov->value0(), -1.0f);
    EXPECT_FLOAT_EQ(wire_fov->value3(), -0.5f);

    rec::VrController::Ipd ipd;
    ipd.ipd = 63.5f;
    auto parsed_ipd = MustParse(Serialize(ipd));
    EXPECT_FLOAT_EQ(EventOf(parsed_ipd, 0)->event_as_VrEvent()->message_as_Ipd()->ipd(), 63.5f);
}

// The four tracking blocks hold 3, 4, 6 and 6 floats (12, 16, 24 and 24 bytes). Comparing bytes
// rather than floats shows that values such as -7.25f and 1e30f arrive bit for bit.
TEST(ControllerMessages, TrackingBlocksAreCopiedByteForByte) {
    rec::VrController::Tracking tracking;
    tracking.deviceIndex = 6;
    float next = 1.0f;
    // Each block gets a distinct first value (1 to 4), so a swap of blocks would show.
    for (auto* block : {tracking.tracking.block0.data(), tracking.tracking.block1.data(),
                        tracking.tracking.block2.data(), tracking.tracking.block3.data()}) {
        block[0] = next;
        next += 1.0f;
    }
    tracking.tracking.block1[3] = -7.25f;
    tracking.tracking.block3[5] = 1e30f;
    auto parsed = MustParse(Serialize(tracking));
    const auto* wire = EventOf(parsed, 6)->event_as_VrEvent()->message_as_Tracking();
    ASSERT_NE(wire, nullptr);
    const auto same_bytes = [](const void* wire_block, const void* record_block, size_t size) {
        return std::memcmp(wire_block, record_block, size) == 0;
    };
    EXPECT_TRUE(same_bytes(wire->block0(), tracking.tracking.block0.data(), 12));
    EXPECT_TRUE(same_bytes(wire->block1(), tracking.tracking.block1.data(), 16));
    EXPECT_TRUE(same_bytes(wire->block2(), tracking.tracking.block2.data(), 24));
    EXPECT_TRUE(same_bytes(wire->block3(), tracking.tracking.block3.data(), 24));
}

// A missing of -1 builds all four blocks and must parse (0). Each other value leaves one block
// out, and ParseMessage itself must then return kResultInvalid, before any reader runs.
TEST(ControllerMessages, TrackingWithoutABlockIsRefused) {
    for (int missing = -1; missing < 4; ++missing) {
        SCOPED_TRACE(missing);
        flatbuffers::FlatBufferBuilder builder;
        const fb::TrackingBlock0 block0;
        const fb::TrackingBlock1 block1;
        const fb::TrackingBlock2 block2;
        RawTable table(builder);
        if (missing != 0) table.Struct(fb::Tracking::VT_BLOCK0, block0);
        if (missing != 1) table.Struct(fb::Tracking::VT_BLOCK1, block1);
        if (missing != 2) table.Struct(fb::Tracking::VT_BLOCK2, block2);
        // Block 3 is written with a block2 value, since both are 24 bytes.
        if (missing != 3) table.Struct(fb::Tracking::VT_BLOCK3, block2);
        const auto tracking = table.Finish();
        const auto vr = fb::CreateVrEvent(builder, fb::VrUnion_Tracking, tracking);
        const auto event = fb::CreateEvent(builder, 1, fb::EventUnion_VrEvent, vr.Union());
        const auto client = fb::CreateClientMessage(builder, fb::ClientUnion_Event, event.Union());
        const auto bytes = Frame(builder, Commons::Body_ControllerClient, client.Union());
        ParsedMessage parsed;
        EXPECT_EQ(ParseMessage(bytes.data(), bytes.size(), parsed), missing < 0 ? 0 : kResultInvalid);
    }
}

// Builders of streamer messages.
std::vector<uint8_t> ServerWith(uint8_t type, flatbuffers::FlatBufferBuilder& builder,
                                flatbuffers::Offset<void> member) {
    // The union type is written as a raw byte, so tests can send types 0 or 4 that no generated
    // creator would produce.
    const auto server = RawTable(builder)
                            .Scalar<uint8_t>(fb::ServerMessage::VT_MESSAGE_TYPE, type)
                            .Offset(fb::ServerMessage::VT_MESSAGE, member)
                            .Finish();
    return Frame(builder, Commons::Body_ControllerServer, server);
}

// The device id (12) and index (3) are fixed, so only request and status vary between cases.
std::vector<uint8_t> Reply(uint8_t request, uint8_t status) {
    flatbuffers::FlatBufferBuilder builder;
    return ServerWith(fb::ServerUnion_Reply, builder,
                      fb::CreateReply(builder, request, status, 12, 3).Union());
}

// The defaults describe a gamepad feedback with both motors and a one-byte effect. Setting a type
// to nullopt leaves that type field out of its table.
struct FeedbackFields {
    std::optional<uint8_t> feedback_type = fb::FeedbackUnion_GamepadFeedback;
    bool motors = true;
    std::optional<uint8_t> effect_type = fb::EffectUnion_EffectByte;
    bool effect = true;
    bool triple_values = true;
};

// The haptic branch ignores every other field. In the gamepad branch, any effect type other than
// EffectTriple, including 3 or an absent type, gets an EffectByte table holding 77.
std::vector<uint8_t> Feedback(const FeedbackFields& fields) {
    flatbuffers::FlatBufferBuilder builder;
    flatbuffers::Offset<void> feedback;
    if (fields.feedback_type == fb::FeedbackUnion_Haptic) {
        feedback = fb::CreateHaptic(builder, -1234567890123LL, 0.5f, -2.0f, 8.0f).Union();
    } else {
        flatbuffers::Offset<void> effect;
        if (fields.effect) {
            RawTable table(builder);
            if (fields.effect_type == fb::EffectUnion_EffectTriple) {
                if (fields.triple_values) table.Struct(fb::EffectTriple::VT_VALUES, fb::ByteTriple(4, 5, 6));
            } else {
                table.Scalar<uint8_t>(fb::EffectByte::VT_VALUE, 77);
            }
            effect = table.Finish();
        }
        RawTable gamepad(builder);
        if (fields.motors) gamepad.Struct(fb::GamepadFeedback::VT_MOTORS, fb::BytePair(200, 100));
        if (fields.effect_type) gamepad.Scalar<uint8_t>(fb::GamepadFeedback::VT_EFFECT_TYPE, *fields.effect_type);
        feedback = gamepad.Offset(fb::GamepadFeedback::VT_EFFECT, effect).Finish();
    }
    RawTable table(builder);
    table.Scalar<uint8_t>(fb::Feedback::VT_DEVICEID, 42);
    if (fields.feedback_type) table.Scalar<uint8_t>(fb::Feedback::VT_FEEDBACK_TYPE, *fields.feedback_type);
    return ServerWith(fb::ServerUnion_Feedback, builder,
                      table.Offset(fb::Feedback::VT_FEEDBACK, feedback).Finish());
}

// A result of 1 in a case means "decoded", and the reader must then return the whole message
// length. Union types 0 or absent count as invalid, while unknown nonzero types count as unknown
// inner types. A missing effect table or triple values also counts as invalid. Failing cases must
// make no callback at all.
TEST(ControllerMessages, ServerReader) {
    const auto empty_member = [](uint8_t type) {
        flatbuffers::FlatBufferBuilder builder;
        return ServerWith(type, builder, RawTable(builder).Finish());
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int result;  // 1: decoded
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"message 1", empty_member(1), 1, {"controller1"}},
        {"reply", Reply(1, 2), 1, {"reply"}},
        {"vibration value", Feedback({}), 1, {"value"}},
        {"vibration effect", Feedback({.effect_type = fb::EffectUnion_EffectTriple}), 1, {"effect"}},
        {"haptic", Feedback({.feedback_type = fb::FeedbackUnion_Haptic}), 1, {"haptic"}},
        {"member type 4", empty_member(4), kResultUnknownInnerType, {}},
        {"member type 0", empty_member(0), kResultInvalid, {}},
        {"feedback type 3", Feedback({.feedback_type = 3}), kResultUnknownInnerType, {}},
        {"feedback type absent", Feedback({.feedback_type = std::nullopt}), kResultInvalid, {}},
        {"effect type 3", Feedback({.effect_type = 3}), kResultUnknownInnerType, {}},
        {"effect type absent", Feedback({.effect_type = std::nullopt}), kResultInvalid, {}},
        {"effect absent", Feedback({.effect = false}), kResultInvalid, {}},
        {"triple without values",
         Feedback({.effect_type = fb::EffectUnion_EffectTriple, .triple_values = false}),
         kResultInvalid,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        const int result = Testing::DeserializeAll(c.bytes, recorder);
        EXPECT_EQ(result, c.result == 1 ? static_cast<int>(c.bytes.size()) : c.result);
        EXPECT_EQ(recorder.calls, c.calls);
    }
}

// Request 10 and status 2 are kept, but 11, 3 and 0 read as 0. Device id and index pass through
// unchanged.
TEST(ControllerMessages, ReplyValuesOutsideTheirRangeReadAsZero) {
    struct Case {
        uint8_t request;
        uint8_t status;
        int32_t request_read;
        int32_t status_read;
    };
    for (const auto& c : std::vector<Case>{{1, 1, 1, 1}, {10, 2, 10, 2}, {11, 3, 0, 0}, {0, 0, 0, 0}}) {
        SCOPED_TRACE(c.request);
        Recorder recorder;
        ASSERT_GT(Testing::DeserializeAll(Reply(c.request, c.status), recorder), 0);
        ASSERT_TRUE(recorder.reply.has_value());
        EXPECT_EQ(recorder.reply->request, c.request_read);
        EXPECT_EQ(recorder.reply->status, c.status_read);
        EXPECT_EQ(recorder.reply->deviceId, 12);
        EXPECT_EQ(recorder.reply->index, 3);
    }
}

// The effect case leaves out the motors struct, and both motors must read 0. The haptic case
// checks that a negative 64-bit value and the three floats survive the round trip.
TEST(ControllerMessages, FeedbackRecords) {
    Recorder value;
    ASSERT_GT(Testing::DeserializeAll(Feedback({}), value), 0);
    EXPECT_EQ(value.value->deviceId, 42);
    EXPECT_EQ(value.value->motor1, 200);
    EXPECT_EQ(value.value->motor2, 100);
    EXPECT_EQ(value.value->value, 77);

    Recorder no_motors;
    ASSERT_GT(Testing::DeserializeAll(
                  Feedback({.motors = false, .effect_type = fb::EffectUnion_EffectTriple}), no_motors),
              0);
    EXPECT_EQ(no_motors.effect->motor1, 0);
    EXPECT_EQ(no_motors.effect->motor2, 0);
    EXPECT_EQ(no_motors.effect->values, (std::array<uint8_t, 3>{4, 5, 6}));

    Recorder haptic;
    ASSERT_GT(Testing::DeserializeAll(Feedback({.feedback_type = fb::FeedbackUnion_Haptic}), haptic), 0);
    EXPECT_EQ(haptic.haptic->deviceId, 42);
    EXPECT_EQ(haptic.haptic->value0, -1234567890123LL);
    EXPECT_FLOAT_EQ(haptic.haptic->value1, 0.5f);
    EXPECT_FLOAT_EQ(haptic.haptic->value2, -2.0f);
    EXPECT_FLOAT_EQ(haptic.haptic->value3, 8.0f);
}

}  // namespace
}  // namespace Kestro::Protocols
