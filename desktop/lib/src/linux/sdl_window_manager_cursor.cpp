// SdlWindowManager's pointer: the remote cursor image, its visibility and
// the mouse mode. Main thread.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "linux/sdl_window_manager.h"
#include "logger/logger.h"

namespace QOZ {

namespace {

// Every cursor pixel is four bytes, both in the incoming rows and in the packed rows handed to the
// window system.
constexpr std::size_t kBytesPerPixel = 4;

// Compares every geometry field; together with the byte and scale comparisons it lets an unchanged
// cursor skip the rebuild.
bool SameInfo(const CursorImageInfo& a, const CursorImageInfo& b) {
    return a.width == b.width && a.height == b.height && a.bytesPerRow == b.bytesPerRow && a.hotX == b.hotX &&
           a.hotY == b.hotY;
}

}  // namespace

// Builds a description with tightly packed rows (width times four bytes). The unsigned hot spot is
// clamped to INT32_MAX so the cast cannot wrap to a negative value. Such a clamped hot spot is
// still refused by the other overload, because no side may exceed kMaxCursorSide. The result of
// that overload is dropped here.
void SdlWindowManager::SetCursorImage(const std::vector<uint8_t>& image, float scaleX, float scaleY,
                                      const CursorValues& values) {
    CursorImageInfo info;
    info.width = values.width;
    info.height = values.height;
    info.bytesPerRow = values.width * kBytesPerPixel;
    info.hotX = static_cast<int32_t>(std::min<uint32_t>(values.hotspotX, INT32_MAX));
    info.hotY = static_cast<int32_t>(std::min<uint32_t>(values.hotspotY, INT32_MAX));
    SetCursorImage(image, scaleX, scaleY, info);
}

// False for an unknown window id as well as for a pointer outside the window.
bool SdlWindowManager::IsCursorInWindow(int32_t windowId) {
    const Window* window = Find(windowId);
    return window != nullptr && window->pointerInside;
}

bool SdlWindowManager::SetCursorImage(const std::vector<uint8_t>& bytes, float scaleX, float scaleY,
                                      const CursorImageInfo& info) {
    // An empty image counts as success: nothing is built and the cached cursor stays as it was.
    if (info.width == 0 || info.height == 0) {
        return true;
    }
    // The description comes from the far side: it must fit the bytes.
    if (info.width > kMaxCursorSide || info.height > kMaxCursorSide ||
        info.bytesPerRow < info.width * kBytesPerPixel ||
        bytes.size() < static_cast<std::size_t>(info.bytesPerRow) * info.height || info.hotX < 0 || info.hotY < 0 ||
        static_cast<uint32_t>(info.hotX) >= info.width || static_cast<uint32_t>(info.hotY) >= info.height) {
        KLOG_ERROR("Cursor image refused: {}x{}, {} bytes per row, hot spot ({}, {}), {} bytes", info.width,
                   info.height, info.bytesPerRow, info.hotX, info.hotY, bytes.size());
        // A refused image leaves the cached bytes, info, scale and cursorShape untouched.
        return false;
    }
    // The scale of the longer side's axis is used for both axes; a square image takes scaleY. For
    // example, 32x24 with scaleX 2 and scaleY 1.5 uses 2.
    const float scale = info.width > info.height ? scaleX : scaleY;
    // isfinite rejects NaN and infinity; zero and negative scales are rejected after that.
    if (!std::isfinite(scale) || scale <= 0.0f) {
        KLOG_ERROR("Cursor scale {} refused", scale);
        return false;
    }
    // The sides are rounded to the nearest pixel: 32 at scale 1.5 gives 48, and 3 at scale 0.1
    // gives 0.
    const auto width = static_cast<int64_t>(std::lround(info.width * scale));
    const auto height = static_cast<int64_t>(std::lround(info.height * scale));
    // Checked again after scaling, because a large scale can exceed the side limit and a tiny one
    // can round a side to zero.
    if (width <= 0 || height <= 0 || width > kMaxCursorSide || height > kMaxCursorSide) {
        KLOG_ERROR("Cursor image refused at scale {}: {}x{}", scale, width, height);
        return false;
    }
    // The comparison uses exact float equality and the full unscaled input bytes, so only a repeat
    // of the same call is skipped.
    if (scale == lastCursorScale && SameInfo(info, lastCursorInfo) && bytes == lastCursorBytes) {
        return true;
    }
    // Nearest-pixel scaling into tightly packed rows.
    std::vector<uint8_t> scaled(static_cast<std::size_t>(width * height) * kBytesPerPixel);
    for (int64_t y = 0; y < height; ++y) {
        // Each target row reads the source row y/scale, truncated; the min keeps that index inside
        // the source image.
        const auto sourceY = std::min<int64_t>(info.height - 1, static_cast<int64_t>(y / scale));
        for (int64_t x = 0; x < width; ++x) {
            const auto sourceX = std::min<int64_t>(info.width - 1, static_cast<int64_t>(x / scale));
            // The source offset uses bytesPerRow, which may include padding, while the target
            // offset uses width times four with no padding.
            const std::size_t from = static_cast<std::size_t>(sourceY) * info.bytesPerRow +
                                     static_cast<std::size_t>(sourceX) * kBytesPerPixel;
            const std::size_t to = static_cast<std::size_t>(y * width + x) * kBytesPerPixel;
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(from), kBytesPerPixel,
                        scaled.begin() + static_cast<std::ptrdiff_t>(to));
        }
    }
    // The hot spot is scaled, truncated and kept on the last pixel. For example, hotX 31 at scale
    // 1.5 becomes 46 in a 48-wide image.
    const auto hotX = std::min<int32_t>(static_cast<int32_t>(width) - 1, static_cast<int32_t>(info.hotX * scale));
    const auto hotY = std::min<int32_t>(static_cast<int32_t>(height) - 1, static_cast<int32_t>(info.hotY * scale));
    // When the window system refuses, the cache is not updated, so an identical later call tries
    // again.
    if (!windows.SetCursorImage(scaled, static_cast<int32_t>(width), static_cast<int32_t>(height), hotX, hotY)) {
        KLOG_ERROR("The window system refused the cursor image");
        return false;
    }
    // The unscaled input is cached, because the skip test above compares against the input and not
    // against the scaled image.
    lastCursorBytes = bytes;
    lastCursorInfo = info;
    lastCursorScale = scale;
    // Records the size and hot spot that were actually installed, after scaling.
    cursorShape = CursorShape{static_cast<int32_t>(width), static_cast<int32_t>(height), hotX, hotY};
    return true;
}

// An unchanged request returns true at once, even when no main window exists.
bool SdlWindowManager::SetCursorVisibility(bool visible) {
    if (visible == remoteCursorVisible) {
        return true;
    }
    const Window* main = Find(mainWindowId);
    // With the main window missing or hidden, the request fails and remoteCursorVisible keeps its
    // old value, so a later call can apply it.
    if (main == nullptr || !main->visible) {
        return false;
    }
    remoteCursorVisible = visible;
    // In locked mode the pointer stays hidden: the remote cursor is drawn
    // with the picture.
    if (mouseMode != MouseUserState::Locked) {
        windows.ShowCursor(visible);
    }
    return true;
}

void SdlWindowManager::SetMouseMode(MouseUserState mode) {
    if (mode == mouseMode) {
        return;
    }
    mouseMode = mode;
    const bool locked = mode == MouseUserState::Locked;
    // A failed switch is only logged; mouseMode has already changed, and the system cursor is
    // still updated below.
    if (!windows.SetRelativePointer(locked)) {
        KLOG_ERROR("Relative pointer mode could not be {}", locked ? "entered" : "left");
    }
    // Entering locked mode hides the system cursor; leaving it restores whatever remote visibility
    // was last accepted.
    windows.ShowCursor(!locked && remoteCursorVisible);
}

}  // namespace QOZ
