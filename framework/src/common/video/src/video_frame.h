#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocols/src/ktfp/network_frame.h"

#include "video/src/video_frame_stats.h"
#include "video/src/video_header_extension.h"

#include <nalscan/nalscan.h>

namespace AV1 {
class ObuParser;
}

// A received video frame seen from the video side: the media header in front
// of the compressed picture (version, codec, capture timestamp, extensions)
// and the stream attributes that a key frame's sequence parameter set gives.
//
// Media header, little-endian:
//   v1 (5 bytes): byte 0 low nibble 1, high nibble codec (0 H.264, 1 HEVC);
//                 bytes 1-4 capture timestamp.
//   v2 (6 bytes + extensions): byte 0 low nibble 2, high nibble codec (0 H.264,
//                 1 HEVC, 2 AV1); bytes 1-4 timestamp; byte 5 low nibble the
//                 extension count; then each extension: byte 0 type (high
//                 nibble) and version (low nibble), bytes 1-2 payload length,
//                 payload.
//
// The parser states are shared by every frame of a stream and owned by the
// channel. Frames are parsed on the channel's engine thread, one at a time;
// after queueing a frame belongs to the decoding thread.
class VideoFrame : public virtual NetworkFrame {
  public:
    static constexpr std::int32_t kCodecH264 = 2;
    static constexpr std::int32_t kCodecHevc = 3;
    static constexpr std::int32_t kCodecAv1 = 4;

    // Chroma formats of GetChromaFormat.
    static constexpr std::int32_t kChromaMonochrome = 0;
    static constexpr std::int32_t kChroma444 = 1;
    static constexpr std::int32_t kChroma422 = 2;
    static constexpr std::int32_t kChroma420 = 3;

    // How far into a payload the sequence parameter set is sought: up to the
    // first picture NAL unit, but never past this many bytes (nor is more
    // than this copied while a UDP frame's header runs across chunks).
    static constexpr std::size_t kMaxAttributeSearch = 64 * 1024;
    // Frame rates outside this range are treated as not given.
    static constexpr float kMinFrameRate = 1.0f;
    static constexpr float kMaxFrameRate = 480.0f;

    using Stats = VideoFrameStats;

    ~VideoFrame() override = default;

    // NetworkFrame: parses the media header (first == true) or takes the next
    // chunk's bytes while the stream attributes run across chunks. Returns
    // the media header length, -1 when the header or the attributes are
    // refused.
    std::int64_t parse_frame_header(const std::uint8_t* data, std::size_t size, bool first) override;
    bool NeedsHeaderContinuation() const override { return m_Pending.active; }
    // Reads the attributes from what the continuation collected, once the
    // whole frame is in; false when they are refused. Nothing to do (true)
    // when the first chunk held them.
    bool FinishAttributes();

    std::string toString() const override;
    bool IsAv1() const { return m_Codec == kCodecAv1; }

    virtual VideoFrameStats* GetVideoStats() = 0;
    virtual std::unique_ptr<VideoFrameStats> TakeVideoStats() = 0;

    std::uint64_t GetFrameId() const { return m_FrameId; }
    std::uint32_t GetTimestamp() const { return m_Timestamp; }
    std::uint8_t GetVersion() const { return m_Version; }
    std::int32_t GetCodec() const { return m_Codec; }
    bool IsIdr() const { return m_IsIdr; }
    std::int32_t GetProfile() const { return m_Profile; }
    std::int32_t GetLevel() const { return m_Level; }
    float GetAspectRatio() const { return m_Aspect; }
    std::uint64_t GetWidth() const { return m_Width; }
    std::uint64_t GetHeight() const { return m_Height; }
    std::uint64_t GetCodedWidth() const { return m_CodedWidth; }
    std::uint64_t GetCodedHeight() const { return m_CodedHeight; }
    std::int32_t GetChromaFormat() const { return m_ChromaFormat; }
    std::uint8_t getBitDepth() const;
    std::uint8_t getLumaBitDepth() const;
    std::uint8_t getChromaBitDepth() const;
    // The stream's own frame rate when it gives one, else the Influx
    // extension's, else the (unknown) field.
    float GetFrameRate() const;
    const std::vector<std::shared_ptr<VideoHeaderExtension>>& GetExtensions() const { return m_Extensions; }
    // Steady-clock microseconds at which the channel queued the frame.
    std::int64_t GetQueueTime() const { return m_QueueTime; }
    void SetQueueTime(std::int64_t time) { m_QueueTime = time; }

  protected:
    VideoFrame(std::shared_ptr<h264_stream_t> h264, std::shared_ptr<hevc_stream_t> hevc,
               std::shared_ptr<AV1::ObuParser> av1);
    // Whether the first parse_frame_header call sees the whole payload (TCP,
    // single-chunk UDP frames).
    virtual bool FirstChunkIsWholePayload() const = 0;
    // A payload without media header (a file's packet) of the given codec:
    // version 1, timestamp 0, the attributes read from the whole buffer.
    // 0, or -1 when they are refused.
    std::int64_t ParseWithoutHeader(std::int32_t codec, const std::uint8_t* data, std::size_t size);

  private:
    enum class Attributes { Read, None, NeedMore, Failed };

    std::int64_t ParseHeader(const std::uint8_t* data, std::size_t size);
    // Seeks and reads the sequence parameter set in `data`; `whole` tells
    // whether the payload ends there.
    Attributes ReadAttributes(const std::uint8_t* data, std::size_t size, bool whole);
    Attributes ReadNalAttributes(const std::uint8_t* data, std::size_t size, bool whole);
    Attributes ReadAv1Attributes(const std::uint8_t* data, std::size_t size, bool whole);
    bool ReadH264Sps(std::uint8_t* nal, int size);
    bool ReadHevcSps(std::uint8_t* nal, int size);

    std::uint64_t m_FrameId;
    std::uint32_t m_Timestamp = 0;
    std::uint8_t m_Version = 1;
    std::int32_t m_Codec = kCodecH264;
    bool m_IsIdr = false;
    std::int32_t m_Profile = 0;
    std::int32_t m_Level = 0;
    float m_FrameRate = 0.0f;
    float m_Aspect = 0.0f;
    std::uint64_t m_Width = 0;
    std::uint64_t m_Height = 0;
    std::uint64_t m_CodedWidth = 0;
    std::uint64_t m_CodedHeight = 0;
    std::int32_t m_ChromaFormat = 0;
    std::uint8_t m_Av1BitDepth = 0;
    std::uint8_t m_LumaBitDepth = 0;
    std::uint8_t m_ChromaBitDepth = 0;
    std::vector<std::shared_ptr<VideoHeaderExtension>> m_Extensions;
    std::shared_ptr<h264_stream_t> m_H264;
    std::shared_ptr<hevc_stream_t> m_Hevc;
    std::shared_ptr<AV1::ObuParser> m_Av1;
    std::int64_t m_QueueTime = 0;

    // The start of the payload collected while the attributes run across
    // chunks; bounded by kMaxAttributeSearch.
    struct Pending {
        bool active = false;
        std::vector<std::uint8_t> bytes;
    } m_Pending;
    bool m_AttributesFailed = false;

    static std::atomic<std::uint64_t> s_NextFrameId;
};
