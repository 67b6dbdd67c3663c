/*
 * Keeps one ARGB image, its position and visibility under a mutex for any thread to set. Prepare
 * swaps the newest image in and snapshots the position; Upload copies it into a blended texture
 * and Draw places it at its own size.
 */
#include "video/src/linux/linux_image_painter.h"

#include <cstring>

LinuxImagePainter::LinuxImagePainter() : LinuxPainter(kZOrder) {}

bool LinuxImagePainter::SetImage(const std::uint8_t* pixels, std::size_t size, std::int32_t width,
                                 std::int32_t height, std::int32_t pitch) {
    if (pixels == nullptr || width <= 0 || height <= 0 || width > kMaxImageSide || height > kMaxImageSide ||
        pitch < width * 4) {
        return false;
    }
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    // The last row needs only `width * 4` bytes: width 32, height 32, pitch 256 needs 256 * 31 +
    // 128 = 8064 bytes.
    const std::size_t needed =
        static_cast<std::size_t>(pitch) * static_cast<std::size_t>(height - 1) + rowBytes;
    if (size < needed) {
        return false;
    }
    // Packed outside the lock, `width * 4` bytes per row, the pitch Upload passes.
    std::vector<std::uint8_t> packed(rowBytes * static_cast<std::size_t>(height));
    for (std::int32_t row = 0; row < height; ++row) {
        std::memcpy(packed.data() + rowBytes * static_cast<std::size_t>(row),
                    pixels + static_cast<std::size_t>(pitch) * static_cast<std::size_t>(row), rowBytes);
    }
    std::lock_guard lock(m_Mutex);
    m_Pending = std::move(packed);
    m_PendingWidth = width;
    m_PendingHeight = height;
    m_ImageChanged = true;
    return true;
}

void LinuxImagePainter::SetPosition(std::int32_t x, std::int32_t y) {
    std::lock_guard lock(m_Mutex);
    // m_Moved stays set until Prepare clears it; setting the same position leaves it unset.
    m_Moved = m_Moved || x != m_X || y != m_Y;
    m_X = x;
    m_Y = y;
}

void LinuxImagePainter::SetVisible(bool visible) {
    std::lock_guard lock(m_Mutex);
    m_Moved = m_Moved || visible != m_Visible;
    m_Visible = visible;
}

bool LinuxImagePainter::Prepare(std::int64_t waitMs) {
    (void)waitMs;
    std::lock_guard lock(m_Mutex);
    // An upload that failed on the last present counts as a change, so it is tried again.
    bool changed = m_Moved || m_UploadPending;
    m_Moved = false;
    // Copies for the main loop, which reads them without the lock.
    m_DrawX = m_X;
    m_DrawY = m_Y;
    m_DrawVisible = m_Visible;
    if (m_ImageChanged) {
        m_ImageChanged = false;
        m_Image.swap(m_Pending);
        m_Width = m_PendingWidth;
        m_Height = m_PendingHeight;
        m_UploadPending = true;
        changed = true;
    }
    return changed;
}

bool LinuxImagePainter::Upload(KestroPlatform::GpuRenderer& gpu, std::uint64_t generation) {
    if (generation != m_Generation) {
        m_Generation = generation;
        m_Shown = false;
        // A new generation means the last device's textures are gone; any image held is uploaded
        // again.
        m_UploadPending = m_UploadPending || m_Width > 0;
    }
    if (!m_UploadPending) {
        return true;
    }
    const KestroPlatform::TextureId texture =
        m_Texture.Ensure(gpu, generation, KestroPlatform::TextureFormat::Argb8888, m_Width, m_Height);
    if (texture == 0 || !gpu.UpdateArgbTexture(texture, m_Image.data(), m_Width * 4)) {
        // m_UploadPending stays set, so the next Upload retries; nothing is drawn meanwhile.
        m_Shown = false;
        return false;
    }
    gpu.SetBlend(texture, true);
    m_UploadPending = false;
    m_Shown = true;
    return true;
}

void LinuxImagePainter::Draw(KestroPlatform::GpuRenderer& gpu, std::int32_t outputWidth,
                             std::int32_t outputHeight) {
    (void)outputWidth;
    (void)outputHeight;
    const KestroPlatform::TextureId texture = m_Texture.Get(m_Generation);
    if (!m_Shown || !m_DrawVisible || texture == 0) {
        return;
    }
    gpu.Draw(texture, KestroPlatform::GpuRect{m_DrawX, m_DrawY, m_Width, m_Height}, 0.0);
}

std::optional<std::chrono::milliseconds> LinuxImagePainter::OnPresented(Clock::time_point presentedAt) {
    (void)presentedAt;
    // The image never counts as a new picture for present-time figures.
    return std::nullopt;
}

void LinuxImagePainter::ReleaseTextures(KestroPlatform::GpuRenderer& gpu, std::uint64_t generation) {
    m_Texture.Release(gpu, generation);
    m_Shown = false;
    // If the painter returns, a held image is uploaded again.
    m_UploadPending = m_Width > 0;
}
