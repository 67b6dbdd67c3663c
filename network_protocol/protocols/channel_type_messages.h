// The message that opens every stream of the channel manager: which channel
// type (and output) the stream carries. Sent by either side.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>
#include <vector>

#include "network_protocol/protocols/message_framing.h"

namespace Kestro::Protocols {

namespace ChannelType {

enum TypeName : int32_t {
    kCursor = 0,
    kInputs = 1,
    kController = 2,
    kClipboard = 3,
    kMicro = 4,
    kUnknown = 5,
};

// "kCursor" ... "kUnknown"; any other value is "Invalid TypeName".
std::string_view ToString(TypeName type);
std::ostream& operator<<(std::ostream& out, TypeName type);

struct ChannelTypeMessage {
    Commons::MessageHeader header;
    TypeName type = kCursor;
    int32_t outputId = 0;
};

// Implemented by the channel manager's stream observer. Called on the decoding
// thread; the record is valid only during the call.
class DeserializeCallbacks {
  public:
    virtual ~DeserializeCallbacks() = default;
    virtual void OnChannelTypeMessage(const ChannelTypeMessage& message) = 0;
};

}  // namespace ChannelType

// `type` values of 5 and above (or negative) are written as kUnknown.
std::vector<uint8_t> Serialize(const ChannelType::ChannelTypeMessage& message);

// Reader of kChannelType; a type byte of 5 or more arrives as kUnknown.
int DeserializeChannelTypeMessage(const Commons::InternalBaseMessageInfos& infos,
                                  ChannelType::DeserializeCallbacks* callbacks);

}  // namespace Kestro::Protocols
