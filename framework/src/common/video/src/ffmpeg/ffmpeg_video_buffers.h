#pragma once

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <cstdint>
#include <vector>

#include "video/src/soft_video_buffer.h"

struct SwsContext;

// One decoded picture held by FFmpeg reference (no pixels copied on the
// decoding thread). Pictures the painter takes as they are (8-bit YUV420P,
// YUV444P, NV12, NV24) are described plane by plane; every other software
// format (10-bit, 4:2:2, ...) is described as the 8-bit format it is
// converted to in CopyBuffers: YUV444P for 4:4:4, YUV420P otherwise.
//
// FillBuffersInfos on the decoding thread; the rest on the painter's thread
// while the picture is its read index.
class FFMPEGVideoBuffers : public SoftVideoBuffer {
  public:
    FFMPEGVideoBuffers();
    ~FFMPEGVideoBuffers() override;

    FFMPEGVideoBuffers(const FFMPEGVideoBuffers&) = delete;
    FFMPEGVideoBuffers& operator=(const FFMPEGVideoBuffers&) = delete;

    bool IsAllocated() const { return m_Frame != nullptr; }
    // The holder's frame; the decoder references each new picture into it.
    AVFrame* GetFrame() { return m_Frame; }
    std::int32_t FillBuffersInfos();
    bool IsHardware() const;
    std::uint8_t* GetPlane(std::size_t index) const;

    std::int32_t GetFormat() override;
    std::int32_t CopyBuffers(std::uint8_t* const* planes, std::size_t planeCount, const std::int32_t* pitches,
                             std::size_t pitchCount) override;
    const std::vector<BufferInfo>& GetBuffersInfos() const override { return m_Infos; }
    std::vector<std::uint8_t*> GetData() override;

  private:
    // The picture's own format (a hardware picture's software format).
    AVPixelFormat SourceFormat() const;
    // What the painter gets: the source format, or its 8-bit conversion.
    AVPixelFormat TargetFormat() const;
    bool NeedsConversion() const { return TargetFormat() != SourceFormat(); }
    std::int32_t CopyHardwareBuffers(std::uint8_t* const* planes, const std::int32_t* pitches);
    std::int32_t Convert(const AVFrame& source, std::uint8_t* const* planes, const std::int32_t* pitches);

    AVFrame* m_Frame;
    std::vector<BufferInfo> m_Infos;
    SwsContext* m_Scaler = nullptr;
};
