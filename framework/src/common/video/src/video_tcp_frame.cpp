/*
 * Builds a video frame received over KTFP, sharing the channel's H.264, HEVC and AV1 parser state.
 * When a stats builder is given, the frame gets a stats record stamped with its frame id, and the
 * record's network receive time is set to its creation time.
 */
#include "video/src/video_tcp_frame.h"

VideoTcpFrame::VideoTcpFrame(const std::shared_ptr<VideoStatsBuilder>& statsBuilder,
                             std::shared_ptr<h264_stream_t> h264, std::shared_ptr<hevc_stream_t> hevc,
                             std::shared_ptr<AV1::ObuParser> av1)
    : VideoFrame(std::move(h264), std::move(hevc), std::move(av1)) {
    // Without a builder the frame has no stats record, and GetVideoStats and GetFrameStats return
    // null.
    if (statsBuilder) {
        m_Stats = statsBuilder->Build();
        m_Stats->frameId = static_cast<std::uint32_t>(GetFrameId());
        // A KTFP frame is built once its block is complete.
        if (auto* network = NetworkStatsOf(m_Stats.get())) {
            network->received = m_Stats->created;
        }
    }
}

// m_Stats is already null here if TakeVideoStats moved the record out.
VideoTcpFrame::~VideoTcpFrame() { VideoFrameStats::Release(std::move(m_Stats)); }
