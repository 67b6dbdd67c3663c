/*
 * Encodes keyboard, mouse, pen and touch input records into FlatBuffers client messages, and
 * decodes the streamer's position message. Every Serialize finishes its innermost table first. It
 * then climbs through the Finish helpers: key or mouse action, then Keyboard or Mouse, then Event
 * with its sequence number, then ClientMessage. Connect and Ping take the Control branch instead.
 * Pen and touch batches build one pointer table per element before the element table that refers
 * to it. DeserializeInputsMessage accepts only the Position union and hands its fields to
 * OnInputPosition.
 */
#include "network_protocol/protocols/input_messages.h"

namespace Kestro::Protocols {

namespace {

namespace fb = Inputs;
using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

// Common last step of both the Control and the Event branch; it tags the body as InputsClient.
std::vector<uint8_t> FinishClientMessage(FlatBufferBuilder& builder, fb::ClientUnion type,
                                         Offset<void> inner) {
    const auto client = fb::CreateClientMessage(builder, type, inner);
    return FinishMessage(builder, Commons::Body_InputsClient, client.Union());
}

std::vector<uint8_t> FinishControl(FlatBufferBuilder& builder, fb::ControlUnion type, Offset<void> inner) {
    const auto control = fb::CreateControl(builder, type, inner);
    return FinishClientMessage(builder, fb::ClientUnion_Control, control.Union());
}

// The sequence number is stored on the Event table, so every keyboard, mouse, pen and touch
// message carries one at the same level.
std::vector<uint8_t> FinishEvent(FlatBufferBuilder& builder, int32_t sequence, fb::EventUnion type,
                                 Offset<void> inner) {
    const auto event = fb::CreateEvent(builder, sequence, type, inner);
    return FinishClientMessage(builder, fb::ClientUnion_Event, event.Union());
}

std::vector<uint8_t> FinishKeyboard(FlatBufferBuilder& builder, int32_t sequence, uint8_t pressed,
                                    fb::KeyUnion type, Offset<void> key) {
    const auto keyboard = fb::CreateKeyboard(builder, pressed, type, key);
    return FinishEvent(builder, sequence, fb::EventUnion_Keyboard, keyboard.Union());
}

// Works for any mouse record that exposes streamIndex, x, y, absolute and sequence. The pointer
// position therefore travels on the Mouse table, while the action table holds only what is
// specific to it.
template <typename Record>
std::vector<uint8_t> FinishMouse(FlatBufferBuilder& builder, const Record& record, fb::MouseUnion type,
                                 Offset<void> action) {
    const auto mouse =
        fb::CreateMouse(builder, record.streamIndex, record.x, record.y, record.absolute, type, action);
    return FinishEvent(builder, record.sequence, fb::EventUnion_Mouse, mouse.Union());
}

fb::Point ToWire(const Inputs::Client::Point& point) {
    return fb::Point(point.x, point.y);
}

fb::Rect ToWire(const Inputs::Client::Rect& rect) {
    return fb::Rect(rect.x0, rect.y0, rect.x1, rect.y1);
}

// Returns a finished PointerInfo table. The caller must create it before starting its own Pen or
// Touch table, because FlatBuffers does not allow a table to be built while another is open.
Offset<fb::PointerInfo> CreatePointer(FlatBufferBuilder& builder,
                                      const Inputs::Client::PointerInfo& pointer) {
    // The points are converted into local structs first, since the add_ calls take pointers and
    // copy the struct inline into the table.
    const auto point0 = ToWire(pointer.point0);
    const auto point1 = ToWire(pointer.point1);
    const auto point2 = ToWire(pointer.point2);
    const auto point3 = ToWire(pointer.point3);
    fb::PointerInfoBuilder table(builder);
    table.add_point0(&point0);
    table.add_point1(&point1);
    table.add_point2(&point2);
    table.add_point3(&point3);
    table.add_id(pointer.id);
    // The cast keeps only the low byte, so a stream index of 257 is sent as 1.
    table.add_streamIndex(static_cast<uint8_t>(pointer.streamIndex));
    table.add_state(pointer.state);
    // The byte as the record holds it, not normalised to 0/1.
    builder.AddElement<uint8_t>(fb::PointerInfo::VT_FLAG, pointer.flag, 0);
    return table.Finish();
}

}  // namespace

std::vector<uint8_t> Serialize(const Inputs::Client::Connect&) {
    FlatBufferBuilder builder(kEncoderInitialCapacity);
    const auto connect = fb::CreateConnect(builder);
    return FinishControl(builder, fb::ControlUnion_Connect, connect.Union());
}

std::vector<uint8_t> Serialize(const Inputs::Client::Ping&) {
    FlatBufferBuilder builder(kEncoderInitialCapacity);
    const auto ping = fb::CreatePing(builder);
    return FinishControl(builder, fb::ControlUnion_Ping, ping.Union());
}

std::vector<uint8_t> Serialize(const Inputs::Client::Scancode& message) {
    FlatBufferBuilder builder(kEncoderInitialCapacity);
    // The `pressed` byte travels on the Keyboard table, not on the key, so scancode, virtual-key
    // and unicode events share it.
    const auto key = fb::CreateScancode(builder, message.code, message.flags);
    return FinishKeyboard(builder, message.sequence, message.pressed, fb::KeyUnion_Scancode, key.Union());
}

std::vector<uint8_t> Serialize(const Inputs::Client::VirtualKey& message) {
    FlatBufferBuilder builder(kEncoderInitialCapacity);
    const auto key = fb::CreateVirtualKey(builder, message.code);
    return FinishKeyboard(builder, message.sequence, message.pressed, fb::KeyUnion_VirtualKey, key.Union());
}

std::vector<uint8_t> Serialize(const Inputs::Client::Unicode& message) {
    FlatBufferBuilder builder(kEncoderInitialCapacity);
    const auto key = fb::CreateUnicode(builder, message.codepoint);
    return FinishKeyboard(builder, message.sequence, message.pressed, fb::KeyUnion_Unicode, key.Union());
}

std::vector<uint8_t> Serialize(const Inputs::Client::MouseMove& message) {
    FlatBufferBuilder builder(kEncoderInitialCapacity);
    const auto move = fb::CreateMouseMove(builder);
    return FinishMouse(builder, message, fb::MouseUnion_MouseMove, move.Union());
}

std::vector<uint8_t> Serialize(const Inputs::Client::MouseButton& message) {
    FlatBufferBuilder builder(kEncoderInitialCapacity);
    // The streamer knows buttons 0 to 4 only; anything else becomes the left one.
    const auto button_value = static_cast<uint32_t>(message.button);
    // Worked example: -1 becomes 4294967295 as unsigned, which is not below 5, so it is sent as 0.
    // A value of 3 stays 3.
    const uint8_t button = button_value < 5 ? static_cast<uint8_t>(button_value) : 0;
    fb::MouseButtonBuilder table(builder);
    table.add_button(button);
    // Writes the pressed byte unchanged. A zero equals the default and may be left out of the
    // table, which the reader sees as 0 anyway.
    builder.AddElement<uint8_t>(fb::MouseButton::VT_PRESSED, message.pressed, 0);
    const auto action = table.Finish();
    return FinishMouse(builder, message, fb::MouseUnion_MouseButton, action.Union());
}

std::vector<uint8_t> Serialize(const Inputs::Client::MouseWheel& message) {
    FlatBufferBuilder builder(kEncoderInitialCapacity);
    const auto wheel = fb::CreateMouseWheel(builder, message.axis, message.delta);
    return FinishMouse(builder, message, fb::MouseUnion_MouseWheel, wheel.Union());
}

std::vector<uint8_t> Serialize(const Inputs::Client::PenBatch& message) {
    FlatBufferBuilder builder(kEncoderInitialCapacity);
    // Element offsets are gathered first and turned into a vector afterwards. An empty batch still
    // produces an empty vector and a valid message.
    std::vector<Offset<fb::Pen>> pens;
    pens.reserve(message.pens.size());
    for (const auto& pen : message.pens) {
        // The pointer table must be finished before CreatePen opens the Pen table. The BytePair is
        // a struct and is copied inline from the local.
        const auto pointer = CreatePointer(builder, pen.pointer);
        const fb::BytePair pair(pen.pair.first, pen.pair.second);
        pens.push_back(fb::CreatePen(builder, pointer, pen.value0, &pair, pen.value1, pen.value2, pen.value3,
                                     pen.value4));
    }
    const auto vector = builder.CreateVector(pens);
    const auto batch = fb::CreatePenBatch(builder, vector);
    return FinishEvent(builder, message.sequence, fb::EventUnion_PenBatch, batch.Union());
}

std::vector<uint8_t> Serialize(const Inputs::Client::TouchBatch& message) {
    FlatBufferBuilder builder(kEncoderInitialCapacity);
    std::vector<Offset<fb::Touch>> touches;
    touches.reserve(message.touches.size());
    for (const auto& touch : message.touches) {
        // Same order as for pens: the pointer table first, then both rectangles as inline structs,
        // then the Touch table.
        const auto pointer = CreatePointer(builder, touch.pointer);
        const auto rect0 = ToWire(touch.rect0);
        const auto rect1 = ToWire(touch.rect1);
        touches.push_back(fb::CreateTouch(builder, pointer, &rect0, &rect1, touch.value0, touch.value1));
    }
    const auto vector = builder.CreateVector(touches);
    const auto batch = fb::CreateTouchBatch(builder, vector);
    return FinishEvent(builder, message.sequence, fb::EventUnion_TouchBatch, batch.Union());
}

int DeserializeInputsMessage(const Commons::InternalBaseMessageInfos& infos,
                             Inputs::Client::DeserializeCallbacks* callbacks) {
    const auto* body = detail::VerifiedBody<fb::ServerMessage>(infos);
    // An unverifiable body or an absent union is reported as kResultInvalid.
    if (body == nullptr || body->message_type() == fb::ServerUnion_NONE) {
        return kResultInvalid;
    }
    // Position is the only server message this reader decodes; any other union tag returns
    // kResultUnknownInnerType without calling a callback.
    if (body->message_type() != fb::ServerUnion_Position) {
        return kResultUnknownInnerType;
    }
    const auto* position = detail::Verified(infos, body->message_as_Position());
    if (position == nullptr) {
        return kResultInvalid;
    }
    Inputs::Client::Position record;
    ReadMessageHeader(infos.root, record.header);
    record.number = position->number();
    record.flags = position->flags();
    record.x = position->x();
    record.y = position->y();
    callbacks->OnInputPosition(record);
    return detail::MessageSize(infos);
}

}  // namespace Kestro::Protocols
