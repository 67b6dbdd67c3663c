#pragma once

#include <memory>
#include <string>

#include "protocols/src/kufp/udp_frame.h"
#include "video/src/video_frame.h"

// A video frame received in KUFP chunks. Chunks of type 1 make it a key frame
// before its attributes are read. A sequence header that runs past chunk 0
// is read from the following chunks (bounded); the channel calls
// FinishAttributes once the frame is reconstructed.
//
// Built on the channel's engine thread, then owned by the queue's consumer.
class VideoUdpFrame : public VideoFrame, public UdpFrame {
  public:
    VideoUdpFrame(std::uint8_t frameId, std::uint16_t maxChunkNumber, std::int16_t frameType,
                  const std::shared_ptr<VideoStatsBuilder>& statsBuilder, std::shared_ptr<h264_stream_t> h264,
                  std::shared_ptr<hevc_stream_t> hevc, std::shared_ptr<AV1::ObuParser> av1);
    ~VideoUdpFrame() override;

    bool IsKeyFrame() const override { return UdpFrame::IsIFrame() || IsIdr(); }
    std::string toString() const override { return UdpFrame::toString() + VideoFrame::toString(); }
    StatsBase* GetFrameStats() override { return m_Stats.get(); }
    VideoFrameStats* GetVideoStats() override { return m_Stats.get(); }
    std::unique_ptr<VideoFrameStats> TakeVideoStats() override { return std::move(m_Stats); }
    UdpFrameTimingStats* GetTimingStats() override { return &m_Timing; }
    std::string Describe() const override { return "video"; }

  protected:
    bool FirstChunkIsWholePayload() const override { return GetMaxChunkNumber() == 0; }

  private:
    std::unique_ptr<VideoFrameStats> m_Stats;
    UdpFrameTimingStats m_Timing;
};
