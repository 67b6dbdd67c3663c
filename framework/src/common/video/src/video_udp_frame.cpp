/*
 * Builds a video frame reassembled from KUFP chunks, sharing the channel's parser state. When a
 * stats builder is given, it attaches a stats record stamped with the frame id.
 */
#include "video/src/video_udp_frame.h"

VideoUdpFrame::VideoUdpFrame(std::uint8_t frameId, std::uint16_t maxChunkNumber, std::int16_t frameType,
                             const std::shared_ptr<VideoStatsBuilder>& statsBuilder,
                             std::shared_ptr<h264_stream_t> h264, std::shared_ptr<hevc_stream_t> hevc,
                             std::shared_ptr<AV1::ObuParser> av1)
    : VideoFrame(std::move(h264), std::move(hevc), std::move(av1)), UdpFrame(frameId, maxChunkNumber, frameType) {
    // Unlike the KTFP frame, no receive time is set here; the channel stamps it once
    // reconstruction ends.
    if (statsBuilder) {
        m_Stats = statsBuilder->Build();
        m_Stats->frameId = static_cast<std::uint32_t>(GetFrameId());
    }
}

// m_Stats is already null here if TakeVideoStats moved the record out.
VideoUdpFrame::~VideoUdpFrame() { VideoFrameStats::Release(std::move(m_Stats)); }
