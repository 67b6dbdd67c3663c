// The browser's screenshots (PNG, alpha kept) turned into the viewer's
// frame format: premultiplied BGRA, rows of width × 4 bytes, written into a
// buffer the caller owns. The size comes from the image and is checked
// against the view and the buffer before a single byte is written.
// Pure: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace KestroPlatform {

// Largest side a frame may have.
inline constexpr uint32_t kMaxFrameSide = 8192;

enum class PngFrameError : uint8_t { None, NotPng, TooLarge, NoRoom, Corrupt };

std::string_view PngFrameErrorName(PngFrameError error);

struct PngFrame {
    PngFrameError error = PngFrameError::None;
    uint32_t width = 0;
    uint32_t height = 0;
};

// Decodes `png` into `target`. The image may be at most `maxWidth` ×
// `maxHeight` (and kMaxFrameSide on each side), and must fit `target`.
PngFrame DecodePngFrame(std::span<const uint8_t> png, uint32_t maxWidth, uint32_t maxHeight,
                        std::span<uint8_t> target);

}  // namespace KestroPlatform
