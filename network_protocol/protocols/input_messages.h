// Input protocol: the client's connection, keep-alive, keyboard, mouse, pen and
// touch messages, and the pointer position the streamer sends back.
#pragma once

#include <cstdint>
#include <vector>

#include "network_protocol/protocols/message_framing.h"

namespace Kestro::Protocols {

namespace Inputs::Client {

struct Connect {
    Commons::MessageHeader header;
};

struct Ping {
    Commons::MessageHeader header;
};

// `sequence` is the sender's 8-bit event counter of the event's category.
struct Scancode {
    Commons::MessageHeader header;
    int32_t sequence = 0;
    uint8_t pressed = 0;
    uint16_t code = 0;  // extended codes carry their prefix in the high byte (0xE05E)
    uint8_t flags = 0;
};

struct VirtualKey {
    Commons::MessageHeader header;
    int32_t sequence = 0;
    uint8_t pressed = 0;
    uint16_t code = 0;
};

struct Unicode {
    Commons::MessageHeader header;
    int32_t sequence = 0;
    uint8_t pressed = 0;
    uint32_t codepoint = 0;
};

// x and y are a position on display `streamIndex` when `absolute` is 1, a
// signed relative move otherwise.
struct MouseMove {
    Commons::MessageHeader header;
    int32_t sequence = 0;
    uint8_t streamIndex = 0;
    int16_t x = 0;
    int16_t y = 0;
    uint8_t absolute = 0;
};

struct MouseButton {
    Commons::MessageHeader header;
    int32_t sequence = 0;
    uint8_t streamIndex = 0;
    int16_t x = 0;
    int16_t y = 0;
    uint8_t absolute = 0;
    int32_t button = 0;  // 0 left ... 4 X2; anything else is sent as 0
    uint8_t pressed = 0;
};

struct MouseWheel {
    Commons::MessageHeader header;
    int32_t sequence = 0;
    uint8_t streamIndex = 0;
    int16_t x = 0;
    int16_t y = 0;
    uint8_t absolute = 0;
    uint8_t axis = 0;  // 0 vertical, 1 horizontal
    float delta = 0.0f;
};

struct Point {
    int32_t x = 0;
    int32_t y = 0;
};

// First corner, then second corner.
struct Rect {
    int32_t x0 = 0;
    int32_t y0 = 0;
    int32_t x1 = 0;
    int32_t y1 = 0;
};

struct BytePair {
    uint8_t first = 0;
    uint8_t second = 0;
};

// Pointer part of a pen or touch record; locations are already in the remote
// display's coordinates when they reach the encoder.
struct PointerInfo {
    int32_t streamIndex = 0;  // only the low 8 bits are sent
    int32_t id = 0;
    uint8_t state = 0;
    uint8_t flag = 0;
    Point point0;
    Point point1;
    Point point2;
    Point point3;
};

struct Pen {
    PointerInfo pointer;
    uint8_t value0 = 0;
    BytePair pair;
    uint16_t value1 = 0;
    uint16_t value2 = 0;
    int16_t value3 = 0;
    int16_t value4 = 0;
};
static_assert(sizeof(Pen) == 56);

struct Touch {
    PointerInfo pointer;
    Rect rect0;
    Rect rect1;
    uint16_t value0 = 0;
    uint16_t value1 = 0;
};
static_assert(sizeof(Touch) == 80);

struct PenBatch {
    Commons::MessageHeader header;
    int32_t sequence = 0;
    std::vector<Pen> pens;
};

struct TouchBatch {
    Commons::MessageHeader header;
    int32_t sequence = 0;
    std::vector<Touch> touches;
};

// The streamer's pointer position.
struct Position {
    Commons::MessageHeader header;
    int32_t number = 0;
    uint8_t flags = 0;
    int16_t x = 0;
    int16_t y = 0;
};

// Implemented by the flatbuffers input channels and the session's channel
// observer. Called on the decoding thread.
class DeserializeCallbacks {
  public:
    virtual ~DeserializeCallbacks() = default;
    virtual void OnInputPosition(const Position& position) = 0;
};

}  // namespace Inputs::Client

std::vector<uint8_t> Serialize(const Inputs::Client::Connect& message);
std::vector<uint8_t> Serialize(const Inputs::Client::Ping& message);
std::vector<uint8_t> Serialize(const Inputs::Client::Scancode& message);
std::vector<uint8_t> Serialize(const Inputs::Client::VirtualKey& message);
std::vector<uint8_t> Serialize(const Inputs::Client::Unicode& message);
std::vector<uint8_t> Serialize(const Inputs::Client::MouseMove& message);
std::vector<uint8_t> Serialize(const Inputs::Client::MouseButton& message);
std::vector<uint8_t> Serialize(const Inputs::Client::MouseWheel& message);
std::vector<uint8_t> Serialize(const Inputs::Client::PenBatch& message);
std::vector<uint8_t> Serialize(const Inputs::Client::TouchBatch& message);

// Reader of kInputsServer.
int DeserializeInputsMessage(const Commons::InternalBaseMessageInfos& infos,
                             Inputs::Client::DeserializeCallbacks* callbacks);

}  // namespace Kestro::Protocols
