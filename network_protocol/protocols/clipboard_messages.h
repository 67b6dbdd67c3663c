// Clipboard protocol: clipboard contents in both directions.
#pragma once

#include <cstdint>
#include <vector>

#include "network_protocol/protocols/message_framing.h"

namespace Kestro::Protocols {

namespace Clipboard::Client {

// Two control messages of the protocol without content; nothing sends them
// today.
struct Message1 {
    Commons::MessageHeader header;
};

struct Message2 {
    Commons::MessageHeader header;
};

// Clipboard content: `size` bytes at `data`. Sent by the clipboard manager, and
// handed to OnClipboardUpdate for the streamer's content, where `data` points
// into the received message and is valid only during the callback.
struct Update {
    Commons::MessageHeader header;
    uint32_t size = 0;
    const uint8_t* data = nullptr;
};

// The streamer's content-less control message.
struct ServerMessage1 {
    Commons::MessageHeader header;
};

class DeserializeCallbacks {
  public:
    virtual ~DeserializeCallbacks() = default;
    virtual void OnClipboardMessage1(const ServerMessage1& message) = 0;
    virtual void OnClipboardUpdate(const Update& update) = 0;
};

}  // namespace Clipboard::Client

std::vector<uint8_t> Serialize(const Clipboard::Client::Message1& message);
std::vector<uint8_t> Serialize(const Clipboard::Client::Message2& message);
// A null `data` is sent as empty content.
std::vector<uint8_t> Serialize(const Clipboard::Client::Update& message);

// Reader of kClipboardServer.
int DeserializeClipboardMessage(const Commons::InternalBaseMessageInfos& infos,
                                Clipboard::Client::DeserializeCallbacks* callbacks);

}  // namespace Kestro::Protocols
