/*
 * Checks the input messages. Client records for key, mouse, pen and touch events are serialized,
 * reparsed and read back through the generated flatbuffer accessors, while hand-built server
 * frames are passed to Testing::DeserializeAll to exercise the position reader. EventOf and
 * MouseOf unwrap the InputsClient body to an Event and then to a Mouse, checking each union tag on
 * the way. HasField confirms that zero or default values are left out of a table rather than
 * written, and RawTable builds tables with chosen fields missing so that verifier rejection and
 * reader result codes can be checked.
 */
#include <functional>

#include "message_test_support.h"

namespace Kestro::Protocols {
namespace {

using Testing::Frame;
using Testing::HasField;
using Testing::MustParse;
using Testing::RawTable;
using Testing::Recorder;

namespace fb = Inputs;
namespace rec = Inputs::Client;

// Checks that the body is InputsClient holding an Event and returns that Event. The checks are
// non-fatal, so a mismatch is reported but the accessor's result is still returned.
const fb::Event* EventOf(const Testing::Parsed& parsed) {
    EXPECT_EQ(parsed.root()->body_type(), Commons::Body_InputsClient);
    const auto* client = parsed.root()->body_as_InputsClient();
    EXPECT_NE(client, nullptr);
    EXPECT_EQ(client->message_type(), fb::ClientUnion_Event);
    return client->message_as_Event();
}

// Builds on EventOf for mouse events, also comparing the event's sequence with the caller's
// expected value and checking that the event union holds a Mouse.
const fb::Mouse* MouseOf(const Testing::Parsed& parsed, int32_t sequence) {
    const auto* event = EventOf(parsed);
    EXPECT_EQ(event->sequence(), sequence);
    EXPECT_EQ(event->event_type(), fb::EventUnion_Mouse);
    return event->event_as_Mouse();
}

TEST(InputMessages, ControlMessagesCarryEmptyTables) {
    // Connect and Ping are serialized from default records and must each arrive as a field-less
    // table under the control union.
    for (const auto& [bytes, type] : std::vector<std::pair<std::vector<uint8_t>, fb::ControlUnion>>{
             {Serialize(rec::Connect{}), fb::ControlUnion_Connect},
             {Serialize(rec::Ping{}), fb::ControlUnion_Ping}}) {
        SCOPED_TRACE(type);
        auto parsed = MustParse(bytes);
        EXPECT_EQ(parsed.message.id, kInputsClient);
        const auto* client = parsed.root()->body_as_InputsClient();
        ASSERT_NE(client, nullptr);
        const auto* control = client->message_as_Control();
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->message_type(), type);
        ASSERT_NE(control->message(), nullptr);
        // A table without fields: its vtable holds only the two size entries.
        const auto* table = reinterpret_cast<const flatbuffers::Table*>(control->message());
        // ReadScalar reads the vtable's first entry, its length in bytes; 4 bytes is exactly two
        // voffset_t entries, which leaves no room for a field slot.
        EXPECT_EQ(flatbuffers::ReadScalar<flatbuffers::voffset_t>(table->GetVTable()), 4);
    }
}

TEST(InputMessages, KeyboardRoundTrip) {
    rec::Scancode scancode;
    scancode.sequence = 200;
    scancode.pressed = 1;
    scancode.code = 0xE05E;
    scancode.flags = 3;
    auto parsed = MustParse(Serialize(scancode));
    auto* event = EventOf(parsed);
    EXPECT_EQ(event->sequence(), 200);
    const auto* keyboard = event->event_as_Keyboard();
    ASSERT_NE(keyboard, nullptr);
    EXPECT_EQ(keyboard->pressed(), 1);
    ASSERT_NE(keyboard->key_as_Scancode(), nullptr);
    EXPECT_EQ(keyboard->key_as_Scancode()->code(), 0xE05E);
    EXPECT_EQ(keyboard->key_as_Scancode()->flags(), 3);

    rec::VirtualKey virtual_key;
    virtual_key.sequence = 1;
    virtual_key.code = 0x41;
    auto parsed_vk = MustParse(Serialize(virtual_key));
    // pressed was never set, so VT_PRESSED is left out and the accessor falls back to the default
    // 0.
    keyboard = EventOf(parsed_vk)->event_as_Keyboard();
    EXPECT_EQ(keyboard->pressed(), 0);
    EXPECT_FALSE(HasField(keyboard, fb::Keyboard::VT_PRESSED));
    ASSERT_NE(keyboard->key_as_VirtualKey(), nullptr);
    EXPECT_EQ(keyboard->key_as_VirtualKey()->code(), 0x41);

    rec::Unicode unicode;
    unicode.sequence = 255;
    unicode.pressed = 1;
    // 0x1F600 is above 0xFFFF, so this checks that the codepoint keeps more than 16 bits.
    unicode.codepoint = 0x1F600;
    auto parsed_unicode = MustParse(Serialize(unicode));
    keyboard = EventOf(parsed_unicode)->event_as_Keyboard();
    ASSERT_NE(keyboard->key_as_Unicode(), nullptr);
    EXPECT_EQ(keyboard->key_as_Unicode()->codepoint(), 0x1F600u);
}

TEST(InputMessages, MouseButtonsAboveFourBecomeTheLeftButton) {
    struct Case {
        int32_t button;
        uint8_t on_wire;
    };
    // Buttons 0 to 4 are written as is, while 5, 7 and -1 all become 0. Because 0 is the default,
    // VT_BUTTON is then left out, as the HasField check expects.
    for (const auto& c : std::vector<Case>{{0, 0}, {3, 3}, {4, 4}, {5, 0}, {7, 0}, {-1, 0}}) {
        SCOPED_TRACE(c.button);
        rec::MouseButton message;
        message.sequence = 9;
        message.streamIndex = 2;
        message.x = 100;
        message.y = -3;
        message.absolute = 1;
        message.button = c.button;
        message.pressed = 1;
        auto parsed = MustParse(Serialize(message));
        const auto* mouse = MouseOf(parsed, 9);
        EXPECT_EQ(mouse->streamIndex(), 2);
        EXPECT_EQ(mouse->x(), 100);
        EXPECT_EQ(mouse->y(), -3);
        EXPECT_EQ(mouse->absolute(), 1);
        const auto* button = mouse->action_as_MouseButton();
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->button(), c.on_wire);
        EXPECT_EQ(HasField(button, fb::MouseButton::VT_BUTTON), c.on_wire != 0);
        EXPECT_TRUE(button->pressed());
    }
}

TEST(InputMessages, RelativeMoveWithoutDeltaHoldsOnlyTheAction) {
    rec::MouseMove move;
    move.sequence = 4;
    auto parsed = MustParse(Serialize(move));
    const auto* mouse = MouseOf(parsed, 4);
    // A move that sets only its sequence writes none of the shared mouse fields, so each one reads
    // back as its default.
    for (auto field : {fb::Mouse::VT_STREAMINDEX, fb::Mouse::VT_X, fb::Mouse::VT_Y, fb::Mouse::VT_ABSOLUTE}) {
        EXPECT_FALSE(HasField(mouse, field)) << field;
    }
    EXPECT_EQ(mouse->action_type(), fb::MouseUnion_MouseMove);
    EXPECT_NE(mouse->action(), nullptr);

    // The two ends of the signed 16-bit range check that x and y keep their sign and full
    // magnitude.
    move.x = -32768;
    move.y = 32767;
    move.absolute = 1;
    move.streamIndex = 3;
    auto parsed_abs = MustParse(Serialize(move));
    mouse = MouseOf(parsed_abs, 4);
    EXPECT_EQ(mouse->x(), -32768);
    EXPECT_EQ(mouse->y(), 32767);
    EXPECT_EQ(mouse->streamIndex(), 3);
}

TEST(InputMessages, WheelKeepsAxisAndDelta) {
    rec::MouseWheel wheel;
    wheel.sequence = 12;
    wheel.axis = 1;
    wheel.delta = -1.5f;
    auto parsed = MustParse(Serialize(wheel));
    const auto* action = MouseOf(parsed, 12)->action_as_MouseWheel();
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->axis(), 1);
    EXPECT_FLOAT_EQ(action->delta(), -1.5f);

    // With both delta and axis at 0, their defaults, VT_DELTA is left out of the wheel table.
    wheel.delta = 0.0f;
    wheel.axis = 0;
    auto parsed_zero = MustParse(Serialize(wheel));
    action = MouseOf(parsed_zero, 12)->action_as_MouseWheel();
    EXPECT_FALSE(HasField(action, fb::MouseWheel::VT_DELTA));
}

// Fills every pointer field from seed so that each batch entry differs. With seed 1, streamIndex
// is 0x103, and only its low byte 0x03 is expected on the wire.
rec::PointerInfo SamplePointer(int seed) {
    rec::PointerInfo pointer;
    pointer.streamIndex = 0x102 + seed;  // only the low byte goes out
    pointer.id = -seed;
    pointer.state = static_cast<uint8_t>(seed);
    pointer.flag = 2;
    pointer.point0 = {seed, -seed};
    pointer.point1 = {seed + 1, 1};
    pointer.point2 = {seed + 2, 2};
    pointer.point3 = {-1, seed + 3};
    return pointer;
}

// Mirrors SamplePointer: streamIndex is compared as the low byte of 0x02 + seed, and flag, set to
// 2, only has to read back as true. It uses ASSERT_NE, which requires a void function.
void ExpectPointer(const fb::PointerInfo* pointer, int seed) {
    ASSERT_NE(pointer, nullptr);
    EXPECT_EQ(pointer->streamIndex(), static_cast<uint8_t>(0x02 + seed));
    EXPECT_EQ(pointer->id(), -seed);
    EXPECT_EQ(pointer->state(), seed);
    EXPECT_TRUE(pointer->flag());
    EXPECT_EQ(pointer->point0()->x(), seed);
    EXPECT_EQ(pointer->point0()->y(), -seed);
    EXPECT_EQ(pointer->point1()->x(), seed + 1);
    EXPECT_EQ(pointer->point2()->y(), 2);
    EXPECT_EQ(pointer->point3()->x(), -1);
    EXPECT_EQ(pointer->point3()->y(), seed + 3);
}

TEST(InputMessages, PenBatchKeepsRecordOrderAndEveryField) {
    rec::PenBatch batch;
    batch.sequence = 77;
    // value1 0xFFFF, value3 -32768 and the pair's second byte 0xFF sit at the ends of their
    // ranges, while value0, value2 and value4 vary per entry.
    for (int i = 1; i <= 3; ++i) {
        rec::Pen pen;
        pen.pointer = SamplePointer(i);
        pen.value0 = static_cast<uint8_t>(10 + i);
        pen.pair = {static_cast<uint8_t>(20 + i), 0xFF};
        pen.value1 = 0xFFFF;
        pen.value2 = static_cast<uint16_t>(i);
        pen.value3 = -32768;
        pen.value4 = static_cast<int16_t>(-i);
        batch.pens.push_back(pen);
    }
    auto parsed = MustParse(Serialize(batch));
    const auto* event = EventOf(parsed);
    EXPECT_EQ(event->sequence(), 77);
    const auto* pens = event->event_as_PenBatch()->pens();
    ASSERT_NE(pens, nullptr);
    ASSERT_EQ(pens->size(), 3u);
    // Reading entry i - 1 checks that the vector keeps the order in which entries were pushed.
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        const auto* pen = pens->Get(i - 1);
        ExpectPointer(pen->pointer(), i);
        EXPECT_EQ(pen->value0(), 10 + i);
        EXPECT_EQ(pen->pair()->first(), 20 + i);
        EXPECT_EQ(pen->pair()->second(), 0xFF);
        EXPECT_EQ(pen->value1(), 0xFFFF);
        EXPECT_EQ(pen->value2(), i);
        EXPECT_EQ(pen->value3(), -32768);
        EXPECT_EQ(pen->value4(), -i);
    }
}

TEST(InputMessages, TouchBatchKeepsRecordOrderAndEveryField) {
    rec::TouchBatch batch;
    batch.sequence = 5;
    for (int i = 1; i <= 2; ++i) {
        rec::Touch touch;
        touch.pointer = SamplePointer(i);
        // Each rectangle corner differs in value and sign, so that a swapped coordinate would show
        // up in the checks below.
        touch.rect0 = {i, 2 * i, 3 * i, 4 * i};
        touch.rect1 = {-i, -2 * i, -3 * i, -4 * i};
        touch.value0 = static_cast<uint16_t>(1000 + i);
        touch.value1 = 0xFFFE;
        batch.touches.push_back(touch);
    }
    auto parsed = MustParse(Serialize(batch));
    const auto* touches = EventOf(parsed)->event_as_TouchBatch()->touches();
    ASSERT_EQ(touches->size(), 2u);
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE(i);
        const auto* touch = touches->Get(i - 1);
        ExpectPointer(touch->pointer(), i);
        EXPECT_EQ(touch->rect0()->x0(), i);
        EXPECT_EQ(touch->rect0()->y1(), 4 * i);
        EXPECT_EQ(touch->rect1()->y0(), -2 * i);
        EXPECT_EQ(touch->rect1()->x1(), -3 * i);
        EXPECT_EQ(touch->value0(), 1000 + i);
        EXPECT_EQ(touch->value1(), 0xFFFE);
    }
}

TEST(InputMessages, EmptyBatchesStillCarryTheirVector) {
    // Empty batches must still write a zero-length vector rather than leave the field out.
    auto parsed_pens = MustParse(Serialize(rec::PenBatch{}));
    const auto* pens = EventOf(parsed_pens)->event_as_PenBatch();
    ASSERT_NE(pens->pens(), nullptr);
    EXPECT_EQ(pens->pens()->size(), 0u);
    auto parsed_touches = MustParse(Serialize(rec::TouchBatch{}));
    const auto* touches = EventOf(parsed_touches)->event_as_TouchBatch();
    ASSERT_NE(touches->touches(), nullptr);
    EXPECT_EQ(touches->touches()->size(), 0u);
}

// A batch whose pen, touch or pointer lacks a required struct must be refused
// as a whole.
TEST(InputMessages, MissingRequiredStructsFailVerification) {
    enum class Missing { kNothing, kPair, kRect1, kPoint3 };
    // Each missing struct is tried against both a pen batch and a touch batch.
    for (auto missing : {Missing::kNothing, Missing::kPair, Missing::kRect1, Missing::kPoint3}) {
        SCOPED_TRACE(static_cast<int>(missing));
        for (bool pen : {true, false}) {
            // Tables are built from the inside out: the points go into the pointer table, the
            // pointer into a pen or touch, that into a one-element vector, and then the batch,
            // event, client message and frame.
            flatbuffers::FlatBufferBuilder builder;
            const fb::Point point(1, 2);
            RawTable pointer_table(builder);
            pointer_table.Struct(fb::PointerInfo::VT_POINT0, point)
                .Struct(fb::PointerInfo::VT_POINT1, point)
                .Struct(fb::PointerInfo::VT_POINT2, point);
            if (missing != Missing::kPoint3) {
                pointer_table.Struct(fb::PointerInfo::VT_POINT3, point);
            }
            const auto pointer = pointer_table.Finish();
            flatbuffers::Offset<void> item;
            if (pen) {
                RawTable table(builder);
                table.Offset(fb::Pen::VT_POINTER, pointer);
                if (missing != Missing::kPair) {
                    table.Struct(fb::Pen::VT_PAIR, fb::BytePair(1, 2));
                }
                item = table.Finish();
            } else {
                const fb::Rect rect(1, 2, 3, 4);
                RawTable table(builder);
                table.Offset(fb::Touch::VT_POINTER, pointer).Struct(fb::Touch::VT_RECT0, rect);
                if (missing != Missing::kRect1) {
                    table.Struct(fb::Touch::VT_RECT1, rect);
                }
                item = table.Finish();
            }
            const auto vector = builder.CreateVector(std::vector<flatbuffers::Offset<void>>{item});
            const auto batch = RawTable(builder)
                                   .Offset(pen ? flatbuffers::voffset_t{fb::PenBatch::VT_PENS}
                                               : flatbuffers::voffset_t{fb::TouchBatch::VT_TOUCHES},
                                           vector.Union())
                                   .Finish();
            const auto event =
                fb::CreateEvent(builder, 1, pen ? fb::EventUnion_PenBatch : fb::EventUnion_TouchBatch, batch);
            const auto client = fb::CreateClientMessage(builder, fb::ClientUnion_Event, event.Union());
            const auto bytes = Frame(builder, Commons::Body_InputsClient, client.Union());

            // applies is true when the dropped struct belongs to the item being built: point3 for
            // both, pair only for pens, rect1 only for touches. For example, a touch batch built
            // with kPair missing is still complete and must parse as 0, while a pen batch with
            // kPair missing must give kResultInvalid.
            const bool applies = missing == Missing::kNothing || missing == Missing::kPoint3 ||
                                 (pen ? missing == Missing::kPair : missing == Missing::kRect1);
            ParsedMessage parsed;
            // ParseMessage returns 0 on success, unlike DeserializeAll, which returns the byte
            // count.
            EXPECT_EQ(ParseMessage(bytes.data(), bytes.size(), parsed),
                      missing == Missing::kNothing || !applies ? 0 : kResultInvalid);
        }
    }
}

std::vector<uint8_t> ServerMessage(
    std::optional<uint8_t> message_type, bool with_message,
    const std::function<flatbuffers::Offset<void>(flatbuffers::FlatBufferBuilder&)>& make_position) {
    // make_position runs before RawTable opens the server table, because the builder cannot build
    // two tables at once.
    flatbuffers::FlatBufferBuilder builder;
    flatbuffers::Offset<void> position;
    if (with_message) {
        position = make_position(builder);
    }
    RawTable server(builder);
    if (message_type) {
        server.Scalar<uint8_t>(fb::ServerMessage::VT_MESSAGE_TYPE, *message_type);
    }
    // When with_message is false, position is a default-constructed offset, which the "member type
    // without table" case expects to be kResultInvalid.
    server.Offset(fb::ServerMessage::VT_MESSAGE, position);
    return Frame(builder, Commons::Body_InputsServer, server.Finish());
}

TEST(InputMessages, PositionReader) {
    const auto full = [](flatbuffers::FlatBufferBuilder& b) {
        // The arguments are number, flags, x and y, in the order the full case's expected record
        // lists them.
        return fb::CreatePosition(b, 123456, 3, -20, 0x7FFF).Union();
    };
    const auto empty = [](flatbuffers::FlatBufferBuilder& b) { return RawTable(b).Finish(); };
    const auto all_ones = [](flatbuffers::FlatBufferBuilder& b) {
        // 0xFFFF written as an unsigned 16-bit value into VT_X must be read back as x = -1.
        return RawTable(b).Scalar<uint16_t>(fb::Position::VT_X, 0xFFFF).Finish();
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int result;
        Inputs::Client::Position expected;
    };
    // The expected records leave the header empty; on success the reader is checked separately for
    // header.version 1.
    const std::vector<Case> cases = {
        {"full", ServerMessage(1, true, full), 1, {{}, 123456, 3, -20, 0x7FFF}},
        {"no fields", ServerMessage(1, true, empty), 1, {}},
        {"x 0xFFFF is -1", ServerMessage(1, true, all_ones), 1, {{}, 0, 0, -1, 0}},
        {"unknown member", ServerMessage(2, true, empty), kResultUnknownInnerType, {}},
        {"no member type", ServerMessage(std::nullopt, true, empty), kResultInvalid, {}},
        {"member type without table", ServerMessage(1, false, empty), kResultInvalid, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        const int result = Testing::DeserializeAll(c.bytes, recorder);
        // As in the other reader tests, 1 marks success, which DeserializeAll reports as the
        // frame's byte count; failures must also leave the recorder without calls.
        if (c.result == 1) {
            EXPECT_EQ(result, static_cast<int>(c.bytes.size()));
            ASSERT_TRUE(recorder.position.has_value());
            EXPECT_EQ(recorder.position->number, c.expected.number);
            EXPECT_EQ(recorder.position->flags, c.expected.flags);
            EXPECT_EQ(recorder.position->x, c.expected.x);
            EXPECT_EQ(recorder.position->y, c.expected.y);
            EXPECT_EQ(recorder.position->header.version, 1);
        } else {
            EXPECT_EQ(result, c.result);
            EXPECT_TRUE(recorder.calls.empty());
        }
    }
}

}  // namespace
}  // namespace Kestro::Protocols
