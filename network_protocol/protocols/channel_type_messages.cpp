/*
 * Converts the channel-type message to and from its framed FlatBuffers form. Serialize clamps the
 * type, builds the body in a fresh builder and frames it as a ChannelType body. Deserialize
 * verifies the framed body, then fills a record with the header, the clamped type and the output
 * id. It hands that record to the callback and returns the message size, or kResultInvalid if
 * verification fails.
 */
#include "network_protocol/protocols/channel_type_messages.h"

namespace Kestro::Protocols {

namespace ChannelType {

namespace {

// Takes an unsigned value, so a negative enum value cast to uint32_t becomes huge and also lands
// on kUnknown. For example, -1 becomes 4294967295, which is at least 5, so it yields kUnknown.
TypeName ClampTypeName(uint32_t value) {
    return value < kUnknown ? static_cast<TypeName>(value) : kUnknown;
}

}  // namespace

std::string_view ToString(TypeName type) {
    switch (type) {
        case kCursor:
            return "kCursor";
        case kInputs:
            return "kInputs";
        case kController:
            return "kController";
        case kClipboard:
            return "kClipboard";
        case kMicro:
            return "kMicro";
        case kUnknown:
            return "kUnknown";
    }
    // Reached for values outside the enumerators, such as a TypeName cast from 7.
    return "Invalid TypeName";
}

std::ostream& operator<<(std::ostream& out, TypeName type) {
    return out << ToString(type);
}

}  // namespace ChannelType

std::vector<uint8_t> Serialize(const ChannelType::ChannelTypeMessage& message) {
    flatbuffers::FlatBufferBuilder builder(kEncoderInitialCapacity);
    // Casting through uint32_t is what folds negative values into the clamp.
    const auto type = ChannelType::ClampTypeName(static_cast<uint32_t>(message.type));
    // After clamping, the value is 0..5, so narrowing to uint8_t loses nothing.
    const auto body = ChannelType::CreateMessage(builder, static_cast<uint8_t>(type), message.outputId);
    return FinishMessage(builder, Commons::Body_ChannelType, body.Union());
}

int DeserializeChannelTypeMessage(const Commons::InternalBaseMessageInfos& infos,
                                  ChannelType::DeserializeCallbacks* callbacks) {
    const auto* body = detail::VerifiedBody<ChannelType::Message>(infos);
    if (body == nullptr) {
        return kResultInvalid;
    }
    ChannelType::ChannelTypeMessage record;
    ReadMessageHeader(infos.root, record.header);
    // The same clamp applies on read, so callbacks never see a value past kUnknown.
    record.type = ChannelType::ClampTypeName(body->type());
    record.outputId = body->outputId();
    callbacks->OnChannelTypeMessage(record);
    // On success the result is the framed message size rather than a status code.
    return detail::MessageSize(infos);
}

}  // namespace Kestro::Protocols
