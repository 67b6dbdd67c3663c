#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "network/ssl_context.h"
#include "protocols/src/ktfp/ktfp_ssl_tcp_io_channel.h"
#include "protocols/src/ktfp/ktfp_tcp_io_channel.h"
#include "video/src/video_channel.h"
#include "video/src/video_tcp_feedback.h"

// The connect record of every video channel.
inline constexpr ConnectConfig kVideoConnectConfig{0x41430001, 0x70, 1000};

// A video stream over KTFP on plain TCP. Engine thread (see VideoChannel).
class VideoTcpChannel : public KtfpTcpIOChannel, public VideoChannel {
  public:
    VideoTcpChannel(std::string host, std::uint16_t port, std::uint8_t outputId, std::uint8_t idrProtocol,
                    std::shared_ptr<VideoFrameQueue> queue, std::vector<std::uint8_t> connectPayload,
                    NotificationCallback callback, std::shared_ptr<VideoStreamInterface> stream,
                    std::shared_ptr<VideoStatsBuilder> statsBuilder, std::set<std::int32_t> families);

    bool start(uv_loop_s* loop) override;
    bool stop() override;
    bool isRunning() override;
    State getChannelState() override;
    void onChannelStateChanged(State oldState, State newState) override;
    void OnReceiveError(std::int32_t status) override { VideoChannel::OnReceiveError(status); }

    void AskForIdrFrame() override;
    void PrintStats() override;
    std::pair<std::int32_t, std::uint64_t> GetPacketCounters() override;
    std::int32_t GetNetworkMetrics(VideoNetworkMetrics& out) override;

  protected:
    void OnConnectFailure(std::int32_t status) override;
    void OnKtfpConnectSuccess() override;
    std::unique_ptr<TcpFrame> CreateTcpFrame() override;
    void OnPingReceived(std::chrono::steady_clock::time_point sentAt) override { OnPingReply(sentAt); }
    void OnFrameReceived(std::unique_ptr<TcpFrame> frame) override;

  private:
    std::atomic<State> m_OwnState{State::Stopped};
    VideoTcpFeedback m_Feedback;
    std::shared_ptr<VideoStatsBuilder> m_StatsBuilder;
};

// The same over TLS. The peer is verified by `context` (the session's trust
// settings); a peer it refuses gets no connect message and the owner hears
// kVideoChannelTcpConnectionFailed.
class VideoSslTcpChannel : public KtfpSslTcpIOChannel, public VideoChannel {
  public:
    VideoSslTcpChannel(std::string host, std::uint16_t port, SslContext& context, std::uint8_t outputId,
                       std::uint8_t idrProtocol, std::shared_ptr<VideoFrameQueue> queue,
                       std::vector<std::uint8_t> connectPayload, NotificationCallback callback,
                       std::shared_ptr<VideoStreamInterface> stream, std::shared_ptr<VideoStatsBuilder> statsBuilder,
                       std::set<std::int32_t> families);

    bool start(uv_loop_s* loop) override;
    bool stop() override;
    bool isRunning() override;
    State getChannelState() override;
    void onChannelStateChanged(State oldState, State newState) override;
    void OnReceiveError(std::int32_t status) override { VideoChannel::OnReceiveError(status); }

    void AskForIdrFrame() override;
    void PrintStats() override;
    std::pair<std::int32_t, std::uint64_t> GetPacketCounters() override;
    std::int32_t GetNetworkMetrics(VideoNetworkMetrics& out) override;

  protected:
    void OnConnectFailure(std::int32_t status) override;
    void OnSslError(std::int32_t code) override;
    void OnKtfpConnectSuccess() override;
    std::unique_ptr<TcpFrame> CreateFrame() override;
    void OnPingReceived(std::chrono::steady_clock::time_point sentAt) override { OnPingReply(sentAt); }
    void OnFrameReceived(std::unique_ptr<TcpFrame> frame) override;

  private:
    std::atomic<State> m_OwnState{State::Stopped};
    VideoTcpFeedback m_Feedback;
    std::shared_ptr<VideoStatsBuilder> m_StatsBuilder;
};
