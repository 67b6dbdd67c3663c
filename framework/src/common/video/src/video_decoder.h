#pragma once

#include <cstdint>
#include <memory>

#include "stats/stats_list.h"
#include "video/src/video_decoder_interface.h"
#include "video/src/video_frame.h"

// Decoder result codes besides 0.
inline constexpr std::int32_t kVideoDecoderInitFailed = -998;
inline constexpr std::int32_t kVideoDecoderCodecNotSupported = -997;
inline constexpr std::int32_t kVideoDecoderResolutionNotSupported = -996;
inline constexpr std::int32_t kVideoDecoderNoPictureSize = -995;
inline constexpr std::int32_t kVideoDecoderDecodeFailed = -994;
inline constexpr std::int32_t kVideoDecoderFatalError = -993;

// The decoder the decoding engine drives, one frame at a time, on its
// "VideoDecoding" thread.
class VideoDecoder {
  public:
    explicit VideoDecoder(std::shared_ptr<VideoDecoderInterface> listener);
    virtual ~VideoDecoder() = default;

    virtual std::int32_t Init() = 0;
    // Decodes one frame; the frame stays the caller's unless the decoder
    // takes it.
    virtual std::int32_t Decode(std::unique_ptr<VideoFrame>& frame) = 0;
    // The stream has ended: gives out every picture still held back
    // (reordering delay, frame threads) with its frame's record; the decoder
    // then takes new frames again. Nothing to do for a decoder that holds
    // nothing back.
    virtual std::int32_t Drain() { return 0; }
    virtual void PrintStats();
    // The total of "decoded_frames"; -1 for a null `out`.
    virtual std::int32_t GetStats(std::uint64_t* out);

  protected:
    StatsList m_Stats;
    std::uint8_t m_DecodedFrames;
    std::shared_ptr<VideoDecoderInterface> m_Listener;
};
