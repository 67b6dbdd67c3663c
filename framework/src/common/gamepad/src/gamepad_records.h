#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "network/base_message.h"

// Gamepad records, one UDP datagram each, little-endian: byte 0 version (2,
// 3 or 4; VR records 4), byte 1 the pad (remote id; the plugged record
// carries the local id, the ping 0), byte 2 the kind. Version 2 records are
// 6 bytes, version 3 12, version 4 14, VR records 88. Built on any thread,
// written on the gamepad channel's engine thread.

enum class GamepadRecordKind : std::uint8_t {
    Button = 0,
    Axis = 1,
    Hat = 2,
    Plugged = 3,
    Unplugged = 4,
    Ping = 5,
    Ignored = 6,
    Vibration = 7,
    Reply = 8,
    Vr = 9,
};

// The kind of client record a reply answers (a record kind number).
using ControllerMessageType = std::uint32_t;

struct GamepadTracking {
    std::array<std::uint32_t, 19> values{};
};
struct GamepadFov {
    std::array<std::uint32_t, 4> values{};
};
struct GamepadHaptic {
    std::array<std::int64_t, 3> values{};
};

std::size_t GamepadRecordSize(std::uint8_t version);
inline constexpr std::size_t kGamepadVrRecordSize = 88;

// One record: its fields, its version and its kind. The writer clears the
// whole record, then sets the fields its kind and version carry.
class GamepadModel : public BaseMessage {
  public:
    struct Fields {
        std::uint8_t pad = 0;
        std::int64_t timestamp = 0;
        std::uint16_t button = 0;
        bool pressed = false;
        bool flag = false;
        std::uint8_t axis = 0;
        std::int16_t value = 0;
        float hatX = 0;
        float hatY = 0;
        std::uint8_t controllerType = 0;
        std::uint8_t vrSubtype = 0;
        GamepadTracking tracking;
        std::uint32_t ipd = 0;
        GamepadFov fov;
    };

    GamepadModel(std::uint8_t version, GamepadRecordKind kind, const Fields& fields)
        : m_Version(version), m_Kind(kind), m_Fields(fields) {}

    // 0 (nothing written) when the record does not fit or the version is
    // unknown.
    std::int64_t write(std::uint8_t* buffer, std::size_t capacity, std::size_t offset) override;
    std::size_t GetSize() const;

    // Hat direction bits: 1 up (y < 0), 2 down (y > 0), 4 left, 8 right.
    static std::uint8_t HatBits(float x, float y);

  private:
    std::uint8_t m_Version;
    GamepadRecordKind m_Kind;
    Fields m_Fields;
};

// A datagram from the streamer, read within its length.
struct GamepadInbound {
    enum class Type {
        Ignored,    // kinds the version ignores (no log)
        Vibration,  // pad, motor1, motor2
        Reply,      // pad, messageType, status (and localId for a plug reply)
        Haptic,     // pad, hapticValue, haptic
        Unhandled,  // a kind the version does not know: logged by the caller
        VrUnhandled,
        TooShort,   // shorter than its kind needs: dropped and counted
    };
    Type type = Type::Ignored;
    std::uint8_t kind = 0;
    std::uint8_t pad = 0;
    std::uint8_t motor1 = 0;
    std::uint8_t motor2 = 0;
    ControllerMessageType messageType = 0;
    std::uint32_t status = 0;
    std::int8_t localId = 0;
    std::int64_t hapticValue = 0;
    GamepadHaptic haptic;

    // Reads a (decrypted) datagram as the channel's `version` does. Pure.
    static GamepadInbound Parse(std::uint8_t version, const std::uint8_t* data, std::size_t size);
};
