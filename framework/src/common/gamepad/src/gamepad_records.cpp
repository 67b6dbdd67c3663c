/*
 * Encodes outgoing gamepad records and decodes the streamer's datagrams, reading and writing
 * multi-byte fields little-endian through PutLe and GetLe. GamepadRecordSize fixes the record
 * length per version, and GetSize substitutes the 88-byte VR size. write zero-fills that many
 * bytes, sets the common three-byte header, then places each kind's fields at version-dependent
 * offsets. GamepadInbound::Parse checks each kind's minimum length before reading, reporting
 * TooShort rather than reading past size.
 */
#include "gamepad/src/gamepad_records.h"

#include <cstring>

namespace {

// Writes the low `bytes` bytes of value, least significant first, and discards higher bytes;
// button 3 over 2 bytes gives {3, 0}.
void PutLe(std::uint8_t* at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// Reads back to front so the last byte ends up most significant; {2,0,0,0} gives 2. Above 8 bytes,
// the high bytes would be shifted out.
std::uint64_t GetLe(const std::uint8_t* at, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = (value << 8) | at[i];
    }
    return value;
}

}  // namespace

// 0 marks an unknown version, and both Queue and write refuse it.
std::size_t GamepadRecordSize(std::uint8_t version) {
    switch (version) {
        case 2:
            return 6;
        case 3:
            return 12;
        case 4:
            return 14;
        default:
            return 0;
    }
}

// Only signs count: x = -0.7, y = 0.7 sets left (4) and down (2), giving 6. A zero or NaN
// component sets neither of its bits.
std::uint8_t GamepadModel::HatBits(float x, float y) {
    std::uint8_t bits = 0;
    if (y < 0) {
        bits |= 1;
    }
    if (y > 0) {
        bits |= 2;
    }
    if (x < 0) {
        bits |= 4;
    }
    if (x > 0) {
        bits |= 8;
    }
    return bits;
}

// VR records are 88 bytes whatever the version; every other kind follows GamepadRecordSize.
std::size_t GamepadModel::GetSize() const {
    return m_Kind == GamepadRecordKind::Vr ? kGamepadVrRecordSize : GamepadRecordSize(m_Version);
}

std::int64_t GamepadModel::write(std::uint8_t* buffer, std::size_t capacity, std::size_t offset) {
    const std::size_t size = GetSize();
    // offset > capacity is tested before the subtraction so that capacity - offset cannot wrap
    // around.
    if (size == 0 || buffer == nullptr || offset > capacity || capacity - offset < size) {
        return 0;
    }
    std::uint8_t* r = buffer + offset;
    std::memset(r, 0, size);
    const auto& f = m_Fields;
    // VR records always put 4 in byte 0, and a ping always puts 0 in the pad byte, whatever the
    // fields hold.
    r[0] = m_Kind == GamepadRecordKind::Vr ? 4 : m_Version;
    r[1] = m_Kind == GamepadRecordKind::Ping ? 0 : f.pad;
    r[2] = static_cast<std::uint8_t>(m_Kind);
    const bool v4 = m_Version == 4;
    switch (m_Kind) {
        // In version 4 the timestamp sits at 3..10 and the button at 11..12, and byte 13 packs
        // pressed (1) with flag (2). Button 3 at timestamp 1, pressed and flagged, gives
        // {4,0,0,1,0,0,0,0,0,0,0,3,0,3}. Versions 2 and 3 put the button at 3..4 and pressed at 5.
        case GamepadRecordKind::Button:
            if (v4) {
                PutLe(r + 3, static_cast<std::uint64_t>(f.timestamp), 8);
                PutLe(r + 11, f.button, 2);
                r[13] = static_cast<std::uint8_t>((f.pressed ? 1 : 0) | (f.flag ? 2 : 0));
            } else {
                PutLe(r + 3, f.button, 2);
                r[5] = f.pressed ? 1 : 0;
            }
            break;
        case GamepadRecordKind::Axis:
            if (v4) {
                PutLe(r + 3, static_cast<std::uint64_t>(f.timestamp), 8);
                r[11] = f.axis;
                // A value of -1 becomes 0xFFFF and goes out as {0xFF, 0xFF}.
                PutLe(r + 12, static_cast<std::uint16_t>(f.value), 2);
            } else {
                r[3] = f.axis;
                PutLe(r + 4, static_cast<std::uint16_t>(f.value), 2);
            }
            break;
        case GamepadRecordKind::Hat:
            r[3] = HatBits(f.hatX, f.hatY);
            break;
        case GamepadRecordKind::Plugged:
            // Version 2 records carry no controller type, so plugging local 3 writes
            // {2,3,3,0,0,0}.
            if (m_Version != 2) {
                r[3] = f.controllerType;
            }
            break;
        case GamepadRecordKind::Vr:
            // The VR layout is subtype at 3, timestamp at 4..11 and payload from 12. The 76
            // tracking bytes end exactly at 88 and are copied in host byte order, unlike the
            // fields written by PutLe. Other subtypes leave the payload zeroed.
            r[3] = f.vrSubtype;
            PutLe(r + 4, static_cast<std::uint64_t>(f.timestamp), 8);
            if (f.vrSubtype == 0) {
                std::memcpy(r + 12, f.tracking.values.data(), sizeof(f.tracking.values));
            } else if (f.vrSubtype == 2) {
                PutLe(r + 12, f.ipd, 4);
            } else if (f.vrSubtype == 3) {
                std::memcpy(r + 12, f.fov.values.data(), sizeof(f.fov.values));
            }
            break;
        default:
            break;
    }
    return static_cast<std::int64_t>(size);
}

GamepadInbound GamepadInbound::Parse(std::uint8_t version, const std::uint8_t* data, std::size_t size) {
    GamepadInbound in;
    // Under 3 bytes the header itself is missing, so no field is read.
    if (data == nullptr || size < 3) {
        in.type = Type::TooShort;
        return in;
    }
    in.kind = data[2];
    in.pad = data[1];
    const auto kind = static_cast<GamepadRecordKind>(in.kind);
    // need marks the result TooShort and returns false when size < bytes; fields read before that
    // stay set.
    auto need = [&](std::size_t bytes) {
        if (size < bytes) {
            in.type = Type::TooShort;
            return false;
        }
        return true;
    };
    // Version 2 understands only vibration, and every other kind is Ignored. A short vibration
    // stays TooShort through need.
    if (version == 2) {
        if (kind == GamepadRecordKind::Vibration && need(5)) {
            in.type = Type::Vibration;
            in.motor1 = data[3];
            in.motor2 = data[4];
        } else if (kind != GamepadRecordKind::Vibration) {
            in.type = Type::Ignored;
        }
        return in;
    }
    if (version != 3 && version != 4) {
        in.type = Type::Ignored;
        return in;
    }
    switch (kind) {
        case GamepadRecordKind::Ignored:
            in.type = Type::Ignored;
            return in;
        case GamepadRecordKind::Ping:
            // A ping record from the streamer is ignored in version 3 but Unhandled in version 4.
            in.type = version == 3 ? Type::Ignored : Type::Unhandled;
            return in;
        case GamepadRecordKind::Vibration:
            if (need(5)) {
                in.type = Type::Vibration;
                in.motor1 = data[3];
                in.motor2 = data[4];
            }
            return in;
        case GamepadRecordKind::Reply:
            // A reply needs 11 bytes: messageType at 3..6 and status at 7..10. A reply to Plugged
            // needs a 12th byte, the signed local id.
            if (!need(11)) {
                return in;
            }
            in.messageType = static_cast<ControllerMessageType>(GetLe(data + 3, 4));
            in.status = static_cast<std::uint32_t>(GetLe(data + 7, 4));
            if (in.messageType == static_cast<ControllerMessageType>(GamepadRecordKind::Plugged)) {
                if (!need(12)) {
                    return in;
                }
                in.localId = static_cast<std::int8_t>(data[11]);
            }
            in.type = Type::Reply;
            return in;
        case GamepadRecordKind::Vr:
            // VR is understood only in version 4. Subtype byte 3 must be 1 for haptics, and other
            // subtypes are VrUnhandled. A haptic record needs 36 bytes: hapticValue at 4..11, then
            // three 8-byte values at 12..35.
            if (version != 4) {
                in.type = Type::Unhandled;
                return in;
            }
            if (!need(4)) {
                return in;
            }
            if (data[3] != 1) {
                in.type = Type::VrUnhandled;
                return in;
            }
            if (!need(36)) {
                return in;
            }
            in.type = Type::Haptic;
            in.hapticValue = static_cast<std::int64_t>(GetLe(data + 4, 8));
            for (int i = 0; i < 3; ++i) {
                in.haptic.values[i] = static_cast<std::int64_t>(GetLe(data + 12 + 8 * i, 8));
            }
            return in;
        default:
            // Client-side kinds 0 to 4 and any unknown number land here.
            in.type = Type::Unhandled;
            return in;
    }
}
