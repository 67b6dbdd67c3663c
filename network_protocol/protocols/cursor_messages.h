// Cursor protocol: the client's connect and cursor requests, and the cursor
// shapes the streamer sends.
#pragma once

#include <cstdint>
#include <vector>

#include "network_protocol/protocols/message_framing.h"

namespace Kestro::Protocols {

namespace Cursor::Client {

struct Connect {
    Commons::MessageHeader header;
};

// Asks the streamer to send the current cursor again.
struct RequestCursor {
    Commons::MessageHeader header;
};

// Third control message of the protocol; nothing sends it today.
struct Message2 {
    Commons::MessageHeader header;
};

// Shape descriptor as the streamer's capture describes it.
struct ShapeInfo {
    int32_t format = 0;  // 2 monochrome AND/XOR mask, 4 masked colour
    int32_t width = 0;
    int32_t height = 0;
    int32_t pitch = 0;
    int32_t hotX = 0;
    int32_t hotY = 0;
};

// A received cursor. `data` points into the received message and is valid only
// during the callback; `length` is the length of the data vector itself (the
// size the streamer states is not trusted).
struct Shape {
    Commons::MessageHeader header;
    uint8_t kind = 0;
    bool visible = false;
    bool flag = false;
    int16_t value = 0;
    ShapeInfo info;
    uint32_t length = 0;
    const uint8_t* data = nullptr;
};

class DeserializeCallbacks {
  public:
    virtual ~DeserializeCallbacks() = default;
    virtual void OnCursor(const Shape& shape) = 0;
};

}  // namespace Cursor::Client

std::vector<uint8_t> Serialize(const Cursor::Client::Connect& message);
std::vector<uint8_t> Serialize(const Cursor::Client::RequestCursor& message);
std::vector<uint8_t> Serialize(const Cursor::Client::Message2& message);

// Reader of kCursorServer.
int DeserializeCursorMessage(const Commons::InternalBaseMessageInfos& infos,
                             Cursor::Client::DeserializeCallbacks* callbacks);

}  // namespace Kestro::Protocols
