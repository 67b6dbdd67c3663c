/*
 * Receives a video stream in KUFP chunks over UDP. VideoPacketReceiver reassembles the chunks into
 * VideoUdpFrames and refuses complete frames until a key frame arrives. VideoUdpChannel joins the
 * bitrate-estimating transport with VideoChannel and keeps its own state next to the state of both
 * bases. Incoming datagrams pass through the transport first; authenticated chunks reset the
 * undecryptable-chunk watch. Reassembled frames arrive in OnFrameReceived, which finishes their
 * attributes, sorts out losses and delivers the rest. Reconstruction errors arrive in
 * OnErrorReconstructingFrame, which asks for an IDR or notifies the owner.
 */
#include "video/src/video_udp_channel.h"

#include <sys/socket.h>

#include <algorithm>

#include "crypto/crypto_factory.h"
#include "logger/logger.h"
#include "protocols/src/kufp/kufp_log.h"
#include "video/src/video_tcp_channel.h"

// The base gets a window of kWindow (5). The stats builder and parser states are kept so that
// every frame created later shares them.
VideoPacketReceiver::VideoPacketReceiver(std::shared_ptr<VideoStatsBuilder> statsBuilder,
                                         std::shared_ptr<h264_stream_t> h264, std::shared_ptr<hevc_stream_t> hevc,
                                         std::shared_ptr<AV1::ObuParser> av1)
    : UdpPacketReceiver(kWindow),
      m_StatsBuilder(std::move(statsBuilder)),
      m_H264(std::move(h264)),
      m_Hevc(std::move(hevc)),
      m_Av1(std::move(av1)) {}

void VideoPacketReceiver::Reset() {
    UdpPacketReceiver::Reset();
    // After a reset nothing is delivered until a key frame completes, so the decoder never starts
    // on a frame that refers to earlier ones.
    m_WaitForKeyFrame = true;
}

std::unique_ptr<UdpFrame> VideoPacketReceiver::CreateFrame(std::uint8_t frameId, std::uint16_t maxChunkNumber,
                                                           std::int16_t frameType) {
    // Every frame gets the same parser objects, so parsing state carries from one frame to the
    // next.
    return std::make_unique<VideoUdpFrame>(frameId, maxChunkNumber, frameType, m_StatsBuilder, m_H264, m_Hevc, m_Av1);
}

// Returns 0 to accept the frame. While waiting, a non-key frame gets kRejectedWaitingForKeyFrame
// (-1001). The first key frame clears the wait, so frames after it are accepted without being
// checked. For example, with the wait set, P gives -1001, then K gives 0, then P gives 0.
int VideoPacketReceiver::CheckFrame(UdpFrame& frame) {
    if (!m_WaitForKeyFrame) {
        return 0;
    }
    if (!frame.IsKeyFrame()) {
        return kRejectedWaitingForKeyFrame;
    }
    m_WaitForKeyFrame = false;
    return 0;
}

namespace {

std::shared_ptr<CryptoCipher> MakeCipher(const std::shared_ptr<CryptoFactory>& factory) {
    // Without a factory there is no cipher, and the stream is handled as plain.
    return factory ? factory->NewCipher("Video") : nullptr;
}

}  // namespace

// Bases are built before members, so m_Receiver's initializer can take the parser states from the
// already constructed VideoChannel.
VideoUdpChannel::VideoUdpChannel(std::string host, std::uint16_t port, std::uint8_t outputId,
                                 std::uint8_t idrProtocol, std::shared_ptr<VideoFrameQueue> queue,
                                 std::vector<std::uint8_t> connectPayload,
                                 const std::shared_ptr<CryptoFactory>& cipherFactory, NotificationCallback callback,
                                 std::shared_ptr<VideoStreamInterface> stream,
                                 std::shared_ptr<VideoStatsBuilder> statsBuilder,
                                 std::shared_ptr<VideoPacketStats::Observer> quality, std::set<std::int32_t> families)
    : RemoteBitrateEstimatorIOChannel("Video", std::move(host), port, std::move(families), kVideoConnectConfig,
                                      std::move(connectPayload), MakeCipher(cipherFactory), std::move(quality)),
      VideoChannel(std::move(queue), std::move(callback), std::move(stream), idrProtocol, outputId),
      m_Receiver(std::move(statsBuilder), GetH264State(), GetHevcState(), GetAv1Parser()) {}

// Reset comes before the transport starts, so the first frames after a start wait for a key frame.
// If the transport fails, VideoChannel::start is skipped; either failure runs stop() to undo what
// did start.
bool VideoUdpChannel::start(uv_loop_s* loop) {
    setState(m_OwnState, State::Starting);
    m_Receiver.Reset();
    if (!RemoteBitrateEstimatorIOChannel::start(loop) || !VideoChannel::start(loop)) {
        stop();
        return false;
    }
    setState(m_OwnState, State::Running);
    return true;
}

// Repeated calls do nothing once stopping or stopped. Both bases are stopped even when the first
// fails. On failure m_OwnState stays Stopping, so a later stop returns true at once.
bool VideoUdpChannel::stop() {
    const State state = m_OwnState.load();
    if (state == State::Stopping) {
        KLOG_INFO("VideoUdpChannel already stopping");
        return true;
    }
    if (state == State::Stopped) {
        KLOG_INFO("VideoUdpChannel already stopped");
        return true;
    }
    setState(m_OwnState, State::Stopping);
    const bool transport = RemoteBitrateEstimatorIOChannel::stop();
    const bool video = VideoChannel::stop();
    if (!transport || !video) {
        return false;
    }
    setState(m_OwnState, State::Stopped);
    return true;
}

// Running only while both the transport and the video side are.
bool VideoUdpChannel::isRunning() { return RemoteBitrateEstimatorIOChannel::isRunning() && VideoChannel::isRunning(); }

Channel::State VideoUdpChannel::getChannelState() {
    // Merges the channel's own state with both bases' states through State's operator|.
    return m_OwnState.load() | RemoteBitrateEstimatorIOChannel::getChannelState() | VideoChannel::getChannelState();
}

void VideoUdpChannel::onChannelStateChanged(State oldState, State newState) {
    // Only the video side hears the change; the transport base's handler is not called here.
    VideoChannel::onChannelStateChanged(oldState, newState);
}

void VideoUdpChannel::OnDataReceived(std::uint8_t* data, std::size_t size) {
    // The base runs first, so the drop counters already include this datagram when the watch reads
    // them.
    RemoteBitrateEstimatorIOChannel::OnDataReceived(data, size);
    WatchDecryption();
}

void VideoUdpChannel::OnKufpChunkReceived(const UdpDataChunk& chunk) {
    // An authenticated chunk: the key is right.
    m_BadRun = false;
    // Sets the baseline to the current undecryptable count, so only failures after this good chunk
    // count toward a bad run.
    m_UndecryptableSeen = GetDropCounters().undecryptable;
    RemoteBitrateEstimatorIOChannel::OnKufpChunkReceived(chunk);
}

// No new undecryptable chunk since the baseline leaves things as they are. The first rise opens a
// bad run and records its start. A rise seen kUndecryptableWindow (2000 ms) or more after the
// start reports a fatal error. For example, a good chunk sets the baseline to 7, a failure at 10
// ms (count 8) opens the run, and a failure at 2010 ms (count 9) notifies. m_FatalReported keeps
// the notification to one for the channel's lifetime.
void VideoUdpChannel::WatchDecryption() {
    const std::uint64_t undecryptable = GetDropCounters().undecryptable;
    if (undecryptable == m_UndecryptableSeen || m_FatalReported) {
        return;
    }
    const auto now = Now();
    if (!m_BadRun) {
        m_BadRun = true;
        m_BadRunStart = now;
        return;
    }
    if (now - m_BadRunStart >= kUndecryptableWindow) {
        m_FatalReported = true;
        KLOG_INFO("({}) decryption failed, stopping", GetOutputId());
        Notify(kVideoChannelFatalError);
    }
}

void VideoUdpChannel::OnPingReceived(std::chrono::steady_clock::time_point sent) {
    OnPingReply(sent);
    // The round trip is in microseconds, from the ping's send time to now on the steady clock.
    SetRoundTrip(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sent).count());
}

void VideoUdpChannel::AskForIdrFrame() {
    // The receiver's gate is armed before the request goes out, so frames that complete meanwhile
    // are refused rather than delivered ahead of the key frame.
    m_Receiver.WaitForKeyFrame();
    WaitForIFrame();
    VideoChannel::AskForIdrFrame();
}

void VideoUdpChannel::PrintStats() {
    VideoChannel::PrintStats();
    m_Receiver.PrintStats();
    PrintEstimatorStats();
}

std::pair<std::int32_t, std::uint64_t> VideoUdpChannel::GetPacketCounters() {
    // Reports the first of the receiver's packet counters, tagged as UDP.
    return {VideoNetworkMetrics::kKindUdp, m_Receiver.GetPacketCounters().first};
}

std::int32_t VideoUdpChannel::GetNetworkMetrics(VideoNetworkMetrics& out) {
    out.kind = VideoNetworkMetrics::kKindUdp;
    GetStats(out.video);
    // The return value is the estimator's result code.
    return GetEstimatorMetrics(out.estimator);
}

// When a request is already pending and a lost frame was a key frame, one extra request is
// counted; break keeps that to one per call. A new IDR is asked for in every case.
void VideoUdpChannel::RequestIdrWithLost(UdpFrameList& lost) {
    if (IsIdrRequestPending()) {
        for (const auto& frame : lost) {
            if (frame->IsKeyFrame()) {
                KLOG_WARN("IDR {} lost", frame->GetFrameNumber());
                CountIdrRequest();
                break;
            }
        }
    }
    AskForIdrFrame();
}

void VideoUdpChannel::OnErrorReconstructingFrame(int code, UdpFrameList& frames) {
    switch (code) {
        case VideoPacketReceiver::kRejectedWaitingForKeyFrame:
            // Nobody asked for the key frame yet (it was lost before any
            // request): ask once, or the wait never ends.
            if (!IsIdrRequestPending()) {
                AskForIdrFrame();
            }
            return;
        // Chunks of frames already passed are dropped without a log.
        case UdpPacketReceiver::kOldChunk:
            return;
        case UdpPacketReceiver::kDuplicateFrame:
            KUFP_LOG_LIMITED(KLOG_INFO, "({}) got duplicate frame, dropping", GetOutputId());
            return;
        case UdpPacketReceiver::kFramesLost:
            KUFP_LOG_LIMITED(KLOG_WARN, "({}) request: we lost {} frames", GetOutputId(), frames.size());
            RequestIdrWithLost(frames);
            return;
        case UdpPacketReceiver::kChunkDoesNotFit:
            KUFP_LOG_LIMITED(KLOG_ERROR, "({}) fatal error reconstructing the frame, ask for an Idr", GetOutputId());
            AskForIdrFrame();
            return;
        // Any code not listed above is treated as fatal for frame construction.
        default:
            KUFP_LOG_LIMITED(KLOG_ERROR, "({}) got fatal error: {}", GetOutputId(), code);
            Notify(kVideoChannelFailedToConstructFrame);
            return;
    }
}

// A frame that is not a VideoFrame is destroyed here with its unique_ptr. Otherwise ownership is
// released and taken again as a VideoFrame, so exactly one pointer owns it.
void VideoUdpChannel::Deliver(std::unique_ptr<UdpFrame> frame) {
    auto* video = dynamic_cast<VideoFrame*>(frame.get());
    if (video == nullptr) {
        return;
    }
    frame.release();
    std::unique_ptr<VideoFrame> owned(video);
    VideoChannel::OnCompleteFrameReceived(owned);
}

// First, each frame gets its network receive time from its reconstructEnd, and frames that fail
// FinishAttributes move to lost. splice moves the node itself, so the saved next iterator stays
// valid. Second, if frames were lost or an IDR is pending, a key frame among the completed ones
// decides. For example, with [P1, K, P2] and a loss, P1 is dropped, K and P2 are delivered, and
// lost is cleared. With no key frame and a loss, every completed frame joins lost and an IDR is
// requested. With no loss and no key frame, everything is delivered.
void VideoUdpChannel::OnFrameReceived(UdpFrameList& completed, UdpFrameList& lost) {
    // Attributes that ran across chunks are read now that the frames are
    // whole; a frame whose sequence header is refused is lost.
    for (auto it = completed.begin(); it != completed.end();) {
        auto* video = dynamic_cast<VideoFrame*>(it->get());
        if (video != nullptr) {
            auto* network = NetworkStatsOf(video->GetVideoStats());
            if (network != nullptr && (*it)->GetTimingStats() != nullptr) {
                network->received = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        (*it)->GetTimingStats()->reconstructEnd.time_since_epoch())
                                        .count();
            }
        }
        if (video != nullptr && !video->FinishAttributes()) {
            auto next = std::next(it);
            lost.splice(lost.end(), completed, it);
            it = next;
        } else {
            ++it;
        }
    }
    if (!lost.empty() || IsIdrRequestPending()) {
        const bool hasKey =
            std::any_of(completed.begin(), completed.end(), [](const auto& frame) { return frame->IsKeyFrame(); });
        if (hasKey) {
            // Frames before the key frame may refer to the lost ones: shown,
            // they would be garbage until the key frame. They are dropped
            // when frames were lost. The frames behind the key frame belong
            // to the sequence it starts: the decoder needs them.
            if (!lost.empty()) {
                // hasKey ensures a key frame is in the list, so this loop stops before the list is
                // empty.
                while (!completed.front()->IsKeyFrame()) {
                    completed.pop_front();
                }
            }
            // A key frame in hand starts a new sequence, so the lost frames no longer need a
            // request.
            lost.clear();
        } else if (!lost.empty()) {
            for (auto& frame : completed) {
                lost.push_back(std::move(frame));
            }
            completed.clear();
            KUFP_LOG_LIMITED(KLOG_WARN, "({}) We lost {} incomplete frames", GetOutputId(), lost.size());
            RequestIdrWithLost(lost);
            return;
        }
    }
    for (auto& frame : completed) {
        Deliver(std::move(frame));
    }
    // The entries are now empty pointers after the moves; clearing leaves the list empty for the
    // caller.
    completed.clear();
}
