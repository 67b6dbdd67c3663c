// The control channel's set-up road: connected, version, authentication,
// encryption, optional VR and QUIC, then the configuration of the streams.
#include <chrono>

#include "client/client.h"
#include "errors/kestro_error_codes.h"
#include "logger/logger.h"

namespace QOZ {

// Returns whether this client consumed the event. An event counts only when its type has a
// clientId, that id is this client's, and the type has a branch below. Any other event leaves the
// result false so the caller can offer it elsewhere.
bool Client::HandleEvent(const KestroEvent& event) {
    bool handled = false;
    VisitKestroEvent(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            // This test is made when the code is compiled. For event types without a clientId
            // member the whole body is dropped and handled stays false.
            if constexpr (requires { e.clientId; }) {
                // An event addressed to another client is left alone, and handled stays false.
                if (e.clientId != m_Id) {
                    return;
                }
                // Set before dispatch. The final else clears it again for types that carry a
                // clientId but have no handler here.
                handled = true;
                if constexpr (std::is_same_v<T, KestroCtrlChanV2NotifyEvent>) {
                    OnCtrlChanV2Notification(e.notification);
                } else if constexpr (std::is_same_v<T, KestroCtrlChanV2VersionEvent>) {
                    OnCtrlChanV2Version(e);
                } else if constexpr (std::is_same_v<T, KestroCtrlChanV2AuthEvent>) {
                    OnCtrlChanV2Auth(e);
                } else if constexpr (std::is_same_v<T, KestroCtrlChanV2EncryptEvent>) {
                    OnCtrlChanV2Encrypt(e);
                } else if constexpr (std::is_same_v<T, KestroCtrlChanV2InitVRStatusEvent>) {
                    OnCtrlChanV2InitVRStatus(e);
                } else if constexpr (std::is_same_v<T, KestroCtrlChanV2RequestFailedEvent>) {
                    OnCtrlChanV2RequestFailed(e);
                } else if constexpr (std::is_same_v<T, KestroCtrlChanV2RegisteredEvent>) {
                    OnCtrlChanV2SessionRegistered(e);
                } else if constexpr (std::is_same_v<T, KestroCtrlChanV2DisplayConfigSetEvent>) {
                    OnCtrlChanV2DisplayConfigSet(e);
                } else if constexpr (std::is_same_v<T, KestroClientRequireRestartEvent>) {
                    // Both the ReconnectStreaming notification and OnCtrlChanV2Error post this
                    // event rather than restarting directly. The restart therefore runs later,
                    // when the loop delivers the event here.
                    OnCtrlChanV2RestartStreaming();
                } else if constexpr (std::is_same_v<T, KestroClientChannelManagerConnectedEvent>) {
                    OnChannelManagerConnected();
                } else if constexpr (std::is_same_v<T, KestroClientChannelManagerFailedToConnectEvent>) {
                    OnChannelManagerFailedToConnect();
                } else if constexpr (std::is_same_v<T, KestroVmProxyUpAndRunningEvent>) {
                    OnVmProxyUpAndRunning(e.flag);
                } else if constexpr (std::is_same_v<T, KestroVmProxyNetworkErrorEvent>) {
                    OnVmProxyNetworkError(e.type, e.error);
                } else {
                    handled = false;
                }
            }
        },
        event);
    return handled;
}

std::int32_t Client::OnCtrlChanV2Notification(std::int32_t kind) {
    KLOG_INFO("Client {} : Control channel notification : {}", m_Id, kind);
    // The control channel is held weakly. Once it is gone, every step of the set-up returns
    // CHANNEL_INVALID and does nothing else.
    auto ctrl = m_CtrlChan.lock();
    if (!ctrl) {
        return CHANNEL_INVALID;
    }
    constexpr std::int32_t kNoGraphicStack = 3;
    // This kind is sent to the error path before the switch. That path posts a restart unless a
    // restart or a stop is already under way.
    if (kind == kNoGraphicStack) {
        return OnCtrlChanV2Error(kind);
    }
    switch (static_cast<ControlNotification>(kind)) {
        case ControlNotification::Connected:
            KLOG_INFO("Client {} : control channel started", m_Id);
            ctrl->OnChannelStarted();
            return 0;
        // This is where the set-up road starts. The connect timer is cancelled first so it cannot
        // fire after the connection succeeded, and then the version is requested. Its reply comes
        // back as a version event and continues in OnCtrlChanV2Version.
        case ControlNotification::TlsHandshakeDone: {
            KLOG_INFO("Client {} : control channel connected - {}", m_Id, kind);
            ConnectionStep("ctrlchan_connected");
            CancelTimer(m_CtrlChanConnectTimer);
            PostRendererState(RendererState::CtrlChanConnected);
            ConnectionStep("ctrlchan_getting_version");
            const auto result = ctrl->GetVersion();
            PostRendererState(RendererState::CheckingVersion);
            // A negative result from GetVersion is passed up as it is. Any other result becomes 0.
            return result < 0 ? result : 0;
        }
        case ControlNotification::CaptureShuttingDown:
            ConnectionStep("ctrlchan_disonnected");
            return Stop(CTRLCHANV2_STREAM_STOPPED);
        case ControlNotification::VRAbandoned:
            return Stop(CTRLCHANV2_VR_ABANDONED);
        case ControlNotification::WindowsShuttingDown:
            StopStreaming(3);
            return 0;
        case ControlNotification::ReconnectStreaming:
            ConnectionStep("ctrlchan_reconnection_req");
            KLOG_INFO("Client {} : restart streaming requested by control chan", m_Id);
            // The restart is not run inside this notification. It arrives back through HandleEvent
            // as a restart event.
            Post(MakeKestroEvent(KestroClientRequireRestartEvent{m_Id}));
            return 0;
        case ControlNotification::TlsError:
        case ControlNotification::ReceiveError:
        case ControlNotification::ConnectionFailed:
            return OnCtrlChanV2Error(kind);
        // After the channel stops, the version and connection id are cleared so the next
        // connection gets fresh ones from OnCtrlChanV2Version. The channel is reset and
        // unregistered only if it reports the Stopped state.
        case ControlNotification::Stopped:
            KLOG_INFO("Client {} : control channel stopped", m_Id);
            ctrl->OnChannelStopped();
            if (ctrl->IsState(NetworkState::Stopped, false, "")) {
                ResetAndUnregister(ctrl);
            }
            ConnectionStep("ctrlchan_disonnected");
            m_CtrlChanVersion = {};
            m_ConnectionId.clear();
            OnChannelStopped();
            return 0;
        default:
            // Unknown kinds are only logged, and the set-up road is left where it was.
            KLOG_WARN("Client {} : unhandled control channel event {}", m_Id, kind);
            return 0;
    }
}

std::int32_t Client::OnCtrlChanV2Error(std::int32_t kind) {
    // Only the three transport errors record a connection step. Other kinds, such as SendFailed,
    // go straight to the restart decision.
    switch (static_cast<ControlNotification>(kind)) {
        case ControlNotification::TlsError: ConnectionStep("ctrlchan_ssl_error"); break;
        case ControlNotification::ReceiveError: ConnectionStep("ctrlchan_read_error"); break;
        case ControlNotification::ConnectionFailed: ConnectionStep("ctrlchan_connect_failed"); break;
        default: break;
    }
    // While a restart or a stop is already in progress, further errors post nothing. This keeps a
    // burst of errors from queueing several restarts.
    if (m_State != State::RestartStreaming && m_State != State::Stopping) {
        KLOG_WARN("Client {} : Control channel error : {}, stop and retry", m_Id, kind);
        Post(MakeKestroEvent(KestroClientRequireRestartEvent{m_Id}));
    }
    // Always returns 0, because the error is answered by the restart and not passed to the caller.
    return 0;
}

// A set-up request that ended without its reply would otherwise leave the
// session waiting for ever: it counts as a control-channel error.
std::int32_t Client::OnCtrlChanV2RequestFailed(const KestroCtrlChanV2RequestFailedEvent& event) {
    KLOG_WARN("Client {} : control request {} failed ({})", m_Id, static_cast<int>(event.request), event.code);
    // Only requests that belong to the set-up road lead to a restart. Any other failed request is
    // logged and 0 is returned.
    switch (event.request) {
        case ControlRequestKind::Version:
        case ControlRequestKind::Authentication:
        case ControlRequestKind::Encryption:
        case ControlRequestKind::InitVR:
        case ControlRequestKind::DisplayConfig:
        case ControlRequestKind::RegisterSession:
            break;
        default:
            return 0;  // not on the set-up road: logged only
    }
    // The failure is treated as a receive error. It therefore records "ctrlchan_read_error" and
    // follows the same rule as any other error for posting a restart.
    return OnCtrlChanV2Error(static_cast<std::int32_t>(ControlNotification::ReceiveError));
}

std::int32_t Client::OnCtrlChanV2Version(const KestroCtrlChanV2VersionEvent& event) {
    auto ctrl = m_CtrlChan.lock();
    if (!ctrl) {
        return CHANNEL_INVALID;
    }
    ConnectionStep("ctrlchan_got_version");
    PostRendererState(RendererState::VersionChecked);
    KLOG_INFO("Client {} : control chan version: {}.{}.{}", m_Id, event.major, event.minor, event.patch);
    // The version is kept until the channel stops. The check below uses the stored copy.
    m_CtrlChanVersion = StreamerVersion{event.major, event.minor, event.patch};
    // A new connection id is made from the current wall-clock time in milliseconds, written as
    // decimal text. It is made for each version reply and is sent with the authentication request.
    m_ConnectionId = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
    MakeMetricSink();
    // Compared part by part: 1.100.0 is older than 2.0.0 whatever its folded number.
    if (!IsStreamerVersionSupported(m_CtrlChanVersion)) {
        ConnectionStep("ctrlchan_version_too_old");
        KLOG_WARN("Client {} : control chan version too old", m_Id);
        return Stop(CTRLCHAN_VERSION_TOO_OLD);
    }
    const auto& role = m_Config.role;
    const bool secondaryOnly = role.IsSecondary() && !role.IsExtraScreen();
    SecretString token;
    std::string vmClientId;
    // Without a VM proxy, the token and the VM client id stay empty, and authentication is sent
    // with those empty values.
    if (m_VmProxy) {
        token = m_VmProxy->GetVmToken();
        vmClientId = m_VmProxy->GetClientId();
    }
    KLOG_INFO("Client {} : Authenticate for client {} with session_id {} on connection {}", m_Id, vmClientId,
              m_Config.sessionId, m_ConnectionId);
    ConnectionStep("ctrlchan_authenticating");
    PostRendererState(RendererState::Authenticating);
    // The secret text is revealed only to copy its bytes into the SecretBytes that Authenticate
    // receives.
    const auto& text = token.Reveal();
    const auto result = ctrl->Authenticate(secondaryOnly, role.GetAuthenticationPermissions(),
                                           SecretBytes(std::vector<std::uint8_t>(text.begin(), text.end())),
                                           m_Config.sessionId, m_ConnectionId, vmClientId);
    // The authentication reply continues in OnCtrlChanV2Auth.
    return result < 0 ? result : 0;
}

std::int32_t Client::OnCtrlChanV2Auth(const KestroCtrlChanV2AuthEvent& event) {
    auto ctrl = m_CtrlChan.lock();
    if (!ctrl) {
        return CHANNEL_INVALID;
    }
    // A refused authentication stops the client for good. No restart is posted.
    if (!event.authenticated) {
        KLOG_INFO("Client {} : control chan not authenticated", m_Id);
        ConnectionStep("ctrlchan_authentication_failed");
        return Stop(CTRLCHAN_AUTH_FAILED);
    }
    ConnectionStep("ctrlchan_authenticated");
    PostRendererState(RendererState::Authenticated);
    if (!event.streamingToken.empty()) {
        KLOG_INFO("Client {} : got streaming token", m_Id);
    }
    // The token is stored even when it is empty, so a token from an earlier connection does not
    // survive.
    m_StreamingToken = event.streamingToken;
    // The features from the reply reach the channel before any encryption step. They are therefore
    // in place when OnCtrlChanV2Encrypt asks the channel about QUIC support.
    ctrl->SetAuthenticationResult(event.streamingToken, event.capabilitiesPresent, event.tlsOnStreaming,
                                  event.secondCapability, event.multiscreen, event.transports);
    m_TlsStreamingSupported = event.tlsOnStreaming;
    std::int32_t result = 0;
    // When ChaCha20-Poly1305 is offered, this side's key is sent and the streamer's reply arrives
    // as an encryption event. Otherwise the encryption step is run at once with an empty key.
    if (event.chachaOffered) {
        m_CryptoFactory = std::make_shared<CryptoFactory>(CryptoCipherType::ChaCha20Poly1305);
        if (!m_CryptoFactory->GenerateKey()) {
            KLOG_ERROR("Client {} : no key for the media channels", m_Id);
            // The factory is dropped so that OnCtrlChanV2Encrypt never works with a factory that
            // has no key.
            m_CryptoFactory.reset();
            OnCtrlChanV2Error(static_cast<std::int32_t>(ControlNotification::SendFailed));
            return MESSAGE_FAILED_TO_SEND;
        }
        ConnectionStep("ctrlchan_encrypting");
        PostRendererState(RendererState::AskingForEncryption);
        if (ctrl->Encrypt(m_CryptoFactory->GetTxConfig()) < 0) {
            // Without the exchange the set-up would stall: restart instead.
            OnCtrlChanV2Error(static_cast<std::int32_t>(ControlNotification::SendFailed));
            result = MESSAGE_FAILED_TO_SEND;
        }
    } else {
        m_CryptoFactory.reset();
        // This event is made up here, and its key is empty. OnCtrlChanV2Encrypt therefore skips
        // the receive configuration and goes straight on to VR, QUIC or stream configuration.
        result = OnCtrlChanV2Encrypt(KestroCtrlChanV2EncryptEvent{-1, 0, 0, {}, 0});
    }
    // This is posted on both encryption paths, including a failed Encrypt call. It is not posted
    // when key generation failed, because that path returned earlier.
    Post(MakeKestroEvent(KestroClientFeaturesKnownEvent{}));
    return result < 0 ? result : 0;
}

std::int32_t Client::OnCtrlChanV2Encrypt(const KestroCtrlChanV2EncryptEvent& event) {
    auto ctrl = m_CtrlChan.lock();
    if (!ctrl) {
        return CHANNEL_INVALID;
    }
    ConnectionStep("ctrlchan_encrypted");
    PostRendererState(RendererState::EncryptionSetup);
    // The streamer's key is used only when this side made a factory. Without one, any key in the
    // event is ignored.
    if (m_CryptoFactory && !event.key.empty()) {
        CryptoFactoryRxConfig rx{event.key.Reveal(), event.nonceLength, event.tagLength};
        // A key that does not fit leads to a restart, and the set-up stops here for this
        // connection.
        if (!m_CryptoFactory->SetRxConfig(rx)) {
            KLOG_ERROR("Client {} : the streamer's key does not fit the cipher", m_Id);
            OnCtrlChanV2Error(static_cast<std::int32_t>(ControlNotification::ReceiveError));
            return 0;
        }
    }
    // In VR mode the set-up goes on in OnCtrlChanV2InitVRStatus, which configures the streams
    // itself, so no QUIC client is started on this road. InitVR's result is returned as it is.
    if (m_Config.vrMode != 0) {
        return ctrl->InitVR(m_Config.vrMode);
    }
    // At most one QUIC client is made per connection. The flag is cleared only when an established
    // QUIC connection is lost. When a client was already made, the code falls through and
    // configures the streams at once.
    if (!m_QuicClientMade && m_Deps.quicFactory && ctrl->IsChannelTypeSupportedByAnyStream(ChannelType::QUIC)) {
        // The sum is computed in 32 bits so that it can be range-checked. If kQuicBasePort plus
        // portOffset came to more than 65535, narrowing to 16 bits would wrap it to a wrong port.
        const std::uint32_t port = std::uint32_t{kQuicBasePort} + m_Config.portOffset;
        if (port > 0xFFFF) {
            KLOG_ERROR("Client {}: QUIC port {} out of range", m_Id, port);
            // This is handled like a failed QUIC connection. If no QUIC connection was up, that
            // stops the client.
            OnChannelManagerFailedToConnect();
            return 0;
        }
        KLOG_INFO("Client {}: QUIC is supported for at least one chan, start client", m_Id);
        // Stream configuration now waits for the channel manager's connected or failed event.
        m_QuicClient = m_Deps.quicFactory(m_Config.host, static_cast<std::uint16_t>(port), m_ChannelsObserver,
                                          m_Trust.streamer);
        m_QuicClientMade = true;
        m_QuicClientConnected = false;
        PostRendererState(RendererState::ConnectingQuicClient, true);
        return 0;
    }
    // Reached when there is no VR mode and no new QUIC client is needed, so the streams are
    // configured now.
    OnReadyToConfigureStreaming();
    return 0;
}

void Client::OnChannelManagerConnected() {
    // From now on a failure event means the connection was lost, not that it failed to start.
    m_QuicClientConnected = true;
    PostRendererState(RendererState::QuicClientConnected, true);
    OnReadyToConfigureStreaming();
}

void Client::OnChannelManagerFailedToConnect() {
    if (m_QuicClientConnected) {
        // The connection was up and broke: drop the client and restart the
        // streaming; the next encryption reply makes a new one.
        KLOG_ERROR("Client {}: QUIC connection lost, restarting streaming", m_Id);
        m_QuicClient.reset();
        m_QuicClientMade = false;
        m_QuicClientConnected = false;
        OnCtrlChanV2RestartStreaming();
        return;
    }
    // The connection never came up, so the client is stopped and no restart is attempted.
    KLOG_ERROR("Client {}: Failed to connect to QUIC server", m_Id);
    PostRendererState(RendererState::StartupFailed, true);
    Stop(CLIENT_CHANNEL_MANAGER_CONNECTION_FAILED);
}

void Client::OnReadyToConfigureStreaming() {
    KLOG_INFO("Client {}: ready to configure streaming", m_Id);
    // The main output is configured first. The pending list is copied from m_OutputStreams only
    // after that call.
    ConfigureStreaming(m_Config.outputId, {});
    m_PendingAdditionalStreams = m_OutputStreams;
}

std::int32_t Client::OnCtrlChanV2InitVRStatus(const KestroCtrlChanV2InitVRStatusEvent& event) {
    if (!m_CtrlChan.lock()) {
        return CHANNEL_INVALID;
    }
    // Status 0 means VR started, and the streams are configured at once.
    if (event.status == 0) {
        KLOG_INFO("Client {}: VR init success", m_Id);
        ConfigureStreaming(m_Config.outputId, {});
        return 0;
    }
    static constexpr std::int32_t kCodes[] = {
        CTRLCHANV2_INIT_VR_STATUS_STEAM_NOT_INSTALLED,       CTRLCHANV2_INIT_VR_STATUS_START_STEAM_FAILED,
        CTRLCHANV2_INIT_VR_STATUS_STEAM_NO_AUTOLOGIN,        CTRLCHANV2_INIT_VR_STATUS_STEAM_NO_ACTIVE_USER,
        CTRLCHANV2_INIT_VR_STATUS_STEAMVR_NOT_INSTALLED,     CTRLCHANV2_INIT_VR_STATUS_START_STEAMVR_FAILED,
        CTRLCHANV2_INIT_VR_STATUS_REGISTER_DRIVER_FAILED,    CTRLCHANV2_INIT_VR_STATUS_UNREGISTER_DRIVER_FAILED,
        CTRLCHANV2_INIT_VR_STATUS_VR_PROXY_LOAD_FAILED,      CTRLCHANV2_INIT_VR_STATUS_VR_PROXY_CONFIGURATION_FAILED,
    };
    // Status 1 maps to STEAM_NOT_INSTALLED and status 10 to VR_PROXY_CONFIGURATION_FAILED. Zero is
    // handled above; negative statuses and statuses above 10 become UNKNOW_ERROR.
    const auto code = (event.status >= 1 && event.status <= 10) ? kCodes[event.status - 1]
                                                                 : CTRLCHANV2_INIT_VR_STATUS_UNKNOW_ERROR;
    KLOG_ERROR("Client {}: VR init failed : {}", m_Id, event.status);
    return Stop(code);
}

void Client::OnCtrlChanV2RestartStreaming() {
    KLOG_INFO("Client {}: restart streaming requested", m_Id);
    // Restart requests are dropped while the VM proxy restarts.
    if (m_State == State::RestartingVmproxy) {
        KLOG_WARN("Restarting vmproxy, ignoring restart streaming...");
        return;
    }
    if (m_State == State::Stopping) {
        return;  // a stop wins over a late restart request
    }
    StopStreaming(1);
}

}  // namespace QOZ
