/*
 * Opens a local video file with libavformat and hands out its video stream's packets one at a time
 * as FFMPEGVideoFileFrame objects. Init picks the best video stream, reports a new size or codec
 * to the stream interface, makes the codec's parser and, for H.264 and HEVC, a bitstream filter.
 * GetNextFrame pulls packets through ReadPacket, which alternates between reading the container
 * and draining that filter. Each frame owns its packet, while every frame shares the reader's
 * parser objects. Destroy, also run first by Init and by the destructor, closes everything so
 * GetNextFrame returns null until the next Init.
 */
#include "video/src/ffmpeg/ffmpeg_video_file_reader.h"

#include <cstring>

#include "logger/logger.h"
#include "video/src/av1/obu_parser.h"

namespace {

// Readable text for a libavformat error code; empty when av_strerror has none for it.
std::string AvError(int code) {
    char text[256] = {0};
    if (av_strerror(code, text, sizeof(text)) < 0) {
        return {};
    }
    return text;
}

}  // namespace

// Takes ownership of `packet`: the destructor frees it. A stats record is built only when a
// builder is given.
FFMPEGVideoFileFrame::FFMPEGVideoFileFrame(AVPacket* packet, const std::shared_ptr<VideoStatsBuilder>& statsBuilder,
                                           std::shared_ptr<h264_stream_t> h264, std::shared_ptr<hevc_stream_t> hevc,
                                           std::shared_ptr<AV1::ObuParser> av1)
    : VideoFrame(std::move(h264), std::move(hevc), std::move(av1)), m_Packet(packet) {
    if (statsBuilder) {
        m_Stats = statsBuilder->Build();
        m_Stats->frameId = static_cast<std::uint32_t>(GetFrameId());
        // A packet read from the file is whole at once.
        if (auto* network = NetworkStatsOf(m_Stats.get())) {
            network->received = m_Stats->created;
        }
    }
}

FFMPEGVideoFileFrame::~FFMPEGVideoFileFrame() {
    VideoFrameStats::Release(std::move(m_Stats));
    av_packet_free(&m_Packet);
}

// Copies at most `capacity` bytes and returns the count; 0 when `out` is null or the packet is
// empty.
std::int64_t FFMPEGVideoFileFrame::write(std::uint8_t* out, std::size_t capacity) const {
    if (out == nullptr) {
        return 0;
    }
    const std::size_t count = std::min(capacity, static_cast<std::size_t>(m_Packet->size));
    if (count > 0) {
        std::memcpy(out, m_Packet->data, count);
    }
    return static_cast<std::int64_t>(count);
}

// Parses the whole packet as the codec set by SetCodec, so SetCodec must come first, as
// GetNextFrame does.
std::int64_t FFMPEGVideoFileFrame::ParsePayload() {
    return ParseWithoutHeader(m_FileCodec, m_Packet->data, static_cast<std::size_t>(m_Packet->size));
}

FFMPEGVideoFileReader::FFMPEGVideoFileReader(std::shared_ptr<void> owner, std::shared_ptr<VideoStreamInterface> stream)
    : m_Owner(std::move(owner)), m_Stream(std::move(stream)) {}

FFMPEGVideoFileReader::~FFMPEGVideoFileReader() { Destroy(); }

std::int32_t FFMPEGVideoFileReader::Init(const std::string& path, std::shared_ptr<VideoStatsBuilder> statsBuilder) {
    m_Path = path;
    m_StatsBuilder = std::move(statsBuilder);
    Destroy();
    m_Format = avformat_alloc_context();
    if (m_Format == nullptr) {
        KLOG_ERROR("Failed to create AVFormatContext");
        return 1;
    }
    // On failure libavformat frees the context itself, so the pointer is only cleared, not closed.
    int rc = avformat_open_input(&m_Format, path.c_str(), nullptr, nullptr);
    if (rc < 0) {
        KLOG_ERROR("Failed to open file : {} : {}", path, AvError(rc));
        m_Format = nullptr;
        return 2;
    }
    rc = avformat_find_stream_info(m_Format, nullptr);
    if (rc < 0) {
        KLOG_ERROR("Failed to find stream info : {} : {}", path, AvError(rc));
        return 1;
    }
    rc = av_find_best_stream(m_Format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (rc < 0) {
        KLOG_ERROR("Failed to find video stream : {} : {}", path, AvError(rc));
        return 1;
    }
    m_StreamIndex = rc;
    const AVStream* stream = m_Format->streams[m_StreamIndex];
    const AVCodecParameters* parameters = stream->codecpar;
    // Any codec other than H.264 or AV1 maps to HEVC here; the switch below still rejects the IDs
    // it does not handle.
    const std::int32_t codec = parameters->codec_id == AV_CODEC_ID_H264  ? VideoFrame::kCodecH264
                               : parameters->codec_id == AV_CODEC_ID_AV1 ? VideoFrame::kCodecAv1
                                                                         : VideoFrame::kCodecHevc;
    const auto width = static_cast<std::uint64_t>(parameters->width);
    const auto height = static_cast<std::uint64_t>(parameters->height);
    // m_Info changes only when Init succeeds, so two 1920x1080 H.264 files opened in a row notify
    // once.
    if (width != m_Info.width || height != m_Info.height || codec != m_Info.codec) {
        // The receivers take the fourth value as the frame rate, as the
        // video channel sends it.
        const AVRational rate = stream->avg_frame_rate.den != 0 && stream->avg_frame_rate.num != 0
                                    ? stream->avg_frame_rate
                                    : stream->r_frame_rate;
        // E.g. an average rate of 30000/1001 gives about 29.97; a zero denominator gives 0.
        const float frameRate = rate.den != 0 ? static_cast<float>(av_q2d(rate)) : 0.0f;
        if (m_Stream) {
            m_Stream->OnStreamFormatChanged(width, height, codec, frameRate);
        }
    }
    const char* filterName = nullptr;
    switch (parameters->codec_id) {
        case AV_CODEC_ID_AV1:
            m_Av1 = std::make_shared<AV1::ObuParser>();
            break;
        case AV_CODEC_ID_HEVC:
            m_Hevc = std::shared_ptr<hevc_stream_t>(hevc_new(), hevc_free);
            filterName = "hevc_mp4toannexb";
            break;
        case AV_CODEC_ID_H264:
            m_H264 = std::shared_ptr<h264_stream_t>(h264_new(), h264_free);
            filterName = "h264_mp4toannexb";
            break;
        default:
            KLOG_ERROR("Unsupported codec");
            return 3;
    }
    // Annex B files pass through the filter unchanged.
    if (filterName != nullptr) {
        const AVBitStreamFilter* filter = av_bsf_get_by_name(filterName);
        // Any failing step frees what was made; av_bsf_free leaves m_Filter null, so the reader
        // then works without a filter.
        if (filter == nullptr || av_bsf_alloc(filter, &m_Filter) < 0 ||
            avcodec_parameters_copy(m_Filter->par_in, parameters) < 0 || av_bsf_init(m_Filter) < 0) {
            KLOG_ERROR("Failed to prepare {} for {}", filterName, path);
            av_bsf_free(&m_Filter);
            return 1;
        }
        m_Filter->time_base_in = stream->time_base;
    }
    m_FilterDrained = false;
    m_Info = {codec, width, height, parameters->bit_rate};
    av_dump_format(m_Format, m_StreamIndex, path.c_str(), 0);
    return 0;
}

// Can run more than once: the frees leave null pointers, and a stream index of -1 makes
// GetNextFrame return null.
std::int32_t FFMPEGVideoFileReader::Destroy() {
    av_bsf_free(&m_Filter);
    if (m_Format != nullptr) {
        avformat_close_input(&m_Format);
    }
    m_StreamIndex = -1;
    return 0;
}

// EAGAIN means the filter wants input, unless it was already flushed; any other result, including
// its end after a flush, stops reading.
bool FFMPEGVideoFileReader::ReadPacket(AVPacket* packet) {
    for (;;) {
        if (m_Filter != nullptr) {
            const int rc = av_bsf_receive_packet(m_Filter, packet);
            if (rc == 0) {
                return true;
            }
            if (rc != AVERROR(EAGAIN)) {
                return false;
            }
            if (m_FilterDrained) {
                return false;
            }
        }
        av_packet_unref(packet);
        const int rc = av_read_frame(m_Format, packet);
        if (rc < 0) {
            if (m_Filter == nullptr) {
                return false;
            }
            // The filter may still hold packets.
            m_FilterDrained = true;
            // A null packet flushes the filter; the loop then receives what it still holds until
            // it reports its end.
            av_bsf_send_packet(m_Filter, nullptr);
            continue;
        }
        if (packet->stream_index != m_StreamIndex) {
            continue;
        }
        if (m_Filter == nullptr) {
            return true;
        }
        // On success the filter takes the packet's data and leaves it blank for the next receive.
        if (av_bsf_send_packet(m_Filter, packet) < 0) {
            return false;
        }
    }
}

std::unique_ptr<VideoFrame> FFMPEGVideoFileReader::GetNextFrame() {
    if (m_Format == nullptr || m_StreamIndex < 0) {
        return nullptr;
    }
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr) {
        KLOG_ERROR("failed to create AVPacket");
        return nullptr;
    }
    if (!ReadPacket(packet)) {
        KLOG_INFO("end of file : {}", m_Path);
        av_packet_free(&packet);
        return nullptr;
    }
    auto frame = std::make_unique<FFMPEGVideoFileFrame>(packet, m_StatsBuilder, m_H264, m_Hevc, m_Av1);
    frame->SetCodec(m_Info.codec);
    // A failed parse drops the frame, freeing its packet, and returns null just as the end of the
    // file does.
    if (frame->ParsePayload() < 0) {
        KLOG_ERROR("Parse packet failed : {}", m_Path);
        return nullptr;
    }
    return frame;
}
