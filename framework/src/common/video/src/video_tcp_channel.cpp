#include "video/src/video_tcp_channel.h"

#include <uv.h>

#include "logger/logger.h"

namespace {

constexpr const char* kChannelName = "Video";

}  // namespace

#define KESTRO_VIDEO_KTFP_COMMON(Class, Transport, Name)                                                     \
    bool Class::start(uv_loop_s* loop) {                                                                     \
        setState(m_OwnState, State::Starting);                                                               \
        if (!Transport::start(loop) || !VideoChannel::start(loop)) {                                         \
            stop();                                                                                          \
            return false;                                                                                    \
        }                                                                                                    \
        setState(m_OwnState, State::Running);                                                                \
        return true;                                                                                         \
    }                                                                                                        \
    bool Class::stop() {                                                                                     \
        const State state = m_OwnState.load();                                                               \
        if (state == State::Stopping) {                                                                      \
            KLOG_INFO(Name " already stopping");                                                             \
            return true;                                                                                     \
        }                                                                                                    \
        if (state == State::Stopped) {                                                                       \
            KLOG_INFO(Name " already stopped");                                                              \
            return true;                                                                                     \
        }                                                                                                    \
        setState(m_OwnState, State::Stopping);                                                               \
        const bool transport = Transport::stop();                                                            \
        const bool video = VideoChannel::stop();                                                             \
        m_Feedback.Reset();                                                                                  \
        if (!transport || !video) {                                                                          \
            return false;                                                                                    \
        }                                                                                                    \
        setState(m_OwnState, State::Stopped);                                                                \
        return true;                                                                                         \
    }                                                                                                        \
    bool Class::isRunning() { return Transport::isRunning() && VideoChannel::isRunning(); }                  \
    Channel::State Class::getChannelState() {                                                                \
        return m_OwnState.load() | Transport::getChannelState() | VideoChannel::getChannelState();           \
    }                                                                                                        \
    void Class::onChannelStateChanged(State oldState, State newState) {                                      \
        VideoChannel::onChannelStateChanged(oldState, newState);                                             \
    }                                                                                                        \
    void Class::AskForIdrFrame() {                                                                           \
        if (!IsIdrRequestPending()) {                                                                        \
            VideoChannel::AskForIdrFrame();                                                                  \
        }                                                                                                    \
    }                                                                                                        \
    void Class::PrintStats() {                                                                               \
        VideoChannel::PrintStats();                                                                          \
        m_Feedback.Print();                                                                                  \
    }                                                                                                        \
    std::pair<std::int32_t, std::uint64_t> Class::GetPacketCounters() {                                      \
        return {VideoNetworkMetrics::kKindTcp, m_Feedback.GetCompleteFrames()};                              \
    }                                                                                                        \
    std::int32_t Class::GetNetworkMetrics(VideoNetworkMetrics& out) {                                        \
        out.kind = VideoNetworkMetrics::kKindTcp;                                                            \
        return GetStats(out.video);                                                                          \
    }                                                                                                        \
    void Class::OnConnectFailure(std::int32_t status) {                                                      \
        KLOG_ERROR("({}) got connection failure error: {} -> {}:{}", GetOutputId(), status,                  \
                   status < 0 ? uv_err_name(status) : "", status < 0 ? uv_strerror(status) : "");            \
        Notify(kVideoChannelTcpConnectionFailed);                                                            \
    }                                                                                                        \
    void Class::OnKtfpConnectSuccess() { Notify(kVideoChannelTcpConnectSuccess); }                           \
    void Class::OnFrameReceived(std::unique_ptr<TcpFrame> frame) {                                           \
        m_Feedback.OnFrame(*this, std::move(frame),                                                          \
                           [this](const std::uint8_t* data, std::size_t size) { TrySend(data, size); });     \
    }

KESTRO_VIDEO_KTFP_COMMON(VideoTcpChannel, KtfpTcpIOChannel, "VideoTcpChannel")
KESTRO_VIDEO_KTFP_COMMON(VideoSslTcpChannel, KtfpSslTcpIOChannel, "VideoSslTcpChannel")

#undef KESTRO_VIDEO_KTFP_COMMON

VideoTcpChannel::VideoTcpChannel(std::string host, std::uint16_t port, std::uint8_t outputId,
                                 std::uint8_t idrProtocol, std::shared_ptr<VideoFrameQueue> queue,
                                 std::vector<std::uint8_t> connectPayload, NotificationCallback callback,
                                 std::shared_ptr<VideoStreamInterface> stream,
                                 std::shared_ptr<VideoStatsBuilder> statsBuilder, std::set<std::int32_t> families)
    : KtfpTcpIOChannel(kChannelName, std::move(host), port, std::move(families), kVideoConnectConfig,
                       std::move(connectPayload)),
      VideoChannel(std::move(queue), std::move(callback), std::move(stream), idrProtocol, outputId),
      m_StatsBuilder(std::move(statsBuilder)) {}

std::unique_ptr<TcpFrame> VideoTcpChannel::CreateTcpFrame() {
    return std::make_unique<VideoTcpFrame>(m_StatsBuilder, GetH264State(), GetHevcState(), GetAv1Parser());
}

VideoSslTcpChannel::VideoSslTcpChannel(std::string host, std::uint16_t port, SslContext& context,
                                       std::uint8_t outputId, std::uint8_t idrProtocol,
                                       std::shared_ptr<VideoFrameQueue> queue,
                                       std::vector<std::uint8_t> connectPayload, NotificationCallback callback,
                                       std::shared_ptr<VideoStreamInterface> stream,
                                       std::shared_ptr<VideoStatsBuilder> statsBuilder,
                                       std::set<std::int32_t> families)
    : KtfpSslTcpIOChannel(kChannelName, std::move(host), port, context, std::move(families), kVideoConnectConfig,
                          std::move(connectPayload)),
      VideoChannel(std::move(queue), std::move(callback), std::move(stream), idrProtocol, outputId),
      m_StatsBuilder(std::move(statsBuilder)) {}

std::unique_ptr<TcpFrame> VideoSslTcpChannel::CreateFrame() {
    return std::make_unique<VideoTcpFrame>(m_StatsBuilder, GetH264State(), GetHevcState(), GetAv1Parser());
}

void VideoSslTcpChannel::OnSslError(std::int32_t code) {
    KLOG_ERROR("({}) got ssl error: {}", GetOutputId(), code);
    Notify(kVideoChannelTcpConnectionFailed);
}
