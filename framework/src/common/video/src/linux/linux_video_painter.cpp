/*
 * Takes the newest decoder picture that the buffers index hands out and shows it as one GPU
 * texture. Prepare acquires a read index, looks up the holder that SetBuffers stored, and
 * ReadPicture checks its planes. It then either points at them in place or copies them into
 * staging planes, and converts 4:4:4 pictures to ARGB through a cached swscale context; the result
 * waits in m_Picture with m_UploadPending set. Upload then puts m_Picture into the texture for the
 * current device generation, Draw places it on the output, and OnPresented reports the latency
 * measured from Prepare.
 */
#include "video/src/linux/linux_video_painter.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "logger/logger.h"
#include "video/src/ffmpeg/ffmpeg_video_buffers.h"

namespace {

using KestroPlatform::TextureFormat;

// Limits the log of repeated plane-count mismatches.
constexpr std::chrono::seconds kWrongPlanesLogInterval{5};

// True when a chroma side is the luma side halved and rounded up, as 4:2:0 subsampling gives for
// odd sizes: luma 1081 needs chroma (1081 + 1) / 2 = 541, luma 1080 needs 540.
bool IsHalf(std::int32_t chroma, std::int32_t luma) {
    return chroma == (luma + 1) / 2;
}

// The picture's own colour description; untagged pictures are BT.601, like
// FFmpeg's own conversions take them.
KestroPlatform::YuvMatrix MatrixOf(SoftVideoBuffer& holder) {
    // Only FFmpeg-backed holders carry colour tags; any other holder, or one without a frame, is
    // taken as BT.601. Full range is checked before the colorspace tag, so it decides the result
    // on its own.
    auto* ffmpeg = dynamic_cast<FFMPEGVideoBuffers*>(&holder);
    const AVFrame* frame = ffmpeg != nullptr ? ffmpeg->GetFrame() : nullptr;
    if (frame == nullptr) {
        return KestroPlatform::YuvMatrix::Bt601;
    }
    if (frame->color_range == AVCOL_RANGE_JPEG) {
        return KestroPlatform::YuvMatrix::Bt601Full;
    }
    return frame->colorspace == AVCOL_SPC_BT709 ? KestroPlatform::YuvMatrix::Bt709
                                                : KestroPlatform::YuvMatrix::Bt601;
}

}  // namespace

// A null index is allowed: Prepare then returns false every time and nothing is ever shown.
LinuxVideoPainter::LinuxVideoPainter(std::unique_ptr<VideoPainterInterface> painterInterface,
                                     std::shared_ptr<VideoBuffersIndex> index)
    : LinuxPainter(kZOrder), m_PainterInterface(std::move(painterInterface)), m_Index(std::move(index)) {}

// sws_freeContext accepts null, so a painter that never converted a 4:4:4 picture frees nothing;
// the record of a picture never presented is handed back here.
LinuxVideoPainter::~LinuxVideoPainter() {
    sws_freeContext(m_Scaler);
    VideoFrameStats::Release(std::move(m_Record));
}

// Replaces the whole list under the mutex that Prepare also takes, so the decoding thread may swap
// it while pictures are prepared; read indices are positions in this list.
void LinuxVideoPainter::SetBuffers(const std::vector<std::shared_ptr<SoftVideoBuffer>>& buffers) {
    std::lock_guard lock(m_BuffersMutex);
    m_Buffers = buffers;
}

// Returns whether the renderer has something to upload. m_Record is given to the index with the
// acquired picture and is released either when that picture is rejected here or in OnPresented.
bool LinuxVideoPainter::Prepare(std::int64_t waitMs) {
    if (!m_Index) {
        return false;
    }
    const std::int32_t index = m_Index->AcquireReadIndex(waitMs, &m_Record);
    // No picture within waitMs (a negative index) or the same one again changes nothing; returning
    // m_UploadPending makes an upload that failed earlier be tried again on this turn.
    if (index < 0 || index == m_ShownIndex) {
        return m_UploadPending;
    }
    m_ShownIndex = index;
    // Start of the latency that OnPresented reports for this picture.
    m_Start = Clock::now();
    std::shared_ptr<SoftVideoBuffer> holder;
    {
        std::lock_guard lock(m_BuffersMutex);
        // An index past the list's end, for instance before SetBuffers, leaves the holder null,
        // which counts as unreadable.
        if (static_cast<std::size_t>(index) < m_Buffers.size()) {
            holder = m_Buffers[static_cast<std::size_t>(index)];
        }
    }
    // An abandoned upload of the previous picture is replaced by this one.
    m_UploadPending = false;
    // The previous picture's planes may be reused by the decoder from now
    // on: only the texture still holds it.
    m_Picture = Picture{};
    // On failure m_Picture stays empty (width 0), so a new device or a released texture brings no
    // re-upload; only a missing holder is counted here, as ReadPicture counts its own causes.
    if (!holder || !ReadPicture(*holder)) {
        if (!holder) {
            ++m_Unreadable;
        }
        VideoFrameStats::Release(std::move(m_Record));
        return false;
    }
    // Keeps the holder alive while m_Picture may point into its planes, until the next picture
    // replaces it.
    m_Holder = std::move(holder);
    m_UploadPending = true;
    return true;
}

// Plane 0 is luma; plane 1 must be either the same size (4:4:4) or half of it rounded up (4:2:0).
// NV12 must be 4:2:0 with two interleaved components, NV24 must be 4:4:4 with two, and three-plane
// YUV needs plane 2 as wide as plane 1. Example: 1920x1080 NV12 fits only with chroma 960x540 and
// components 2.
bool LinuxVideoPainter::ReadPicture(SoftVideoBuffer& holder) {
    const std::int32_t format = holder.GetFormat();
    const std::vector<BufferInfo> infos = holder.GetBuffersInfos();
    const std::size_t expected = format == SoftVideoBuffer::kFormatYuv ? 3 : 2;
    bool fits = infos.size() == expected && format >= SoftVideoBuffer::kFormatYuv &&
                format <= SoftVideoBuffer::kFormatNv24;
    std::int32_t width = fits ? infos[0].width : 0;
    std::int32_t height = fits ? infos[0].height : 0;
    bool full = false;  // 4:4:4
    if (fits) {
        const BufferInfo& chroma = infos[1];
        full = chroma.width == width && chroma.height == height;
        const bool half = IsHalf(chroma.width, width) && IsHalf(chroma.height, height);
        fits = width > 0 && height > 0 && (half || full) &&
               (format != SoftVideoBuffer::kFormatNv12 || (half && chroma.components == 2)) &&
               (format != SoftVideoBuffer::kFormatNv24 || (full && chroma.components == 2)) &&
               (format != SoftVideoBuffer::kFormatYuv || infos[2].width == chroma.width);
    }
    if (!fits) {
        ++m_WrongPlanes;
        const auto now = Clock::now();
        // The mismatch is logged at most once per kWrongPlanesLogInterval (5 s), always with the
        // running total.
        if (now - m_LastWrongPlanesLog >= kWrongPlanesLogInterval) {
            m_LastWrongPlanesLog = now;
            KLOG_ERROR("Wrong buffers size : buffersInfos {} | format {}, {} pictures not shown so far",
                       infos.size(), format, m_WrongPlanes.load());
        }
        return false;
    }
    // Until Upload reads the device's limit this is kDefaultMaxPictureSide; only the first
    // too-large picture is logged, since the flag is never cleared.
    const std::int32_t limit = m_MaxSide.load();
    if (width > limit || height > limit) {
        ++m_TooLarge;
        if (!m_TooLargeReported) {
            m_TooLargeReported = true;
            KLOG_ERROR("painter: picture {}x{} is larger than the largest texture ({}), not shown", width,
                       height, limit);
        }
        return false;
    }

    // The decoder's own planes when it can give them; one copy otherwise.
    const std::vector<std::uint8_t*> data = holder.GetData();
    // In-place use needs a non-null pointer for every plane and a pitch that covers a full row: an
    // NV12 chroma plane 960 wide with 2 components needs a pitch of at least 1920.
    bool direct = data.size() >= infos.size();
    for (std::size_t i = 0; direct && i < infos.size(); ++i) {
        direct = data[i] != nullptr && infos[i].pitch >= infos[i].width * infos[i].components;
    }
    Picture picture;
    picture.width = width;
    picture.height = height;
    picture.matrix = MatrixOf(holder);
    if (direct) {
        for (std::size_t i = 0; i < infos.size(); ++i) {
            picture.planes[i] = data[i];
            picture.pitches[i] = infos[i].pitch;
        }
    } else {
        if (!CopyToStaging(holder, infos)) {
            ++m_Unreadable;
            KLOG_ERROR("painter: picture could not be read, previous picture kept");
            return false;
        }
        for (std::size_t i = 0; i < infos.size(); ++i) {
            picture.planes[i] = m_Staging[i].data();
            // The buffer size divided by the height gives back the pitch that CopyToStaging chose
            // for that plane.
            picture.pitches[i] =
                static_cast<std::int32_t>(m_Staging[i].size() / static_cast<std::size_t>(infos[i].height));
        }
    }
    // The 4:4:4 planes are turned into one ARGB plane in m_Argb, four bytes per pixel, and the
    // picture is rebuilt around it.
    if (full) {
        if (!ConvertToArgb(format, picture)) {
            ++m_Unreadable;
            return false;
        }
        const KestroPlatform::YuvMatrix matrix = picture.matrix;
        picture = Picture{};
        picture.matrix = matrix;
        picture.format = TextureFormat::Argb8888;
        picture.width = width;
        picture.height = height;
        picture.planes[0] = m_Argb.data();
        picture.pitches[0] = width * 4;
    } else {
        // Every other picture here is 4:2:0: NV12 keeps its layout and three-plane YUV becomes
        // IYUV.
        picture.format = format == SoftVideoBuffer::kFormatNv12 ? TextureFormat::Nv12 : TextureFormat::Iyuv;
    }
    m_Picture = picture;
    return true;
}

// Each staging plane is resized to pitch times height, where the pitch is the holder's own pitch
// or the row's bytes if those are larger; the buffers are reused between pictures. A non-zero
// result from CopyBuffers means failure.
bool LinuxVideoPainter::CopyToStaging(SoftVideoBuffer& holder, const std::vector<BufferInfo>& infos) {
    m_Staging.resize(infos.size());
    std::vector<std::uint8_t*> planes;
    std::vector<std::int32_t> pitches;
    for (std::size_t i = 0; i < infos.size(); ++i) {
        const std::int32_t rowBytes = infos[i].width * infos[i].components;
        const std::int32_t pitch = std::max(infos[i].pitch, rowBytes);
        m_Staging[i].resize(static_cast<std::size_t>(pitch) * static_cast<std::size_t>(infos[i].height));
        planes.push_back(m_Staging[i].data());
        pitches.push_back(pitch);
    }
    return holder.CopyBuffers(planes.data(), planes.size(), pitches.data(), pitches.size()) == 0;
}

// NV24 is read as FFmpeg's NV24 and any other 4:4:4 picture as planar YUV444P. Input and output
// are the same size, so the point filter only changes the pixel layout; sws_getCachedContext
// reuses m_Scaler while size and formats stay the same.
bool LinuxVideoPainter::ConvertToArgb(std::int32_t format, const Picture& source) {
    const AVPixelFormat sourceFormat =
        format == SoftVideoBuffer::kFormatNv24 ? AV_PIX_FMT_NV24 : AV_PIX_FMT_YUV444P;
    const int width = source.width;
    const int height = source.height;
    // SDL's ARGB8888 is B, G, R, A in memory on little-endian machines.
    m_Scaler = sws_getCachedContext(m_Scaler, width, height, sourceFormat, width, height, AV_PIX_FMT_BGRA,
                                    SWS_POINT, nullptr, nullptr, nullptr);
    if (m_Scaler == nullptr) {
        KLOG_ERROR("painter: no 4:4:4 conversion for {}x{}", width, height);
        return false;
    }
    // BT.709 pictures get ITU-R 709 coefficients and the rest 601; only Bt601Full is read as full
    // range. The output is full-range RGB, with brightness 0 and contrast and saturation both 1 <<
    // 16, which is one in 16.16 fixed point.
    const int colourSpace = source.matrix == KestroPlatform::YuvMatrix::Bt709 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    const int fullRange = source.matrix == KestroPlatform::YuvMatrix::Bt601Full ? 1 : 0;
    sws_setColorspaceDetails(m_Scaler, sws_getCoefficients(colourSpace), fullRange,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    m_Argb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    std::uint8_t* destination[4] = {m_Argb.data(), nullptr, nullptr, nullptr};
    int destinationPitch[4] = {width * 4, 0, 0, 0};
    const std::uint8_t* sourcePlanes[4] = {source.planes[0], source.planes[1], source.planes[2], nullptr};
    int sourcePitches[4] = {source.pitches[0], source.pitches[1], source.pitches[2], 0};
    // Success means sws_scale reports every row written: 1080 for a 1080-line picture.
    return sws_scale(m_Scaler, sourcePlanes, sourcePitches, 0, height, destination, destinationPitch) ==
           height;
}

// A positive device limit is stored for the next ReadPicture. Returns false only when the texture
// cannot be had or filled; a too-large picture is dropped and true returned, so the other painters
// still present.
bool LinuxVideoPainter::Upload(KestroPlatform::GpuRenderer& gpu, std::uint64_t generation) {
    if (const std::int32_t limit = gpu.GetMaxTextureSize(); limit > 0) {
        m_MaxSide = limit;
    }
    if (generation != m_Generation) {
        // A new device has none of our pictures: show the current one again.
        m_Generation = generation;
        m_Shown = false;
        m_UploadPending = m_UploadPending || m_Picture.width > 0;
    }
    if (!m_UploadPending) {
        return true;
    }
    // A picture prepared under the default limit is checked again against the device's own limit.
    if (m_Picture.width > m_MaxSide.load() || m_Picture.height > m_MaxSide.load()) {
        ++m_TooLarge;
        if (!m_TooLargeReported) {
            m_TooLargeReported = true;
            KLOG_ERROR("painter: picture {}x{} is larger than the largest texture ({}), not shown",
                       m_Picture.width, m_Picture.height, m_MaxSide.load());
        }
        m_UploadPending = false;
        return true;
    }
    // A texture id of 0 means no texture could be had for this generation, format and size.
    const KestroPlatform::TextureId texture =
        m_Texture.Ensure(gpu, generation, m_Picture.format, m_Picture.width, m_Picture.height);
    bool uploaded = texture != 0;
    // The matrix is set only on YUV textures, because the ARGB conversion has already applied it.
    if (uploaded && m_Picture.format != TextureFormat::Argb8888) {
        gpu.SetYuvMatrix(texture, m_Picture.matrix);
    }
    if (uploaded) {
        switch (m_Picture.format) {
            case TextureFormat::Iyuv:
                uploaded = gpu.UpdateYuvTexture(texture, m_Picture.planes[0], m_Picture.pitches[0],
                                                m_Picture.planes[1], m_Picture.pitches[1],
                                                m_Picture.planes[2], m_Picture.pitches[2]);
                break;
            case TextureFormat::Nv12:
                uploaded = gpu.UpdateNvTexture(texture, m_Picture.planes[0], m_Picture.pitches[0],
                                               m_Picture.planes[1], m_Picture.pitches[1]);
                break;
            case TextureFormat::Argb8888:
                uploaded = gpu.UpdateArgbTexture(texture, m_Picture.planes[0], m_Picture.pitches[0]);
                break;
        }
    }
    if (!uploaded) {
        // The texture may hold part of a picture: nothing is drawn until a
        // whole one is in it. The upload is tried again next time.
        m_Shown = false;
        return false;
    }
    m_UploadPending = false;
    m_Shown = true;
    m_NewlyShown = true;
    return true;
}

// Nothing is drawn until a whole picture has been uploaded for the current generation; the
// placement then maps the painter onto the output size with its rotation angle.
void LinuxVideoPainter::Draw(KestroPlatform::GpuRenderer& gpu, std::int32_t outputWidth,
                             std::int32_t outputHeight) {
    const KestroPlatform::TextureId texture = m_Texture.Get(m_Generation);
    if (!m_Shown || texture == 0) {
        return;
    }
    const PainterPlacement placement = GetPlacement();
    gpu.Draw(texture, placement.Target(outputWidth, outputHeight), placement.AngleDegrees());
}

// Reports once for each uploaded picture: Prepare at t and a present at t + 16 ms gives 16 ms;
// later presents of the same picture give nothing.
std::optional<std::chrono::milliseconds> LinuxVideoPainter::OnPresented(Clock::time_point presentedAt) {
    if (!m_NewlyShown) {
        return std::nullopt;
    }
    m_NewlyShown = false;
    VideoFrameStats::Release(std::move(m_Record));
    return std::chrono::duration_cast<std::chrono::milliseconds>(presentedAt - m_Start);
}

// The held picture, if any (width above 0), is marked pending, so a painter that is added again
// uploads it into a new texture.
void LinuxVideoPainter::ReleaseTextures(KestroPlatform::GpuRenderer& gpu, std::uint64_t generation) {
    m_Texture.Release(gpu, generation);
    m_Shown = false;
    m_UploadPending = m_Picture.width > 0;
}
