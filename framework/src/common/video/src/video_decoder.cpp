/*
 * Base decoder bookkeeping: the constructor registers one "decoded_frames" counter in its stats
 * list, and GetStats reads that counter's running total back for callers.
 */
#include "video/src/video_decoder.h"

VideoDecoder::VideoDecoder(std::shared_ptr<VideoDecoderInterface> listener)
    : m_Stats(0, "video_decoder"), m_Listener(std::move(listener)) {
    m_DecodedFrames = m_Stats.AddStat("decoded_frames");
}

void VideoDecoder::PrintStats() { m_Stats.Print(); }

std::int32_t VideoDecoder::GetStats(std::uint64_t* out) {
    if (out == nullptr) {
        return -1;
    }
    *out = m_Stats.GetStat(m_DecodedFrames).GetTotal();
    return 0;
}
