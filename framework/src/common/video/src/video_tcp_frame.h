#pragma once

#include <memory>
#include <string>

#include "protocols/src/ktfp/tcp_frame.h"
#include "video/src/video_frame.h"

// A video frame received over KTFP (TCP or TLS). The KTFP frame type 1 makes
// it a key frame even before its attributes are read.
//
// Built on the channel's engine thread, then owned by the queue's consumer.
class VideoTcpFrame : public VideoFrame, public TcpFrame {
  public:
    VideoTcpFrame(const std::shared_ptr<VideoStatsBuilder>& statsBuilder, std::shared_ptr<h264_stream_t> h264,
                  std::shared_ptr<hevc_stream_t> hevc, std::shared_ptr<AV1::ObuParser> av1);
    ~VideoTcpFrame() override;

    bool IsKeyFrame() const override { return TcpFrame::IsIFrame() || IsIdr(); }
    std::string toString() const override { return TcpFrame::toString() + VideoFrame::toString(); }
    StatsBase* GetFrameStats() override { return m_Stats.get(); }
    VideoFrameStats* GetVideoStats() override { return m_Stats.get(); }
    std::unique_ptr<VideoFrameStats> TakeVideoStats() override { return std::move(m_Stats); }

  protected:
    bool FirstChunkIsWholePayload() const override { return true; }

  private:
    std::unique_ptr<VideoFrameStats> m_Stats;
};
