// Construction, accessors and the life cycle: start, staged stop, restarts.
#include "client/client.h"

#include <algorithm>
#include <cmath>

#include "errors/kestro_error_codes.h"
#include "logger/logger.h"

namespace QOZ {

// Copies the codecs and streaming profile from the config into members that the setters can change
// later, and derives the streaming configuration from the profile. m_HasDisplay is fixed for the
// client's life by the role: it is true for a main or an extra screen.
Client::Client(Config config, Dependencies dependencies, std::int32_t id)
    : m_Config(std::move(config)),
      m_Deps(std::move(dependencies)),
      m_Id(id),
      m_HasDisplay(m_Config.role.IsMainScreen() || m_Config.role.IsExtraScreen()),
      m_StreamingConfig(GetStreamingConfigFromProfile(m_Config.streamingProfile)),
      m_AudioOutCodec(m_Config.audioOutCodec),
      m_VideoCodec(m_Config.videoCodec),
      m_StreamingProfile(m_Config.streamingProfile),
      m_UserVideoCodec(m_Config.videoCodec),
      m_VideoPipeline(m_Deps.appConfig.pipeline),
      m_VideoStreams(m_Deps.eventLoop, m_Deps.videoPlatform, id) {
    // An empty reader is replaced by the process environment, so Start always passes a usable
    // reader to ReadSessionTrust.
    if (!m_Deps.environment) {
        m_Deps.environment = ProcessEnvironment();
    }
    // The observer outlives nothing it posts through: it holds the loop
    // weakly, never the client.
    std::weak_ptr<EventLoopAbstract> loop = m_Deps.eventLoop;
    // The observer turns channel reports into events posted on the loop and tags them with m_Id.
    // Once the loop is gone, reports are dropped.
    m_ChannelsObserver = std::make_shared<ChannelsObserver>(
        [loop](const KestroEvent& event) {
            if (auto l = loop.lock()) {
                l->PostEvent(event);
            }
        },
        m_Id);
    // The configured bitrate starts as both the one output's share and the total. For example,
    // outputId 0 with 8000 gives m_OutputBitrates {0: 8000} and m_TotalBitrate 8000.
    m_OutputBitrates[m_Config.outputId] = m_Config.bitrate;
    m_TotalBitrate = m_Config.bitrate;
    // A NaN ratio means full rate, 1.0. Other values are clamped, so 1.5 becomes 1.0 and -0.2
    // becomes 0.0.
    m_GlobalBitrateRatio = std::isnan(m_Config.globalBitrateRatio)
                               ? 1.0f
                               : std::clamp(m_Config.globalBitrateRatio, 0.0f, 1.0f);
    KLOG_INFO("Created Client {} with permissions : {}", m_Id, m_Config.role.ToString());
}

Client::~Client() {
    // Timers hold the client weakly; cancelling them here frees their slots.
    CancelTimer(m_CtrlChanConnectTimer);
    CancelTimer(m_CtrlChanRestartTimer);
    CancelTimer(m_VmProxyRestartTimer);
    CancelTimer(m_VmStatsTimer);
    CancelTimer(m_VideoMetricsTimer);
}

void Client::ChangeState(State state) {
    KLOG_INFO("Client {} : state change from {} to {}", m_Id, ClientStateName(m_State), ClientStateName(state));
    m_State = state;
}

// Without an event loop the event is dropped without any log.
void Client::Post(KestroEvent event) {
    if (m_Deps.eventLoop) {
        m_Deps.eventLoop->PostEvent(event);
    }
}

// Renderer states reach the application only for roles with VMP permission, unless `always` is
// set.
void Client::PostRendererState(RendererState state, bool always) {
    if (always || HasVmpPermission()) {
        Post(MakeKestroEvent(KestroAppRendererStateChangedEvent{state}));
    }
}

void Client::ConnectionStep(const char* event) {
    KLOG_DEBUG("Client {} : connection step {}", m_Id, event);
    SessionEvent("connection_step", event);
}

void Client::SessionEvent(const char* type, const char* event, const nlohmann::json& extra) {
    if (!m_Deps.metrics) {
        return;
    }
    // Builds {"values": {type, event, ...extra}} and hands it to the metrics function under the
    // name "event". Keys in `extra` overwrite type or event when they clash. A non-object `extra`,
    // such as the default, adds nothing.
    nlohmann::json values{{"type", type}, {"event", event}};
    if (extra.is_object()) {
        values.update(extra);
    }
    m_Deps.metrics("event", nlohmann::json{{"values", std::move(values)}});
}

bool Client::HasVmpPermission() const { return m_Config.role.HasPermissions(0x80); }

// Compares the recorded streamer version field by field; display management needs 2.1.0 or later.
bool Client::IsDisplayManagementSupported() const { return m_CtrlChanVersion >= StreamerVersion{2, 1, 0}; }

// Without a live control channel, multiscreen is assumed to be supported. Once a channel exists,
// its reported capability decides.
bool Client::IsMultiscreenSupported() const {
    auto ctrl = m_CtrlChan.lock();
    return ctrl ? ctrl->GetMultiscreenCapability() : true;
}

bool Client::IsRemoteScreen() const { return m_Config.role.IsExtraScreen() && HasVmpPermission(); }

// Linear search in which only Streaming entries match, so the control channel (a VMServices entry)
// is never returned.
std::shared_ptr<ChannelManager> Client::GetStreamManager(StreamType type, std::uint8_t outputId) const {
    for (const auto& entry : m_Managers) {
        if (entry.category == ManagerCategory::Streaming && entry.type == type && entry.outputId == outputId) {
            return entry.manager;
        }
    }
    return nullptr;
}

// One-shot timer that holds the client weakly. It returns -1 without an event loop, else the
// loop's timer id. Each action clears its own handle field, because the timer stops itself after
// one run.
template <typename F>
std::int64_t Client::StartTimer(std::int64_t ms, F action) {
    if (!m_Deps.eventLoop) {
        return -1;
    }
    std::weak_ptr<Client> weak = weak_from_this();
    return m_Deps.eventLoop->SetTimer(
        [weak, action]() {
            auto self = weak.lock();
            if (!self) {
                // A timer that outlives the client is logged as fatal and stopped without running
                // its action.
                KLOG_FATAL("Invalid pointer use in {}:{}", "client.cpp", __LINE__);
                return TimerRet::Stop;
            }
            action(*self);
            return TimerRet::Stop;
        },
        ms, false);
}

// Kills a live timer and always resets the handle to -1. A repeat call on an idle or already fired
// handle only resets it again.
void Client::CancelTimer(std::int64_t& timer) {
    if (timer != -1 && m_Deps.eventLoop) {
        m_Deps.eventLoop->KillTimer(timer);
    }
    timer = -1;
}

// ------------------------------------------------------------------ start

std::int32_t Client::Init() {
    KLOG_INFO("Client {} / Output {} : starting client : {}:{}", m_Id, m_Config.outputId, m_Config.host,
              m_Config.portOffset);
    // Init only moves to ClientStarting and, given a token and a factory, makes the VM proxy
    // object. Nothing connects until Start.
    ChangeState(State::ClientStarting);
    if (!m_VmProxy) {
        CreateVmProxy();
    }
    return 0;
}

void Client::CreateVmProxy() {
    // Without a token or a factory, m_VmProxy stays null. Start later answers a token with no
    // object with CHANNEL_INVALID.
    if (m_Config.vmProxyToken.empty() || !m_Deps.vmProxyFactory) {
        return;
    }
    m_VmProxy = m_Deps.vmProxyFactory(m_Config, m_Trust);
}

std::int32_t Client::Start() {
    // Until Stop records a reason, a client-stopped event carries CLIENT_INIT_FAILED.
    m_StopReason = CLIENT_INIT_FAILED;
    m_Recording = false;
    // Trust is read once, before anything connects; an unusable setting never
    // falls back to an unverified connection.
    std::string error;
    if (!ReadSessionTrust(m_Deps.environment, m_Trust, error)) {
        KLOG_ERROR("Client {} : {}", m_Id, error);
        return CLIENT_INIT_FAILED;
    }
    // The sum is computed in 32 bits, so an offset that pushes the control port above 0xFFFF is
    // rejected instead of wrapping.
    if (std::uint32_t{CtrlChanV2Manager::kBasePort} + m_Config.portOffset > 0xFFFF) {
        KLOG_ERROR("Client {} : port offset {} leaves the port range", m_Id, m_Config.portOffset);
        return CLIENT_INIT_FAILED;
    }
    // There are three paths. Without a token, the control channel starts at once. With a token but
    // no VMP permission, the VM proxy is not started here and the control channel starts. With
    // permission, the VM proxy starts first and OnVmProxyUpAndRunning(true) continues to
    // StartStreaming.
    if (m_Config.vmProxyToken.empty()) {
        return StartStreaming();
    }
    if (!m_VmProxy) {
        CreateVmProxy();  // the trust it needs is known only now
    }
    if (!m_VmProxy) {
        KLOG_FATAL("Client {} : trying to start vmproxy without object", m_Id);
        return CHANNEL_INVALID;
    }
    if (!HasVmpPermission()) {
        KLOG_INFO("Client {} : get VM token from already started VMProxy (no VMP permission)", m_Id);
        return StartStreaming();
    }
    ConnectionStep("vmproxy_connecting");
    KLOG_INFO("Client {} : start VmProxy", m_Id);
    StartVmproxy();
    return 0;
}

void Client::StartVmproxy() {
    if (!HasVmpPermission()) {
        return;
    }
    if (!m_VmProxy) {
        KLOG_ERROR("Client {}: cannot start VmProxy, object is not initialized", m_Id);
        return;
    }
    // Cancelling the pending restart first keeps a scheduled TimedStartVmProxy from starting the
    // proxy a second time.
    CancelTimer(m_VmProxyRestartTimer);
    m_VmProxy->Start();
}

void Client::StopVmProxy() {
    CancelTimer(m_VmProxyRestartTimer);
    if (m_VmProxy) {
        m_VmProxy->Stop();
    }
}

std::int32_t Client::OnVmProxyUpAndRunning(bool up) {
    KLOG_INFO("Client {}: VmProxy {} up and running", m_Id, up ? "IS" : "IS NOT");
    // A proxy that goes down is handled like a stopped channel, so OnChannelStopped can advance a
    // staged stop or a restart.
    if (!up) {
        if (m_VmProxy) {
            OnChannelStopped();
        }
        return 0;
    }
    return StartStreaming();
}

std::int32_t Client::StartStreaming() {
    KLOG_INFO("Client {} : start CtrlChan", m_Id);
    // A pending restart is cancelled so that a direct start and a scheduled one never both run.
    CancelTimer(m_CtrlChanRestartTimer);
    ConnectionStep("ctrlchan_connecting");
    PostRendererState(RendererState::ConnectingCtrlChan);
    ChangeState(State::CtrlChanStarting);
    InitCtrlChanV2Manager();
    auto ctrl = m_CtrlChan.lock();
    // Returns 2 when no control channel manager exists, else the manager's Start result.
    if (!ctrl) {
        return 2;
    }
    // The timer is armed before Start. A channel that never connects then reports ConnectionFailed
    // after 30 s (kCtrlChanConnectTimeoutMs).
    CtrlChanConnectTimerStart();
    return ctrl->Start();
}

void Client::InitCtrlChanV2Manager() {
    KLOG_INFO("Client {} : Init CtrlChan", m_Id);
    // The previous control channel's entry is removed first, so repeated starts do not pile up
    // entries. The m_Managers entry owns the manager; m_CtrlChan only observes it.
    if (auto old = m_CtrlChan.lock()) {
        ResetAndUnregister(old);
    }
    CtrlChanV2Config config{m_Config.host, m_Config.portOffset, m_Config.ctrlChanParamA, m_Config.ctrlChanParamB,
                            m_Trust.streamer};
    auto manager = std::make_shared<CtrlChanV2Manager>(config, m_Deps.eventLoop, m_Deps.ctrlMetrics,
                                                       m_Deps.ctrlEngine, m_Id, m_Deps.ctrlChannelFactory);
    m_Managers.push_back({ManagerCategory::VMServices, StreamType::UNDEFINED, 0, manager});
    m_CtrlChan = manager;
}

std::int32_t Client::CtrlChanConnectTimerStart() {
    // When a timer is already armed, it keeps running and the call returns -1.
    if (m_CtrlChanConnectTimer != -1) {
        return -1;
    }
    m_CtrlChanConnectTimer = StartTimer(kCtrlChanConnectTimeoutMs, [](Client& self) {
        // The handle is cleared before the error is reported, so the error path can arm a fresh
        // timer.
        self.m_CtrlChanConnectTimer = -1;
        self.OnCtrlChanV2Error(static_cast<std::int32_t>(ControlNotification::ConnectionFailed));
    });
    return 0;
}

void Client::TimedStartStreaming() {
    if (m_CtrlChanRestartTimer != -1) {
        KLOG_WARN("restart ctrlchan timer already set, ignoring request...");
        return;
    }
    // Restarts in a row without reaching ClientReady back off, then give up:
    // a streamer that never lets a session through is not hammered for ever.
    if (m_CtrlChanRestarts >= kMaxCtrlChanRestarts) {
        KLOG_ERROR("Client {} : {} control channel restarts without a session, giving up", m_Id,
                   m_CtrlChanRestarts);
        Stop(RENDERER_STATE_TIMEOUT_CONNECTING_CTRL_CHAN);
        return;
    }
    // delay = min(1000 << count, 30000). Counts 0 to 4 give 1, 2, 4, 8 and 16 s. The next request,
    // at count 5, stops the client instead.
    const std::int64_t delay = std::min(kRestartDelayMs << m_CtrlChanRestarts, kMaxRestartDelayMs);
    ++m_CtrlChanRestarts;
    KLOG_INFO("Client {} : restart ctrl chan in {}s", m_Id, delay / 1000);
    m_CtrlChanRestartTimer = StartTimer(delay, [](Client& self) {
        self.m_CtrlChanRestartTimer = -1;
        // A timer that fires while paused does nothing. Play schedules the restart again if the
        // state is still RestartStreaming.
        if (self.m_Paused) {
            KLOG_INFO("Client {}: paused, postponing streaming restart", self.m_Id);
            return;
        }
        self.StartStreaming();
    });
}

void Client::TimedStartVmProxy() {
    if (m_VmProxyRestartTimer != -1) {
        KLOG_WARN("restart vmproxy timer already set, ignoring request...");
        return;
    }
    KLOG_INFO("Client {}: restart vmproxy chan in {}s", m_Id, 1);
    // The VM proxy restart always waits a fixed kRestartDelayMs, 1 s, with no back-off or count.
    m_VmProxyRestartTimer = StartTimer(kRestartDelayMs, [](Client& self) {
        self.m_VmProxyRestartTimer = -1;
        if (self.m_Paused) {
            KLOG_INFO("Client {}: paused, postponing vmproxy restart", self.m_Id);
            return;
        }
        self.StartVmproxy();
    });
}

// ------------------------------------------------------------------ stop

bool Client::AllStopped(ManagerCategory category) const {
    // Any and Virtualization also count the VM proxy, but only for a client with VMP permission.
    // Otherwise only entries of the given category are checked. An empty selection counts as
    // stopped.
    if ((category == ManagerCategory::Any || category == ManagerCategory::Virtualization) && HasVmpPermission() &&
        m_VmProxy && !m_VmProxy->IsStopped()) {
        return false;
    }
    for (const auto& entry : m_Managers) {
        if (category != ManagerCategory::Any && entry.category != category) {
            continue;
        }
        if (!entry.manager->IsState(NetworkState::Stopped, false, "")) {
            return false;
        }
    }
    return true;
}

void Client::StopCtrlChan() {
    if (auto ctrl = m_CtrlChan.lock()) {
        ctrl->Stop();
    }
}

std::int32_t Client::Stop(std::int32_t reason) {
    // A secondary role maps the two VM proxy rejection reasons to their extra-screen variants by
    // re-entering Stop once.
    if (m_Config.role.IsSecondary()) {
        if (reason == VMPROXY_TOKEN_REJECTED) {
            return Stop(VMPROXY_EXTRA_SCREEN_TOKEN_REJECTED);
        }
        if (reason == VMPROXY_GET_OUT) {
            return Stop(VMPROXY_EXTRA_SCREEN_GET_OUT);
        }
    }
    // A second Stop while stopping keeps the first reason.
    if (m_State == State::Stopping) {
        KLOG_INFO("Client {}: already stopping, ignore stop (reason: {})", m_Id, reason);
        return CLIENT_ALREADY_STOPPING;
    }
    KLOG_INFO("Client {} : stop reason {}", m_Id, reason);
    m_StopReason = reason;
    CancelTimer(m_CtrlChanRestartTimer);
    CancelTimer(m_CtrlChanConnectTimer);
    // A pending restart must not bring a stopped session back.
    CancelTimer(m_VmProxyRestartTimer);
    ChangeState(State::Stopping);
    // Stop acts on one layer per call and OnChannelStopped continues the work. If everything is
    // stopped, the stop is reported now. If the proxy is already down, media and control channel
    // stop together. If media and control channel are down, the proxy stops. If only media is
    // down, the control channel stops. Otherwise media stops first.
    if (AllStopped(ManagerCategory::Any)) {
        OnClientStopped();
    } else if (m_VmProxy && m_VmProxy->IsStopped()) {
        StopStreamingManagers();
        StopCtrlChan();
    } else if (AllStopped(ManagerCategory::VMServices) && AllStopped(ManagerCategory::Streaming)) {
        StopVmProxy();
    } else if (AllStopped(ManagerCategory::Streaming)) {
        StopCtrlChan();
    } else {
        StopStreamingManagers();
    }
    return 0;
}

std::int32_t Client::StopStreaming(std::int32_t reason) {
    KLOG_INFO("Client {} : stop streaming (reason: {})", m_Id, reason);
    if (m_State == State::Stopping || m_State == State::StoppingStreaming) {
        KLOG_INFO("Client {}: streaming already stopping, ignore stop (reason: {})", m_Id, reason);
        return 0;
    }
    // Only reason 3 also posts a renderer state. Unknown reasons act like 0.
    switch (reason) {
        case 3:
            ChangeState(State::WaitingVmShutdownOrReboot);
            PostRendererState(RendererState::WaitingShutdownOrReboot);
            break;
        case 2: ChangeState(State::RestartingVmproxy); break;
        case 1: ChangeState(State::RestartStreaming); break;
        default: ChangeState(State::StoppingStreaming); break;
    }
    CancelTimer(m_CtrlChanRestartTimer);
    CancelTimer(m_CtrlChanConnectTimer);
    // State for one registration pass is dropped, so the next registration starts with fresh
    // fallback and retry counts.
    m_FallbackCounts.clear();
    m_VideoRetryCounts.clear();
    m_AdditionalOutput.reset();
    m_ExcludedStreams.clear();
    m_MandatorySequence.clear();
    m_ChannelConnecting = false;
    if (auto ctrl = m_CtrlChan.lock()) {
        ctrl->CancelWaitingRegistrationStreamingSessions();
    }
    StopStreamingManagers();
    const bool streamingStopped = AllStopped(ManagerCategory::Streaming);
    // Layers go down in the same order as in Stop: control channel, then VM proxy. The 1 s restart
    // is scheduled only once everything is down; otherwise OnChannelStopped schedules it when the
    // last layer reports.
    if (m_State == State::RestartingVmproxy) {
        if (!AllStopped(ManagerCategory::VMServices)) {
            StopCtrlChan();
        } else if (m_VmProxy && !m_VmProxy->IsStopped()) {
            StopVmProxy();
        } else if (streamingStopped) {
            TimedStartVmProxy();
        }
    } else if (m_State == State::RestartStreaming) {
        // The control channel always stops here. If it and the media are already down, the restart
        // is scheduled now; otherwise OnChannelStopped schedules it.
        StopCtrlChan();
        if (AllStopped(ManagerCategory::VMServices) && AllStopped(ManagerCategory::Streaming)) {
            TimedStartStreaming();
        }
    }
    return 0;
}

void Client::StopStreamingManagers() {
    KLOG_INFO("Client {}: stopping streaming managers", m_Id);
    // Secondary roles keep the video metrics timer running.
    if (!m_Config.role.IsSecondary()) {
        CancelTimer(m_VideoMetricsTimer);
    }
    // Take the list first: a manager that stops at once calls back here.
    std::vector<std::shared_ptr<ChannelManager>> toStop;
    // Entries that are already stopped leave m_Managers. Running ones stay registered until they
    // stop, so AllStopped still waits for them.
    std::erase_if(m_Managers, [&](const ManagerEntry& entry) {
        if (entry.category != ManagerCategory::Streaming) {
            return false;
        }
        if (entry.manager->IsState(NetworkState::Stopped, false, "")) {
            return true;
        }
        toStop.push_back(entry.manager);
        return false;
    });
    for (const auto& manager : toStop) {
        KLOG_INFO("Client {} : request stop for {} manager", m_Id, manager->GetName());
        manager->Stop();
    }
}

void Client::OnChannelStopped() {
    // a means the control channel is stopped, b means media is stopped, and p means the VM proxy
    // is absent or stopped.
    const bool a = AllStopped(ManagerCategory::VMServices);
    const bool b = AllStopped(ManagerCategory::Streaming);
    const bool p = !m_VmProxy || m_VmProxy->IsStopped();
    if (m_State == State::ReconfiguringDisplayManagement && b) {
        KLOG_INFO("Client {} : all streaming channels stopped when reconfiguring display management", m_Id);
        return;
    }
    if (m_State == State::RestartStreaming && a && b) {
        TimedStartStreaming();
        return;
    }
    if (m_State == State::RestartingVmproxy && a && b) {
        if (p) {
            TimedStartVmProxy();
        } else {
            StopVmProxy();
        }
        return;
    }
    // Outside the two restart states and Stopping, a stopped channel triggers nothing more.
    if (m_State != State::Stopping) {
        return;
    }
    if (!b) {
        return;  // waiting for the media managers
    }
    if (!a) {
        StopCtrlChan();
        return;
    }
    // A client without VMP permission never stops the proxy, which it never started, and goes
    // straight to the final check.
    if (HasVmpPermission() && !p) {
        StopVmProxy();
        return;
    }
    if (AllStopped(ManagerCategory::Any)) {
        OnClientStopped();
    }
}

void Client::OnClientStopped() {
    KLOG_INFO("Client {} : everything is stopped", m_Id);
    // Resources are released before the stopped event, which carries m_Id, the stop reason and 0,
    // is posted.
    ReleaseStreamingResources();
    Post(MakeKestroEvent(KestroClientStoppedEvent{m_Id, m_StopReason, 0}));
}

std::function<std::int32_t(const nlohmann::json&)> Client::GetSendMetricsFunction() {
    switch (m_Config.metricSenderType) {
        case 1: {
            KLOG_INFO("Client {} : using legacy metric sender", m_Id);
            // When the VM proxy object no longer exists, each send returns CHANNEL_INVALID.
            std::weak_ptr<VmProxySession> weak = m_VmProxy;
            return [weak](const nlohmann::json& metric) -> std::int32_t {
                auto vmProxy = weak.lock();
                if (!vmProxy) {
                    KLOG_ERROR("VmProxy is not available to send metrics");
                    return CHANNEL_INVALID;
                }
                return vmProxy->SendMetric(metric);
            };
        }
        case 2: {
            KLOG_INFO("Client {} : using launcher metric sender", m_Id);
            std::weak_ptr<EventLoopAbstract> loop = m_Deps.eventLoop;
            // The loop only: the function may outlive the client.
            return [loop](const nlohmann::json& metric) -> std::int32_t {
                if (auto l = loop.lock()) {
                    l->PostEvent(MakeKestroEvent(KestroClientSendMetricEvent{metric}));
                }
                return 0;
            };
        }
        default:
            KLOG_ERROR("Client {} : unknown metric sender type", m_Id);
            // Returns an empty std::function; callers must test it before calling it.
            return {};
    }
}

std::int32_t Client::GetVmStats(std::int32_t periodSeconds) {
    if (periodSeconds < 1) {
        if (m_VmStatsTimer == -1) {
            return TASK_ALREADY_INACTIVE;
        }
        CancelTimer(m_VmStatsTimer);
        return 0;
    }
    // The old repeating timer is cancelled first, so two periods never run together. For example,
    // 5 sends a request now and then every 5000 ms.
    CancelTimer(m_VmStatsTimer);
    auto request = [](Client& self) {
        if (auto ctrl = self.m_CtrlChan.lock()) {
            ctrl->GetStatistics({});
        }
    };
    if (m_Deps.eventLoop) {
        std::weak_ptr<Client> weak = weak_from_this();
        m_VmStatsTimer = m_Deps.eventLoop->SetTimer(
            [weak, request] {
                auto self = weak.lock();
                if (!self) {
                    // The repeating timer ends itself once the client is gone.
                    return TimerRet::Stop;
                }
                request(*self);
                return TimerRet::Continue;
            },
            std::int64_t{periodSeconds} * 1000, true);
    }
    // The first request goes out at once. Without an event loop, this single request is all that
    // is sent.
    request(*this);
    return 0;
}

void Client::ReleaseStreamingResources() {
    CancelTimer(m_VmStatsTimer);
    // No video manager fills the queues any more.
    m_VideoStreams.StopAll();
    m_RenderingOutputs.clear();
    // Dropping the proxy means a later Start makes it again through CreateVmProxy.
    m_VmProxy.reset();
}

// True asks every 5 s (kVmStatsPeriodSeconds). False passes 0, which stops the requests or returns
// TASK_ALREADY_INACTIVE.
std::int32_t Client::GetVmStats(bool start) { return GetVmStats(start ? kVmStatsPeriodSeconds : 0); }

void Client::ResetAndUnregister(const std::shared_ptr<ChannelManager>& manager) {
    const auto before = m_Managers.size();
    // Removes every entry that holds this manager. Finding none is only logged.
    std::erase_if(m_Managers, [&](const ManagerEntry& entry) { return entry.manager == manager; });
    if (before == m_Managers.size()) {
        KLOG_ERROR("Manager to unregister not found");
    }
}

std::int32_t Client::OnVmProxyNetworkError(Kestro::NetworkErrorType type, Kestro::NetworkError error) {
    if (!m_VmProxy) {
        return CHANNEL_INVALID;
    }
    // Once three errors (kMaxVmProxyNetworkErrors) have been counted, the session is told to give
    // up, passing true. Otherwise, the VM shutdown state wins over counting.
    if (m_VmpNetworkErrorCount >= kMaxVmProxyNetworkErrors) {
        KLOG_FATAL("Client {} : too many consecutive VMP network errors, stop", m_Id);
        return m_VmProxy->OnNetworkError(type, error, true);
    }
    if (m_State == State::WaitingVmShutdownOrReboot) {
        KLOG_ERROR("Client {} : VmProxy network error while VM shutting down, quit with VMPROXY_VM_SHUTDOWN", m_Id);
        return Stop(VMPROXY_VM_SHUTDOWN);
    }
    // Each counted error is reported as needing a restart, and reason 2 stops streaming so that
    // the VM proxy restarts.
    ++m_VmpNetworkErrorCount;
    KLOG_ERROR("VmProxy network error {}:{}", static_cast<int>(type), static_cast<int>(error));
    Post(MakeKestroEvent(KestroVmProxyNetworkErrorNeedsRestartEvent{m_Id, type, error}));
    StopStreaming(2);
    return 0;
}

std::int32_t Client::Play() {
    m_Paused = false;
    for (const auto& entry : m_Managers) {
        // Resume failures are logged but never change the result.
        if (entry.manager->Resume() < 0) {
            KLOG_ERROR("Client {}: {} {} failed", m_Id, entry.manager->GetName(), "Play");
        }
    }
    // Restarts postponed while paused are scheduled again here. Each such call counts as one more
    // control-channel restart.
    if (m_State == State::RestartStreaming) {
        KLOG_INFO("Client {}: resuming from pause in RestartStreaming state, scheduling streaming restart", m_Id);
        TimedStartStreaming();
    } else if (m_State == State::RestartingVmproxy) {
        KLOG_INFO("Client {}: resuming from pause in RestartingVmproxy state, scheduling vmproxy restart", m_Id);
        TimedStartVmProxy();
    }
    return 0;
}

std::int32_t Client::Pause() {
    // Only the flag and the managers change. Pending timers keep running and check m_Paused when
    // they fire.
    m_Paused = true;
    for (const auto& entry : m_Managers) {
        if (entry.manager->Pause() < 0) {
            KLOG_ERROR("Client {}: {} {} failed", m_Id, entry.manager->GetName(), "Pause");
        }
    }
    return 0;
}

}  // namespace QOZ
