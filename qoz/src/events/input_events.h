// Groups 13 to 18: local game controllers and the gamepad-to-mouse
// emulation, input feedback, keyboard, mouse, network diagnostics, pen and
// touch.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "events/event_common.h"
#include "network_protocol/protocols/input_messages.h"
#include "values/video_network_state.h"

// Group 13: local game controllers (a pad id is the 16-bit number the
// joystick proxy gives a local controller).

struct KestroGamepadAppErrorEvent {
    QOZ::CompletionHandle completion;
};

// value is a signed 16-bit reading, from -32768 to 32767. timestamp is signed here, unlike the
// unsigned timestamps of other groups.
struct KestroGamepadAxisEvent {
    uint16_t padId = 0;
    int64_t timestamp = 0;
    int32_t axis = 0;
    int16_t value = 0;
};

struct KestroGamepadButtonEvent {
    uint16_t padId = 0;
    int64_t timestamp = 0;
    uint8_t button = 0;
    bool pressed = false;
    bool secondFlag = false;
    bool fromGamepadToMouse = false;  // set when the emulation posts it
};

struct KestroGamepadCompatibilityModeEvent {
    bool enabled = false;
    QOZ::CompletionHandle completion;
};

// Pads are named by an 8-bit padNumber here, not the 16-bit padId of group 13's other events.
struct KestroGamepadErrorEvent {
    uint32_t error = 0;
    uint8_t padNumber = 0;
};

struct KestroGamepadHapticEvent {
    uint8_t pad = 0;
    int64_t value = 0;
    // The empty braces zero all three values when a producer sets none.
    std::array<int64_t, 3> pulse{};
};

struct KestroGamepadHatEvent {
    uint16_t padId = 0;
    float x = 0.0f;  // normalized direction, both 0 when released
    float y = 0.0f;
};

struct KestroGamepadListEvent {
    QOZ::CompletionHandle completion;
};

struct KestroGamepadNotifyEvent {
    int32_t clientId = -1;
    int32_t notification = 0;
    int64_t timestamp = 0;
};

struct KestroGamepadPlugEvent {
    // padId is the 16-bit id the joystick proxy gives the controller.
    int32_t controllerType = 0;  // 0 when the controller is not a known one
    uint16_t padId = 0;
};

struct KestroGamepadPlugReplyEvent {
    // The pad id travels as two zeroed bytes, not as a uint16_t.
    std::array<uint8_t, 2> padIdBytes{};
    uint32_t error = 0;  // 0: plugged
};

struct KestroGamepadReplyEvent {
    uint8_t padNumber = 0;
    int32_t replyKind = 0;
    // error defaults to 0.
    uint32_t error = 0;
};

struct KestroGamepadToMouseModeEvent {
    // requester defaults to 0, so a request counts as silent only when the producer sets it to
    // this value.
    static constexpr int32_t kSilentRequester = 2;  // observers are not told

    QOZ::CompletionHandle completion;
    int32_t requester = 0;
};

struct KestroGamepadToMouseSpeedUpdateEvent {
    // speed defaults to 0.
    uint16_t speed = 0;
};

struct KestroGamepadTrackingEvent {
    uint16_t padId = 0;
    // Holds 21 zero-initialised 32-bit words, copied whole with every copy of the event.
    std::array<uint32_t, 21> tracking{};  // the controller's tracking record, as received
    int64_t timestamp = 0;
};

struct KestroGamepadUnplugEvent {
    uint16_t padId = 0;
};

struct KestroGamepadVibrationEvent {
    uint8_t pad = 0;
    // Each strength is a byte, from 0 to 255. Both default to 0.
    uint8_t firstStrength = 0;
    uint8_t secondStrength = 0;
};

struct KestroGamepadVrFovEvent {
    uint16_t padId = 0;
    // Holds four zeroed 32-bit values.
    std::array<uint32_t, 4> fov{};
    int64_t timestamp = 0;
};

struct KestroGamepadVrIpdEvent {
    uint16_t padId = 0;
    uint32_t ipd = 0;
    int64_t timestamp = 0;
};

using KestroGamepadEvents =
    std::variant<KestroGamepadAppErrorEvent, KestroGamepadAxisEvent, KestroGamepadButtonEvent,
                 KestroGamepadCompatibilityModeEvent, KestroGamepadErrorEvent, KestroGamepadHapticEvent,
                 KestroGamepadHatEvent, KestroGamepadListEvent, KestroGamepadNotifyEvent, KestroGamepadPlugEvent,
                 KestroGamepadPlugReplyEvent, KestroGamepadReplyEvent, KestroGamepadToMouseModeEvent,
                 KestroGamepadToMouseSpeedUpdateEvent, KestroGamepadTrackingEvent, KestroGamepadUnplugEvent,
                 KestroGamepadVibrationEvent, KestroGamepadVrFovEvent, KestroGamepadVrIpdEvent>;

// Group 14: the input manager and the streamer's position feedback.

struct KestroInputNotifyEvent {
    int32_t clientId = -1;
    int32_t notification = 0;
    uint64_t timestamp = 0;
};

struct KestroInputPositionEvent {
    int32_t clientId = -1;
    // The coordinates are unsigned 64-bit values, unlike the signed 32-bit window coordinates of
    // mouse buttons.
    uint64_t x = 0;
    uint64_t y = 0;
    uint8_t flags = 0;
    uint64_t timestamp = 0;
};

using KestroInputEvents = std::variant<KestroInputNotifyEvent, KestroInputPositionEvent>;

// Group 15: keyboard.

struct KestroKeyboardEvent {
    // Compare scanCode with this constant. A character event carries scanCode 0, so it never
    // matches.
    static constexpr uint16_t kPowerKeyScanCode = 0xE05E;

    bool down = false;
    uint8_t virtualKey = 0;
    uint16_t scanCode = 0;   // 0 when the event carries a character
    uint32_t codePoint = 0;  // the Unicode character
    uint64_t timestamp = 0;  // handed along to the input path
};

using KestroKeyboardEvents = std::variant<KestroKeyboardEvent>;

// Group 16: mouse. The window id is the one the input arrived in.

struct KestroMouseButtonEvent {
    static constexpr int32_t kNoPosition = 0;
    static constexpr int32_t kWindowPosition = 1;

    // positionKind says whether x and y hold a window position. Its default, kNoPosition, says
    // they do not.
    int32_t positionKind = kNoPosition;
    uint8_t button = 0;
    bool pressed = false;
    uint8_t source = 1;  // not read
    int32_t x = 0;       // window coordinates
    int32_t y = 0;
    int32_t windowId = 0;
    uint64_t timestamp = 0;
};

struct KestroMouseModeEvent {
    uint8_t mouseMode = 0;
    bool flag = false;
};

struct MouseAbsoluteMotion {
    // An absolute position is unsigned, so it cannot point left of or above the origin.
    uint32_t x = 0;
    uint32_t y = 0;
};

struct MouseRelativeMotion {
    // A relative move is a signed delta, so negative values move left or up.
    int32_t dx = 0;
    int32_t dy = 0;
};

struct KestroMouseMotionEvent {
    // A default-constructed variant holds its first alternative, so a new event is absolute motion
    // to (0, 0) until the producer assigns a relative move.
    std::variant<MouseAbsoluteMotion, MouseRelativeMotion> motion;
    int32_t windowId = 0;
    uint64_t timestamp = 0;
    uint32_t reserved = 0;
};

struct KestroMouseWheelEvent {
    // The amounts are doubles, so fractional scroll steps survive.
    double horizontal = 0.0;
    double vertical = 0.0;
    // All three reserved values are zeroed.
    std::array<int32_t, 3> reserved{};
    int32_t windowId = 0;
    uint64_t timestamp = 0;
};

using KestroMouseEvents =
    std::variant<KestroMouseButtonEvent, KestroMouseModeEvent, KestroMouseMotionEvent, KestroMouseWheelEvent>;

// Group 17: network diagnostics.

struct KestroNetworkForceTracerouteEvent {
    QOZ::CompletionHandle completion;
};

struct KestroNetworkNotificationStateChangedEvent {
    int32_t clientId = -1;
    // Both states start at kUnknown, so a change reports from and to that state until set.
    VideoNetworkNotifications::State previous = VideoNetworkNotifications::State::kUnknown;
    VideoNetworkNotifications::State current = VideoNetworkNotifications::State::kUnknown;
};

struct KestroNetworkTracerouteStartedEvent {
    uint32_t time = 0;  // seconds since the epoch
};

struct KestroNetworkTracerouteUpdateEvent {
    double firstHopMs = 0.0;
    double lastHopMs = 0.0;
    // The result is a JSON value held by value, so each copy the event queue makes copies the
    // whole tree.
    nlohmann::json result;
    uint32_t time = 0;
};

using KestroNetworkEvents =
    std::variant<KestroNetworkForceTracerouteEvent, KestroNetworkNotificationStateChangedEvent,
                 KestroNetworkTracerouteStartedEvent, KestroNetworkTracerouteUpdateEvent>;

// Group 18: pen and touch.

struct KestroPenEvent {
    // The batch is a value member, so a copy of the event copies every pen sample in it.
    Kestro::Protocols::Inputs::Client::PenBatch batch;
    int32_t windowId = 0;
    uint64_t timestamp = 0;
};

struct KestroTouchEvent {
    // The touch batch is also a value member, copied with the event.
    Kestro::Protocols::Inputs::Client::TouchBatch batch;
    int32_t windowId = 0;
    uint64_t timestamp = 0;
};

using KestroPenEvents = std::variant<KestroPenEvent, KestroTouchEvent>;
