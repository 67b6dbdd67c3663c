// Controller protocol: gamepads and VR controllers towards the streamer
// (connect, disconnect, events), and the streamer's replies, vibration and
// haptic feedback.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "network_protocol/protocols/message_framing.h"

namespace Kestro::Protocols {

namespace Controller::Client {

namespace Gamepad {

struct Connect {
    Commons::MessageHeader header;
    uint8_t deviceIndex = 0;
    int32_t mode = 0;  // sent as 1 when 1, else 0
    uint16_t value0 = 0;
    uint16_t value1 = 0;
};

// One byte per direction of the hat: 1 when the hat points that way.
struct DPad {
    Commons::MessageHeader header;
    uint8_t deviceIndex = 0;
    uint8_t yNegative = 0;
    uint8_t yPositive = 0;
    uint8_t xNegative = 0;
    bool xPositive = false;
};

struct Button {
    Commons::MessageHeader header;
    uint8_t deviceIndex = 0;
    int32_t button = 0;  // the streamer's numbering 0 to 18; larger values are sent as 18
    uint8_t pressed = 0;
};

struct Axis {
    Commons::MessageHeader header;
    uint8_t deviceIndex = 0;
    int32_t axis = 0;  // 0 to 3; anything else (the unknown axis -1 included) is sent as 3
    int16_t value = 0;
};

struct Trigger {
    Commons::MessageHeader header;
    uint8_t deviceIndex = 0;
    int32_t side = 0;  // 0 the trigger of axis 4, non-zero the one of axis 5
    uint8_t value = 0;
};

}  // namespace Gamepad

namespace VrController {

struct Connect {
    Commons::MessageHeader header;
    uint8_t deviceIndex = 0;
    int32_t variant = 0;  // 0 not sent, 1 sent as 1, anything else as 2
};

struct Event1 {
    Commons::MessageHeader header;
    uint8_t deviceIndex = 0;
    int32_t input = 0;  // 0 to 3, anything else sent as 2
    float value = 0.0f;
};

struct Event2 {
    Commons::MessageHeader header;
    uint8_t deviceIndex = 0;
    int32_t input = 0;  // 0 to 6, anything else sent as 0
    int32_t state = 0;  // 1 or 2, anything else sent as 0
};

struct Fov {
    Commons::MessageHeader header;
    uint8_t deviceIndex = 0;
    float value0 = 0.0f;
    float value1 = 0.0f;
    float value2 = 0.0f;
    float value3 = 0.0f;
};

struct Ipd {
    Commons::MessageHeader header;
    uint8_t deviceIndex = 0;
    float ipd = 0.0f;
};

// Tracking blocks of 12, 16, 24 and 24 bytes, copied byte for byte.
struct TrackingValue {
    std::array<float, 3> block0{};
    std::array<float, 4> block1{};
    std::array<float, 6> block2{};
    std::array<float, 6> block3{};
};
static_assert(sizeof(TrackingValue) == 76);

struct Tracking {
    Commons::MessageHeader header;
    uint8_t deviceIndex = 0;
    TrackingValue tracking;
};

}  // namespace VrController

struct Disconnect {
    Commons::MessageHeader header;
    uint8_t deviceIndex = 0;
};

// Third control message of the protocol; nothing sends it today.
struct Message3 {
    Commons::MessageHeader header;
};

// What the streamer sends, as handed to the callbacks.

struct ServerMessage1 {
    Commons::MessageHeader header;
};

struct Reply {
    Commons::MessageHeader header;
    int32_t request = 0;   // 1 to 10, anything else arrives as 0
    int32_t status = 0;    // 1 or 2, anything else arrives as 0
    uint8_t index = 0;     // the client's index of the device
    uint8_t deviceId = 0;  // the streamer's id, used in its feedback
};

struct VibrationEffect {
    Commons::MessageHeader header;
    uint8_t deviceId = 0;
    uint8_t motor1 = 0;
    uint8_t motor2 = 0;
    std::array<uint8_t, 3> values{};
};

struct VibrationValue {
    Commons::MessageHeader header;
    uint8_t deviceId = 0;
    uint8_t motor1 = 0;
    uint8_t motor2 = 0;
    uint8_t value = 0;
};

struct VrHaptic {
    Commons::MessageHeader header;
    uint8_t deviceId = 0;
    int64_t value0 = 0;
    float value1 = 0.0f;
    float value2 = 0.0f;
    float value3 = 0.0f;
};

class DeserializeCallbacks {
  public:
    virtual ~DeserializeCallbacks() = default;
    virtual void OnControllerMessage1(const ServerMessage1& message) = 0;
    virtual void OnReply(const Reply& reply) = 0;
    virtual void OnVibrationEffect(const VibrationEffect& vibration) = 0;
    virtual void OnVibrationValue(const VibrationValue& vibration) = 0;
    virtual void OnVrControllerHaptic(const VrHaptic& haptic) = 0;
};

}  // namespace Controller::Client

std::vector<uint8_t> Serialize(const Controller::Client::Gamepad::Connect& message);
std::vector<uint8_t> Serialize(const Controller::Client::VrController::Connect& message);
std::vector<uint8_t> Serialize(const Controller::Client::Disconnect& message);
std::vector<uint8_t> Serialize(const Controller::Client::Message3& message);
std::vector<uint8_t> Serialize(const Controller::Client::Gamepad::DPad& message);
std::vector<uint8_t> Serialize(const Controller::Client::Gamepad::Button& message);
std::vector<uint8_t> Serialize(const Controller::Client::Gamepad::Axis& message);
std::vector<uint8_t> Serialize(const Controller::Client::Gamepad::Trigger& message);
std::vector<uint8_t> Serialize(const Controller::Client::VrController::Event1& message);
std::vector<uint8_t> Serialize(const Controller::Client::VrController::Event2& message);
std::vector<uint8_t> Serialize(const Controller::Client::VrController::Fov& message);
std::vector<uint8_t> Serialize(const Controller::Client::VrController::Ipd& message);
std::vector<uint8_t> Serialize(const Controller::Client::VrController::Tracking& message);

// Reader of kControllerServer.
int DeserializeControllerMessage(const Commons::InternalBaseMessageInfos& infos,
                                 Controller::Client::DeserializeCallbacks* callbacks);

}  // namespace Kestro::Protocols
