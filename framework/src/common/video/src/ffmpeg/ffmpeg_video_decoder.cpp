/*
 * Decodes the video stream with libavcodec, one slot per codec (H.264, HEVC, AV1). Each slot holds
 * its decoder, context and optional hardware device, and Init opens every slot the chosen mode
 * allows before allocating one picture holder per index entry. Decode copies each payload into a
 * reusable padded packet buffer and sends it to the slot chosen at the last IDR frame. Each
 * picture that comes out is moved into the holder at the next write index and published with the
 * oldest waiting timing record. CheckCapabilities picks the first acceptable codec, chroma and
 * mode by building throwaway decoders, with results cached for the whole process.
 */
#include "video/src/ffmpeg/ffmpeg_video_decoder.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "logger/logger.h"
#include "protocols/src/kufp/kufp_log.h"
#include "video/src/ffmpeg/vaapi_render_node.h"

namespace {

// Returns an empty string when libavutil has no text for the code.
std::string AvError(int code) {
    char text[256] = {0};
    if (av_strerror(code, text, sizeof(text)) < 0) {
        return {};
    }
    return text;
}

// Raspi resolves the DRM device type by name, which yields AV_HWDEVICE_TYPE_NONE if the library
// lacks it. Software, Mpp and any other mode also map to no device type here.
AVHWDeviceType DeviceFor(DecodingMode mode) {
    switch (mode) {
        case DecodingMode::CUDA:
            return AV_HWDEVICE_TYPE_CUDA;
        case DecodingMode::DXVA2:
            return AV_HWDEVICE_TYPE_DXVA2;
        case DecodingMode::AvFoundation:
            return AV_HWDEVICE_TYPE_VIDEOTOOLBOX;
        case DecodingMode::Vaapi:
            return AV_HWDEVICE_TYPE_VAAPI;
        case DecodingMode::VDPAU:
            return AV_HWDEVICE_TYPE_VDPAU;
        case DecodingMode::Raspi:
            return av_hwdevice_find_type_by_name("drm");
        default:
            return AV_HWDEVICE_TYPE_NONE;
    }
}

// Guards the once-per-process codec listing and log callback installation done by the first
// decoder built.
std::once_flag s_SetUp;

// The capability test results, kept for the process.
std::mutex s_CacheMutex;
// The key is codec, chroma and mode as integers, so each triple is tested at most once unless two
// callers race.
std::map<std::tuple<int, int, int>, bool> s_Cache;

}  // namespace

// m_Packet is not created here; Init allocates it, and Decode refuses to run without it.
FFMPEGVideoDecoder::FFMPEGVideoDecoder(std::shared_ptr<SoftVideoBufferHandler> handler,
                                       std::shared_ptr<VideoBuffersIndex> index,
                                       std::shared_ptr<VideoDecoderInterface> listener, DecodingMode mode,
                                       bool allowSoftwareFallback)
    : VideoDecoder(std::move(listener)),
      m_Handler(std::move(handler)),
      m_Index(std::move(index)),
      m_Mode(mode),
      m_AllowSoftwareFallback(allowSoftwareFallback),
      m_Picture(av_frame_alloc()) {
    std::call_once(s_SetUp, &FFMPEGVideoDecoder::ListAvailableCodecs);
}

// Waiting timing records go back first, and the holders release their pictures before the codec
// contexts and devices they came from are freed.
FFMPEGVideoDecoder::~FFMPEGVideoDecoder() {
    ReleasePending();
    av_buffer_unref(&m_PacketBuffer);
    m_Holders.clear();
    av_frame_free(&m_Picture);
    av_packet_free(&m_Packet);
    FreeSlot(m_H264);
    FreeSlot(m_Hevc);
    FreeSlot(m_Av1);
}

// Leaves the slot reusable: the pointers are nulled by the free calls and the slot reads as not
// ready.
void FFMPEGVideoDecoder::FreeSlot(CodecSlot& slot) {
    avcodec_free_context(&slot.context);
    av_buffer_unref(&slot.device);
    slot.ready = false;
}

// Logs every codec the library provides, then limits libav logging to warnings and worse and
// routes it through LogHandler.
void FFMPEGVideoDecoder::ListAvailableCodecs() {
    void* iterator = nullptr;
    while (const AVCodec* codec = av_codec_iterate(&iterator)) {
        KLOG_INFO("Codec {} ({}) available", avcodec_get_name(codec->id),
                   codec->long_name != nullptr ? codec->long_name : "");
    }
    av_log_set_level(AV_LOG_WARNING);
    av_log_set_callback(&FFMPEGVideoDecoder::LogHandler);
}

// Messages above the current libav level are dropped. vsnprintf reports the full length even when
// it truncates, so size is capped at 1023 before it is used as an index. Unknown levels are
// printed as their number.
void FFMPEGVideoDecoder::LogHandler(void* context, int level, const char* format, va_list arguments) {
    (void)context;
    if (level > av_log_get_level()) {
        return;
    }
    char message[1024];
    const int length = std::vsnprintf(message, sizeof(message), format, arguments);
    if (length <= 0) {
        return;
    }
    std::size_t size = std::min<std::size_t>(static_cast<std::size_t>(length), sizeof(message) - 1);
    message[size - 1] = '\0';
    const char* name = nullptr;
    switch (level) {
        case AV_LOG_PANIC:
            name = "AV_LOG_PANIC";
            break;
        case AV_LOG_FATAL:
            name = "AV_LOG_FATAL";
            break;
        case AV_LOG_ERROR:
            name = "AV_LOG_ERROR";
            break;
        case AV_LOG_WARNING:
            name = "AV_LOG_WARNING";
            break;
        case AV_LOG_INFO:
            name = "AV_LOG_INFO";
            break;
        case AV_LOG_VERBOSE:
            name = "AV_LOG_VERBOSE";
            break;
        case AV_LOG_DEBUG:
            name = "AV_LOG_DEBUG";
            break;
        case AV_LOG_TRACE:
            name = "AV_LOG_TRACE";
            break;
        default:
            break;
    }
    const std::string levelName = name != nullptr ? name : std::to_string(level);
    // A damaged stream makes libavcodec complain about every slice.
    if (level <= AV_LOG_WARNING) {
        KUFP_LOG_LIMITED(KLOG_ERROR, "{}: {}", levelName, message);
    } else {
        KLOG_INFO("{}: {}", levelName, message);
    }
}

// Succeeds when at least one slot opens; a slot that fails only stays not ready, and Decode
// refuses its IDR frames. In Raspi mode the H.264 slot is never opened here.
std::int32_t FFMPEGVideoDecoder::Init() {
    if (m_Mode != DecodingMode::Raspi) {
        m_H264.ready = InitDecoder(m_H264, AV_CODEC_ID_H264) == 0;
    }
    m_Hevc.ready = InitDecoder(m_Hevc, AV_CODEC_ID_HEVC) == 0;
    m_Av1.ready = InitDecoder(m_Av1, AV_CODEC_ID_AV1) == 0;
    if (!m_H264.ready && !m_Hevc.ready && !m_Av1.ready) {
        return kVideoDecoderInitFailed;
    }
    // ReceivePictures indexes the holders with write indices, so there must be exactly as many
    // holders as the index has entries.
    const std::int32_t count = m_Index ? m_Index->GetCount() : VideoBuffersIndex::kCount;
    m_Holders.assign(static_cast<std::size_t>(count), nullptr);
    for (auto& holder : m_Holders) {
        holder = std::make_shared<FFMPEGVideoBuffers>();
        if (!holder->IsAllocated()) {
            KLOG_ERROR("failed to alloc buffers");
            return kVideoDecoderInitFailed;
        }
    }
    av_packet_free(&m_Packet);
    m_Packet = av_packet_alloc();
    av_buffer_unref(&m_PacketBuffer);
    // The buffer was just released, so this always allocates a fresh zeroed buffer of the current
    // capacity.
    if (m_Packet == nullptr || !EnsurePacketCapacity(m_PacketCapacity)) {
        KLOG_ERROR("failed to alloc buffers");
        return kVideoDecoderInitFailed;
    }
    if (m_Handler) {
        m_Handler->SetBuffers(std::vector<std::shared_ptr<SoftVideoBuffer>>(m_Holders.begin(), m_Holders.end()));
    }
    return 0;
}

// Mpp mode asks for the rkmpp decoder of each codec by name, Raspi uses the V4L2 M2M decoder for
// H.264, and every other case uses the library's default decoder. Example: in Vaapi mode, a codec
// without a VAAPI config yields AV_HWDEVICE_TYPE_NONE; it fails when fallback is off and opens in
// software when it is on.
std::int32_t FFMPEGVideoDecoder::InitDecoder(CodecSlot& slot, AVCodecID codecId) {
    const AVCodec* decoder = nullptr;
    if (m_Mode == DecodingMode::Mpp) {
        decoder = avcodec_find_decoder_by_name(codecId == AV_CODEC_ID_AV1    ? "av1_rkmpp"
                                               : codecId == AV_CODEC_ID_HEVC ? "hevc_rkmpp"
                                                                             : "h264_rkmpp");
    } else if (m_Mode == DecodingMode::Raspi && codecId == AV_CODEC_ID_H264) {
        decoder = avcodec_find_decoder_by_name("h264_v4l2m2m");
    } else {
        decoder = avcodec_find_decoder(codecId);
    }
    if (decoder == nullptr) {
        KLOG_ERROR("could not find decoder for {}", avcodec_get_name(codecId));
        return kVideoDecoderInitFailed;
    }
    KLOG_INFO("Decoder found for {} ({}) [{}]", avcodec_get_name(codecId),
              decoder->long_name != nullptr ? decoder->long_name : "", decoder->name);
    slot.decoder = decoder;
    const AVHWDeviceType requested = DeviceFor(m_Mode);
    AVHWDeviceType type = FindHardwareConfig(slot, requested);
    if (!m_AllowSoftwareFallback && type != requested) {
        return kVideoDecoderInitFailed;
    }
    avcodec_free_context(&slot.context);
    slot.context = avcodec_alloc_context3(decoder);
    if (slot.context == nullptr) {
        KLOG_ERROR("Failed to alloc decoder context");
        return kVideoDecoderInitFailed;
    }
    if (m_Mode == DecodingMode::Raspi && codecId == AV_CODEC_ID_H264) {
        slot.context->width = 1920;
        slot.context->height = 1080;
    }
    if (type != AV_HWDEVICE_TYPE_NONE) {
        if (!InitHwDecoder(slot, type)) {
            if (!m_AllowSoftwareFallback) {
                return kVideoDecoderInitFailed;
            }
            // The device would not open: decode this codec in software.
            KLOG_WARN("Failed to init hardware decoder, fallback to software");
            slot.hwFormat = AV_PIX_FMT_NONE;
            type = AV_HWDEVICE_TYPE_NONE;
        } else {
            // get_format is a static callback, so the slot travels through opaque to give
            // GetHwFormat its hwFormat.
            slot.context->opaque = &slot;
            slot.context->get_format = &FFMPEGVideoDecoder::GetHwFormat;
        }
    }
    // One decoding thread per context: the latency of frame threading would
    // hold each picture back by a frame per thread.
    slot.context->thread_count = 1;
    const int rc = avcodec_open2(slot.context, decoder, nullptr);
    if (rc < 0) {
        KLOG_ERROR("failed to open codec ({})", AvError(rc));
        return kVideoDecoderInitFailed;
    }
    return 0;
}

// VAAPI opens a specific render node; other device types pass no device name and let libavutil
// pick its default. The context receives its own reference, while slot.device keeps another, which
// IsHardwareDecoding checks.
bool FFMPEGVideoDecoder::InitHwDecoder(CodecSlot& slot, AVHWDeviceType type) {
    av_buffer_unref(&slot.device);
    std::string device;
    if (type == AV_HWDEVICE_TYPE_VAAPI) {
        const auto node = FindVaapiRenderNode();
        if (!node) {
            KLOG_ERROR("Failed to create hardware decoder ({})", "no usable VAAPI render node (/dev/dri/renderD*)");
            return false;
        }
        device = *node;
    }
    const int rc = av_hwdevice_ctx_create(&slot.device, type, device.empty() ? nullptr : device.c_str(), nullptr, 0);
    if (rc < 0) {
        KLOG_ERROR("Failed to create hardware decoder ({})", AvError(rc));
        av_buffer_unref(&slot.device);
        return false;
    }
    slot.context->hw_device_ctx = av_buffer_ref(slot.device);
    return slot.context->hw_device_ctx != nullptr;
}

// Returns the requested type only when the decoder offers a device-context config for it, so the
// caller can detect missing hardware by comparing the two. Mpp and Raspi H.264 are assumed to
// output DRM_PRIME without a lookup.
AVHWDeviceType FFMPEGVideoDecoder::FindHardwareConfig(CodecSlot& slot, AVHWDeviceType requested) {
    if (m_Mode == DecodingMode::Software) {
        return AV_HWDEVICE_TYPE_NONE;
    }
    if (m_Mode == DecodingMode::Mpp || (m_Mode == DecodingMode::Raspi && slot.decoder->id == AV_CODEC_ID_H264)) {
        slot.hwFormat = AV_PIX_FMT_DRM_PRIME;
        return requested;
    }
    for (int i = 0;; ++i) {
        const AVCodecHWConfig* config = avcodec_get_hw_config(slot.decoder, i);
        if (config == nullptr) {
            break;
        }
        if ((config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) != 0 && config->device_type == requested &&
            requested != AV_HWDEVICE_TYPE_NONE) {
            KLOG_INFO("Found hardware config for decoding mode {} ({}): {}", ToString(m_Mode),
                      avcodec_get_name(slot.decoder->id), av_get_pix_fmt_name(config->pix_fmt));
            slot.hwFormat = config->pix_fmt;
            return config->device_type;
        }
    }
    KLOG_WARN("No profil found : {} for codec {}", ToString(m_Mode), avcodec_get_name(slot.decoder->id));
    return AV_HWDEVICE_TYPE_NONE;
}

// Picks the slot's hardware format from the offered list. Otherwise it takes the last offered
// format, unless that is itself a hardware format, in which case AV_PIX_FMT_NONE makes libavcodec
// fail. Example: with hwFormat CUDA and offers {VAAPI, YUV420P}, it returns YUV420P.
AVPixelFormat FFMPEGVideoDecoder::GetHwFormat(AVCodecContext* context, const AVPixelFormat* formats) {
    const auto* slot = static_cast<const CodecSlot*>(context->opaque);
    const AVPixelFormat* last = nullptr;
    for (const AVPixelFormat* format = formats; *format != AV_PIX_FMT_NONE; ++format) {
        if (slot != nullptr && *format == slot->hwFormat) {
            return *format;
        }
        last = format;
    }
    if (last == nullptr) {
        return AV_PIX_FMT_NONE;
    }
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(*last);
    if (descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_HWACCEL) != 0) {
        return AV_PIX_FMT_NONE;
    }
    return *last;
}

// Any codec other than the three slot codecs has no slot.
FFMPEGVideoDecoder::CodecSlot* FFMPEGVideoDecoder::SlotFor(VideoCodecEnum codec) {
    switch (codec) {
        case VideoCodecEnum::H264:
            return &m_H264;
        case VideoCodecEnum::H265:
            return &m_Hevc;
        case VideoCodecEnum::AV1:
            return &m_Av1;
        default:
            return nullptr;
    }
}

const FFMPEGVideoDecoder::CodecSlot* FFMPEGVideoDecoder::SlotFor(VideoCodecEnum codec) const {
    return const_cast<FFMPEGVideoDecoder*>(this)->SlotFor(codec);
}

// An empty name means the slot is unusable; TestDecoding relies on this for AV1.
std::string FFMPEGVideoDecoder::GetDecoderName(VideoCodecEnum codec) const {
    const CodecSlot* slot = SlotFor(codec);
    return slot != nullptr && slot->ready && slot->decoder != nullptr ? slot->decoder->name : "";
}

bool FFMPEGVideoDecoder::IsHardwareDecoding(VideoCodecEnum codec) const {
    const CodecSlot* slot = SlotFor(codec);
    return slot != nullptr && slot->ready && slot->device != nullptr;
}

// A writable buffer of at least size plus padding is reused. Otherwise a zeroed buffer of
// max(size, m_PacketCapacity) plus padding replaces it, so the capacity never shrinks.
bool FFMPEGVideoDecoder::EnsurePacketCapacity(std::size_t size) {
    // A buffer libavcodec still holds a reference to cannot be rewritten.
    if (m_PacketBuffer != nullptr && av_buffer_is_writable(m_PacketBuffer) &&
        static_cast<std::size_t>(m_PacketBuffer->size) >= size + AV_INPUT_BUFFER_PADDING_SIZE) {
        return true;
    }
    const std::size_t capacity = std::max(size, m_PacketCapacity);
    av_buffer_unref(&m_PacketBuffer);
    m_PacketBuffer = av_buffer_allocz(capacity + AV_INPUT_BUFFER_PADDING_SIZE);
    if (m_PacketBuffer == nullptr) {
        return false;
    }
    m_PacketCapacity = capacity;
    return true;
}

// Only an IDR frame changes the codec and picture size; every other frame goes to the slot chosen
// at the last IDR. An IDR of a codec without a slot passes this check and is refused further down
// as unknown.
std::int32_t FFMPEGVideoDecoder::Decode(std::unique_ptr<VideoFrame>& frame) {
    if (!frame) {
        return kVideoDecoderDecodeFailed;
    }
    VideoFrameStats* stats = frame->GetVideoStats();
    if (stats != nullptr) {
        stats->decoding = StatsSteadyNowNs();
    }
    if (frame->IsIdr()) {
        const auto codec = static_cast<VideoCodecEnum>(frame->GetCodec());
        CodecSlot* slot = SlotFor(codec);
        if (slot != nullptr && !slot->ready) {
            return kVideoDecoderCodecNotSupported;
        }
        m_Width = frame->GetWidth();
        m_Height = frame->GetHeight();
        m_Codec = codec;
    }
    if (m_Width == 0 || m_Height == 0) {
        return kVideoDecoderNoPictureSize;
    }
    if (m_Packet == nullptr) {
        return kVideoDecoderInitFailed;
    }
    av_packet_unref(m_Packet);
    const std::size_t size = frame->GetPayloadSize();
    // Grows with headroom. Example: capacity 200000 and a payload of 250000 give a capacity of
    // 250000 + kPacketGrowth, so slightly larger frames that follow need no new buffer.
    if (size > m_PacketCapacity) {
        m_PacketCapacity = size + kPacketGrowth;
    }
    if (!EnsurePacketCapacity(size)) {
        KLOG_ERROR("failed to alloc buffers");
        return kVideoDecoderDecodeFailed;
    }
    // The frame writes at most the capacity and returns the count, which becomes the packet size.
    const std::int64_t copied = frame->write(m_PacketBuffer->data, m_PacketCapacity);
    if (copied < 0) {
        return kVideoDecoderDecodeFailed;
    }
    // The padding behind the payload must read as zeroes.
    std::memset(m_PacketBuffer->data + copied, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    m_Packet->buf = av_buffer_ref(m_PacketBuffer);
    if (m_Packet->buf == nullptr) {
        return kVideoDecoderDecodeFailed;
    }
    m_Packet->data = m_PacketBuffer->data;
    m_Packet->size = static_cast<int>(copied);

    CodecSlot* slot = SlotFor(m_Codec);
    if (slot == nullptr || slot->context == nullptr) {
        KLOG_ERROR("Unknown codec");
        return kVideoDecoderCodecNotSupported;
    }
    const int rc = avcodec_send_packet(slot->context, m_Packet);
    // Dropping the packet's reference leaves only libavcodec's, if it kept one;
    // EnsurePacketCapacity then sees the buffer as not writable.
    av_packet_unref(m_Packet);
    if (rc < 0) {
        KUFP_LOG_LIMITED(KLOG_ERROR, "failed to decode the frame ({})", AvError(rc));
        return kVideoDecoderDecodeFailed;
    }
    // Each sent packet queues one timing record, and pictures take them oldest first. When more
    // than kMaxPendingRecords wait, the oldest goes back to its pool.
    m_Pending.push_back(frame->TakeVideoStats());
    if (m_Pending.size() > kMaxPendingRecords) {
        VideoFrameStats::Release(std::move(m_Pending.front()));
        m_Pending.pop_front();
    }
    const std::int32_t result = ReceivePictures(*slot);
    // Without reordering every picture comes out with its own frame: a record
    // still waiting belongs to a frame that gave none and goes back now.
    if (slot->context->has_b_frames == 0) {
        ReleasePending();
    }
    return result;
}

// Drains every picture available until libavcodec asks for input or reports the end. Each picture
// takes the oldest waiting record. Without an index or holders, pictures and records are dropped.
std::int32_t FFMPEGVideoDecoder::ReceivePictures(CodecSlot& slot) {
    for (;;) {
        const int rc = avcodec_receive_frame(slot.context, m_Picture);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
            return 0;
        }
        if (rc < 0) {
            KUFP_LOG_LIMITED(KLOG_ERROR, "failed to copy the decoded frame ({})", AvError(rc));
            return kVideoDecoderDecodeFailed;
        }
        std::unique_ptr<VideoFrameStats> record;
        if (!m_Pending.empty()) {
            record = std::move(m_Pending.front());
            m_Pending.pop_front();
        }
        if (!m_Index || m_Holders.empty()) {
            av_frame_unref(m_Picture);
            VideoFrameStats::Release(std::move(record));
            continue;
        }
        // The picture's references move into the holder, so no pixels are copied; the holder's
        // previous picture is released first.
        const std::int32_t index = m_Index->AcquireWriteIndex();
        FFMPEGVideoBuffers& holder = *m_Holders[static_cast<std::size_t>(index)];
        av_frame_unref(holder.GetFrame());
        av_frame_move_ref(holder.GetFrame(), m_Picture);
        if (holder.FillBuffersInfos() < 0) {
            KUFP_LOG_LIMITED(KLOG_ERROR, "failed to fill buffers infos");
            // On failure the write index is given back unpublished, so readers never see a
            // half-described picture.
            m_Index->ReleaseWriteIndex();
            VideoFrameStats::Release(std::move(record));
            return kVideoDecoderDecodeFailed;
        }
        if (record) {
            record->decoded = StatsSteadyNowNs();
            if (m_Listener) {
                // Decoding time in whole milliseconds. Example: 1,000,000,000 ns at decoding and
                // 1,012,500,000 ns at decoded report 12 (integer division truncates).
                m_Listener->AddFrame(static_cast<std::uint64_t>((record->decoded - record->decoding) / 1'000'000));
            }
        }
        m_Stats.Record(m_DecodedFrames, 1);
        m_Index->Publish(std::move(record));
    }
}

// A null packet signals end of stream, so every buffered picture is received and published before
// the flush resets the context.
std::int32_t FFMPEGVideoDecoder::Drain() {
    CodecSlot* slot = SlotFor(m_Codec);
    if (slot == nullptr || slot->context == nullptr) {
        ReleasePending();
        return 0;
    }
    std::int32_t result = 0;
    if (avcodec_send_packet(slot->context, nullptr) == 0) {
        result = ReceivePictures(*slot);
    }
    // Back to accepting packets for whatever comes next.
    avcodec_flush_buffers(slot->context);
    ReleasePending();
    return result;
}

// Returns every waiting timing record to its pool, oldest first.
void FFMPEGVideoDecoder::ReleasePending() {
    while (!m_Pending.empty()) {
        VideoFrameStats::Release(std::move(m_Pending.front()));
        m_Pending.pop_front();
    }
}

// Level 0 candidates are accepted untested. Other candidates build a real decoder in their mode
// with fallback off, so a missing hardware path fails Init. The cache lock is released during the
// test, so concurrent callers may both test a key, and the last store wins.
bool FFMPEGVideoDecoder::TestDecoding(const Candidate& candidate) {
    if (candidate.testLevel == 0) {
        return true;
    }
    const auto key = std::make_tuple(static_cast<int>(candidate.options.codec),
                                     static_cast<int>(candidate.options.chroma),
                                     static_cast<int>(candidate.options.mode));
    {
        std::lock_guard lock(s_CacheMutex);
        auto it = s_Cache.find(key);
        if (it != s_Cache.end()) {
            return it->second;
        }
    }
    FFMPEGVideoDecoder test(std::make_shared<SoftVideoBufferHandler>(), std::make_shared<VideoBuffersIndex>(), nullptr,
                            candidate.options.mode, false);
    const std::int32_t rc = test.Init();
    if (rc != 0) {
        KLOG_INFO("Init failed for {} ({})", ToString(candidate.options.mode), rc);
    }
    // AV1 asks for its own slot, not just any codec that opened.
    bool result = rc == 0;
    if (result && candidate.options.codec == VideoCodecEnum::AV1) {
        result = !test.GetDecoderName(VideoCodecEnum::AV1).empty();
    }
    std::lock_guard lock(s_CacheMutex);
    s_Cache[key] = result;
    return result;
}

// Fills each Default field of the request from the first candidate that fits and passes its test,
// writing the whole candidate back. Example: {Default, VC444, Default} on a machine without VAAPI
// fails both VAAPI 4:4:4 entries, skips the 4:2:0 software entry and returns {H264, VC444,
// Software}. Returns -1 for a null request or when no candidate fits.
int FFMPEGVideoDecoder::CheckCapabilities(DecodingOptions* request) {
    if (request == nullptr) {
        return -1;
    }
    // The platform's own hardware path is tried first: VAAPI here, tested,
    // so a machine without it is refused once and then decodes in software.
    const DecodingMode hardware = DecodingMode::Vaapi;
    std::vector<Candidate> candidates = {
        {{VideoCodecEnum::H264, VideoChroma::VC420, hardware}, 1},
        {{VideoCodecEnum::H265, VideoChroma::VC420, hardware}, 1},
        {{VideoCodecEnum::H264, VideoChroma::VC444, hardware}, 1},
        {{VideoCodecEnum::H265, VideoChroma::VC444, hardware}, 1},
        {{VideoCodecEnum::H264, VideoChroma::VC420, DecodingMode::Software}, 0},
        {{VideoCodecEnum::H264, VideoChroma::VC444, DecodingMode::Software}, 0},
        {{VideoCodecEnum::H265, VideoChroma::VC420, DecodingMode::Software}, 0},
        {{VideoCodecEnum::H265, VideoChroma::VC444, DecodingMode::Software}, 0},
        {{VideoCodecEnum::AV1, VideoChroma::VC420, DecodingMode::Software}, 1},
    };
    if (!HasHighPowerGPU()) {
        KLOG_INFO("No High power GPU detected, removing decoder H265/444/{}", ToString(hardware));
        // Position 3 is the H265/VC444 hardware entry in the list above, so this erase must follow
        // any change to its order.
        candidates.erase(candidates.begin() + 3);
    }
    for (const auto& candidate : candidates) {
        const auto& c = candidate.options;
        const bool fits = (request->codec == VideoCodecEnum::Default || request->codec == c.codec) &&
                          (request->chroma == VideoChroma::Default || request->chroma == c.chroma) &&
                          (request->mode == DecodingMode::Default || request->mode == c.mode);
        if (fits && TestDecoding(candidate)) {
            *request = c;
            return 0;
        }
    }
    return -1;
}
