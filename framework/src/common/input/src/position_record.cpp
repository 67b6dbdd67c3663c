/*
 * Decodes one position record from a byte buffer, checking the version byte first and then the
 * length that version needs.
 */
#include "input/src/position_record.h"

namespace {

// Assembles four bytes little-endian, starting from the highest byte: FE FF FF FF gives
// 0xFFFFFFFE, which reads as -2.
std::int32_t ReadI32(const std::uint8_t* at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | at[i];
    }
    return static_cast<std::int32_t>(value);
}

}  // namespace

PositionRecord::Result PositionRecord::Parse(const std::uint8_t* data, std::size_t size, PositionRecord& out) {
    if (data == nullptr || size == 0) {
        return Result::kTooShort;
    }
    const std::uint8_t version = data[0];
    // Version 255 is answered before any length check, so one byte is enough.
    if (version == kIgnoredVersion) {
        return Result::kIgnored;
    }
    if (version != 0 && version != 1) {
        return Result::kWrongVersion;
    }
    if (size < (version == 1 ? kV1Size : kV0Size)) {
        return Result::kTooShort;
    }
    out.version = version;
    out.x = ReadI32(data + 1);
    out.y = ReadI32(data + 5);
    // A version-0 record leaves out's sequence and stream index as they were.
    if (version == 1) {
        out.sequence = data[9];
        out.streamIndex = data[10];
    }
    return Result::kPosition;
}
