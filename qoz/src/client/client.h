// One streaming session with one VM: starts the VM proxy session (when the
// client has a VM proxy token), then the control channel under a connect
// timer; sets the channel up (version, authentication, encryption), registers
// one streaming session per media kind, starts the mandatory transports one at
// a time and reports ready. Failures restart the streaming (with back-off) or
// the VM proxy; Stop stops in stages: media managers, control channel, VM
// proxy, then KestroClientStoppedEvent.
//
// Threads: every operation runs on the main thread (the application's event
// handler calls the callbacks). Timers run on the event loop's thread (the
// main thread) and hold the client weakly: own it through std::shared_ptr.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "app_interface/display_interface.h"
#include "client/client_config.h"
#include "client/client_state.h"
#include "client/manager_factory.h"
#include "client/session_trust.h"
#include "client/streaming_config.h"
#include "client/vm_proxy_session.h"
#include "core/engine.h"
#include "crypto/crypto_factory.h"
#include "ctrlchan_manager/ctrl_chan_v2_manager.h"
#include "events/event_loop_abstract.h"
#include "events/kestro_event.h"
#include "ctrlchanv2/control_notification.h"
#include "ctrlchanv2/control_replies.h"
#include "renderer_state/renderer_state.h"

namespace QOZ {

enum class ManagerCategory : std::int32_t {
    Undefined = 0,
    Virtualization = 1,
    VMServices = 2,
    Streaming = 3,
    Any = 4,
};

class Client : public std::enable_shared_from_this<Client> {
  public:
    using Config = SessionClientConfig;
    using State = ClientState;
    // Sends one metric document (name "event" for the connection steps).
    using MetricFunction = std::function<void(const std::string& name, const nlohmann::json& document)>;
    using VmProxyFactory = std::function<std::shared_ptr<VmProxySession>(const Config&, const SessionTrust&)>;
    using QuicClientFactory =
        std::function<std::shared_ptr<Kestro::ChannelManager::Client>(const std::string& host, std::uint16_t port)>;

    // What the client is built on; everything but the event loop may be empty.
    struct Dependencies {
        std::shared_ptr<EventLoopAbstract> eventLoop;
        std::weak_ptr<DisplayInterface> display;
        std::shared_ptr<Engine> ctrlEngine;  // "Ctrl and Proxy"
        CtrlChanV2Manager::ChannelFactory ctrlChannelFactory;  // empty: the TLS channel
        std::weak_ptr<CtrlChanV2MetricSink> ctrlMetrics;
        std::shared_ptr<ClientManagerFactory> managers;
        VmProxyFactory vmProxyFactory;     // empty: no VM proxy session can be made
        QuicClientFactory quicFactory;     // empty: QUIC is never used
        MetricFunction metrics;            // empty: connection steps are only logged
        EnvironmentReader environment;     // empty: the process environment
        std::string writeLocation;         // the platform's write location; empty: unknown
    };

    static constexpr std::int64_t kCtrlChanConnectTimeoutMs = 30000;
    static constexpr std::int64_t kRestartDelayMs = 1000;
    static constexpr std::int64_t kMaxRestartDelayMs = 30000;
    // Control-channel restarts in a row without reaching ClientReady before
    // the client gives up with the start-up monitor's code.
    static constexpr std::uint32_t kMaxCtrlChanRestarts = 5;
    static constexpr std::uint8_t kMaxVmProxyNetworkErrors = 3;
    static constexpr std::uint16_t kQuicBasePort = 7050;
    // Fall-back offers taken per kind, output and registration pass.
    static constexpr std::uint8_t kMaxFallbacks = 3;
    static constexpr std::uint8_t kMaxVideoRetries = 3;

    Client(Config config, Dependencies dependencies, std::int32_t id);
    ~Client();

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // ---- life cycle
    std::int32_t Init();
    // 0, -1937 (VM proxy token but no session), -1987 (unusable trust
    // setting or port offset), or the control channel's start result.
    std::int32_t Start();
    // 0 or -1991 when already stopping.
    std::int32_t Stop(std::int32_t reason);
    // Reason 0 stop, 1 restart streaming, 2 restart the VM proxy, 3 wait for
    // the VM to shut down or reboot.
    std::int32_t StopStreaming(std::int32_t reason);
    void OnChannelStopped();
    std::int32_t OnVmProxyUpAndRunning(bool up);
    std::int32_t OnVmProxyNetworkError(Kestro::NetworkErrorType type, Kestro::NetworkError error);
    std::int32_t Play();
    // Period in seconds: below 1 stops the periodic streamer statistics
    // (-1915 when none run), otherwise (re)starts them and asks once now.
    std::int32_t GetVmStats(std::int32_t periodSeconds);
    std::int32_t Pause();
    std::int32_t ReleaseStreamingResources();
    // The function that sends one metric document: through the VM proxy
    // manager (sender type 1) or posted to the application for the launcher
    // (type 2); empty for any other type. It holds the client's parts weakly.
    std::function<std::int32_t(const nlohmann::json&)> GetSendMetricsFunction();

    // Routes an engine event addressed to this client to its callback; false
    // when the event is not one the client handles (or not for it).
    bool HandleEvent(const KestroEvent& event);

    // ---- control-channel set-up
    std::int32_t OnCtrlChanV2Notification(std::int32_t kind);
    std::int32_t OnCtrlChanV2Error(std::int32_t kind);
    std::int32_t OnCtrlChanV2Version(const KestroCtrlChanV2VersionEvent& event);
    std::int32_t OnCtrlChanV2Auth(const KestroCtrlChanV2AuthEvent& event);
    std::int32_t OnCtrlChanV2Encrypt(const KestroCtrlChanV2EncryptEvent& event);
    std::int32_t OnCtrlChanV2InitVRStatus(const KestroCtrlChanV2InitVRStatusEvent& event);
    std::int32_t OnCtrlChanV2RequestFailed(const KestroCtrlChanV2RequestFailedEvent& event);
    void OnCtrlChanV2RestartStreaming();
    void OnChannelManagerConnected();
    void OnChannelManagerFailedToConnect();

    // ---- registration and readiness
    std::int32_t OnCtrlChanV2SessionRegistered(const KestroCtrlChanV2RegisteredEvent& event);
    std::int32_t OnCtrlChanV2DisplayConfigSet(const KestroCtrlChanV2DisplayConfigSetEvent& event);
    // A media manager reports its transport started.
    void OnStreamingChannelStarted(StreamType type);
    // Further outputs whose video starts once the main output is ready.
    void AddNewVideoStream(std::uint8_t outputId);

    // ---- rates
    using BitrateCompletion = std::function<void(std::uint32_t bitrate, std::uint8_t outputId, std::int32_t result)>;
    std::int32_t SetBitrate(std::uint32_t total, const BitrateCompletion& completion);
    // 0, or -1929 for NaN; other values are clamped to [0, 1].
    std::int32_t SetGlobalBitrateRatio(float ratio, const BitrateCompletion& completion);
    std::int32_t UpdateDedicatedBitrateRatio();
    std::int32_t UpdateBitrate(const BitrateCompletion& completion);
    std::int32_t SetFramerate(float fps);
    std::uint32_t GetTotalBitrate() const { return m_TotalBitrate; }
    std::uint32_t GetOutputBitrate(std::uint8_t outputId) const {
        auto it = m_OutputBitrates.find(outputId);
        return it == m_OutputBitrates.end() ? 0 : it->second;
    }
    float GetGlobalBitrateRatio() const { return m_GlobalBitrateRatio; }

    // ---- accessors
    std::int32_t GetId() const { return m_Id; }
    const ClientRole& GetRole() const { return m_Config.role; }
    const Config& GetConfig() const { return m_Config; }
    State GetState() const { return m_State; }
    std::int32_t GetStopReason() const { return m_StopReason; }
    const StreamingConfig& GetStreamingConfig() const { return m_StreamingConfig; }
    StreamingProfile GetStreamingProfile() const { return m_Config.streamingProfile; }
    AudioCodecEnum GetAudioOutCodec() const { return m_AudioOutCodec; }
    bool IsDisplayManagementSupported() const;
    bool IsMultiscreenSupported() const;
    bool IsRemoteScreen() const;
    std::shared_ptr<CtrlChanV2Manager> GetCtrlChan() const { return m_CtrlChan.lock(); }
    std::shared_ptr<ChannelManager> GetStreamManager(StreamType type, std::uint8_t outputId) const;
    const std::shared_ptr<CryptoFactory>& GetCryptoFactory() const { return m_CryptoFactory; }
    bool HasQuicClient() const { return m_QuicClientMade; }
    std::uint32_t GetCtrlChanRestartCount() const { return m_CtrlChanRestarts; }
    std::uint8_t GetVmProxyNetworkErrorCount() const { return m_VmpNetworkErrorCount; }
    const SessionTrust& GetTrust() const { return m_Trust; }

  private:
    struct ManagerEntry {
        ManagerCategory category = ManagerCategory::Undefined;
        StreamType type = StreamType::UNDEFINED;
        std::uint8_t outputId = 0;
        std::shared_ptr<ChannelManager> manager;
    };

    void ChangeState(State state);
    void PostRendererState(RendererState state, bool always = false);
    void Post(KestroEvent event);
    void ConnectionStep(const char* event);
    bool HasVmpPermission() const;

    // life cycle
    void CreateVmProxy();
    void StartVmproxy();
    void StopVmProxy();
    std::int32_t StartStreaming();
    void InitCtrlChanV2Manager();
    std::int32_t CtrlChanConnectTimerStart();
    void CancelTimer(std::int64_t& timer);
    void TimedStartStreaming();
    void TimedStartVmProxy();
    void StopStreamingManagers();
    void StopCtrlChan();
    bool AllStopped(ManagerCategory category) const;
    void OnClientStopped();
    void ResetAndUnregister(const std::shared_ptr<ChannelManager>& manager);
    template <typename F>
    std::int64_t StartTimer(std::int64_t ms, F action);

    // set-up
    void OnReadyToConfigureStreaming();
    void ConfigureStreaming(std::uint8_t outputId, const std::set<StreamType>& excluded);

    // registration
    void RegisterAllSessions(std::uint8_t outputId, const std::set<StreamType>& excluded);
    void RegisterVideoSession(std::uint8_t outputId);
    void RegisterOtherSession(StreamType type, std::uint8_t outputId);
    void RegisterSession(const ControlSession& session, StreamType type, std::uint8_t outputId);
    bool EncryptionFor(StreamType type, ChannelType channel) const;
    void OnPartRegistered(StreamType type, const ControlSession& reply, const ControlSession::BaseSession& part);
    std::int32_t OnVideoSessionRegistered(const ControlSession& reply);
    void OnAudioOutSessionRegistered(const ControlSession& reply);
    // Checks an offer and, when acceptable, asks again with it.
    bool TakeFallback(StreamType type, std::uint8_t outputId, ControlSession offer);
    void RecordSessionGrant(StreamType type, std::uint8_t outputId, bool granted, bool fallbackOffered);
    void InitManager(StreamType type, std::uint8_t outputId, const ControlSession& grant);
    // Diagnosis only (KESTRO_DUMP_START): the received video and audio are
    // written to a private folder. Input, clipboard and microphone are never
    // dumped: they carry what the user types, copies and says.
    bool StartStreamingRecord();
    std::vector<std::uint8_t> VideoOutputs() const;
    void DumpIfRecording(const ManagerEntry& entry);

    // readiness
    std::set<StreamType> ExpectedStreams() const;
    bool CheckAllSessionsRegistered();
    void BuildMandatoryConnectionSequence();
    void StartNextChannelInSequence();
    bool IsChannelStarted(StreamType type) const;
    void StartChannelTransport(StreamType type);
    void CheckIfReady();

    const Config m_Config;
    Dependencies m_Deps;
    const std::int32_t m_Id;
    SessionTrust m_Trust;
    const bool m_HasDisplay;

    State m_State = State::WaitingVmProxy;
    std::int32_t m_StopReason = -1;
    bool m_Paused = false;
    std::uint8_t m_VmpNetworkErrorCount = 0;
    std::uint32_t m_CtrlChanRestarts = 0;  // since the last ClientReady
    std::int64_t m_CtrlChanConnectTimer = -1;
    std::int64_t m_VmProxyRestartTimer = -1;
    std::int64_t m_CtrlChanRestartTimer = -1;
    std::int64_t m_VmStatsTimer = -1;

    std::shared_ptr<VmProxySession> m_VmProxy;
    std::vector<ManagerEntry> m_Managers;
    std::weak_ptr<CtrlChanV2Manager> m_CtrlChan;
    std::shared_ptr<CryptoFactory> m_CryptoFactory;
    std::shared_ptr<Kestro::ChannelManager::Client> m_QuicClient;
    bool m_QuicClientMade = false;       // once per client, unless it fails after connecting
    bool m_QuicClientConnected = false;
    SecretBytes m_StreamingToken;
    bool m_TlsStreamingSupported = false;
    StreamerVersion m_CtrlChanVersion;
    std::string m_ConnectionId;

    StreamingConfig m_StreamingConfig;
    AudioCodecEnum m_AudioOutCodec;
    VideoCodecEnum m_VideoCodec;
    std::map<std::uint8_t, std::uint32_t> m_OutputBitrates;
    std::map<std::uint8_t, float> m_DedicatedRatios;
    std::map<std::uint8_t, std::set<StreamType>> m_ExcludedStreams;  // outputs awaiting their display reply
    std::uint32_t m_TotalBitrate = 0;
    float m_GlobalBitrateRatio = 1.0f;

    std::unordered_map<StreamType, std::map<std::uint8_t, bool>> m_GrantedSessions;
    std::map<std::pair<StreamType, std::uint8_t>, std::uint8_t> m_FallbackCounts;
    std::map<std::uint8_t, std::uint8_t> m_VideoRetryCounts;
    std::set<std::uint8_t> m_OutputStreams;            // further outputs asked for
    std::set<std::uint8_t> m_PendingAdditionalStreams;  // smallest first
    std::optional<std::uint8_t> m_AdditionalOutput;     // the further output being started
    std::deque<StreamType> m_MandatorySequence;
    std::set<StreamType> m_OptionalStreams;
    StreamType m_ConnectingStream = StreamType::UNDEFINED;
    bool m_ChannelConnecting = false;
    bool m_Recording = false;
    std::string m_RecordingFolder;
};

}  // namespace QOZ
