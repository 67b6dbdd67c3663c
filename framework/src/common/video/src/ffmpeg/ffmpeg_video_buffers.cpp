/*
 * Exposes one decoded FFmpeg picture to the painter through the SoftVideoBuffer interface.
 * TargetFormat picks the layout the painter receives, and FillBuffersInfos turns that layout into
 * per-plane sizes, pitches and component counts. After that, GetData hands out the frame's own
 * plane pointers for software pass-through pictures. For every other picture, CopyBuffers fills
 * painter-owned planes by a row copy, a swscale conversion or a hardware download, the last
 * followed by a conversion when the picture is deep. The swscale context is kept between calls and
 * freed with the holder.
 */
#include "video/src/ffmpeg/ffmpeg_video_buffers.h"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>

#include "logger/logger.h"
#include "protocols/src/kufp/kufp_log.h"

namespace {

// Returns an empty string when libavutil has no text for the code.
std::string AvError(int code) {
    char text[256] = {0};
    if (av_strerror(code, text, sizeof(text)) < 0) {
        return {};
    }
    return text;
}

// These layouts are handed over as they are; any other format is converted.
bool IsPassThrough(AVPixelFormat format) {
    return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUV444P ||
           format == AV_PIX_FMT_YUVJ444P || format == AV_PIX_FMT_NV12 || format == AV_PIX_FMT_NV24;
}

// Rounds up: an odd 4:2:0 width of 1921 needs 961 chroma samples.
std::int32_t Shift(std::int32_t size, int shift) { return -((-size) >> shift); }

}  // namespace

// The frame can be null if allocation fails; IsAllocated and the null checks below rely on that.
FFMPEGVideoBuffers::FFMPEGVideoBuffers() : m_Frame(av_frame_alloc()) {}

// sws_freeContext accepts a null context, so a holder that never converted is freed the same way.
FFMPEGVideoBuffers::~FFMPEGVideoBuffers() {
    sws_freeContext(m_Scaler);
    av_frame_free(&m_Frame);
}

bool FFMPEGVideoBuffers::IsHardware() const { return m_Frame != nullptr && m_Frame->hw_frames_ctx != nullptr; }

std::uint8_t* FFMPEGVideoBuffers::GetPlane(std::size_t index) const {
    return m_Frame != nullptr && index < AV_NUM_DATA_POINTERS ? m_Frame->data[index] : nullptr;
}

// A hardware frame's format field names the surface type, so the pixel layout comes from its
// frames context.
AVPixelFormat FFMPEGVideoBuffers::SourceFormat() const {
    if (IsHardware()) {
        const auto* context = reinterpret_cast<const AVHWFramesContext*>(m_Frame->hw_frames_ctx->data);
        return context->sw_format;
    }
    return static_cast<AVPixelFormat>(m_Frame->format);
}

// Examples: software YUV420P10 (chroma shift 1) gives YUV420P, YUV422P (width shift 1, height
// shift 0) gives YUV420P, and YUV444P10 gives YUV444P. An unknown format is returned unchanged,
// which leaves NeedsConversion false.
AVPixelFormat FFMPEGVideoBuffers::TargetFormat() const {
    const AVPixelFormat source = SourceFormat();
    if (IsPassThrough(source)) {
        return source;
    }
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(source);
    if (descriptor == nullptr) {
        return source;
    }
    if (IsHardware()) {
        // A hardware picture is transferred in its own layout; 10-bit NV12
        // (P010) is converted like a software picture.
        if (descriptor->comp[0].depth <= 8) {
            return source;
        }
        // Only the horizontal shift is checked here: P010, with a width shift of 1, becomes
        // YUV420P.
        return descriptor->log2_chroma_w == 0 ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
    }
    return descriptor->log2_chroma_w == 0 && descriptor->log2_chroma_h == 0 ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
}

// Returns 0 with the previous infos untouched for a DRM_PRIME picture, which has no CPU planes.
// Otherwise it builds one entry per plane of the target layout. Example for hardware NV12 at
// 1920x1080: plane 0 is 1920x1080 with pitch 1920; the first chroma component opens plane 1 at
// 960x540, pitch 960; the second shares plane 1, raising its components to 2 and its pitch to
// max(960, 960 * 2) = 1920.
std::int32_t FFMPEGVideoBuffers::FillBuffersInfos() {
    if (m_Frame == nullptr) {
        return -1;
    }
    if (m_Frame->format == AV_PIX_FMT_DRM_PRIME) {
        return 0;
    }
    const bool hardware = IsHardware();
    const AVPixelFormat target = TargetFormat();
    const bool converted = target != SourceFormat();
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(target);
    if (descriptor == nullptr) {
        return -1;
    }
    m_Infos.clear();
    for (int c = 0; c < descriptor->nb_components; ++c) {
        // Only components 1 and 2 are chroma; luma and alpha keep the full size.
        const int widthShift = (c == 1 || c == 2) ? descriptor->log2_chroma_w : 0;
        const int heightShift = (c == 1 || c == 2) ? descriptor->log2_chroma_h : 0;
        const std::int32_t width = Shift(m_Frame->width, widthShift);
        const std::int32_t height = Shift(m_Frame->height, heightShift);
        const std::size_t plane = descriptor->comp[c].plane;
        if (plane < m_Infos.size()) {
            BufferInfo& info = m_Infos[plane];
            ++info.components;
            if (hardware || converted) {
                info.pitch = std::max(info.pitch, width * info.components);
            }
            continue;
        }
        // Pictures that are copied (hardware) or converted have no line size
        // of their own: the copy writes rows of the plane's width.
        const std::int32_t lineSize = (hardware || converted) ? 0 : m_Frame->linesize[c];
        m_Infos.push_back({width, height, (hardware || converted) ? std::max(lineSize, width) : lineSize, 1});
    }
    return 0;
}

// YUVJ variants share the YUV code with their limited-range twins. Any other target, for instance
// an 8-bit hardware layout outside the pass-through list, is logged at a limited rate and reported
// as YUV.
std::int32_t FFMPEGVideoBuffers::GetFormat() {
    switch (TargetFormat()) {
        case AV_PIX_FMT_YUV420P:
        case AV_PIX_FMT_YUVJ420P:
        case AV_PIX_FMT_YUV444P:
        case AV_PIX_FMT_YUVJ444P:
            return kFormatYuv;
        case AV_PIX_FMT_NV12:
            return kFormatNv12;
        case AV_PIX_FMT_NV24:
            return kFormatNv24;
        default: {
            const char* name = av_get_pix_fmt_name(TargetFormat());
            KUFP_LOG_LIMITED(KLOG_ERROR, "Unsupported format : {}", name != nullptr ? name : "?");
            return kFormatYuv;
        }
    }
}

// Hardware surfaces and converted pictures have no plane pointers in the painter's layout, so they
// come back empty and are reachable only through CopyBuffers.
std::vector<std::uint8_t*> FFMPEGVideoBuffers::GetData() {
    if (IsHardware() || NeedsConversion()) {
        return {};
    }
    std::vector<std::uint8_t*> planes;
    for (std::size_t i = 0; i < m_Infos.size(); ++i) {
        planes.push_back(m_Frame->data[i]);
    }
    return planes;
}

// Fails unless the caller passes at least as many planes and pitches as there are infos; a null
// plane is skipped in the row copy.
std::int32_t FFMPEGVideoBuffers::CopyBuffers(std::uint8_t* const* planes, std::size_t planeCount,
                                             const std::int32_t* pitches, std::size_t pitchCount) {
    if (planeCount < m_Infos.size() || pitchCount < m_Infos.size()) {
        KLOG_ERROR("CopyBuffers : data, pich and buffersInfos should share same buffer size");
        return -1;
    }
    if (m_Frame->format == AV_PIX_FMT_DRM_PRIME) {
        return 0;
    }
    if (IsHardware()) {
        return CopyHardwareBuffers(planes, pitches);
    }
    if (NeedsConversion()) {
        return Convert(*m_Frame, planes, pitches);
    }
    for (std::size_t i = 0; i < m_Infos.size(); ++i) {
        if (planes[i] == nullptr) {
            continue;
        }
        // Each row copies the smaller of the two strides. Example: linesize 2048 and pitch 1920
        // copy 1920 bytes, then advance the destination by 1920 and the source by 2048.
        const std::size_t row = static_cast<std::size_t>(std::min(m_Frame->linesize[i], pitches[i]));
        const std::uint8_t* source = m_Frame->data[i];
        std::uint8_t* destination = planes[i];
        for (std::int32_t y = 0; y < m_Infos[i].height; ++y) {
            std::memcpy(destination, source, row);
            destination += pitches[i];
            source += m_Frame->linesize[i];
        }
    }
    return 0;
}

// sws_getCachedContext reuses m_Scaler while size and formats stay the same, so steady streams
// build the scaler once. Source and destination sizes are equal, so SWS_POINT only resamples
// chroma. At most four destination planes are passed, and success means every row was written.
std::int32_t FFMPEGVideoBuffers::Convert(const AVFrame& source, std::uint8_t* const* planes,
                                         const std::int32_t* pitches) {
    const AVPixelFormat target = TargetFormat();
    m_Scaler = sws_getCachedContext(m_Scaler, source.width, source.height, static_cast<AVPixelFormat>(source.format),
                                    source.width, source.height, target, SWS_POINT, nullptr, nullptr, nullptr);
    if (m_Scaler == nullptr) {
        KUFP_LOG_LIMITED(KLOG_ERROR, "failed to convert the picture to {}", av_get_pix_fmt_name(target));
        return -1;
    }
    std::uint8_t* destinations[4] = {nullptr, nullptr, nullptr, nullptr};
    int strides[4] = {0, 0, 0, 0};
    for (std::size_t i = 0; i < m_Infos.size() && i < 4; ++i) {
        destinations[i] = planes[i];
        strides[i] = pitches[i];
    }
    const int rows = sws_scale(m_Scaler, source.data, source.linesize, 0, source.height, destinations, strides);
    return rows == source.height ? 0 : -1;
}

// A picture whose software layout is used as it is downloads straight into the painter's planes. A
// deep one downloads into frame-owned buffers and is then converted from there.
std::int32_t FFMPEGVideoBuffers::CopyHardwareBuffers(std::uint8_t* const* planes, const std::int32_t* pitches) {
    AVFrame* destination = av_frame_alloc();
    if (destination == nullptr) {
        return -1;
    }
    destination->format = SourceFormat();
    destination->width = m_Frame->width;
    destination->height = m_Frame->height;
    const bool convert = NeedsConversion();
    std::int32_t result = 0;
    if (convert) {
        // A deep picture comes down in its own layout first.
        const int rc = av_hwframe_transfer_data(destination, m_Frame, 0);
        if (rc < 0) {
            KUFP_LOG_LIMITED(KLOG_ERROR, "failed to copy hw data ({})", AvError(rc));
            result = -1;
        } else {
            result = Convert(*destination, planes, pitches);
        }
    } else {
        // The destination points at the painter's memory with its pitches, so the transfer writes
        // each row in place.
        for (std::size_t i = 0; i < m_Infos.size() && i < AV_NUM_DATA_POINTERS; ++i) {
            destination->data[i] = planes[i];
            destination->linesize[i] = pitches[i];
        }
        const int rc = av_hwframe_transfer_data(destination, m_Frame, 0);
        if (rc < 0) {
            KUFP_LOG_LIMITED(KLOG_ERROR, "failed to copy hw data ({})", AvError(rc));
            result = -1;
        }
    }
    // The direct-copy destination has no buffer references, so freeing it leaves the painter's
    // planes alone.
    av_frame_free(&destination);
    return result;
}
