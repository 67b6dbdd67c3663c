#include "session_managers/session_manager_factory.h"

#include <openssl/ssl.h>

#include "logger/logger.h"

namespace QOZ {

namespace {

// Streamers from this version take numbered key-frame requests.
constexpr StreamerVersion kIdrProtocol2{5, 9, 1};

}  // namespace

SessionManagerFactory::SessionManagerFactory(FrameQueueSource frames) : m_Frames(std::move(frames)) {}

std::optional<std::uint16_t> SessionManagerFactory::SessionPort(std::uint32_t grantedPort, std::uint16_t offset) {
    const std::uint64_t port = std::uint64_t{grantedPort} + offset;
    if (port == 0 || port > 0xFFFF) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(port);
}

std::shared_ptr<ChannelManager> SessionManagerFactory::MakeVideo(const ManagerRequest& request) {
    const auto& video = request.session.video;
    const auto port = SessionPort(video.port, request.portOffset);
    if (!port) {
        KLOG_ERROR("Client {} / Output {} : video port {} + {} out of range", request.clientId, request.outputId,
                   video.port, request.portOffset);
        return nullptr;
    }
    // The output pipeline's queue when the client has one, else the source's.
    auto queue = request.frameQueue;
    if (!queue) {
        queue = m_Frames ? m_Frames(request.clientId, request.outputId) : std::make_shared<VideoFrameQueue>();
    }
    if (!queue) {
        KLOG_ERROR("Client {} / Output {} : no frame queue for the video", request.clientId, request.outputId);
        return nullptr;
    }
    // The session's trust settings for a TLS video stream; the process-wide
    // context (system store) when none are given.
    std::shared_ptr<SslContext> tls;
    if (!request.trust.caFile.empty() || !request.trust.pinnedSha256.empty()) {
        tls = std::make_shared<SslContext>(TLS_client_method(), request.trust);
    }
    VideoChanManager::Endpoint endpoint{request.host, *port, video.channelType, video.encrypted, request.outputId};
    return std::make_shared<SessionVideoManager>(
        std::move(endpoint), request.eventLoop, std::move(queue), request.observer, request.quicClient,
        video.frameRate, request.clientId, request.streamingToken.Reveal(), request.cipherFactory, nullptr,
        request.streamerVersion >= kIdrProtocol2, std::move(tls));
}

}  // namespace QOZ
