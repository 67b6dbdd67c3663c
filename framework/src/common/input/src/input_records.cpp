/*
 * Serialises input records into the fixed little-endian layout of InputModel. InputV0Record::write
 * checks for room, clears 18 bytes, lets the kind's WriteBody fill bytes 1-17 and then sets
 * version 0; the version-1 and version-2 templates build on that result. Every mouse-like kind,
 * wheels and relative moves included, goes through WriteMouseBody with its own dx, dy, mouseData
 * and flags.
 */
#include "input/src/input_records.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "logger/logger.h"

namespace {

// Little-endian: 0x12345678 becomes 78 56 34 12 at at[0..3]; the caller must leave four bytes
// free.
void PutU32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

constexpr std::uint32_t kMouseMove = 0x0001;
constexpr std::uint32_t kMouseAbsolute = 0x8000;
constexpr std::uint32_t kMouseWheel = 0x0800;
constexpr std::uint32_t kMouseHWheel = 0x1000;

constexpr std::uint8_t kKeyExtended = 0x01;
constexpr std::uint8_t kKeyDown = 0x02;
constexpr std::uint8_t kKeyVirtual = 0x04;

}  // namespace

void LogInputV0WriteFailure(std::int64_t result) {
    KLOG_ERROR("input: ({}) failed to write v0 header", result);
}

// Testing offset > capacity first keeps capacity - offset from wrapping around as unsigned. A
// missing body, a null buffer or a short buffer writes nothing and returns 0, which the version-1
// and version-2 writers log.
std::int64_t InputV0Record::write(std::uint8_t* buffer, std::size_t capacity, std::size_t offset) {
    if (!HasBody() || buffer == nullptr || offset > capacity || capacity - offset < kV0Size) {
        return 0;
    }
    std::uint8_t* record = buffer + offset;
    std::memset(record, 0, kV0Size);
    WriteBody(record);
    // Set after WriteBody so the version byte is 0 whatever a body writes; the version-1 and
    // version-2 writers overwrite it afterwards.
    record[0] = 0;
    return static_cast<std::int64_t>(kV0Size);
}

// dx goes at bytes 2-5, dy at 6-9, mouseData at 10-13 and flags at 14-17; negative dx and dy go
// out in two's complement, e.g. -1 as FF FF FF FF.
void InputV0Record::WriteMouseBody(std::uint8_t* record, std::int32_t dx, std::int32_t dy, std::uint32_t mouseData,
                                   std::uint32_t flags) {
    record[1] = kKindMouse;
    PutU32(record + 2, static_cast<std::uint32_t>(dx));
    PutU32(record + 6, static_cast<std::uint32_t>(dy));
    PutU32(record + 10, mouseData);
    PutU32(record + 14, flags);
}

void ConnectInputV0Model::WriteBody(std::uint8_t* record) const { record[1] = kKindConnect; }

void PingInputV0Model::WriteBody(std::uint8_t* record) const { record[1] = kKindPing; }

void VirtualKeyInputV0Model::WriteBody(std::uint8_t* record) const {
    record[1] = kKindKey;
    record[2] = m_KeyCode;
    record[3] = static_cast<std::uint8_t>(kKeyVirtual | (m_Down ? kKeyDown : 0));
}

void ScancodeInputV0Model::WriteBody(std::uint8_t* record) const {
    record[1] = kKindKey;
    record[2] = m_Code;
    // A constructor code of 0x11D arrives here as m_Code 0x1D with m_Extended true, so byte 3
    // holds the extended bit, plus the down bit when pressed.
    record[3] = static_cast<std::uint8_t>((m_Extended ? kKeyExtended : 0) | (m_Down ? kKeyDown : 0));
}

void UnicodeInputV0Model::WriteBody(std::uint8_t* record) const {
    record[1] = kKindUnicode;
    PutU32(record + 2, m_Code);
    record[6] = m_Down ? 1 : 0;
}

void AbsoluteMouseInputV0Model::WriteBody(std::uint8_t* record) const {
    // Zero extension: x 65535 is 0x0000FFFF, never negative.
    WriteMouseBody(record, static_cast<std::int32_t>(m_X), static_cast<std::int32_t>(m_Y), 0,
                   kMouseAbsolute | kMouseMove);
}

// Left, right and middle each have their own down and up value; X1 and X2 share one pair and are
// told apart only by mouseData 1 or 2.
std::uint32_t MouseButtonInputV0Model::ButtonFlags(std::uint32_t button, bool down) {
    switch (button) {
        case kMouseButtonLeft:
            return down ? 0x0002 : 0x0004;
        case kMouseButtonRight:
            return down ? 0x0008 : 0x0010;
        case kMouseButtonMiddle:
            return down ? 0x0020 : 0x0040;
        case kMouseButtonX1:
        case kMouseButtonX2:
            return down ? 0x0080 : 0x0100;
        default:
            return 0;
    }
}

void MouseButtonInputV0Model::WriteBody(std::uint8_t* record) const {
    std::uint32_t mouseData = 0;
    if (m_Button == kMouseButtonX1) {
        mouseData = 1;
    } else if (m_Button == kMouseButtonX2) {
        mouseData = 2;
    }
    WriteMouseBody(record, m_X, m_Y, mouseData, ButtonFlags(m_Button, m_Down) | kMouseAbsolute);
}

// Examples: 2.9 gives 2, -2.9 gives -2, 1e12 gives INT32_MAX and -inf gives INT32_MIN.
std::int32_t ScrollWheelInputV0Record::WheelData(double amount) {
    if (std::isnan(amount)) {
        return 0;
    }
    const double truncated = std::trunc(amount);
    if (truncated >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (truncated <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(truncated);
}

void ScrollWheelInputV0Record::WriteWheel(std::uint8_t* record, std::uint32_t flags) const {
    // A negative amount is written in two's complement, e.g. -120 as 0xFFFFFF88; HasBody keeps an
    // amount of exactly 0 from being written at all.
    WriteMouseBody(record, 0, 0, static_cast<std::uint32_t>(WheelData(m_Amount)), flags);
}

void HorScrollWheelInputV0Model::WriteBody(std::uint8_t* record) const { WriteWheel(record, kMouseHWheel); }

void VertScrollWheelInputV0Model::WriteBody(std::uint8_t* record) const { WriteWheel(record, kMouseWheel); }

void RelativeMouseInputBaseModel::Add(std::int32_t dx, std::int32_t dy) {
    // Sums are formed in 64 bits so they cannot overflow before clamping: INT32_MAX plus 1 stays
    // INT32_MAX.
    auto saturate = [](std::int64_t v) {
        if (v > std::numeric_limits<std::int32_t>::max()) {
            return std::numeric_limits<std::int32_t>::max();
        }
        if (v < std::numeric_limits<std::int32_t>::min()) {
            return std::numeric_limits<std::int32_t>::min();
        }
        return static_cast<std::int32_t>(v);
    };
    m_Dx = saturate(static_cast<std::int64_t>(m_Dx) + dx);
    m_Dy = saturate(static_cast<std::int64_t>(m_Dy) + dy);
}

void RelativeMouseInputV0Model::WriteBody(std::uint8_t* record) const {
    WriteMouseBody(record, m_Dx, m_Dy, 0, kMouseMove);
}
