/*
 * Builds the envelope of a client request, turns an envelope into the bytes of one frame body, and
 * parses a frame body back. Encoding and decoding both route protobuf logging first and report
 * failure as an empty optional rather than throwing; only the encoder logs why.
 */
#include "ctrlchanv2/control_message.h"

#include <limits>

#include "ctrlchanv2/protobuf_log.h"
#include "logger/logger.h"

ControlProto::Message MakeRequestEnvelope(std::string_view clientVersion, std::string_view clientName) {
    ControlProto::Message message;
    auto* source = message.mutable_source();
    source->set_type(ControlProto::Message_ZelnoComponent_ComponentType_RENDERER);
    source->set_version(std::string(clientVersion));
    source->set_name(std::string(clientName));
    auto* destination = message.mutable_destination();
    destination->set_type(ControlProto::Message_ZelnoComponent_ComponentType_CAPTURE);
    destination->set_name(std::string(kStreamerComponentName));
    // Calling the mutable accessor selects the request as the envelope's payload even though it
    // stays empty, so the caller only fills in the request kind.
    message.mutable_request();
    return message;
}

std::optional<std::string> EncodeControlMessage(const ControlProto::Message& message) {
    RouteProtobufLogs();
    const size_t size = message.ByteSizeLong();
    // The size is checked before serialising: 65535 bytes still goes out, 65536 is refused.
    if (size > kMaxControlMessageSize) {
        KLOG_ERROR("ctrlchanv2: message {} is {} bytes long, more than a frame can carry ({}); not sent",
                   message.id(), size, kMaxControlMessageSize);
        return std::nullopt;
    }
    std::string bytes;
    if (!message.SerializeToString(&bytes)) {
        KLOG_ERROR("ctrlchanv2: message {} could not be serialised", message.id());
        return std::nullopt;
    }
    return bytes;
}

std::optional<ControlProto::Message> DecodeControlMessage(const uint8_t* data, size_t size) {
    // The protobuf parser takes an int size; a frame body never comes near it.
    if (size > static_cast<size_t>(std::numeric_limits<int>::max()) || (data == nullptr && size != 0)) {
        return std::nullopt;
    }
    RouteProtobufLogs();
    ControlProto::Message message;
    // A null pointer passes the check above only with size 0, which parses as a message with every
    // field at its default.
    if (!message.ParseFromArray(data, static_cast<int>(size))) {
        return std::nullopt;
    }
    return message;
}
