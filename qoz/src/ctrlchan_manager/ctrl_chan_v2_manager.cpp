/*
 * Implements the control-channel manager's life cycle and its session requests. Start builds a
 * channel through the factory on port 7011 plus the configured offset and hands it to the engine.
 * The callbacks from MakeCallbacks and each request's reply handler hold the manager weakly and
 * turn streamer messages into KestroEvents posted to the event loop. The requests shown here share
 * one pattern: check the channel, and for most also authentication; fill a message from
 * Channel()->CreateMessage(); then Send a task whose failure handler posts a request-failed event.
 * Stop can span several calls: the first one starts a drain, and a polling timer calls Stop again
 * until no unregistration is pending or the deadline passes.
 */
#include "ctrlchan_manager/ctrl_chan_v2_manager.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/base_engine.h"
#include "ctrlchanv2/control_requests.h"
#include "ctrlchanv2/ssl_ctrl_chan_v2.h"
#include "errors/kestro_error_codes.h"
#include "events/kestro_event.h"
#include "logger/logger.h"

namespace QOZ {

// An empty factory falls back to MakeSslChannel, and an empty clock makes Now read steady_clock.
// The metrics sink is held only weakly.
CtrlChanV2Manager::CtrlChanV2Manager(CtrlChanV2Config config, std::shared_ptr<EventLoopAbstract> eventLoop,
                                     std::weak_ptr<CtrlChanV2MetricSink> metrics, std::shared_ptr<Engine> engine,
                                     std::int32_t clientId, ChannelFactory factory, Clock clock)
    : ChannelManager(ChannelManagerKind::Control, "Control", clientId),
      m_ClientId(clientId),
      m_Config(std::move(config)),
      m_Engine(std::move(engine)),
      m_EventLoop(std::move(eventLoop)),
      m_EventSenderProxy(std::move(metrics)),
      m_Factory(factory ? std::move(factory) : ChannelFactory(&CtrlChanV2Manager::MakeSslChannel)),
      m_Clock(std::move(clock)) {}

// Kills a drain timer still armed by Stop.
CtrlChanV2Manager::~CtrlChanV2Manager() {
    if (m_DrainTimerId != -1 && m_EventLoop) {
        m_EventLoop->KillTimer(m_DrainTimerId);
    }
}

std::shared_ptr<CtrlChanV2Link> CtrlChanV2Manager::MakeSslChannel(const CtrlChanV2Config& config,
                                                                  std::uint16_t port, CtrlChanV2Callbacks callbacks) {
    // Each channel gets its own client TLS context, built from the configured peer verification.
    auto context = std::make_shared<SslContext>(TLS_client_method(), config.trust);
    return std::make_shared<SslCtrlChanV2>(config.host, port, std::move(context), config.version, config.name,
                                           std::move(callbacks));
}

// Returns milliseconds from the injected clock when one was given, otherwise from steady_clock.
// The value is only compared with m_DrainDeadline, so the epoch does not matter.
std::int64_t CtrlChanV2Manager::Now() const {
    if (m_Clock) {
        return m_Clock();
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Returns a copy of the shared pointer taken under the lock, so the caller keeps the channel alive
// even if Stop clears m_Channel meanwhile.
std::shared_ptr<CtrlChanV2Link> CtrlChanV2Manager::Channel() const {
    std::lock_guard lock(m_Mutex);
    return m_Channel;
}

// Without an event loop, events are dropped.
void CtrlChanV2Manager::Post(KestroEvent event) {
    if (m_EventLoop) {
        m_EventLoop->PostEvent(event);
    }
}

// ------------------------------------------------------------------ life cycle

CtrlChanV2Callbacks CtrlChanV2Manager::MakeCallbacks() {
    // Every callback first locks this weak pointer and does nothing once the manager is gone, so
    // the channel may outlive its manager.
    std::weak_ptr<CtrlChanV2Manager> weak = weak_from_this();
    CtrlChanV2Callbacks callbacks;
    callbacks.onNotify = [weak](ControlNotification notification) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        // A Stopped notification clears authentication before the event is posted, so CheckReady
        // reports 1 from then on.
        if (notification == ControlNotification::Stopped) {
            std::lock_guard lock(self->m_Mutex);
            self->m_Authenticated = false;
        }
        self->Post(MakeKestroEvent(
            KestroCtrlChanV2NotifyEvent{self->m_ClientId, static_cast<int32_t>(notification), 0}));
    };
    callbacks.onNotifyResolution = [weak](unsigned output, const Settings::ScreenConfiguration& active,
                                          const std::vector<Settings::ScreenConfiguration>& list) {
        if (auto self = weak.lock()) {
            KLOG_INFO("VM notified of changes in resolutions");
            // The list is copied so it can be sorted and filtered before the report.
            std::vector<Settings::ScreenConfiguration> sorted = list;
            SortAndFilter(sorted);
            self->ResolutionReport(static_cast<std::uint8_t>(output), active, sorted, "\t: ");
        }
    };
    callbacks.onNotifyVideoCommand = [weak](unsigned output, unsigned bitrate, float frameRate) {
        if (auto self = weak.lock()) {
            KLOG_INFO("Video commands updated:");
            // The bitrate is logged divided by a million: 8000000 appears as 8.
            KLOG_INFO("\tbitrate: {}", static_cast<double>(bitrate) / 1000000.0);
            KLOG_INFO("\tframerate: {}", frameRate);
            self->Post(MakeKestroEvent(KestroCtrlChanV2RatesChangedEvent{
                self->m_ClientId, static_cast<std::uint8_t>(output), bitrate, frameRate}));
        }
    };
    callbacks.onNotifyVR = [weak](ControlNotificationVR value) {
        if (auto self = weak.lock()) {
            self->Post(MakeKestroEvent(KestroCtrlChanV2NotifyVREvent{self->m_ClientId, value, 0}));
        }
    };
    callbacks.onNotifyFileTransfer = [weak](const std::vector<std::string>& paths) {
        if (auto self = weak.lock()) {
            std::vector<std::string> converted;
            converted.reserve(paths.size());
            // Each path is taken by value and its backslashes become slashes: C:\dir\f.txt turns
            // into C:/dir/f.txt.
            for (std::string path : paths) {
                std::replace(path.begin(), path.end(), '\\', '/');
                converted.push_back(std::move(path));
            }
            self->Post(MakeKestroEvent(KestroCtrlChanV2RequestFileTransferEvent{self->m_ClientId, converted}));
        }
    };
    callbacks.onNotifyChannelDown = [weak](const std::vector<std::tuple<StreamType, unsigned>>& list) {
        if (auto self = weak.lock()) {
            // Posts one restart event per (stream type, session id) pair in the list.
            for (const auto& [type, sessionId] : list) {
                self->Post(MakeKestroEvent(KestroCtrlChanV2RestartSessionEvent{self->m_ClientId, type, sessionId}));
            }
        }
    };
    return callbacks;
}

std::int32_t CtrlChanV2Manager::Start() {
    if (!IsState(NetworkState::Stopped, true, "Start")) {
        return NETWORK_STATE_INVALID;
    }
    Notify(NetworkState::Starting);
    // The port is truncated to 16 bits. An offset of 5 gives 7016, -11 gives 7000, and 65536 wraps
    // back to 7011.
    const auto port = static_cast<std::uint16_t>(kBasePort + m_Config.portOffset);
    std::shared_ptr<CtrlChanV2Link> channel = m_Factory(m_Config, port, MakeCallbacks());
    {
        // The channel is stored before the engine receives it, so Channel() already returns it
        // when the engine thread starts delivering callbacks.
        std::lock_guard lock(m_Mutex);
        m_Channel = channel;
    }
    bool accepted = channel != nullptr && m_Engine != nullptr;
    if (accepted) {
        // An engine that does not run would never start the channel: no
        // notification would ever come.
        if (auto* base = dynamic_cast<BaseEngine*>(m_Engine.get()); base != nullptr && !base->isStarted()) {
            accepted = false;
        } else {
            accepted = m_Engine->Add(channel->AsChannel());
        }
    }
    // On any refusal, the channel is forgotten and the state runs through Stopping to Stopped.
    // That leaves the manager in the only state Start accepts.
    if (!accepted) {
        KLOG_ERROR("Client {} : the control channel could not be handed to its engine", m_ClientId);
        {
            std::lock_guard lock(m_Mutex);
            m_Channel.reset();
        }
        Notify(NetworkState::Stopping);
        Notify(NetworkState::Stopped);
        return ENGINE_ADD_FAILED;
    }
    return 0;
}

// Pause and Resume always return NOT_IMPLEMENTED.
std::int32_t CtrlChanV2Manager::Resume() {
    return NOT_IMPLEMENTED;
}

std::int32_t CtrlChanV2Manager::Pause() {
    return NOT_IMPLEMENTED;
}

// Scans every output of every stream type under the lock and returns true at the first session
// found in the given state.
bool CtrlChanV2Manager::AnySessionIn(SessionState state) const {
    std::lock_guard lock(m_Mutex);
    for (const auto& [type, outputs] : m_StreamingSessions) {
        for (const auto& [output, session] : outputs) {
            if (session->state == state) {
                return true;
            }
        }
    }
    return false;
}

std::int32_t CtrlChanV2Manager::Stop() {
    // Without a channel, a manager that is Starting or Started is brought down without any drain.
    // Any other state reports CHANNEL_INVALID.
    if (!Channel()) {
        const NetworkState state = GetState();
        if (state == NetworkState::Starting || state == NetworkState::Started) {
            Notify(NetworkState::Stopping);
            return FinishStopWithoutChannel();
        }
        return CHANNEL_INVALID;
    }
    // Only the first call of a stop sets up the drain: the state becomes Stopping, sessions still
    // waiting for registration are cancelled, and the deadline is set 500 ms ahead. Later calls,
    // coming from the timer, skip this block and only check again.
    if (!m_Draining) {
        if (IsStoppingOrStopped()) {
            return NETWORK_STATE_INVALID;
        }
        Notify(NetworkState::Stopping);
        CancelWaitingRegistrationStreamingSessions();
        m_Draining = true;
        m_DrainDeadline = Now() + kDrainDeadlineMs;
    }
    const std::int64_t now = Now();
    const bool waiting = AnySessionIn(SessionState::WaitingUnregistration);
    // Keeps waiting while any session awaits its unregister reply and the deadline is still ahead.
    // Example: a stop at t=1000 sets the deadline to 1500. At t=1050, with one session still
    // WaitingUnregistration, a 50 ms timer is armed and Stop returns 0.
    if (waiting && now < m_DrainDeadline) {
        if (m_DrainTimerId == -1 && m_EventLoop) {
            KLOG_INFO("Stop: draining pending unregister replies, polling every {}ms (deadline {}ms total)",
                      kDrainPollMs, kDrainDeadlineMs);
            std::weak_ptr<CtrlChanV2Manager> weak = weak_from_this();
            // The timer callback clears the id before calling Stop again, so that call can arm a
            // fresh timer if sessions are still waiting. Returning TimerRet::Stop ends each timer
            // after it fires once.
            m_DrainTimerId = m_EventLoop->SetTimer(
                [weak] {
                    if (auto self = weak.lock()) {
                        self->m_DrainTimerId = -1;
                        self->Stop();
                    }
                    return TimerRet::Stop;
                },
                kDrainPollMs, false);
        }
        // An armed timer means this call is done, and the later Stop will finish the job.
        if (m_DrainTimerId != -1) {
            return 0;
        }
        // Without a timer nothing would call again: stop now.
    }
    // Reached when nothing is pending, when the deadline has passed, or when no timer could be
    // armed. A timer still armed from an earlier call is cancelled here.
    if (m_DrainTimerId != -1) {
        m_EventLoop->KillTimer(m_DrainTimerId);
        m_DrainTimerId = -1;
    }
    if (waiting) {
        KLOG_WARN("Stop drain deadline reached, forcing ctrl chan close with replies still pending");
    }
    m_Draining = false;
    std::shared_ptr<CtrlChanV2Link> channel;
    {
        std::lock_guard lock(m_Mutex);
        // The channel is moved out under the lock, so Channel() returns null from here on. The
        // engine removal then runs outside the lock.
        channel = std::move(m_Channel);
        m_Channel.reset();
    }
    if (m_Engine) {
        m_Engine->Remove(channel->AsChannel());
    }
    return 0;
}

// A missing channel is reported as CHANNEL_INVALID before the state is checked.
std::int32_t CtrlChanV2Manager::CheckChannelStarted() {
    if (!Channel()) {
        return CHANNEL_INVALID;
    }
    if (!IsState(NetworkState::Started, true, "")) {
        return NETWORK_STATE_INVALID;
    }
    return 0;
}

std::int32_t CtrlChanV2Manager::CheckReady() {
    if (const std::int32_t check = CheckChannelStarted(); check != 0) {
        return check;
    }
    // 1 is not an error code. Callers map it either to 0 for fire-and-forget requests or to
    // CTRLCHAN_AUTH_FAILED for requests whose reply is awaited.
    return HasAuthenticationResult() ? 0 : 1;
}

std::int32_t CtrlChanV2Manager::Send(std::unique_ptr<ControlTask> task) {
    std::shared_ptr<CtrlChanV2Link> channel = Channel();
    if (!channel) {
        // A task that cannot be sent is dismissed, so it still ends once for its caller.
        task->Dismiss();
        return CHANNEL_INVALID;
    }
    return channel->SendTask(std::move(task)) ? 0 : MESSAGE_FAILED_TO_SEND;
}

ControlTask::FailureHandler CtrlChanV2Manager::FailureEvent(ControlRequestKind kind) {
    std::weak_ptr<CtrlChanV2Manager> weak = weak_from_this();
    // The handler logs the code's text and posts a request-failed event naming the request kind.
    // Like the reply handlers, it captures the manager weakly.
    return [weak, kind](std::int32_t code) {
        if (auto self = weak.lock()) {
            KLOG_ERROR("Client {} : control request {} failed: {}", self->m_ClientId, ControlRequestKindName(kind),
                       KestroErrorToStr(code));
            self->Post(MakeKestroEvent(KestroCtrlChanV2RequestFailedEvent{self->m_ClientId, kind, code}));
        }
    };
}

// ------------------------------------------------------ authentication result

void CtrlChanV2Manager::SetAuthenticationResult(const SecretBytes& permissions, bool flag1, bool flag2, bool flag3,
                                                bool multiscreen, const CapabilityMap& capabilities) {
    // All fields are written under one lock, so each getter sees either the old value or the new
    // one, never a partial write.
    std::lock_guard lock(m_Mutex);
    m_Authenticated = true;
    m_Permissions = permissions;
    m_CapabilityFlag1 = flag1;
    m_CapabilityFlag2 = flag2;
    m_CapabilityFlag3 = flag3;
    m_MultiscreenCapability = multiscreen;
    m_Capabilities = capabilities;
}

bool CtrlChanV2Manager::HasAuthenticationResult() const {
    std::lock_guard lock(m_Mutex);
    return m_Authenticated;
}

SecretBytes CtrlChanV2Manager::GetAuthenticationPermissions() const {
    std::lock_guard lock(m_Mutex);
    return m_Permissions;
}

bool CtrlChanV2Manager::GetCapabilityFlag1() const {
    std::lock_guard lock(m_Mutex);
    return m_CapabilityFlag1;
}

bool CtrlChanV2Manager::GetCapabilityFlag2() const {
    std::lock_guard lock(m_Mutex);
    return m_CapabilityFlag2;
}

bool CtrlChanV2Manager::GetCapabilityFlag3() const {
    std::lock_guard lock(m_Mutex);
    return m_CapabilityFlag3;
}

bool CtrlChanV2Manager::GetMultiscreenCapability() const {
    std::lock_guard lock(m_Mutex);
    return m_MultiscreenCapability;
}

bool CtrlChanV2Manager::IsChannelTypeSupported(StreamType type, ChannelType channel) const {
    std::lock_guard lock(m_Mutex);
    // True only when the stream type is listed and its set holds the channel type; an unlisted
    // type counts as unsupported.
    const auto found = m_Capabilities.find(type);
    return found != m_Capabilities.end() && found->second.count(channel) != 0;
}

bool CtrlChanV2Manager::IsChannelTypeSupportedByAnyStream(ChannelType channel) const {
    std::lock_guard lock(m_Mutex);
    for (const auto& [type, channels] : m_Capabilities) {
        if (channels.count(channel) != 0) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------- session requests

std::int32_t CtrlChanV2Manager::GetVersion() {
    if (const std::int32_t check = CheckChannelStarted(); check != 0) {
        return check;
    }
    // Only the channel check applies here, so the version can be queried before authentication.
    auto message = Channel()->CreateMessage();
    FillVersionQuery(*message->mutable_request());
    std::weak_ptr<CtrlChanV2Manager> weak = weak_from_this();
    return Send(std::make_unique<VersionControlTask>(
        std::move(message),
        [weak](const StreamerVersion& version) {
            if (auto self = weak.lock()) {
                self->Post(MakeKestroEvent(KestroCtrlChanV2VersionEvent{self->m_ClientId,
                                                                        FoldedStreamerVersion(version), version.major,
                                                                        version.minor, version.patch, 0}));
            }
        },
        FailureEvent(ControlRequestKind::Version)));
}

namespace {

// Builds a |-separated list of the named bits that starts and ends with |. For example, 6 (bits 2
// and 4) gives |Video|AudioIn|, and 0 gives |. Bit 1 and bits from 512 upward have no word and are
// not shown.
std::string PermissionText(std::uint32_t permissions) {
    static constexpr std::pair<std::uint32_t, const char*> kWords[] = {
        {2, "Video|"},  {4, "AudioIn|"},  {8, "AudioOut|"},   {16, "Cursor|"},
        {32, "Input|"}, {64, "Gamepad|"}, {128, "Clipboard|"}, {256, "FileTransfer|"},
    };
    std::string text = "|";
    for (const auto& [bit, word] : kWords) {
        if ((permissions & bit) != 0) {
            text += word;
        }
    }
    return text;
}

}  // namespace

std::int32_t CtrlChanV2Manager::Authenticate(bool secondaryOnly, std::uint32_t permissions, const SecretBytes& token,
                                             const std::string& sessionUniqueId,
                                             const std::string& connectionUniqueId, std::string_view clientId) {
    if (const std::int32_t check = CheckChannelStarted(); check != 0) {
        return check;
    }
    KLOG_INFO("Authenticate client {} with permissions {}", m_ClientId, PermissionText(permissions));
    AuthenticationRequest values;
    values.permissions = permissions;
    // displayClient is the opposite of secondaryOnly.
    values.displayClient = !secondaryOnly;
    values.token = token.Reveal();
    values.sessionUniqueId = sessionUniqueId;
    values.connectionUniqueId = connectionUniqueId;
    values.clientId = std::string(clientId);
    auto message = Channel()->CreateMessage();
    FillAuthentication(*message->mutable_request(), values);
    // The plain copy of the token is zeroed once the message holds it, so it does not linger in
    // this local.
    std::fill(values.token.begin(), values.token.end(), 0);
    std::weak_ptr<CtrlChanV2Manager> weak = weak_from_this();
    return Send(std::make_unique<AuthControlTask>(
        std::move(message),
        [weak](const AuthenticationResult& result) {
            if (auto self = weak.lock()) {
                KestroCtrlChanV2AuthEvent event;
                event.clientId = self->m_ClientId;
                event.authenticated = result.authenticated;
                // The streaming token is wrapped as SecretBytes before it leaves in the event.
                event.streamingToken = SecretBytes(result.streamingToken);
                event.chachaOffered = result.chachaOffered;
                event.capabilitiesPresent = result.capabilities.present;
                event.tlsOnStreaming = result.capabilities.tlsSupported;
                event.secondCapability = result.capabilities.spareCapability;
                event.multiscreen = result.capabilities.multiscreen;
                event.transports = result.capabilities.channelTypes;
                self->Post(MakeKestroEvent(std::move(event)));
            }
        },
        FailureEvent(ControlRequestKind::Authentication)));
}

std::int32_t CtrlChanV2Manager::Encrypt(const CryptoFactoryTxConfig& config) {
    if (const std::int32_t check = CheckChannelStarted(); check != 0) {
        return check;
    }
    auto message = Channel()->CreateMessage();
    FillEncryption(*message->mutable_request(), config.keyLength, config.nonceLength, config.tagLength, config.key,
                   GetCapabilityFlag1());
    std::weak_ptr<CtrlChanV2Manager> weak = weak_from_this();
    return Send(std::make_unique<EncryptionControlTask>(
        std::move(message),
        [weak](const ReceiveEncryption& encryption) {
            if (auto self = weak.lock()) {
                self->Post(MakeKestroEvent(KestroCtrlChanV2EncryptEvent{
                    self->m_ClientId, encryption.nonceLength, encryption.tagLength, SecretBytes(encryption.key), 0}));
            }
        },
        FailureEvent(ControlRequestKind::Encryption)));
}

std::int32_t CtrlChanV2Manager::Flush() {
    // Fire and forget: without authentication there is nothing to flush.
    if (const std::int32_t check = CheckReady(); check != 0) {
        return check == 1 ? 0 : check;
    }
    auto message = Channel()->CreateMessage();
    FillKeyboardFlush(*message->mutable_request());
    return Send(std::make_unique<FlushControlTask>(
        std::move(message), [] { KLOG_INFO("keyboard flush"); }, FailureEvent(ControlRequestKind::Flush)));
}

std::int32_t CtrlChanV2Manager::SetHIDStatus(std::int8_t numLock, std::int8_t capsLock, std::int8_t scrollLock) {
    if (const std::int32_t check = CheckReady(); check != 0) {
        // As with Flush, an unauthenticated call quietly returns 0 and sends nothing.
        return check == 1 ? 0 : check;
    }
    auto message = Channel()->CreateMessage();
    FillHid(*message->mutable_request(), numLock, capsLock, scrollLock);
    return Send(std::make_unique<HidStatusControlTask>(
        std::move(message),
        [](const HidStatus& status) {
            KLOG_INFO("ctrl chan : HID Status: CapsLock {} NumLock {} ScrollLock {}", status.capsLock ? "on" : "off",
                      status.numLock ? "on" : "off", status.scrollLock ? "on" : "off");
        },
        FailureEvent(ControlRequestKind::Hid)));
}

std::int32_t CtrlChanV2Manager::RestartStreamer(bool restart) {
    // The caller awaits the reply's event: refuse rather than stay silent.
    if (const std::int32_t check = CheckReady(); check != 0) {
        return check == 1 ? CTRLCHAN_AUTH_FAILED : check;
    }
    auto message = Channel()->CreateMessage();
    FillRestart(*message->mutable_request());
    std::weak_ptr<CtrlChanV2Manager> weak = weak_from_this();
    return Send(std::make_unique<RestartControlTask>(
        std::move(message),
        [weak, restart] {
            if (auto self = weak.lock()) {
                self->Post(MakeKestroEvent(KestroAppRestartSentEvent{self->m_ClientId, restart}));
            }
        },
        FailureEvent(ControlRequestKind::Restart)));
}

std::int32_t CtrlChanV2Manager::InitVR(std::int32_t vrSystem) {
    if (const std::int32_t check = CheckReady(); check != 0) {
        // Unauthenticated calls return CTRLCHAN_AUTH_FAILED, because the caller waits for the
        // status event.
        return check == 1 ? CTRLCHAN_AUTH_FAILED : check;
    }
    auto message = Channel()->CreateMessage();
    FillInitVR(*message->mutable_request(), vrSystem);
    std::weak_ptr<CtrlChanV2Manager> weak = weak_from_this();
    return Send(std::make_unique<InitVRControlTask>(
        std::move(message),
        [weak](InitVRStatusReturnCode code) {
            if (auto self = weak.lock()) {
                self->Post(MakeKestroEvent(
                    KestroCtrlChanV2InitVRStatusEvent{self->m_ClientId, static_cast<std::int32_t>(code), 0}));
            }
        },
        FailureEvent(ControlRequestKind::InitVR)));
}

std::int32_t CtrlChanV2Manager::GetStatistics(const StatisticsHandler& handler) {
    if (const std::int32_t check = CheckReady(); check != 0) {
        return check == 1 ? CTRLCHAN_AUTH_FAILED : check;
    }
    auto message = Channel()->CreateMessage();
    FillStatisticsQuery(*message->mutable_request());
    return Send(std::make_unique<StatisticsControlTask>(
        std::move(message),
        [handler](const QuendorStats& stats) {
            if (handler) {
                handler(stats);
            }
        },
        FailureEvent(ControlRequestKind::Statistics)));
}

}  // namespace QOZ
