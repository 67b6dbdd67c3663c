/*
 * Builds the plain-TCP and TLS video channels. Each passes the shared video arguments to
 * VideoKtfpChannel and the transport arguments (channel name, host, port, the TLS context, address
 * families, the connect record and the payload) on to the KTFP transport. TLS errors are reported
 * to the owner.
 */
#include "video/src/video_tcp_channel.h"

namespace {

// Given to every video transport as its channel name.
constexpr const char* kChannelName = "Video";

}  // namespace

VideoTcpChannel::VideoTcpChannel(std::string host, std::uint16_t port, std::uint8_t outputId,
                                 std::uint8_t idrProtocol, std::shared_ptr<VideoFrameQueue> queue,
                                 std::vector<std::uint8_t> connectPayload, NotificationCallback callback,
                                 std::shared_ptr<VideoStreamInterface> stream,
                                 std::shared_ptr<VideoStatsBuilder> statsBuilder, std::set<std::int32_t> families)
    : VideoKtfpChannel("VideoTcpChannel", std::move(statsBuilder), std::move(queue), std::move(callback),
                       std::move(stream), idrProtocol, outputId, kChannelName, std::move(host), port,
                       std::move(families), kVideoConnectConfig, std::move(connectPayload)) {}

// Takes the same arguments as VideoTcpChannel, plus `context`, which is handed to the TLS
// transport right after the port.
VideoSslTcpChannel::VideoSslTcpChannel(std::string host, std::uint16_t port, SslContext& context,
                                       std::uint8_t outputId, std::uint8_t idrProtocol,
                                       std::shared_ptr<VideoFrameQueue> queue,
                                       std::vector<std::uint8_t> connectPayload, NotificationCallback callback,
                                       std::shared_ptr<VideoStreamInterface> stream,
                                       std::shared_ptr<VideoStatsBuilder> statsBuilder,
                                       std::set<std::int32_t> families)
    : VideoKtfpChannel("VideoSslTcpChannel", std::move(statsBuilder), std::move(queue), std::move(callback),
                       std::move(stream), idrProtocol, outputId, kChannelName, std::move(host), port, context,
                       std::move(families), kVideoConnectConfig, std::move(connectPayload)) {}

// A TLS error sends the same notification as OnConnectFailure, so the owner handles both cases
// alike.
void VideoSslTcpChannel::OnSslError(std::int32_t code) {
    KLOG_ERROR("({}) got ssl error: {}", GetOutputId(), code);
    Notify(kVideoChannelTcpConnectionFailed);
}
