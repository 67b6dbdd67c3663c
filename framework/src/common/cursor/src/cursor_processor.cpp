/*
 * Turns a CursorFrameRecord into 32-bit pixels with alpha in the top byte. process() handles the
 * cases in order: an empty payload (hidden cursor), then zero sizes and unknown types, then
 * Validate. Validate checks that the payload covers what the converter reads, so it must run
 * before any converter. The converter chosen by the shape type fills `pixels` and reports whether
 * any pixel is opaque. The callback then gets either those pixels or a hidden cursor with an empty
 * vector.
 */
#include "cursor/src/cursor_processor.h"

#include <cstring>

#include "logger/logger.h"

namespace {

// kAlphaMask and kOpaqueBlack have the same value: the first is used to test alpha, the second is
// stored as a pixel.
constexpr std::uint32_t kAlphaMask = 0xFF000000u;
constexpr std::uint32_t kOpaqueBlack = 0xFF000000u;
constexpr std::uint32_t kOpaqueWhite = 0xFFFFFFFFu;

// The first H × P payload bytes as (H × P) / 4 words, in host order of the
// payload's little-endian 32-bit pixels.
std::vector<std::uint32_t> CopyWords(const CursorFrameRecord& record) {
    // For colour types Validate has ensured the payload holds at least h × pitch bytes, so reading
    // bytes / 4 words stays inside it.
    const std::size_t bytes =
        static_cast<std::size_t>(record.shapeInfo.height) * static_cast<std::size_t>(record.shapeInfo.pitch);
    std::vector<std::uint32_t> words(bytes / 4);
    const std::uint8_t* p = record.payload.data();
    for (std::size_t i = 0; i < words.size(); ++i, p += 4) {
        // Built byte by byte so the little-endian wire order gives the same value on any host.
        words[i] = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                   (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    }
    return words;
}

}  // namespace

bool CursorProcessor::Validate(const CursorFrameRecord& record) {
    const auto& info = record.shapeInfo;
    // Widened to 64 bits so 2 × h × pitch cannot overflow: with h at most 1024 and pitch at most
    // 2^32 − 1, the product stays below 2^43.
    const std::uint64_t w = info.width;
    const std::uint64_t h = info.height;
    const std::uint64_t pitch = info.pitch;
    const std::uint64_t have = record.payload.size();
    const char* reason = nullptr;
    if (w > kMaxDimension || h > kMaxDimension) {
        reason = "too large";
    } else if (info.type == kCursorShapeMonochrome) {
        // A monochrome row needs one bit per pixel, rounded up: a width of 32 needs 4 bytes, a
        // width of 33 needs 5.
        if (pitch < (w + 7) / 8) {
            reason = "pitch below the row";
        } else if (have < 2 * h * pitch) {
            reason = "payload shorter than the masks";
        }
    } else if (pitch < 4 * w) {
        reason = "pitch below the row";
    } else if (have < h * pitch) {
        reason = "payload shorter than the image";
    }
    if (reason == nullptr) {
        return true;
    }
    // Every drop is counted, but only the drops the throttle lets through are logged; `suppressed`
    // reports how many went unlogged before this one.
    ++m_Dropped;
    std::uint64_t suppressed = 0;
    if (m_Throttle.Allow(suppressed)) {
        KLOG_ERROR("cursor: dropped a type {} shape {}x{} pitch {} with {} payload bytes: {} ({} more dropped)",
                   info.type, w, h, pitch, have, reason, suppressed);
    }
    return false;
}

void CursorProcessor::process(CursorFrameRecord& record) {
    if (record.isVisible && record.payload.empty()) {
        KLOG_ERROR("cursor: error, frame is visible but size is 0");
        return;
    }
    // A hidden cursor still reaches the callback, with no pixels.
    if (record.payload.empty()) {
        m_Callback(false, record.screenIndex, {}, record.shapeInfo);
        return;
    }
    const auto& info = record.shapeInfo;
    if (info.height == 0 || info.width == 0) {
        KLOG_ERROR("cursor: error, frame height or width was zero... [{},{}]", info.height, info.width);
        return;
    }
    // Unknown types return without a callback and are not counted in m_Dropped.
    if (info.type != kCursorShapeMonochrome && info.type != kCursorShapeColor &&
        info.type != kCursorShapeMaskedColor) {
        return;
    }
    if (!Validate(record)) {
        return;
    }
    std::vector<std::uint32_t> pixels;
    bool visible = false;
    switch (info.type) {
        case kCursorShapeMaskedColor:
            visible = ConvertMasked(record, pixels);
            break;
        case kCursorShapeColor:
            visible = CheckColor(record, pixels);
            break;
        default:
            visible = ConvertMonochrome(record, pixels);
            break;
    }
    // A shape with no opaque pixel is reported as hidden, whatever the header's visible flag says.
    if (visible) {
        m_Callback(record.isVisible, record.screenIndex, std::move(pixels), record.shapeInfo);
    } else {
        m_Callback(false, record.screenIndex, {}, record.shapeInfo);
    }
}

bool CursorProcessor::CheckColor(const CursorFrameRecord& record, std::vector<std::uint32_t>& pixels) const {
    pixels = CopyWords(record);
    const std::size_t w = record.shapeInfo.width;
    const std::size_t pitch = record.shapeInfo.pitch;
    for (std::size_t r = 0; r < record.shapeInfo.height; ++r) {
        // The row start in words. The whole 32-bit word is taken from the source pitch, not from
        // width.
        const std::size_t start = (r * pitch) / 4;
        for (std::size_t x = 0; x < w; ++x) {
            if ((pixels[start + x] & kAlphaMask) != 0) {
                return true;
            }
        }
    }
    pixels.clear();
    return false;
}

bool CursorProcessor::ConvertMasked(const CursorFrameRecord& record, std::vector<std::uint32_t>& pixels) const {
    pixels = CopyWords(record);
    const std::size_t w = record.shapeInfo.width;
    const std::size_t pitch = record.shapeInfo.pitch;
    std::size_t visible = 0;
    for (std::size_t r = 0; r < record.shapeInfo.height; ++r) {
        const std::size_t start = (r * pitch) / 4;
        for (std::size_t x = 0; x < w; ++x) {
            std::uint32_t& v = pixels[start + x];
            // The top byte is the mask. For example, 0x00123456 becomes 0xFF123456. 0xFFFFFFFF
            // becomes 0xFF000000. 0xFF123456 becomes 0.
            if (v < 0x01000000u) {
                v |= kAlphaMask;  // the colour, opaque
            } else if ((v & 0x00FFFFFFu) == 0x00FFFFFFu) {
                v = kOpaqueBlack;  // inverts the screen: shown as black
            } else {
                v = 0;  // the screen shows through
            }
            if ((v & kAlphaMask) != 0) {
                ++visible;
            }
        }
    }
    if (visible == 0) {
        pixels.clear();
        return false;
    }
    return true;
}

bool CursorProcessor::ConvertMonochrome(CursorFrameRecord& record, std::vector<std::uint32_t>& pixels) const {
    auto& info = record.shapeInfo;
    const std::size_t w = info.width;
    const std::size_t h = info.height;
    const std::size_t pitch = info.pitch;
    // Both masks must be exactly what the header announced.
    if (static_cast<std::uint64_t>(h) * pitch * 2 != record.payloadSize) {
        return false;
    }
    // The output is packed at w pixels per row, not the source pitch.
    pixels.assign(w * h, 0);
    const std::uint8_t* andMask = record.payload.data();
    const std::uint8_t* xorMask = andMask + h * pitch;
    bool any = false;
    // A mark only fills a pixel that is still empty, so it never covers a drawn pixel. A later
    // drawn pixel does overwrite a mark.
    auto mark = [&](std::size_t x, std::size_t y) {
        std::uint32_t& p = pixels[y * w + x];
        if (p == 0) {
            p = kOpaqueWhite;
        }
    };
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            // Bits are read most significant first: x = 0 tests 0x80 of byte 0, and x = 9 tests
            // 0x40 of byte 1.
            const std::uint8_t bit = static_cast<std::uint8_t>(0x80u >> (x % 8));
            const bool a = (andMask[y * pitch + x / 8] & bit) != 0;
            const bool c = (xorMask[y * pitch + x / 8] & bit) != 0;
            if (a && !c) {
                continue;  // the screen shows through: nothing drawn, nothing marked
            }
            // AND 0 with XOR 1 gives white. AND 0 with XOR 0, and AND 1 with XOR 1, give black.
            pixels[y * w + x] = (!a && c) ? kOpaqueWhite : kOpaqueBlack;
            // A thin white edge on the upper and left sides of what is drawn.
            if (y >= 2) {
                mark(x, y - 1);
            } else if (y + 1 < h) {
                mark(x, y + 1);
            }
            if (x >= 2) {
                mark(x - 1, y);
            } else if (x + 1 < w) {
                mark(x + 1, y);
            }
        }
    }
    // This writes through the caller's record, so the shapeInfo passed to the callback matches the
    // packed pixels.
    info.pitch = static_cast<std::uint32_t>(w * 4);
    for (std::uint32_t p : pixels) {
        if ((p & kAlphaMask) != 0) {
            any = true;
            break;
        }
    }
    if (!any) {
        pixels.clear();
    }
    return any;
}
