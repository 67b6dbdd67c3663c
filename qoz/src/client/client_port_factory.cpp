// The session client as the application's factory makes it.
#include "client/client_port_factory.h"

#include <algorithm>

#include "client/client.h"
#include "logger/logger.h"
#include "metrics/external_metric.h"
#include "vmproxy/vm_proxy_http.h"

namespace QOZ {

// Converts the application's configuration into the session client's record. Fields left unset
// here keep the record's defaults.
SessionClientConfig ToSessionConfig(const ClientConfig& config) {
    SessionClientConfig session;
    session.role = config.role;
    session.host = config.ip;
    session.portOffset = config.port;
    session.vmProxyUrl = config.partnerUrl;
    // Negative provider and metric-sender values are clamped to 0.
    session.vmProvider = static_cast<std::uint32_t>(std::max(config.vmProvider, 0));
    session.vmProxyToken = config.token;
    session.vmProxyAgent = config.agent;
    session.metricsUrl = config.metricsUrl;
    session.vmProxyStreamUrl = config.messagingUrl;
    session.metricSenderType = static_cast<std::uint32_t>(std::max(config.metricSender, 0));
    // A zero bitrate keeps the default of 10000000. Any other value is capped at kMaxBitrate.
    if (config.bitrate != 0) {
        session.bitrate = std::min(config.bitrate, ClientConfig::kMaxBitrate);
    }
    session.globalBitrateRatio = config.secondBitrateRatio;
    session.dedicatedBitrateRatio = config.bitrateRatio;
    session.displaySafeMode = config.displaySafeMode;
    const auto codec = config.pipeline.codec;
    // Default and Undefined both fall back to H264. The same rule gives Opus for sound output
    // below.
    session.videoCodec =
        codec == VideoCodecEnum::Default || codec == VideoCodecEnum::Undefined ? VideoCodecEnum::H264 : codec;
    const auto audio = config.audioOutCodec;
    session.audioOutCodec =
        audio == AudioCodecEnum::Default || audio == AudioCodecEnum::Undefined ? AudioCodecEnum::Opus : audio;
    session.streamingProfile = config.streamingProfile;
    session.outputId = config.outputId;
    session.ctrlChanParamA = config.rendererVersion;
    // The component name is always this constant, not taken from the application's configuration.
    session.ctrlChanParamB = kSessionClientComponent;
    session.sessionId = config.sessionId;
    session.vmUuid = config.vmUuid;
    session.vmSessionId = config.vmSessionId;
    // When enableMic is set it decides, whatever useMic says.
    session.audioInEnabled = config.enableMic.value_or(config.useMic);
    session.overrideWidth = config.displayWidth;
    session.overrideHeight = config.displayHeight;
    session.overrideRefreshRate = config.displayRate;
    return session;
}

std::shared_ptr<ClientPort> MakeSessionClient(const ClientConfig& config, std::weak_ptr<DisplayInterface> display,
                                              std::shared_ptr<AudioDeviceManagerPort> audioDevices,
                                              std::shared_ptr<BaseEngine> engine, std::int32_t clientId,
                                              std::shared_ptr<ClientManagerFactory> managers,
                                              std::shared_ptr<EventLoopAbstract> eventLoop,
                                              std::shared_ptr<VideoPlatform> videoPlatform) {
    // Without an event loop no client is made and the caller gets null.
    if (!eventLoop) {
        KLOG_ERROR("Client {} : no event loop to run on", clientId);
        return nullptr;
    }
    Client::Dependencies deps;
    deps.eventLoop = eventLoop;
    deps.display = std::move(display);
    deps.ctrlEngine = engine;
    deps.managers = std::move(managers);
    deps.appConfig = config;
    deps.audioDevices = std::move(audioDevices);
    deps.videoPlatform = std::move(videoPlatform);
    // Session events go out as "renderer.event" metrics; a video channel's
    // fatal error at most once per two seconds.
    deps.metrics = [](const std::string& name, const nlohmann::json& document) {
        nlohmann::json metric;
        FillBasics(metric, "renderer", name, 1);
        // Only the document's "values" object is kept, or an empty object when it has none.
        metric["values"] = document.value("values", nlohmann::json::object());
        if (metric["values"].value("event", "") == "video_channel_fatal_error") {
            SendExternalMetricThrottled("video_channel_fatal_error", std::move(metric));
        } else {
            SendExternalMetric(std::move(metric));
        }
    };
    // The factory keeps its own references to the event loop and engine, so they live as long as
    // the factory does.
    deps.vmProxyFactory = [eventLoop, engine, clientId](const SessionClientConfig& session,
                                                        const SessionTrust& trust) -> std::shared_ptr<VmProxySession> {
        VmProxyHttp::Config http;
        http.agent = session.vmProxyAgent;  // the client's configuration outlives its VM proxy session
        http.baseUrl = session.vmProxyUrl;
        http.token = session.vmProxyToken;
        http.metricsUrl = session.metricsUrl;
        http.streamUrl = session.vmProxyStreamUrl;
        http.vmProvider = static_cast<Kestro::VmProvider>(session.vmProvider);
        // A secondary role makes a secondary VM proxy client. Every other role is treated as main.
        http.clientKind = session.role.IsSecondary() ? Kestro::ClientKind::Secondary : Kestro::ClientKind::Main;
        http.caFile = trust.vmProxyCaFile;
        return std::make_shared<VmProxyHttpSession>(
            std::make_shared<VmProxyHttp>(std::move(http), eventLoop, engine, nullptr, clientId));
    };
    deps.quicFactory = [](const std::string& host, std::uint16_t port, const std::shared_ptr<ChannelsObserver>& observer,
                          const TlsPeerVerification& trust) {
        // The channel client gets only a weak reference to its observer, so it does not keep the
        // observer alive.
        std::weak_ptr<Kestro::ChannelManager::Client::Observer> weak = observer;
        return std::make_shared<Kestro::ChannelManager::Client>(
            weak, host, port, Kestro::ChannelManager::StreamerTrust{trust.caFile, trust.pinnedSha256});
    };
    // The dependencies are moved into the client, and the converted configuration is built before
    // it.
    return std::make_shared<Client>(ToSessionConfig(config), std::move(deps), clientId);
}

}  // namespace QOZ
