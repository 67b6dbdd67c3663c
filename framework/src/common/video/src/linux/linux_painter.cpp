/*
 * Keeps a painter's layout under one mutex for any thread, and gives each painter a texture that
 * follows the renderer's device generation. PainterTexture makes its texture again only when the
 * generation, format or size changes.
 */
#include "video/src/linux/linux_painter.h"

#include "logger/logger.h"

std::uint64_t LinuxPainter::GetWidth() const {
    std::lock_guard lock(m_LayoutMutex);
    return m_Width;
}

std::uint64_t LinuxPainter::GetHeight() const {
    std::lock_guard lock(m_LayoutMutex);
    return m_Height;
}

std::int32_t LinuxPainter::GetZOrder() const {
    std::lock_guard lock(m_LayoutMutex);
    return m_ZOrder;
}

const VideoPainter::Matrix& LinuxPainter::GetTransform() const {
    std::lock_guard lock(m_LayoutMutex);
    return m_Transform;
}

void LinuxPainter::SetTransform(const Matrix& matrix, std::uint64_t width, std::uint64_t height) {
    // The placement is worked out before the lock is taken; the size is stored even when the
    // matrix is refused.
    const auto placement = PainterPlacement::FromMatrix(matrix);
    std::lock_guard lock(m_LayoutMutex);
    m_Width = width;
    m_Height = height;
    if (!placement) {
        KLOG_ERROR("painter: transform is not a turn by quarters and a scale, placement kept");
        return;
    }
    m_Transform = matrix;
    m_Placement = *placement;
}

void LinuxPainter::SetZOrder(std::int32_t zOrder) {
    std::lock_guard lock(m_LayoutMutex);
    m_ZOrder = zOrder;
}

void LinuxPainter::SetMaxFrameWait(std::int64_t milliseconds) {
    std::lock_guard lock(m_LayoutMutex);
    // A negative wait is stored as 0.
    m_MaxFrameWait = milliseconds < 0 ? 0 : milliseconds;
}

std::int64_t LinuxPainter::GetMaxFrameWait() const {
    std::lock_guard lock(m_LayoutMutex);
    return m_MaxFrameWait;
}

PainterPlacement LinuxPainter::GetPlacement() const {
    std::lock_guard lock(m_LayoutMutex);
    return m_Placement;
}

// Reuses the texture while format and size match; a 32x32 image followed by a 48x48 one destroys
// the first and creates another.
KestroPlatform::TextureId PainterTexture::Ensure(KestroPlatform::GpuRenderer& gpu, std::uint64_t generation,
                                                 KestroPlatform::TextureFormat format, std::int32_t width,
                                                 std::int32_t height) {
    if (m_Generation != generation) {
        // The textures of an earlier device went with it.
        m_Id = 0;
        m_Generation = generation;
    }
    if (m_Id != 0 && m_Format == format && m_Width == width && m_Height == height) {
        return m_Id;
    }
    if (m_Id != 0) {
        gpu.DestroyTexture(m_Id);
    }
    // A failed creation leaves 0, so the next call tries again.
    m_Id = gpu.CreateTexture(format, width, height);
    m_Format = format;
    m_Width = width;
    m_Height = height;
    return m_Id;
}

void PainterTexture::Release(KestroPlatform::GpuRenderer& gpu, std::uint64_t generation) {
    // A texture of an earlier generation went with its device and is not destroyed; the id is
    // cleared either way.
    if (m_Id != 0 && m_Generation == generation) {
        gpu.DestroyTexture(m_Id);
    }
    m_Id = 0;
}
