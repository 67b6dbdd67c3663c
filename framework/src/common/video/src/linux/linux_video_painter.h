#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "video/src/linux/linux_painter.h"
#include "video/src/soft_video_buffer.h"
#include "video/src/video_buffers_index.h"
#include "video/src/video_frame_stats.h"
#include "video/src/video_painter_interface.h"

struct SwsContext;

// Shows the decoder's pictures: takes the newest one from the buffers index
// and draws it as one texture. 4:2:0 pictures become IYUV or NV12 textures,
// uploaded straight from the decoder's planes when it can give them and
// otherwise (hardware pictures, 10-bit pictures the holder converts) from
// one copy into staging planes; 4:4:4 pictures (three planes or NV24) are
// converted to ARGB. A picture that cannot be read, has planes that do not
// fit its format, or is larger than the device's largest texture is not
// shown: the last whole picture stays, and the case is counted.
//
// SetBuffers on the decoding thread (at the decoder's Init, before the
// first picture); the presentation halves as LinuxPainter says.
class LinuxVideoPainter : public LinuxPainter, public SoftVideoBufferHandler {
  public:
    static constexpr std::int32_t kZOrder = 0;
    // Largest picture side accepted before the device tells its own limit.
    static constexpr std::int32_t kDefaultMaxPictureSide = 16384;

    LinuxVideoPainter(std::unique_ptr<VideoPainterInterface> painterInterface,
                      std::shared_ptr<VideoBuffersIndex> index);
    ~LinuxVideoPainter() override;
    LinuxVideoPainter(const LinuxVideoPainter&) = delete;
    LinuxVideoPainter& operator=(const LinuxVideoPainter&) = delete;

    bool Init() override { return true; }
    void SetBuffers(const std::vector<std::shared_ptr<SoftVideoBuffer>>& buffers) override;

    bool Prepare(std::int64_t waitMs) override;
    bool HasPictureSource() const override { return true; }
    bool Upload(KestroPlatform::GpuRenderer& gpu, std::uint64_t generation) override;
    void Draw(KestroPlatform::GpuRenderer& gpu, std::int32_t outputWidth, std::int32_t outputHeight) override;
    std::optional<std::chrono::milliseconds> OnPresented(Clock::time_point presentedAt) override;
    void ReleaseTextures(KestroPlatform::GpuRenderer& gpu, std::uint64_t generation) override;

    // Main loop: the device's largest texture side, read at each upload.
    std::int32_t GetMaxPictureSide() const { return m_MaxSide.load(); }

    // Pictures not shown, by cause (any thread).
    std::uint64_t GetWrongPlaneCount() const { return m_WrongPlanes.load(); }
    std::uint64_t GetUnreadableCount() const { return m_Unreadable.load(); }
    std::uint64_t GetTooLargeCount() const { return m_TooLarge.load(); }

  private:
    struct Picture {
        KestroPlatform::TextureFormat format = KestroPlatform::TextureFormat::Iyuv;
        KestroPlatform::YuvMatrix matrix = KestroPlatform::YuvMatrix::Bt601;
        std::int32_t width = 0;
        std::int32_t height = 0;
        const std::uint8_t* planes[3]{};
        std::int32_t pitches[3]{};
    };

    // Fills m_Picture from the holder; false when it cannot be shown.
    bool ReadPicture(SoftVideoBuffer& holder);
    bool CopyToStaging(SoftVideoBuffer& holder, const std::vector<BufferInfo>& infos);
    bool ConvertToArgb(std::int32_t format, const Picture& source);

    std::unique_ptr<VideoPainterInterface> m_PainterInterface;
    std::shared_ptr<VideoBuffersIndex> m_Index;
    std::mutex m_BuffersMutex;
    std::vector<std::shared_ptr<SoftVideoBuffer>> m_Buffers;

    // Rendering thread, then main loop (never at the same time).
    std::int32_t m_ShownIndex = -1;
    std::shared_ptr<SoftVideoBuffer> m_Holder;  // kept until the next acquire
    std::unique_ptr<VideoFrameStats> m_Record;
    Clock::time_point m_Start{};
    Picture m_Picture;
    bool m_UploadPending = false;
    bool m_Shown = false;       // the texture holds a whole picture
    bool m_NewlyShown = false;  // uploaded and not yet presented
    std::vector<std::vector<std::uint8_t>> m_Staging;
    std::vector<std::uint8_t> m_Argb;
    SwsContext* m_Scaler = nullptr;
    PainterTexture m_Texture;
    std::uint64_t m_Generation = 0;

    std::atomic<std::int32_t> m_MaxSide{kDefaultMaxPictureSide};
    std::atomic<std::uint64_t> m_WrongPlanes{0};
    std::atomic<std::uint64_t> m_Unreadable{0};
    std::atomic<std::uint64_t> m_TooLarge{0};
    bool m_TooLargeReported = false;
    Clock::time_point m_LastWrongPlanesLog{};
};
