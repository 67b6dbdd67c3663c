#pragma once

#include <cstdint>
#include <vector>

// Pointer shape information as the streamer's capture describes it (the
// layout of the Windows output-duplication pointer shape info), 24 bytes on
// the wire, little-endian.
struct cursor_dxgi_pointer_shape_info_t {
    std::uint32_t type = 0;  // 1 monochrome, 2 colour, 4 masked colour
    std::uint32_t width = 0;
    std::uint32_t height = 0;  // monochrome: the cursor's height; the payload holds two masks
    std::uint32_t pitch = 0;   // bytes per payload row
    std::int32_t hotSpotX = 0;
    std::int32_t hotSpotY = 0;

    bool operator==(const cursor_dxgi_pointer_shape_info_t&) const = default;
};

// Shape types.
constexpr std::uint32_t kCursorShapeMonochrome = 1;
constexpr std::uint32_t kCursorShapeColor = 2;
constexpr std::uint32_t kCursorShapeMaskedColor = 4;

// One received cursor, header fields and payload, as the processor takes it.
// The framed channels fill it from a CursorFrame; the QUIC road fills it from
// a cursor message.
struct CursorFrameRecord {
    std::uint8_t version = 0;
    bool isVisible = false;
    bool isFullscreen = false;
    std::uint16_t headerValue = 0;
    std::uint64_t payloadSize = 0;
    std::uint8_t screenIndex = 255;
    cursor_dxgi_pointer_shape_info_t shapeInfo;
    std::vector<std::uint8_t> payload;
};
