/*
 * Encodes the client's three content-less cursor control messages, and decodes the streamer's
 * cursor shape for the OnCursor callback. Each Serialize creates an empty inner table and wraps it
 * through FinishControl into a CursorClient body. Decoding needs only the verified cursor table.
 * The shape descriptor and the pixel data are optional, and they are left at their zero defaults
 * when absent.
 */
#include "network_protocol/protocols/cursor_messages.h"

namespace Kestro::Protocols {

namespace {

namespace fb = Cursor;
using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

// Wraps the control table into the ClientMessage on the same builder, inner level first, as
// FlatBuffers requires.
std::vector<uint8_t> FinishControl(FlatBufferBuilder& builder, fb::ControlUnion type, Offset<void> inner) {
    const auto control = fb::CreateControl(builder, type, inner);
    const auto client = fb::CreateClientMessage(builder, fb::ClientUnion_Control, control.Union());
    return FinishMessage(builder, Commons::Body_CursorClient, client.Union());
}

}  // namespace

std::vector<uint8_t> Serialize(const Cursor::Client::Connect&) {
    FlatBufferBuilder builder(kEncoderInitialCapacity);
    const auto inner = fb::CreateConnect(builder);
    return FinishControl(builder, fb::ControlUnion_Connect, inner.Union());
}

std::vector<uint8_t> Serialize(const Cursor::Client::Message2&) {
    FlatBufferBuilder builder(kEncoderInitialCapacity);
    const auto inner = fb::CreateMessage2(builder);
    return FinishControl(builder, fb::ControlUnion_Message2, inner.Union());
}

std::vector<uint8_t> Serialize(const Cursor::Client::RequestCursor&) {
    FlatBufferBuilder builder(kEncoderInitialCapacity);
    const auto inner = fb::CreateRequestCursor(builder);
    return FinishControl(builder, fb::ControlUnion_RequestCursor, inner.Union());
}

int DeserializeCursorMessage(const Commons::InternalBaseMessageInfos& infos,
                             Cursor::Client::DeserializeCallbacks* callbacks) {
    const auto* body = detail::VerifiedBody<fb::ServerMessage>(infos);
    if (body == nullptr) {
        return kResultInvalid;
    }
    // A message without a verifiable cursor table is rejected. Because there is no union here,
    // this reader never returns kResultUnknownInnerType.
    const auto* shape = detail::Verified(infos, body->cursor());
    if (shape == nullptr) {
        return kResultInvalid;
    }
    Cursor::Client::Shape record;
    ReadMessageHeader(infos.root, record.header);
    record.kind = shape->kind();
    record.visible = shape->visible();
    record.flag = shape->flag();
    record.value = shape->value();
    // Without `info`, every ShapeInfo field stays 0.
    if (const auto* info = shape->info()) {
        record.info = {info->format(), info->width(), info->height(),
                       info->pitch(),  info->hotX(),  info->hotY()};
    }
    // The length is taken from the vector itself. Without data, `length` stays 0 and `data` stays
    // null.
    if (const auto* data = shape->data()) {
        record.length = data->size();
        record.data = data->data();
    }
    callbacks->OnCursor(record);
    return detail::MessageSize(infos);
}

}  // namespace Kestro::Protocols
