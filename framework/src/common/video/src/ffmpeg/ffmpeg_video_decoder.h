#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
}

#include <cstdarg>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "video/src/decoding_options.h"
#include "video/src/ffmpeg/ffmpeg_video_buffers.h"
#include "video/src/video_buffers_index.h"
#include "video/src/video_decoder.h"

// Decodes H.264, HEVC and AV1 with libavcodec, in software or on an FFmpeg
// hardware device (VAAPI on Linux), one decoding thread per codec context.
// Pictures are referenced into five holders that rotate through the buffers
// index shared with the painter; no pixels are copied here.
//
// Init, Decode, PrintStats and GetStats run on the decoding thread;
// CheckCapabilities on the application's thread, one check at a time.
class FFMPEGVideoDecoder : public VideoDecoder {
  public:
    // The packet buffer starts at this size and grows to a frame's size plus
    // kPacketGrowth.
    static constexpr std::size_t kInitialPacketCapacity = 65536;
    static constexpr std::size_t kPacketGrowth = 1024;

    FFMPEGVideoDecoder(std::shared_ptr<SoftVideoBufferHandler> handler, std::shared_ptr<VideoBuffersIndex> index,
                       std::shared_ptr<VideoDecoderInterface> listener, DecodingMode mode, bool allowSoftwareFallback);
    ~FFMPEGVideoDecoder() override;

    FFMPEGVideoDecoder(const FFMPEGVideoDecoder&) = delete;
    FFMPEGVideoDecoder& operator=(const FFMPEGVideoDecoder&) = delete;

    std::int32_t Init() override;
    std::int32_t Decode(std::unique_ptr<VideoFrame>& frame) override;
    std::int32_t Drain() override;

    // Completes `request` with the first supported (codec, chroma, mode); 0,
    // or -1 when nothing fits (the request is left as it was).
    static int CheckCapabilities(DecodingOptions* request);
    static void LogHandler(void* context, int level, const char* format, va_list arguments);

    // Which decoder each codec got (empty: not ready); for tests and logs.
    std::string GetDecoderName(VideoCodecEnum codec) const;
    std::size_t GetPacketCapacity() const { return m_PacketCapacity; }
    bool IsHardwareDecoding(VideoCodecEnum codec) const;

  private:
    struct CodecSlot {
        AVCodecContext* context = nullptr;
        const AVCodec* decoder = nullptr;
        bool ready = false;
        AVPixelFormat hwFormat = AV_PIX_FMT_NONE;
        AVBufferRef* device = nullptr;
    };
    struct Candidate {
        DecodingOptions options;
        int testLevel;
    };

    static void ListAvailableCodecs();
    static bool TestDecoding(const Candidate& candidate);
    static AVPixelFormat GetHwFormat(AVCodecContext* context, const AVPixelFormat* formats);

    std::int32_t InitDecoder(CodecSlot& slot, AVCodecID codecId);
    AVHWDeviceType FindHardwareConfig(CodecSlot& slot, AVHWDeviceType requested);
    bool InitHwDecoder(CodecSlot& slot, AVHWDeviceType type);
    CodecSlot* SlotFor(VideoCodecEnum codec);
    const CodecSlot* SlotFor(VideoCodecEnum codec) const;
    bool EnsurePacketCapacity(std::size_t size);
    static void FreeSlot(CodecSlot& slot);
    // Publishes every picture the context has ready, each with the oldest
    // waiting record; 0 once it has none (or has ended).
    std::int32_t ReceivePictures(CodecSlot& slot);
    void ReleasePending();

    std::shared_ptr<SoftVideoBufferHandler> m_Handler;
    std::shared_ptr<VideoBuffersIndex> m_Index;
    DecodingMode m_Mode;
    bool m_AllowSoftwareFallback;
    std::uint64_t m_Width = 0;
    std::uint64_t m_Height = 0;
    VideoCodecEnum m_Codec = VideoCodecEnum::H264;
    CodecSlot m_H264;
    CodecSlot m_Hevc;
    CodecSlot m_Av1;
    AVPacket* m_Packet = nullptr;
    // The packet's data: reference-counted and padded with zeroes, so
    // libavcodec takes a reference instead of a copy.
    AVBufferRef* m_PacketBuffer = nullptr;
    std::size_t m_PacketCapacity = kInitialPacketCapacity;
    AVFrame* m_Picture;
    std::vector<std::shared_ptr<FFMPEGVideoBuffers>> m_Holders;
    // Records of frames sent to the decoder whose picture has not come out
    // yet, oldest first: pictures come out in order, a few frames late when
    // the stream reorders. Bounded by kMaxPendingRecords (the oldest then
    // goes back unmeasured).
    static constexpr std::size_t kMaxPendingRecords = 32;
    std::deque<std::unique_ptr<VideoFrameStats>> m_Pending;
};
