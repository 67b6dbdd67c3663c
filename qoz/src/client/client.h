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
#include "app_interface/ports/client_pointer_port.h"
#include "app_interface/ports/client_port.h"
#include "client/channels_observer.h"
#include "client/client_config.h"
#include "client/client_state.h"
#include "client/client_video_streams.h"
#include "client/manager_factory.h"
#include "client/media_controls.h"
#include "client/session_trust.h"
#include "client/streaming_config.h"
#include "client/vm_proxy_session.h"
#include "core/engine.h"
#include "crypto/crypto_factory.h"
#include "ctrlchan_manager/ctrl_chan_v2_manager.h"
#include "metrics/streaming_metric_sink.h"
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

class Client : public ClientPort, public ClientPointerPort, public std::enable_shared_from_this<Client> {
  public:
    using Config = SessionClientConfig;
    using State = ClientState;
    // Sends one metric document (name "event" for the connection steps).
    using MetricFunction = std::function<void(const std::string& name, const nlohmann::json& document)>;
    using VmProxyFactory = std::function<std::shared_ptr<VmProxySession>(const Config&, const SessionTrust&)>;
    // The QUIC client reports to `observer`; it trusts the streamer as `trust` says.
    using QuicClientFactory = std::function<std::shared_ptr<Kestro::ChannelManager::Client>(
        const std::string& host, std::uint16_t port, const std::shared_ptr<ChannelsObserver>& observer,
        const TlsPeerVerification& trust)>;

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
        ClientConfig appConfig;            // as the application gave it (GetConfig)
        std::shared_ptr<AudioDeviceManagerPort> audioDevices;  // handed to the media managers
        const char* home = nullptr;        // the user's home for downloads; null: $HOME
        // Makes each output's painter and decoder; empty: the pipelines
        // exist (their queues feed the video managers) but never decode.
        std::shared_ptr<VideoPlatform> videoPlatform;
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
    ~Client() override;

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // ---- life cycle
    std::int32_t Init() override;
    // 0, -1937 (VM proxy token but no session), -1987 (unusable trust
    // setting or port offset), or the control channel's start result.
    std::int32_t Start() override;
    // 0 or -1991 when already stopping.
    std::int32_t Stop(std::int32_t reason) override;
    // Reason 0 stop, 1 restart streaming, 2 restart the VM proxy, 3 wait for
    // the VM to shut down or reboot.
    std::int32_t StopStreaming(std::int32_t reason);
    void OnChannelStopped();
    std::int32_t OnVmProxyUpAndRunning(bool up);
    std::int32_t OnVmProxyNetworkError(Kestro::NetworkErrorType type, Kestro::NetworkError error);
    std::int32_t Play() override;
    // Period in seconds: below 1 stops the periodic streamer statistics
    // (-1915 when none run), otherwise (re)starts them and asks once now.
    std::int32_t GetVmStats(std::int32_t periodSeconds);
    // True starts the statistics every kVmStatsPeriodSeconds, false stops them.
    std::int32_t GetVmStats(bool start) override;
    std::int32_t Pause() override;
    void ReleaseStreamingResources() override;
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
    void OnCtrlChanV2RestartStreaming() override;
    void OnChannelManagerConnected() override;
    void OnChannelManagerFailedToConnect();

    // ---- registration and readiness
    std::int32_t OnCtrlChanV2SessionRegistered(const KestroCtrlChanV2RegisteredEvent& event);
    std::int32_t OnCtrlChanV2DisplayConfigSet(const KestroCtrlChanV2DisplayConfigSetEvent& event);
    // A media manager reports its transport started.
    void OnStreamingChannelStarted(StreamType type);
    // Further outputs whose video starts once the main output is ready.
    void AddNewVideoStream(std::uint8_t outputId) override;

    // ---- rates
    using BitrateCompletion = std::function<void(std::uint32_t bitrate, std::uint8_t outputId, std::int32_t result)>;
    std::int32_t ApplyBitrate(std::uint32_t total, const BitrateCompletion& completion);
    // 0, or -1929 for NaN; other values are clamped to [0, 1].
    std::int32_t ApplyGlobalBitrateRatio(float ratio, const BitrateCompletion& completion);
    std::int32_t UpdateDedicatedBitrateRatio();
    std::int32_t UpdateBitrate(const BitrateCompletion& completion);
    std::int32_t SetFramerate(float fps) override;
    std::uint32_t GetTotalBitrate() const override { return m_TotalBitrate; }
    std::uint32_t GetOutputBitrate(std::uint8_t outputId) const {
        auto it = m_OutputBitrates.find(outputId);
        return it == m_OutputBitrates.end() ? 0 : it->second;
    }
    float GetGlobalBitrateRatio() const { return m_GlobalBitrateRatio; }

    // ---- accessors
    std::int32_t GetId() const override { return m_Id; }
    ClientRole GetRole() const override { return m_Config.role; }
    const Config& GetSessionConfig() const { return m_Config; }
    State GetClientState() const { return m_State; }
    std::int32_t GetStopReason() const { return m_StopReason; }
    const StreamingConfig& GetStreamingConfig() const { return m_StreamingConfig; }
    StreamingProfile GetStreamingProfile() const override { return m_StreamingProfile; }
    AudioCodecEnum GetAudioOutCodec() const override { return m_AudioOutCodec; }
    bool IsDisplayManagementSupported() const override;
    bool IsMultiscreenSupported() const override;
    bool IsRemoteScreen() const;
    std::shared_ptr<CtrlChanV2Manager> GetCtrlChan() const { return m_CtrlChan.lock(); }
    std::shared_ptr<ChannelManager> GetStreamManager(StreamType type, std::uint8_t outputId) const;
    const std::shared_ptr<CryptoFactory>& GetCryptoFactory() const { return m_CryptoFactory; }
    bool HasQuicClient() const { return m_QuicClientMade; }
    std::uint32_t GetCtrlChanRestartCount() const { return m_CtrlChanRestarts; }
    std::uint8_t GetVmProxyNetworkErrorCount() const { return m_VmpNetworkErrorCount; }
    const SessionTrust& GetTrust() const { return m_Trust; }
    const std::shared_ptr<ChannelsObserver>& GetChannelsObserver() const { return m_ChannelsObserver; }
    // The sink of this connection's stream metrics; made on the version reply.
    const std::shared_ptr<StreamingMetricSink>& GetMetricSink() const { return m_MetricSink; }
    bool IsVideoMetricsTimerArmed() const { return m_VideoMetricsTimer != -1; }
    // 0 when the periodic metrics run, -1929 without a session id.
    std::int32_t VmProxyVideoMetricsTimerStart();
    // One tick of the periodic metrics: the main output's video network
    // counters since the previous tick.
    std::int32_t OnVmProxyMetricsTimerCb();
    // 0 or the sink's result; -1 without sink.
    std::int32_t SendConfigMetrics(const std::string& reason);
    void OnVmProxyMetricCmdUnsupported();

    // ---- what the application asks (ClientPort); main thread
    static constexpr std::int32_t kVmStatsPeriodSeconds = 5;
    // The session's stream metrics go to the VM proxy this often.
    static constexpr std::int64_t kVideoMetricsPeriodMs = 180000;
    const ClientConfig& GetConfig() const override { return m_Deps.appConfig; }
    std::int32_t GetState() const override { return static_cast<std::int32_t>(m_State); }
    std::set<std::uint8_t> GetOutputIds() const override;
    // The local pointer's motion, through the session's input manager.
    std::int32_t OnMouseRelativeMoveEvent(std::int32_t dx, std::int32_t dy, std::uint64_t timestamp) override;
    std::int32_t OnMouseAbsoluteMoveEvent(std::uint8_t outputId, std::int32_t x, std::int32_t y,
                                          std::uint64_t timestamp) override;
    // The main output, or a further one whose video was asked for.
    bool OwnsOutput(std::uint8_t outputId) const override;
    // No video manager here paces VR frames: -1937.
    std::int32_t SendVideoVrVsync(const VideoVrVsync& record) override;
    void SetMouseMode(std::int32_t mode) override;
    bool GetMouseMode() const override { return m_MouseMode != 0; }
    std::int32_t ShutdownVm() override;
    std::string DescribeUnregisteredSessions(std::uint8_t outputId) const override;
    void SetCodec(VideoCodecEnum codec, CodecCallback onDone) override;
    void SetBitrate(std::uint32_t bitrate, BitrateCallback onDone) override;
    void SetGlobalBitrateRatio(float ratio, BitrateCallback onDone) override;
    std::int32_t RestartStreaming(std::int32_t mode) override;
    std::int32_t SetStreamingProfile(StreamingProfile profile) override;
    std::int32_t SetAudioOutCodec(AudioCodecEnum codec) override;
    void SetUserVideoCodec(VideoCodecEnum codec) override { m_UserVideoCodec = codec; }
    Settings::ScreenConfiguration GetCurrentResolution(std::uint8_t outputId) const override;
    std::int32_t GetVideoChannelType() const override { return static_cast<std::int32_t>(m_StreamingConfig.video); }
    void OnChannelStats(std::shared_ptr<const ChannelStatsReport> report) override;
    void OnInputChannelNotification(std::int32_t value) override;
    void OnAudioOutChannelNotification(std::int32_t value) override;
    void OnAudioInChannelNotification(std::int32_t value) override;
    void OnClipboardChannelNotification(std::int32_t code) override;
    void OnCursorChannelNotification(std::int32_t value);
    std::int32_t ClipboardRequest(std::uint16_t format) override;
    std::int32_t ClipboardFlush() override;
    std::int32_t ClipboardUpdate(std::uint16_t format) override;
    std::int32_t ClipboardSendText(const std::string& text) override;
    std::int32_t SendFiles(const std::vector<std::string>& paths) override;
    std::int32_t CancelTransfer(const std::vector<std::uint64_t>& transferIds) override;
    void OnFileTransferChannelNotification(std::int32_t code) override;
    void SetVideoPipeline(const VideoPipeline& pipeline) override { m_VideoPipeline = pipeline; }
    const VideoPipeline& GetVideoPipelineSettings() const { return m_VideoPipeline; }
    void SetNetworkState(VideoNetworkNotifications::State state) override {
        m_NetworkState = static_cast<std::int32_t>(state);
    }
    std::int32_t SetDynamicBitrate() override;
    void OnChannelManagerFailedToConnect(const std::string& reason) override;
    void OnRendererAvailable(const std::shared_ptr<VideoRenderer>& renderer, std::uint8_t outputId) override;
    std::int32_t SetResolution(std::uint8_t outputId, const Settings::ScreenConfiguration& config) override;
    std::int32_t ApplyCurrentScreenConfiguration(std::uint8_t outputId) override;
    void SetCurrentResolution(std::uint8_t outputId, const Settings::ScreenConfiguration& config) override;
    bool IsDisplayManagementDisabled() const override;
    void StopVideoStream(std::uint8_t outputId) override;
    std::int32_t SetHIDStatus(std::int8_t caps, std::int8_t num, std::int8_t scroll) override;
    void AskForNewCursor() override;
    std::optional<std::uint64_t> GetOutputScreenId(std::uint8_t outputId) const override;
    Settings::ScreenConfiguration GetOutputScreenConfiguration(std::uint8_t outputId) const override;
    VideoCodecEnum GetUserVideoCodec() const override { return m_UserVideoCodec; }
    VideoCodecEnum GetVideoCodec() const override { return m_VideoCodec; }
    std::int32_t GetNetworkState() const override { return m_NetworkState; }
    bool IsDynamicBitrateEnabled() const override { return m_DynamicBitrate; }
    void OnVideoChannelNotification(std::int32_t notification, std::uint8_t outputId) override;
    std::int32_t RequestIFrame(std::uint8_t outputId) override;
    std::int32_t SetVideoCodec(VideoCodecEnum codec) override;
    std::int32_t SetResolutionAndCodec(std::uint8_t outputId, const Settings::ScreenConfiguration& config,
                                       VideoCodecEnum codec) override;
    void OnVideoRenderingStarted(std::uint8_t outputId) override;
    bool IsVideoReady() const override;
    void OnVideoFormatChanged(std::uint64_t width, std::uint64_t height, VideoCodecEnum codec) override;
    void EnableRecordingDevice(bool enable) override;
    void SelectRecordingDevice(std::uint32_t selector, bool byKind) override;
    void FollowDefaultRecordingDevice() override;
    void OnAudioDeviceAdded(std::uint32_t deviceId, const std::string& name) override;
    void OnAudioDeviceRemoved(std::uint32_t deviceId, const std::string& name) override;
    void OnAudioDeviceDefaultChanged(std::uint32_t deviceId, const std::string& name) override;
    void OnAudioDeviceStateUpdated(std::uint32_t deviceId, const std::string& name) override;
    std::int32_t PlugGamepad(std::uint8_t localId, std::uint32_t type) override;
    std::int32_t UnplugGamepad(std::uint8_t localId, bool replug) override;
    std::int32_t SendGamepadButton(std::uint8_t padId, std::uint64_t timestamp, std::uint8_t button, bool pressed,
                                   bool flag) override;
    std::int32_t SendGamepadAxis(std::uint8_t padId, std::uint64_t timestamp, std::int32_t axis,
                                 std::int16_t value) override;
    std::int32_t SendGamepadHat(std::uint8_t padId, float x, float y) override;
    std::int32_t OnGamepadChannelNotification(std::int32_t code) override;
    std::int32_t GamepadPlugReply(std::uint8_t localId, std::uint8_t remoteId, GamepadStateRecord& state) override;
    std::int32_t OnGamepadError(std::uint8_t localId, std::uint8_t remoteId, GamepadStateRecord& state) override;
    std::int32_t GamepadReply(std::uint8_t remoteId, std::int32_t answeredKind, GamepadStateRecord& state) override;
    std::int32_t SendGamepadTracking(std::uint8_t padId, std::uint64_t timestamp,
                                     const std::array<std::uint32_t, 21>& record) override;
    std::int32_t SendGamepadVrIpd(std::uint8_t padId, std::uint64_t timestamp, std::uint32_t distance) override;
    std::int32_t SendGamepadVrFov(std::uint8_t padId, std::uint64_t timestamp,
                                  const std::array<std::uint32_t, 4>& fov) override;
    std::int32_t OnScanCodeEvent(std::uint16_t scanCode, bool pressed, std::uint64_t timestamp) override;
    std::int32_t OnUnicodeEvent(std::uint32_t character, bool pressed, std::uint64_t timestamp) override;
    std::int32_t OnMouseButtonEvent(std::uint8_t outputId, std::uint8_t button, std::int32_t x, std::int32_t y,
                                    bool pressed, bool positioned, std::uint64_t timestamp) override;
    std::int32_t OnMouseWheelEvent(std::uint64_t timestamp, std::int32_t horizontal, std::int32_t vertical) override;
    float GetFramerate() const override { return m_Framerate; }
    // The painter of the output's video pipeline as a composition manager
    // places it; null until the pipeline met its renderer.
    std::shared_ptr<LayoutPainter> GetVideoPipeline(std::uint8_t outputId) const override {
        return m_VideoStreams.GetLayoutPainter(outputId);
    }
    // 0 without video record for the output, -1928 when it has no pipeline.
    std::int32_t StartVideoPipeline(std::uint8_t outputId);
    std::int32_t OnCtrlChanV2BitrateChanged(std::uint8_t outputId, std::uint32_t bitrate) override;
    std::int32_t OnCtrlChanV2FramerateChanged(float rate) override;

    std::int32_t Forward(const KestroVmProxyVersionEvent& event) override;
    std::int32_t Forward(const KestroVmProxyClientCreatedEvent& event) override;
    std::int32_t Forward(const KestroVmProxyClientRemovedEvent& event) override;
    std::int32_t Forward(const KestroVmproxyListClientsFullEvent& event) override;
    std::int32_t Forward(const KestroVmProxyNotifyEvent& event) override;
    std::int32_t Forward(const KestroVmProxyNetworkErrorEvent& event) override;
    std::int32_t Forward(const KestroVmProxyVmStatusEvent& event) override;
    std::int32_t Forward(const KestroVmProxyUpAndRunningEvent& event) override;
    std::int32_t Forward(const KestroVmProxyMetricCmdUnsupportedEvent& event) override;
    std::int32_t Forward(const KestroCtrlChanV2NotifyEvent& event) override;
    std::int32_t Forward(const KestroCtrlChanV2VersionEvent& event) override;
    std::int32_t Forward(const KestroCtrlChanV2AuthEvent& event) override;
    std::int32_t Forward(const KestroCtrlChanV2EncryptEvent& event) override;
    std::int32_t Forward(const KestroCtrlChanV2RegisteredEvent& event) override;
    std::int32_t Forward(const KestroCtrlChanV2UnregisteredEvent& event) override;
    std::int32_t Forward(const KestroCtrlChanV2RestartSessionEvent& event) override;
    std::int32_t Forward(const KestroCtrlChanV2DisplayConfigSetEvent& event) override;
    std::int32_t Forward(const KestroCtrlChanV2InitVRStatusEvent& event) override;
    std::int32_t Forward(const KestroCtrlChanV2RequestFileTransferEvent& event) override;
    std::int32_t Forward(const KestroCursorNotifyEvent& event) override;
    std::int32_t Forward(const KestroTouchEvent& event) override;
    std::int32_t Forward(const KestroPenEvent& event) override;

  private:
    struct ManagerEntry {
        ManagerCategory category = ManagerCategory::Undefined;
        StreamType type = StreamType::UNDEFINED;
        std::uint8_t outputId = 0;
        std::shared_ptr<ChannelManager> manager;
    };

    // application operations
    // The manager of a kind on the main output seen through one of its
    // control interfaces; null when there is none.
    template <typename Control>
    Control* ControlOf(StreamType type, std::uint8_t outputId) const {
        // The entry in m_Managers keeps the manager alive for the call.
        auto manager = GetStreamManager(type, outputId);
        return manager ? dynamic_cast<Control*>(manager.get()) : nullptr;
    }
    template <typename Control>
    Control* ControlOf(StreamType type) const { return ControlOf<Control>(type, m_Config.outputId); }
    // 0, -1953 without control channel, -1934 before its authentication.
    std::int32_t CheckCtrlChan() const;
    void OnKindNotification(StreamType type, std::int32_t value, std::int32_t started, std::int32_t stopped);
    void OnStreamingChannelStopped(StreamType type, std::uint8_t outputId);
    std::int32_t ReconfigureVideoCodec(VideoCodecEnum codec);
    // The configuration asked for on an output: its next one when set,
    // else the local screen's (empty in display safe mode or without a
    // display), forced to the configured size when one is given, the rate
    // capped at maxRefreshRate.
    Settings::ScreenConfiguration GetCurrentScreenConfiguration(std::uint8_t outputId) const;
    // Restarts the streaming so that the sessions are registered again;
    // a request while one is under way is folded into it.
    std::int32_t RestartForReconfiguration(std::optional<RendererState> state);
    void MakeMetricSink();

    void ChangeState(State state);
    void PostRendererState(RendererState state, bool always = false);
    void Post(KestroEvent event);
    void ConnectionStep(const char* event);
    // One session metric event ("values" type and event, plus `extra`'s members).
    void SessionEvent(const char* type, const char* event, const nlohmann::json& extra = {});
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
    // A granted video session: the output's pipeline (made once), its video
    // manager, and the request for the window's renderer. Always 0.
    std::int32_t InitVideoPipeline(const ControlSession& grant);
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
    std::shared_ptr<ChannelsObserver> m_ChannelsObserver;
    std::shared_ptr<StreamingMetricSink> m_MetricSink;
    std::int64_t m_VideoMetricsTimer = -1;
    bool m_VideoMetricsEnabled = true;  // until the VM proxy refuses metrics
    std::int64_t m_CollectStartUs = 0;
    // The previous reading of the main video channel and the manager it came from.
    ::VideoNetworkMetrics m_PreviousVideoMetrics;
    std::weak_ptr<ChannelManager> m_PreviousVideoSource;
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

    StreamingProfile m_StreamingProfile;
    VideoCodecEnum m_UserVideoCodec;
    VideoPipeline m_VideoPipeline;
    std::int32_t m_MouseMode = 0;
    std::int32_t m_NetworkState = 0;
    bool m_DynamicBitrate = false;
    float m_Framerate = 0.0f;
    std::set<std::uint8_t> m_RenderingOutputs;  // outputs whose first picture was shown
    ClientVideoStreams m_VideoStreams;
    std::map<std::uint8_t, Settings::ScreenConfiguration> m_CurrentResolutions;
    // What the next display configuration asks for, per output; an output
    // without an entry takes its local screen's configuration.
    std::map<std::uint8_t, Settings::ScreenConfiguration> m_NextConfigurations;
};

}  // namespace QOZ
