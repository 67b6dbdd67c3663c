// Microphone protocol: encoded microphone audio and its format towards the
// streamer, and the streamer's two small status messages.
#pragma once

#include <cstdint>
#include <vector>

#include "network_protocol/protocols/message_framing.h"

namespace Kestro::Protocols {

namespace Micro::Client {

// One encoded audio payload.
struct DataMessage {
    Commons::MessageHeader header;
    std::vector<uint8_t> data;
};

// Format of the payloads that follow. `codec` 0 is written 0, 2 is written 1,
// anything else 2 (so the microphone manager's 0 Opus / 1 PCM become 0 / 2).
struct CodecMessage {
    Commons::MessageHeader header;
    int32_t codec = 0;
    uint32_t value2 = 0;
    uint8_t value0 = 0;
    uint8_t value1 = 0;
};

struct ServerValue {
    Commons::MessageHeader header;
    int32_t value = 0;  // 1 to 3, anything else arrives as 0
};

struct ServerFlag {
    Commons::MessageHeader header;
    bool flag = false;
};

class DeserializeCallbacks {
  public:
    virtual ~DeserializeCallbacks() = default;
    virtual void OnMicroValue(const ServerValue& value) = 0;
    virtual void OnMicroFlag(const ServerFlag& flag) = 0;
};

}  // namespace Micro::Client

std::vector<uint8_t> Serialize(const Micro::Client::DataMessage& message);
std::vector<uint8_t> Serialize(const Micro::Client::CodecMessage& message);

// Reader of kMicroServer.
int DeserializeMicroMessage(const Commons::InternalBaseMessageInfos& infos,
                            Micro::Client::DeserializeCallbacks* callbacks);

}  // namespace Kestro::Protocols
