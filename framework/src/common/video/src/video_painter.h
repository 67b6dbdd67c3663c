#pragma once

#include <array>
#include <cstdint>

// Draws one video stream into its window's renderer. Implemented by the
// platform's painters; the pipeline prepares it with Init.
class VideoPainter {
  public:
    using Matrix = std::array<float, 16>;  // column-major 4 x 4

    virtual ~VideoPainter() = default;

    virtual bool Init() = 0;
    virtual std::uint64_t GetWidth() const = 0;
    virtual std::uint64_t GetHeight() const = 0;
    virtual std::int32_t GetZOrder() const = 0;
    virtual bool UsesTransform() const = 0;
    virtual const Matrix& GetTransform() const = 0;
    virtual void SetTransform(const Matrix& matrix, std::uint64_t width, std::uint64_t height) = 0;
    virtual void SetViewport(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height, float scale) {
        (void)x;
        (void)y;
        (void)width;
        (void)height;
        (void)scale;
    }
    virtual void SetZOrder(std::int32_t zOrder) = 0;
    // How long a tick waits for a new picture.
    virtual void SetMaxFrameWait(std::int64_t milliseconds) = 0;
};
