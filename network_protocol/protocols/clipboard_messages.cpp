/*
 * Builds clipboard client messages and decodes clipboard server messages. Each client message
 * nests its inner table inside a Control table, then a ClientMessage, then a framed
 * ClipboardClient body. Decoding verifies each level in turn: the outer ServerMessage, then its
 * ServerControl, then the inner table. It dispatches the inner table to the matching callback.
 * Malformed or empty unions return kResultInvalid, while types this reader does not handle return
 * kResultUnknownInnerType; success returns the message size.
 */
#include "network_protocol/protocols/clipboard_messages.h"

namespace Kestro::Protocols {

namespace {

namespace fb = Clipboard;
using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

// `inner` must already be built in the same builder, because FlatBuffers builds children before
// the parents that reference them. The control and client tables are therefore created in that
// order, after the inner table.
std::vector<uint8_t> FinishControl(FlatBufferBuilder& builder, fb::ControlUnion type, Offset<void> inner) {
    const auto control = fb::CreateControl(builder, type, inner);
    const auto client = fb::CreateClientMessage(builder, fb::ClientUnion_Control, control.Union());
    return FinishMessage(builder, Commons::Body_ClipboardClient, client.Union());
}

}  // namespace

// Has no payload; only the union tag written by FinishControl distinguishes it.
std::vector<uint8_t> Serialize(const Clipboard::Client::Message1&) {
    FlatBufferBuilder builder(kEncoderInitialCapacity);
    const auto inner = fb::CreateMessage1(builder);
    return FinishControl(builder, fb::ControlUnion_Message1, inner.Union());
}

// Also payload-free; it differs from Message1 only by its union tag.
std::vector<uint8_t> Serialize(const Clipboard::Client::Message2&) {
    FlatBufferBuilder builder(kEncoderInitialCapacity);
    const auto inner = fb::CreateMessage2(builder);
    return FinishControl(builder, fb::ControlUnion_Message2, inner.Union());
}

std::vector<uint8_t> Serialize(const Clipboard::Client::Update& message) {
    FlatBufferBuilder builder(kEncoderInitialCapacity);
    // The vector is always written, and `size` from the same count, so the two
    // always agree.
    const uint32_t size = message.data != nullptr ? message.size : 0;
    // A null data pointer with, say, size 10 still writes an empty vector with size 0.
    const auto data = builder.CreateVector(message.data, size);
    const auto update = fb::CreateUpdate(builder, size, data);
    return FinishControl(builder, fb::ControlUnion_Update, update.Union());
}

int DeserializeClipboardMessage(const Commons::InternalBaseMessageInfos& infos,
                                Clipboard::Client::DeserializeCallbacks* callbacks) {
    const auto* body = detail::VerifiedBody<fb::ServerMessage>(infos);
    // A NONE union counts as malformed, not merely as an unknown type.
    if (body == nullptr || body->message_type() == fb::ServerUnion_NONE) {
        return kResultInvalid;
    }
    // Other outer union members are valid but not handled here, so they get the separate
    // unknown-type result.
    if (body->message_type() != fb::ServerUnion_ServerControl) {
        return kResultUnknownInnerType;
    }
    // The nested table needs its own verification before its fields are read.
    const auto* control = detail::Verified(infos, body->message_as_ServerControl());
    if (control == nullptr || control->message_type() == fb::ServerControlUnion_NONE) {
        return kResultInvalid;
    }
    switch (control->message_type()) {
        case fb::ServerControlUnion_ServerMessage1: {
            // The inner table is verified even though only the header is read from the message.
            if (detail::Verified(infos, control->message_as_ServerMessage1()) == nullptr) {
                return kResultInvalid;
            }
            Clipboard::Client::ServerMessage1 record;
            ReadMessageHeader(infos.root, record.header);
            callbacks->OnClipboardMessage1(record);
            break;
        }
        case fb::ServerControlUnion_Update: {
            const auto* update = detail::Verified(infos, control->message_as_Update());
            if (update == nullptr) {
                return kResultInvalid;
            }
            Clipboard::Client::Update record;
            ReadMessageHeader(infos.root, record.header);
            // If the vector is absent, size and data keep their defaults. Otherwise data points
            // into the received buffer rather than holding a copy.
            if (const auto* data = update->data()) {
                record.size = data->size();
                record.data = data->data();
            }
            callbacks->OnClipboardUpdate(record);
            break;
        }
        // Control types with no case here are reported as unknown, not invalid.
        default:
            return kResultUnknownInnerType;
    }
    return detail::MessageSize(infos);
}

}  // namespace Kestro::Protocols
