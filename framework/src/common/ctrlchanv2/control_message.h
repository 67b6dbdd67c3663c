// Building, encoding and decoding the envelope of a control message.
// Pure functions on plain values: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ctrlchanv2/control_proto.pb.h"

// A frame's length field holds 16 bits, so no encoding may be longer.
inline constexpr size_t kMaxControlMessageSize = 65535;

// Name under which the client addresses the streamer's capture component.
inline constexpr std::string_view kStreamerComponentName = "Quendor";

// An empty envelope addressed from the client (a RENDERER with the given
// version and name) to the streamer's capture component, with its request
// payload selected and empty. The caller fills the request kind; the id is
// given when the envelope is numbered for sending.
ControlProto::Message MakeRequestEnvelope(std::string_view clientVersion, std::string_view clientName);

// The encoding of an envelope, or nothing (logged) when it would be longer
// than a frame can carry: never truncated or wrapped.
std::optional<std::string> EncodeControlMessage(const ControlProto::Message& message);

// Parses the body of one frame (without its header). Nothing for malformed
// bytes, a truncated field or invalid UTF-8 in any string field.
std::optional<ControlProto::Message> DecodeControlMessage(const uint8_t* data, size_t size);
