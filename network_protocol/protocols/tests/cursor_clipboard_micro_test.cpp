/*
 * Checks how cursor, clipboard and micro messages are written by the client-side Serialize
 * overloads and decoded by Testing::DeserializeAll into a Recorder. Client-side tests serialize a
 * record, reparse the frame with MustParse and read the flatbuffer tables back through the
 * generated accessors. Server-side tests build frames by hand with RawTable so they can omit
 * fields, state sizes that disagree with the data, or write unknown union members. They then
 * compare the result code with the Recorder's list of callbacks and captured values: a decoded
 * frame reports its full byte count, while rejected frames report kResultInvalid or
 * kResultUnknownInnerType and record no calls.
 */
#include "message_test_support.h"

namespace Kestro::Protocols {
namespace {

using Testing::Frame;
using Testing::HasField;
using Testing::MustParse;
using Testing::RawTable;
using Testing::Recorder;

// Checks that the frame carries the cursor client id and a CursorClient body, then returns that
// body's union member as Control, or null when the union holds another member. The EXPECTs are
// non-fatal, so callers must still null-check the returned pointer.
template <typename Control>
const Control* CursorControl(const Testing::Parsed& parsed) {
    EXPECT_EQ(parsed.message.id, kCursorClient);
    const auto* client = parsed.root()->body_as_CursorClient();
    EXPECT_NE(client, nullptr);
    return client->message_as_Control();
}

TEST(CursorMessages, ClientControlMessages) {
    // Each pair is a default-constructed control record and the union tag its wire form must
    // carry, so only the tag and a non-null member table are checked.
    const std::vector<std::pair<std::vector<uint8_t>, Cursor::ControlUnion>> cases = {
        {Serialize(Cursor::Client::Connect{}), Cursor::ControlUnion_Connect},
        {Serialize(Cursor::Client::Message2{}), Cursor::ControlUnion_Message2},
        {Serialize(Cursor::Client::RequestCursor{}), Cursor::ControlUnion_RequestCursor},
    };
    for (const auto& [bytes, type] : cases) {
        // Labels any failure with the tag being tested, since all cases share one loop.
        SCOPED_TRACE(type);
        auto parsed = MustParse(bytes);
        const auto* control = CursorControl<Cursor::Control>(parsed);
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->message_type(), type);
        EXPECT_NE(control->message(), nullptr);
    }
}

TEST(CursorMessages, ShapeReader) {
    const std::vector<uint8_t> pixels = {1, 2, 3, 4, 5, 6, 7, 8};
    const auto full = [&] {
        flatbuffers::FlatBufferBuilder builder;
        // The argument order matches the checks below: format 4, width 2, height 1, pitch 8 and a
        // hot spot of (-1, 30), whose negative x checks that the sign survives.
        const Cursor::ShapeInfo info(4, 2, 1, 8, -1, 30);
        // The stated size disagrees with the data: the data's own length wins.
        const auto shape = Cursor::CreateShapeDirect(builder, 9, true, true, -300, &info, 999, &pixels);
        return Frame(builder, Commons::Body_CursorServer,
                     Cursor::CreateServerMessage(builder, shape).Union());
    }();
    // A cursor table with no fields at all: the reader must still report a shape, using the
    // flatbuffers defaults (kind 0, not visible, width 0) with length 0 and a null data pointer.
    const auto empty_shape = [] {
        flatbuffers::FlatBufferBuilder builder;
        const auto shape = RawTable(builder).Finish();
        const auto server = RawTable(builder).Offset(Cursor::ServerMessage::VT_CURSOR, shape).Finish();
        return Frame(builder, Commons::Body_CursorServer, server);
    }();
    // A server message with no cursor offset, which must be refused as kResultInvalid before any
    // recorder callback runs.
    const auto no_cursor = [] {
        flatbuffers::FlatBufferBuilder builder;
        return Frame(builder, Commons::Body_CursorServer, RawTable(builder).Finish());
    }();

    Recorder recorder;
    // On success DeserializeAll returns the number of bytes consumed, here the whole frame.
    ASSERT_EQ(Testing::DeserializeAll(full, recorder), static_cast<int>(full.size()));
    ASSERT_TRUE(recorder.cursor.has_value());
    const auto& shape = *recorder.cursor;
    EXPECT_EQ(shape.kind, 9);
    EXPECT_TRUE(shape.visible);
    EXPECT_TRUE(shape.flag);
    EXPECT_EQ(shape.value, -300);
    EXPECT_EQ(shape.info.format, 4);
    EXPECT_EQ(shape.info.width, 2);
    EXPECT_EQ(shape.info.height, 1);
    EXPECT_EQ(shape.info.pitch, 8);
    EXPECT_EQ(shape.info.hotX, -1);
    EXPECT_EQ(shape.info.hotY, 30);
    // Expects 8, the pixel vector's size, rather than the 999 passed as the stated size.
    EXPECT_EQ(shape.length, pixels.size());
    EXPECT_EQ(recorder.cursor_bytes, pixels);

    Recorder empty;
    ASSERT_EQ(Testing::DeserializeAll(empty_shape, empty), static_cast<int>(empty_shape.size()));
    ASSERT_TRUE(empty.cursor.has_value());
    EXPECT_EQ(empty.cursor->kind, 0);
    EXPECT_FALSE(empty.cursor->visible);
    EXPECT_EQ(empty.cursor->info.width, 0);
    EXPECT_EQ(empty.cursor->length, 0u);
    EXPECT_EQ(empty.cursor->data, nullptr);

    Recorder none;
    EXPECT_EQ(Testing::DeserializeAll(no_cursor, none), kResultInvalid);
    // The refused frame must leave the recorder without a single callback.
    EXPECT_TRUE(none.calls.empty());
}

TEST(ClipboardMessages, UpdateAlwaysCarriesItsVector) {
    // The text is a short byte string whose size is stated exactly, so the first case's size and
    // data agree.
    const std::string text = "h\xC3\xA9llo";
    Clipboard::Client::Update update;
    update.size = static_cast<uint32_t>(text.size());
    update.data = reinterpret_cast<const uint8_t*>(text.data());

    struct Case {
        const char* name;
        Clipboard::Client::Update update;
        std::string expected;
    };
    // The third case states size 40 with a null data pointer: it must come back as an empty vector
    // with size 0, so the stated size is not carried without bytes.
    const std::vector<Case> cases = {
        {"text", update, text},
        {"empty", {}, ""},
        {"size without data", {{}, 40, nullptr}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = MustParse(Serialize(c.update));
        EXPECT_EQ(parsed.message.id, kClipboardClient);
        const auto* control = parsed.root()->body_as_ClipboardClient()->message_as_Control();
        ASSERT_NE(control, nullptr);
        const auto* wire = control->message_as_Update();
        ASSERT_NE(wire, nullptr);
        // The data vector is present in every case, including the two with no bytes.
        ASSERT_NE(wire->data(), nullptr);
        EXPECT_EQ(std::string(wire->data()->begin(), wire->data()->end()), c.expected);
        EXPECT_EQ(wire->size(), c.expected.size());
        // VT_SIZE is written only for a non-empty payload; a size of 0 is left to the flatbuffers
        // default.
        EXPECT_EQ(HasField(wire, Clipboard::Update::VT_SIZE), !c.expected.empty());
    }

    // Message1 and Message2 carry no fields, so only the control union tag is compared.
    for (const auto& [bytes, type] : std::vector<std::pair<std::vector<uint8_t>, Clipboard::ControlUnion>>{
             {Serialize(Clipboard::Client::Message1{}), Clipboard::ControlUnion_Message1},
             {Serialize(Clipboard::Client::Message2{}), Clipboard::ControlUnion_Message2}}) {
        auto parsed = MustParse(bytes);
        EXPECT_EQ(parsed.root()->body_as_ClipboardClient()->message_as_Control()->message_type(), type);
    }
}

// A streamer clipboard message: outer member, inner member, and what the
// inner table holds.
std::vector<uint8_t> ClipboardServer(uint8_t outer, std::optional<uint8_t> inner, bool with_data,
                                     const std::string& data = "") {
    flatbuffers::FlatBufferBuilder builder;
    flatbuffers::Offset<void> member;
    // The optional equals the update tag only when inner holds it; any other value, or nullopt,
    // gets an empty member table.
    if (inner == Clipboard::ServerControlUnion_Update) {
        // The vector is created before RawTable opens the update table, because a flatbuffers
        // builder cannot create a vector while a table is being built.
        const auto vector = builder.CreateVector(reinterpret_cast<const uint8_t*>(data.data()), data.size());
        RawTable update(builder);
        if (with_data) {
            // The size is written as 1 whatever data holds, so the reader's use of the vector's
            // own length can be seen in the results.
            update.Offset(Clipboard::Update::VT_DATA, vector.Union())
                .Scalar<uint32_t>(Clipboard::Update::VT_SIZE, 1);
        }
        member = update.Finish();
    } else {
        member = RawTable(builder).Finish();
    }
    // The control table is opened only after the member table is finished, for the same nesting
    // rule.
    RawTable control(builder);
    // Without inner the control table has a member offset but no type byte, which the "no inner
    // member" case expects to be kResultInvalid.
    if (inner) {
        control.Scalar<uint8_t>(Clipboard::ServerControl::VT_MESSAGE_TYPE, *inner);
    }
    const auto control_table = control.Offset(Clipboard::ServerControl::VT_MESSAGE, member).Finish();
    // outer is the ServerMessage union tag: the cases expect 1 to reach the clipboard control, 0
    // to be invalid and 2 to be an unknown inner type.
    const auto server = RawTable(builder)
                            .Scalar<uint8_t>(Clipboard::ServerMessage::VT_MESSAGE_TYPE, outer)
                            .Offset(Clipboard::ServerMessage::VT_MESSAGE, control_table)
                            .Finish();
    return Frame(builder, Commons::Body_ClipboardServer, server);
}

TEST(ClipboardMessages, ServerReader) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int result;  // 1: decoded
        std::vector<std::string> calls;
        std::string data;
    };
    // In the "update" case the stated size is 1 but the data is "copied", so clipboard_size must
    // come back as 6.
    const std::vector<Case> cases = {
        {"update", ClipboardServer(1, 2, true, "copied"), 1, {"clipboard"}, "copied"},
        {"update without data", ClipboardServer(1, 2, false), 1, {"clipboard"}, ""},
        {"server message 1", ClipboardServer(1, 1, false), 1, {"clipboard1"}, ""},
        {"outer member 2", ClipboardServer(2, 2, true, "x"), kResultUnknownInnerType, {}, ""},
        {"outer member 0", ClipboardServer(0, 2, true, "x"), kResultInvalid, {}, ""},
        {"inner member 3", ClipboardServer(1, 3, false), kResultUnknownInnerType, {}, ""},
        {"no inner member", ClipboardServer(1, std::nullopt, false), kResultInvalid, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        const int result = Testing::DeserializeAll(c.bytes, recorder);
        // The sentinel 1 stands for success, which DeserializeAll reports as the frame's byte
        // count; every other expected value is a result code compared as is.
        EXPECT_EQ(result, c.result == 1 ? static_cast<int>(c.bytes.size()) : c.result);
        EXPECT_EQ(recorder.calls, c.calls);
        EXPECT_EQ(std::string(recorder.clipboard_bytes.begin(), recorder.clipboard_bytes.end()), c.data);
        // The stated size (1) is ignored: the vector's own length counts.
        EXPECT_EQ(recorder.clipboard_size, c.data.size());
    }
}

TEST(MicroMessages, DataAndCodec) {
    Micro::Client::DataMessage data;
    data.data = {0xF8, 0xFF, 0xFE};
    auto parsed = MustParse(Serialize(data));
    EXPECT_EQ(parsed.message.id, kMicroClient);
    const auto* wire = parsed.root()->body_as_MicroClient()->message_as_Data();
    ASSERT_NE(wire, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(wire->data()->begin(), wire->data()->end()), data.data);

    // A default DataMessage leaves VT_DATA out of the table entirely instead of writing an empty
    // vector.
    auto parsed_empty = MustParse(Serialize(Micro::Client::DataMessage{}));
    const auto* empty = parsed_empty.root()->body_as_MicroClient()->message_as_Data();
    ASSERT_NE(empty, nullptr);
    EXPECT_FALSE(HasField(empty, Micro::Data::VT_DATA));

    struct Case {
        int32_t codec;
        uint8_t on_wire;
    };
    // Client codec values are remapped on the wire: 1 becomes 2, 2 becomes 1, 3 and -1 both become
    // 2, and 0 stays 0 and, being the default, leaves VT_CODEC unwritten.
    for (const auto& c : std::vector<Case>{{0, 0}, {1, 2}, {2, 1}, {3, 2}, {-1, 2}}) {
        SCOPED_TRACE(c.codec);
        Micro::Client::CodecMessage codec;
        codec.codec = c.codec;
        // value0 to value2 are the same in every case, so each iteration also checks that they are
        // written unchanged whatever the codec.
        codec.value0 = 2;
        codec.value1 = 16;
        codec.value2 = 48000;
        auto parsed_codec = MustParse(Serialize(codec));
        const auto* table = parsed_codec.root()->body_as_MicroClient()->message_as_Codec();
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(table->codec(), c.on_wire);
        EXPECT_EQ(HasField(table, Micro::Codec::VT_CODEC), c.on_wire != 0);
        EXPECT_EQ(table->value0(), 2);
        EXPECT_EQ(table->value1(), 16);
        EXPECT_EQ(table->value2(), 48000u);
    }
}

// Builds a micro server frame by hand: type is the union tag, left out when nullopt, and
// with_table decides whether a member table holding value is attached.
std::vector<uint8_t> MicroServer(std::optional<uint8_t> type, bool with_table, uint8_t value) {
    flatbuffers::FlatBufferBuilder builder;
    flatbuffers::Offset<void> member;
    if (with_table) {
        member = RawTable(builder).Scalar<uint8_t>(4, value).Finish();  // field 0 of either member
    }
    RawTable server(builder);
    if (type) {
        server.Scalar<uint8_t>(Micro::ServerMessage::VT_MESSAGE_TYPE, *type);
    }
    // When with_table is false, member stays a default-constructed offset, which the "member
    // without table" case expects to be kResultInvalid.
    return Frame(builder, Commons::Body_MicroServer,
                 server.Offset(Micro::ServerMessage::VT_MESSAGE, member).Finish());
}

TEST(MicroMessages, ServerReader) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int result;
        std::vector<std::string> calls;
        int value;
        bool flag;
    };
    // The expectations show a value byte of 4 reported as 0 and a flag byte of 7 reported as true,
    // while 3 and 0 pass through as written.
    const std::vector<Case> cases = {
        {"value 3", MicroServer(1, true, 3), 1, {"micro_value"}, 3, false},
        {"value 4 reads as 0", MicroServer(1, true, 4), 1, {"micro_value"}, 0, false},
        {"flag 7 reads as true", MicroServer(2, true, 7), 1, {"micro_flag"}, 0, true},
        {"flag 0", MicroServer(2, true, 0), 1, {"micro_flag"}, 0, false},
        {"member 3", MicroServer(3, true, 1), kResultUnknownInnerType, {}, 0, false},
        {"no member type", MicroServer(std::nullopt, true, 1), kResultInvalid, {}, 0, false},
        {"member without table", MicroServer(1, false, 1), kResultInvalid, {}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        const int result = Testing::DeserializeAll(c.bytes, recorder);
        EXPECT_EQ(result, c.result == 1 ? static_cast<int>(c.bytes.size()) : c.result);
        EXPECT_EQ(recorder.calls, c.calls);
        // Values are compared only when the matching callback fired, so failing cases are judged
        // by their result code and empty call list alone.
        if (recorder.micro_value) {
            EXPECT_EQ(recorder.micro_value->value, c.value);
        }
        if (recorder.micro_flag) {
            EXPECT_EQ(recorder.micro_flag->flag, c.flag);
        }
    }
}

}  // namespace
}  // namespace Kestro::Protocols
