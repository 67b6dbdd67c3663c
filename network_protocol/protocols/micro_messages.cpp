/*
 * Encodes the client's microphone messages and decodes the streamer's replies on the microphone
 * channel. Each Serialize fills one inner table, and FinishClient wraps it in the client union and
 * then in the shared root table with a size prefix. DeserializeMicroMessage takes infos that
 * ParseMessage has already verified, checks the body again with the same verifier, and turns the
 * union member into a record for the callbacks. It returns the message's full byte count, or a
 * negative result code.
 */
#include "network_protocol/protocols/micro_messages.h"

namespace Kestro::Protocols {

namespace {

namespace fb = Micro;
using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

// Puts the inner table into the client union and finishes the root with Body_MicroClient, so every
// encoder here produces the same framing.
std::vector<uint8_t> FinishClient(FlatBufferBuilder& builder, fb::ClientUnion type, Offset<void> inner) {
    const auto client = fb::CreateClientMessage(builder, type, inner);
    return FinishMessage(builder, Commons::Body_MicroClient, client.Union());
}

// Example: 0 stays 0, 2 becomes 1, and 1 or any other value becomes 2.
uint8_t WireCodec(int32_t codec) {
    if (codec == 0) {
        return 0;
    }
    return codec == 2 ? 1 : 2;
}

}  // namespace

std::vector<uint8_t> Serialize(const Micro::Client::DataMessage& message) {
    FlatBufferBuilder builder(kEncoderInitialCapacity);
    Offset<flatbuffers::Vector<uint8_t>> data;
    // An empty payload leaves the offset null, so the data field is left out of the table.
    if (!message.data.empty()) {
        data = builder.CreateVector(message.data);
    }
    const auto inner = fb::CreateData(builder, data);
    return FinishClient(builder, fb::ClientUnion_Data, inner.Union());
}

std::vector<uint8_t> Serialize(const Micro::Client::CodecMessage& message) {
    FlatBufferBuilder builder(kEncoderInitialCapacity);
    const auto inner =
        fb::CreateCodec(builder, WireCodec(message.codec), message.value0, message.value1, message.value2);
    return FinishClient(builder, fb::ClientUnion_Codec, inner.Union());
}

int DeserializeMicroMessage(const Commons::InternalBaseMessageInfos& infos,
                            Micro::Client::DeserializeCallbacks* callbacks) {
    const auto* body = detail::VerifiedBody<fb::ServerMessage>(infos);
    // A body without a union member is refused as invalid, not as an unknown type.
    if (body == nullptr || body->message_type() == fb::ServerUnion_NONE) {
        return kResultInvalid;
    }
    switch (body->message_type()) {
        case fb::ServerUnion_ServerValue: {
            const auto* table = detail::Verified(infos, body->message_as_ServerValue());
            if (table == nullptr) {
                return kResultInvalid;
            }
            Micro::Client::ServerValue record;
            ReadMessageHeader(infos.root, record.header);
            const uint8_t value = table->value();
            // Example: a wire value of 5 or 0 reaches the callback as 0.
            record.value = value >= 1 && value <= 3 ? value : 0;
            callbacks->OnMicroValue(record);
            break;
        }
        case fb::ServerUnion_ServerFlag: {
            const auto* table = detail::Verified(infos, body->message_as_ServerFlag());
            if (table == nullptr) {
                return kResultInvalid;
            }
            Micro::Client::ServerFlag record;
            ReadMessageHeader(infos.root, record.header);
            record.flag = table->flag() != 0;
            callbacks->OnMicroFlag(record);
            break;
        }
        default:
            return kResultUnknownInnerType;
    }
    // 4 + N, the bytes the whole message occupied.
    return detail::MessageSize(infos);
}

}  // namespace Kestro::Protocols
