#pragma once

extern "C" {
#include <libavcodec/bsf.h>
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <memory>
#include <string>

#include "video/src/video_frame.h"
#include "video/src/video_stream_interface.h"

// What a video file holds.
struct VideoFileInfo {
    std::int32_t codec = 0;  // VideoFrame::kCodec*, 0 before a file was opened
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::int64_t bitRate = 0;
};

// Reads a local video file's video packets one by one as video frames, for
// the benchmark mode. One thread at a time.
class VideoFileReader {
  public:
    virtual ~VideoFileReader() = default;
    // 0, or a positive code: 1 not readable as video, 2 cannot be opened,
    // 3 codec not supported.
    virtual std::int32_t Init(const std::string& path, std::shared_ptr<VideoStatsBuilder> statsBuilder) = 0;
    virtual std::int32_t Destroy() = 0;
    // The next video frame; empty at the end of the file, on an error, or
    // when no file is open.
    virtual std::unique_ptr<VideoFrame> GetNextFrame() = 0;
    virtual const VideoFileInfo* GetVideoInfo() const = 0;
};

// One packet of a file as a video frame (an access unit, no media header).
class FFMPEGVideoFileFrame : public VideoFrame {
  public:
    FFMPEGVideoFileFrame(AVPacket* packet, const std::shared_ptr<VideoStatsBuilder>& statsBuilder,
                         std::shared_ptr<h264_stream_t> h264, std::shared_ptr<hevc_stream_t> hevc,
                         std::shared_ptr<AV1::ObuParser> av1);
    ~FFMPEGVideoFileFrame() override;

    std::int64_t write(std::uint8_t* out, std::size_t capacity) const override;
    const std::uint8_t* GetData() const override { return m_Packet->data; }
    std::size_t GetDataSize() const override { return static_cast<std::size_t>(m_Packet->size); }
    std::size_t GetPayloadSize() const override { return static_cast<std::size_t>(m_Packet->size); }
    bool IsKeyFrame() const override { return IsIdr(); }
    std::uint8_t GetFrameNumber() const override { return 0; }
    StatsBase* GetFrameStats() override { return nullptr; }
    VideoFrameStats* GetVideoStats() override { return m_Stats.get(); }
    std::unique_ptr<VideoFrameStats> TakeVideoStats() override { return std::move(m_Stats); }
    // The codec comes from the container, not from a media header.
    void SetCodec(std::int32_t codec) { m_FileCodec = codec; }
    std::int64_t ParsePayload();

  protected:
    bool FirstChunkIsWholePayload() const override { return true; }

  private:
    AVPacket* m_Packet;
    std::unique_ptr<VideoFrameStats> m_Stats;
    std::int32_t m_FileCodec = kCodecH264;
};

class FFMPEGVideoFileReader : public VideoFileReader {
  public:
    FFMPEGVideoFileReader(std::shared_ptr<void> owner, std::shared_ptr<VideoStreamInterface> stream);
    ~FFMPEGVideoFileReader() override;

    std::int32_t Init(const std::string& path, std::shared_ptr<VideoStatsBuilder> statsBuilder) override;
    std::int32_t Destroy() override;
    std::unique_ptr<VideoFrame> GetNextFrame() override;
    const VideoFileInfo* GetVideoInfo() const override { return &m_Info; }

  private:
    // The next packet of the video stream, in Annex B for H.264 and HEVC.
    bool ReadPacket(AVPacket* packet);

    std::shared_ptr<void> m_Owner;
    std::shared_ptr<VideoStatsBuilder> m_StatsBuilder;
    std::string m_Path;
    AVFormatContext* m_Format = nullptr;
    // MP4 and MKV keep parameter sets in the container and length-prefix the
    // NAL units: the filter turns them into the stream the decoders expect.
    AVBSFContext* m_Filter = nullptr;
    bool m_FilterDrained = false;
    std::int32_t m_StreamIndex = -1;
    VideoFileInfo m_Info;
    std::shared_ptr<VideoStreamInterface> m_Stream;
    std::shared_ptr<h264_stream_t> m_H264;
    std::shared_ptr<hevc_stream_t> m_Hevc;
    std::shared_ptr<AV1::ObuParser> m_Av1;
};
