#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "stats/stats_list.h"
#include "video/src/video_channel.h"
#include "video/src/video_tcp_frame.h"

// The part the TCP and TLS video transports share: frame-number continuity,
// key-frame bookkeeping and the jitter feedback message:
//   0x67 0x45 0x01, u32 0, u32 jitter (receive delta - capture delta),
//   u32 last capture timestamp; little-endian, at most one per 50 ms.
//
// Engine thread of the owning channel.
class VideoTcpFeedback {
  public:
    static constexpr std::int64_t kFeedbackIntervalUs = 50001;

    VideoTcpFeedback();

    // Runs a complete KTFP frame through continuity and feedback and gives it
    // to `channel`. `sendFeedback` writes the 15-byte message.
    template <typename Send>
    void OnFrame(VideoChannel& channel, std::unique_ptr<TcpFrame> frame, Send&& sendFeedback);
    void Reset();
    std::uint64_t GetCompleteFrames() const { return m_Stats.GetStat(m_StatComplete).GetTotal(); }
    void Print() const { m_Stats.Print(); }

  private:
    // What OnFrame does before the hand-over; true when the frame goes on.
    bool Accept(VideoChannel& channel, TcpFrame& frame, bool& feedbackDue);

    StatsList m_Stats;
    std::uint8_t m_StatComplete;
    std::array<std::uint8_t, 15> m_Message{0x67, 0x45, 0x01};
    std::int64_t m_LastReceiveUs = 0;
    std::uint32_t m_LastCapture = 0;
    std::int64_t m_LastFeedbackUs = 0;
    std::int32_t m_Jitter = 0;
    std::uint8_t m_LastFrameNumber = 0;
    bool m_HaveLastFrameNumber = false;
};

template <typename Send>
void VideoTcpFeedback::OnFrame(VideoChannel& channel, std::unique_ptr<TcpFrame> frame, Send&& sendFeedback) {
    bool feedbackDue = false;
    if (!frame || !Accept(channel, *frame, feedbackDue)) {
        return;
    }
    auto* video = dynamic_cast<VideoFrame*>(frame.get());
    if (video != nullptr) {
        frame.release();
        std::unique_ptr<VideoFrame> owned(video);
        channel.OnCompleteFrameReceived(owned);
    }
    if (feedbackDue) {
        for (int i = 0; i < 4; ++i) {
            m_Message[3 + i] = 0;
            m_Message[7 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(m_Jitter) >> (8 * i));
            m_Message[11 + i] = static_cast<std::uint8_t>(m_LastCapture >> (8 * i));
        }
        sendFeedback(m_Message.data(), m_Message.size());
        m_LastFeedbackUs = m_LastReceiveUs;
    }
}
