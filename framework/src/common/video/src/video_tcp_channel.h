/*
 * Joins a KTFP transport (plain TCP or TLS, chosen by the template argument) and VideoChannel into
 * one channel. start and stop drive both parts and track the pair's own state. Complete frames
 * from the transport pass through VideoTcpFeedback before they reach VideoChannel, and connection
 * results become owner notifications. The two concrete classes differ only in transport, log name
 * and which frame factory they override. Both factories build VideoTcpFrame objects that share the
 * channel's codec parsers and stats builder.
 */
#pragma once

#include <uv.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "network/ssl_context.h"
#include "protocols/src/ktfp/ktfp_ssl_tcp_io_channel.h"
#include "protocols/src/ktfp/ktfp_tcp_io_channel.h"
#include "video/src/video_channel.h"
#include "video/src/video_tcp_feedback.h"

// The connect record of every video channel.
inline constexpr ConnectConfig kVideoConnectConfig{0x41430001, 0x70, 1000};

// What the TCP and TLS video channels share over their KTFP transport:
// start and stop of both parts, continuity and jitter feedback, connection
// reports. Engine thread (see VideoChannel).
template <typename Transport>
class VideoKtfpChannel : public Transport, public VideoChannel {
  public:
    using State = Channel::State;

    bool start(uv_loop_s* loop) override {
        Channel::setState(m_OwnState, State::Starting);
        // If the transport fails, VideoChannel::start is never called. m_OwnState is Starting at
        // this point, so stop skips its early returns and stops both parts.
        if (!Transport::start(loop) || !VideoChannel::start(loop)) {
            stop();
            return false;
        }
        Channel::setState(m_OwnState, State::Running);
        return true;
    }
    // Stopping or Stopped returns true at once. Otherwise both parts are stopped even if one
    // fails, and the feedback is reset. A failure leaves the state at Stopping, so later calls
    // return true without trying again.
    bool stop() override {
        const State state = m_OwnState.load();
        if (state == State::Stopping) {
            KLOG_INFO("{} already stopping", m_LogName);
            return true;
        }
        if (state == State::Stopped) {
            KLOG_INFO("{} already stopped", m_LogName);
            return true;
        }
        Channel::setState(m_OwnState, State::Stopping);
        const bool transport = Transport::stop();
        const bool video = VideoChannel::stop();
        // Clears jitter and frame-number continuity, so a restart does not compare against frames
        // from the last connection.
        m_Feedback.Reset();
        if (!transport || !video) {
            return false;
        }
        Channel::setState(m_OwnState, State::Stopped);
        return true;
    }
    bool isRunning() override { return Transport::isRunning() && VideoChannel::isRunning(); }
    State getChannelState() override {
        // Merges the pair's own state with both parts' states through State's operator|.
        return m_OwnState.load() | Transport::getChannelState() | VideoChannel::getChannelState();
    }
    void onChannelStateChanged(State oldState, State newState) override {
        VideoChannel::onChannelStateChanged(oldState, newState);
    }
    void OnReceiveError(std::int32_t status) override { VideoChannel::OnReceiveError(status); }

    // One request at a time: a pending one is not repeated.
    void AskForIdrFrame() override {
        // This check covers only this path; VideoTcpFeedback calls VideoChannel::AskForIdrFrame
        // directly after making its own pending check.
        if (!IsIdrRequestPending()) {
            VideoChannel::AskForIdrFrame();
        }
    }
    void PrintStats() override {
        VideoChannel::PrintStats();
        m_Feedback.Print();
    }
    std::pair<std::int32_t, std::uint64_t> GetPacketCounters() override {
        // The counter reported for TCP is the number of complete frames counted by the feedback,
        // not per-packet counters.
        return {VideoNetworkMetrics::kKindTcp, m_Feedback.GetCompleteFrames()};
    }
    std::int32_t GetNetworkMetrics(VideoNetworkMetrics& out) override {
        // Only the kind and the video part are filled; the return code is GetStats's.
        out.kind = VideoNetworkMetrics::kKindTcp;
        return GetStats(out.video);
    }

  protected:
    template <typename... TransportArgs>
    VideoKtfpChannel(const char* logName, std::shared_ptr<VideoStatsBuilder> statsBuilder,
                     std::shared_ptr<VideoFrameQueue> queue, NotificationCallback callback,
                     std::shared_ptr<VideoStreamInterface> stream, std::uint8_t idrProtocol, std::uint8_t outputId,
                     TransportArgs&&... transportArgs)
        : Transport(std::forward<TransportArgs>(transportArgs)...),
          VideoChannel(std::move(queue), std::move(callback), std::move(stream), idrProtocol, outputId),
          m_LogName(logName),
          m_StatsBuilder(std::move(statsBuilder)) {}

    void OnConnectFailure(std::int32_t status) override {
        // Negative statuses are libuv error codes and are logged with their name and text; any
        // other status logs empty strings.
        KLOG_ERROR("({}) got connection failure error: {} -> {}:{}", GetOutputId(), status,
                   status < 0 ? uv_err_name(status) : "", status < 0 ? uv_strerror(status) : "");
        Notify(kVideoChannelTcpConnectionFailed);
    }
    void OnKtfpConnectSuccess() override { Notify(kVideoChannelTcpConnectSuccess); }
    void OnPingReceived(std::chrono::steady_clock::time_point sentAt) override { OnPingReply(sentAt); }
    // Frames that fail the continuity check die here; feedback messages go out through the
    // transport's TrySend.
    void OnFrameReceived(std::unique_ptr<TcpFrame> frame) override {
        m_Feedback.OnFrame(*this, std::move(frame),
                           [this](const std::uint8_t* data, std::size_t size) { this->TrySend(data, size); });
    }
    std::unique_ptr<TcpFrame> NewVideoFrame() {
        // Each frame gets the shared stats builder and the channel's current H.264, HEVC and AV1
        // parser state.
        return std::make_unique<VideoTcpFrame>(m_StatsBuilder, GetH264State(), GetHevcState(), GetAv1Parser());
    }

  private:
    std::atomic<State> m_OwnState{State::Stopped};
    const char* m_LogName;
    VideoTcpFeedback m_Feedback;
    std::shared_ptr<VideoStatsBuilder> m_StatsBuilder;
};

// A video stream over KTFP on plain TCP.
class VideoTcpChannel : public VideoKtfpChannel<KtfpTcpIOChannel> {
  public:
    VideoTcpChannel(std::string host, std::uint16_t port, std::uint8_t outputId, std::uint8_t idrProtocol,
                    std::shared_ptr<VideoFrameQueue> queue, std::vector<std::uint8_t> connectPayload,
                    NotificationCallback callback, std::shared_ptr<VideoStreamInterface> stream,
                    std::shared_ptr<VideoStatsBuilder> statsBuilder, std::set<std::int32_t> families);

  protected:
    // The plain transport asks CreateTcpFrame for frames, while the TLS one asks CreateFrame; both
    // return NewVideoFrame.
    std::unique_ptr<TcpFrame> CreateTcpFrame() override { return NewVideoFrame(); }
};

// The same over TLS. The peer is verified by `context` (the session's trust
// settings); a peer it refuses gets no connect message and the owner hears
// kVideoChannelTcpConnectionFailed.
class VideoSslTcpChannel : public VideoKtfpChannel<KtfpSslTcpIOChannel> {
  public:
    VideoSslTcpChannel(std::string host, std::uint16_t port, SslContext& context, std::uint8_t outputId,
                       std::uint8_t idrProtocol, std::shared_ptr<VideoFrameQueue> queue,
                       std::vector<std::uint8_t> connectPayload, NotificationCallback callback,
                       std::shared_ptr<VideoStreamInterface> stream, std::shared_ptr<VideoStatsBuilder> statsBuilder,
                       std::set<std::int32_t> families);

  protected:
    std::unique_ptr<TcpFrame> CreateFrame() override { return NewVideoFrame(); }
    void OnSslError(std::int32_t code) override;
};
