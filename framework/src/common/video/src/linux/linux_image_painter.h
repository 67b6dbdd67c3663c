#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "video/src/linux/linux_painter.h"

// Draws one ARGB image at a position in window pixels, above the video (the
// remote cursor). The image and position may be set from any thread; the
// next present shows them. Alpha is blended.
class LinuxImagePainter : public LinuxPainter {
  public:
    static constexpr std::int32_t kZOrder = 100;
    // Largest image side accepted (a cursor is far smaller).
    static constexpr std::int32_t kMaxImageSide = 1024;

    LinuxImagePainter();

    bool Init() override { return true; }

    // Any thread. `pixels` holds `height` rows of `width` ARGB8888 pixels
    // (B, G, R, A in memory), `pitch` bytes apart. False for an image that
    // is empty, too large or shorter than its sizes say (nothing changes).
    bool SetImage(const std::uint8_t* pixels, std::size_t size, std::int32_t width, std::int32_t height,
                  std::int32_t pitch);
    // Any thread: top-left corner in window pixels.
    void SetPosition(std::int32_t x, std::int32_t y);
    void SetVisible(bool visible);

    bool Prepare(std::int64_t waitMs) override;
    bool Upload(KestroPlatform::GpuRenderer& gpu, std::uint64_t generation) override;
    void Draw(KestroPlatform::GpuRenderer& gpu, std::int32_t outputWidth, std::int32_t outputHeight) override;
    std::optional<std::chrono::milliseconds> OnPresented(Clock::time_point presentedAt) override;
    void ReleaseTextures(KestroPlatform::GpuRenderer& gpu, std::uint64_t generation) override;

  private:
    std::mutex m_Mutex;
    std::vector<std::uint8_t> m_Pending;  // packed rows
    std::int32_t m_PendingWidth = 0;
    std::int32_t m_PendingHeight = 0;
    bool m_ImageChanged = false;
    std::int32_t m_X = 0;
    std::int32_t m_Y = 0;
    bool m_Visible = true;
    bool m_Moved = false;

    // Rendering thread, then main loop.
    std::vector<std::uint8_t> m_Image;
    std::int32_t m_Width = 0;
    std::int32_t m_Height = 0;
    bool m_UploadPending = false;
    bool m_Shown = false;
    std::int32_t m_DrawX = 0;
    std::int32_t m_DrawY = 0;
    bool m_DrawVisible = true;
    PainterTexture m_Texture;
    std::uint64_t m_Generation = 0;
};
