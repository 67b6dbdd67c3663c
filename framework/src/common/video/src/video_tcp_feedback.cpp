/*
 * Checks frame-number continuity and tracks jitter for complete KTFP frames, and counts accepted
 * frames in the "complete frames" stat. OnFrame calls Accept, passes on the frames it accepts and
 * sends feedback when feedbackDue comes back true.
 */
#include "video/src/video_tcp_feedback.h"

#include "logger/logger.h"
#include "protocols/src/kufp/kufp_log.h"

VideoTcpFeedback::VideoTcpFeedback() : m_Stats(0, "video channel tcp") {
    m_StatComplete = m_Stats.AddStat("complete frames");
}

void VideoTcpFeedback::Reset() {
    // m_LastFeedbackUs and the complete-frame count are kept across a reset.
    m_LastReceiveUs = 0;
    m_LastCapture = 0;
    m_Jitter = 0;
    m_LastFrameNumber = 0;
    m_HaveLastFrameNumber = false;
}

bool VideoTcpFeedback::Accept(VideoChannel& channel, TcpFrame& frame, bool& feedbackDue) {
    const std::uint8_t number = frame.GetFrameNumber();
    // Numbers wrap at 8 bits, so 0 follows 255. On a gap in a non-key frame, an IDR is requested
    // unless one is pending, the frame is dropped and the last number is forgotten, so the next
    // frame passes whatever its number.
    if (m_HaveLastFrameNumber && number != static_cast<std::uint8_t>(m_LastFrameNumber + 1) && !frame.IsKeyFrame()) {
        if (!channel.IsIdrRequestPending()) {
            channel.VideoChannel::AskForIdrFrame();
        }
        m_HaveLastFrameNumber = false;
        return false;
    }
    m_LastFrameNumber = number;
    m_HaveLastFrameNumber = true;
    // Such a frame still moves the number on but is neither counted nor passed on.
    if (frame.HasFrameTypeZero()) {
        return false;
    }
    if (channel.IsIdrRequestPending() && frame.IsKeyFrame()) {
        channel.CountIdrRequest();
    }
    m_Stats.Record(m_StatComplete, 1);
    const std::int64_t receive = frame.GetReceiveTime();
    const std::uint32_t capture = frame.GetCaptureTimestamp();
    bool deltasGood = false;
    // The first frame after a reset only sets the baselines. For example, a receive delta of 40000
    // minus a capture delta of 33333 gives a jitter of 6667. Negative deltas still update the
    // jitter but block feedback.
    if (m_LastReceiveUs != 0 && m_LastCapture != 0) {
        const std::int64_t captureDelta = static_cast<std::int64_t>(capture) - static_cast<std::int64_t>(m_LastCapture);
        const std::int64_t receiveDelta = receive - m_LastReceiveUs;
        m_Jitter = static_cast<std::int32_t>(static_cast<std::uint32_t>(receiveDelta - captureDelta));
        if (captureDelta < 0 || receiveDelta < 0) {
            KUFP_LOG_LIMITED(KLOG_FATAL, "({}) tcp: packet delta negative! captured: {}, receive: {}",
                             channel.GetOutputId(), captureDelta, receiveDelta);
        } else {
            deltasGood = true;
        }
    }
    m_LastReceiveUs = receive;
    m_LastCapture = capture;
    feedbackDue = deltasGood && receive - m_LastFeedbackUs >= kFeedbackIntervalUs;
    return true;
}
