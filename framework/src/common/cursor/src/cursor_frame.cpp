/*
 * Parses cursor frame headers in two layouts chosen by the low four bits of the first byte, 3 or
 * 4, reading every field as little-endian. The parsed fields stay in the frame object, and
 * ToRecord copies them together with the payload into a record whose payload is never longer than
 * the frame holds.
 */
#include "cursor/src/cursor_frame.h"

#include <algorithm>

#include <fmt/format.h>

#include "logger/logger.h"

namespace {

// Builds the value from the last byte down to the first, so for the bytes 34 12 and bytes = 2 it
// returns 0x1234; bytes must not exceed 8.
std::uint64_t ReadLe(const std::uint8_t* at, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = (value << 8) | at[i];
    }
    return value;
}

// Six 4-byte fields at offsets 0 to 20; the hot spot coordinates are reinterpreted as signed, so
// the bytes FF FF FF FF give -1.
cursor_dxgi_pointer_shape_info_t ReadShapeInfo(const std::uint8_t* at) {
    cursor_dxgi_pointer_shape_info_t info;
    info.type = static_cast<std::uint32_t>(ReadLe(at, 4));
    info.width = static_cast<std::uint32_t>(ReadLe(at + 4, 4));
    info.height = static_cast<std::uint32_t>(ReadLe(at + 8, 4));
    info.pitch = static_cast<std::uint32_t>(ReadLe(at + 12, 4));
    info.hotSpotX = static_cast<std::int32_t>(static_cast<std::uint32_t>(ReadLe(at + 16, 4)));
    info.hotSpotY = static_cast<std::int32_t>(static_cast<std::uint32_t>(ReadLe(at + 20, 4)));
    return info;
}

}  // namespace

std::int64_t CursorFrame::parse_frame_header(const std::uint8_t* data, std::size_t size, bool /*first*/) {
    // Null or empty input gives version -1, which falls through to the unknown-version error.
    const int version = (data != nullptr && size > 0) ? (data[0] & 0x0F) : -1;
    if (version == 4 && size >= kV4HeaderSize) {
        const std::uint64_t word = ReadLe(data, 8);
        // The whole first byte is stored, high bits included; a first byte of 0x14 selects layout
        // 4 and stores 0x14.
        m_Version = data[0];
        m_ScreenIndex = data[1];
        // The flags and the 16-bit header value come from the first eight bytes read as one word,
        // so a third byte of 0x03 sets both visible and fullscreen.
        m_IsVisible = ((word >> 16) & 1) != 0;
        m_IsFullscreen = ((word >> 17) & 1) != 0;
        m_HeaderValue = static_cast<std::uint16_t>((word >> 18) & 0xFFFF);
        m_PayloadSize = ReadLe(data + 8, 4);
        m_ShapeInfo = ReadShapeInfo(data + 12);
        return static_cast<std::int64_t>(kV4HeaderSize);
    }
    if (version == 3 && size >= kV3HeaderSize) {
        // Only four bytes form the word here, so the flags sit at bits 8 and 9 and the 16-bit
        // value at bits 10 to 25.
        const std::uint64_t word = ReadLe(data, 4);
        m_Version = data[0];
        m_IsVisible = ((word >> 8) & 1) != 0;
        m_IsFullscreen = ((word >> 9) & 1) != 0;
        m_HeaderValue = static_cast<std::uint16_t>((word >> 10) & 0xFFFF);
        m_PayloadSize = ReadLe(data + 4, 4);
        // This layout carries no screen index, so the marker value is stored instead.
        m_ScreenIndex = kNoScreenIndex;
        m_ShapeInfo = ReadShapeInfo(data + 8);
        return static_cast<std::int64_t>(kV3HeaderSize);
    }
    if (version == 3 || version == 4) {
        KLOG_ERROR(": cursor_frame: short cursor header version {} ({} bytes)", version, size);
    } else {
        KLOG_ERROR(": cursor_frame: unknown cursor header version {}", version);
    }
    // -1 means no header was consumed; a too-short buffer with a known version and an unknown
    // version are told apart only in the log.
    return -1;
}

std::string CursorFrame::ToString() const {
    return fmt::format(" version: {} isVisible: {} isFullscreen: {} s:{}", static_cast<unsigned>(m_Version),
                       m_IsVisible ? 1 : 0, m_IsFullscreen ? 1 : 0, m_PayloadSize);
}

CursorFrameRecord CursorFrame::ToRecord() const {
    CursorFrameRecord record;
    record.version = m_Version;
    record.isVisible = m_IsVisible;
    record.isFullscreen = m_IsFullscreen;
    record.headerValue = m_HeaderValue;
    record.payloadSize = m_PayloadSize;
    record.screenIndex = m_ScreenIndex;
    record.shapeInfo = m_ShapeInfo;
    // Never more than the frame really holds, whatever the header says.
    const std::size_t size = static_cast<std::size_t>(
        std::min<std::uint64_t>(m_PayloadSize, static_cast<std::uint64_t>(GetPayloadSize())));
    record.payload.resize(size);
    if (size > 0) {
        // write fills the payload buffer and returns the byte count it copied; a zero or negative
        // count leaves the payload empty, and a header that claims 100 bytes on a frame holding 60
        // gives 60.
        const std::int64_t copied = write(record.payload.data(), size);
        record.payload.resize(copied > 0 ? static_cast<std::size_t>(copied) : 0);
    }
    return record;
}
