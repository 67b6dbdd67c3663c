#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/gpu/gpu_renderer.h"
#include "video/src/linux/painter_placement.h"
#include "video/src/video_painter.h"

// What the Linux renderer drives in each of its painters, on top of the
// VideoPainter operations. One present runs in two halves: Prepare on the
// rendering thread (take the newest picture, read or convert it), then
// Upload and Draw on the main loop while the rendering thread waits for
// them, then OnPresented on the rendering thread again: the halves never
// overlap. ReleaseTextures runs on the main loop too. The layout (transform, z-order) may be set from any
// thread; a lock keeps it.
class LinuxPainter : public VideoPainter {
  public:
    using Clock = std::chrono::steady_clock;

    ~LinuxPainter() override = default;

    // VideoPainter: layout, kept under the lock.
    std::uint64_t GetWidth() const override;
    std::uint64_t GetHeight() const override;
    std::int32_t GetZOrder() const override;
    bool UsesTransform() const override { return true; }
    const Matrix& GetTransform() const override;
    // A matrix that is no turn-and-scale placement is refused (logged); the
    // previous placement stays.
    void SetTransform(const Matrix& matrix, std::uint64_t width, std::uint64_t height) override;
    void SetZOrder(std::int32_t zOrder) override;
    void SetMaxFrameWait(std::int64_t milliseconds) override;
    std::int64_t GetMaxFrameWait() const;

    // Rendering thread. Takes what is new, waiting at most `waitMs` for a
    // picture when the painter has a picture source. True when the next
    // present must upload something.
    virtual bool Prepare(std::int64_t waitMs) = 0;
    // Whether Prepare may wait for pictures (the renderer lets one painter wait).
    virtual bool HasPictureSource() const { return false; }
    // Main loop. Makes the painter's texture current on `gpu` (whose
    // textures are those of `generation`) and uploads what Prepare took.
    // False when the upload failed: nothing of it may be shown.
    virtual bool Upload(KestroPlatform::GpuRenderer& gpu, std::uint64_t generation) = 0;
    // Main loop, after every painter's Upload: draws the last whole picture.
    virtual void Draw(KestroPlatform::GpuRenderer& gpu, std::int32_t outputWidth,
                      std::int32_t outputHeight) = 0;
    // After the present: the time from the picture's start to the present
    // when a new picture was shown by it, to be counted.
    virtual std::optional<std::chrono::milliseconds> OnPresented(Clock::time_point presentedAt) = 0;
    // Main loop: the painter leaves the renderer; its textures on `gpu`
    // (of `generation`) are destroyed.
    virtual void ReleaseTextures(KestroPlatform::GpuRenderer& gpu, std::uint64_t generation) = 0;

  protected:
    explicit LinuxPainter(std::int32_t zOrder) : m_ZOrder(zOrder) {}
    PainterPlacement GetPlacement() const;

  private:
    mutable std::mutex m_LayoutMutex;
    Matrix m_Transform{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    PainterPlacement m_Placement;
    std::uint64_t m_Width = 0;
    std::uint64_t m_Height = 0;
    std::int32_t m_ZOrder;
    std::int64_t m_MaxFrameWait = 50;
};

// One texture of a painter on the renderer's current device: made again
// when the device (its generation), the format or the size changes. Main
// loop only.
class PainterTexture {
  public:
    // The texture for this picture, or 0 when it cannot be made.
    KestroPlatform::TextureId Ensure(KestroPlatform::GpuRenderer& gpu, std::uint64_t generation,
                                     KestroPlatform::TextureFormat format, std::int32_t width,
                                     std::int32_t height);
    void Release(KestroPlatform::GpuRenderer& gpu, std::uint64_t generation);
    KestroPlatform::TextureId Get(std::uint64_t generation) const {
        return generation == m_Generation ? m_Id : 0;
    }

  private:
    KestroPlatform::TextureId m_Id = 0;
    std::uint64_t m_Generation = 0;
    KestroPlatform::TextureFormat m_Format = KestroPlatform::TextureFormat::Argb8888;
    std::int32_t m_Width = 0;
    std::int32_t m_Height = 0;
};
