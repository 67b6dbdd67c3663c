// The engine-side owner of one client's control channel: creates the TLS
// channel towards the streamer and hands it to the client's engine, turns the
// streamer's announcements into engine events, issues the session's requests
// (version, authentication, encryption, registrations, display configuration,
// rates), keeps the authentication result and the table of streaming
// sessions, and on stop lets pending unregistrations drain for a bounded time.
//
// Threads: Start, Stop and the requests run on the owner's thread (the main
// thread); channel callbacks and reply handlers on the channel's engine
// thread; the drain timer on the event loop's thread (the main thread). The
// authentication result, the session table and the channel pointer are
// guarded by one mutex. Handlers and the drain timer hold the manager weakly:
// a manager must be owned by a std::shared_ptr.
//
// Every request ends exactly once for its caller: the reply; or, on an error
// reply, send failure, channel stop or no reply in time, a negative code
// through the caller's result handler (RegisterStreaming, SetVideoBitrate) or,
// for the others, a KestroCtrlChanV2RequestFailedEvent.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "channel_manager/channel_manager.h"
#include "core/engine.h"
#include "crypto/crypto_factory.h"
#include "ctrlchan_manager/ctrl_chan_v2_config.h"
#include "ctrlchan_manager/ctrl_chan_v2_metric_sink.h"
#include "ctrlchanv2/ctrl_chan_v2.h"
#include "events/event_loop_abstract.h"
#include "values/secret.h"

namespace QOZ {

class CtrlChanV2Manager : public ChannelManager, public std::enable_shared_from_this<CtrlChanV2Manager> {
  public:
    struct StreamingSession {
        enum class State : std::int32_t {
            WaitingRegistration = 0,
            Cancelling = 1,
            Registered = 2,
            WaitingUnregistration = 3,
            Unregistered = 4,
        };
        State state = State::WaitingRegistration;
        std::optional<std::uint32_t> sessionId;
    };
    using SessionState = StreamingSession::State;

    // Makes the channel; the default makes an SslCtrlChanV2 trusting what the
    // configuration says.
    using ChannelFactory = std::function<std::shared_ptr<CtrlChanV2Link>(
        const CtrlChanV2Config& config, std::uint16_t port, CtrlChanV2Callbacks callbacks)>;
    using Clock = std::function<std::int64_t()>;  // milliseconds, steady
    // Engine thread. (reply, 0) when the streamer answered (granted or not);
    // (empty record, negative code) when the request failed.
    using RegisterHandler = std::function<void(const ControlSession&, int)>;
    // Engine thread. (bitrate, output, 0) or a negative code on failure.
    using BitrateHandler = std::function<void(std::uint32_t, std::uint8_t, int)>;
    using StatisticsHandler = std::function<void(const QuendorStats&)>;
    using CapabilityMap = std::map<StreamType, std::set<ChannelType>>;

    static constexpr std::uint16_t kBasePort = 7011;
    static constexpr std::int64_t kDrainPollMs = 50;
    static constexpr std::int64_t kDrainDeadlineMs = 500;

    CtrlChanV2Manager(CtrlChanV2Config config, std::shared_ptr<EventLoopAbstract> eventLoop,
                      std::weak_ptr<CtrlChanV2MetricSink> metrics, std::shared_ptr<Engine> engine,
                      std::int32_t clientId, ChannelFactory factory = {}, Clock clock = {});
    ~CtrlChanV2Manager() override;

    static std::uint16_t GetBasePort() { return kBasePort; }
    // The default factory.
    static std::shared_ptr<CtrlChanV2Link> MakeSslChannel(const CtrlChanV2Config& config, std::uint16_t port,
                                                          CtrlChanV2Callbacks callbacks);

    // ---- life cycle (owner's thread)
    std::int32_t Start() override;
    std::int32_t Resume() override;
    std::int32_t Pause() override;
    std::int32_t Stop() override;
    std::int32_t CheckChannelStarted();

    // ---- authentication result (any thread)
    void SetAuthenticationResult(const SecretBytes& permissions, bool flag1, bool flag2, bool flag3,
                                 bool multiscreen, const CapabilityMap& capabilities);
    bool HasAuthenticationResult() const;
    SecretBytes GetAuthenticationPermissions() const;
    bool GetCapabilityFlag1() const;
    bool GetCapabilityFlag2() const;
    bool GetCapabilityFlag3() const;
    bool GetMultiscreenCapability() const;
    bool IsChannelTypeSupported(StreamType type, ChannelType channel) const;
    bool IsChannelTypeSupportedByAnyStream(ChannelType channel) const;

    // ---- session-level requests (owner's thread); 0 or a negative code
    std::int32_t GetVersion();
    std::int32_t Authenticate(bool secondaryOnly, std::uint32_t permissions, const SecretBytes& token,
                              const std::string& sessionUniqueId, const std::string& connectionUniqueId,
                              std::string_view clientId);
    std::int32_t Encrypt(const CryptoFactoryTxConfig& config);
    std::int32_t Flush();
    std::int32_t SetHIDStatus(std::int8_t numLock, std::int8_t capsLock, std::int8_t scrollLock);
    std::int32_t RestartStreamer(bool restart);
    std::int32_t InitVR(std::int32_t vrSystem);
    std::int32_t GetStatistics(const StatisticsHandler& handler);

    // ---- registration (owner's thread, some from reply handlers)
    std::int32_t RegisterStreaming(const ControlSession& session, StreamType type, std::uint8_t output,
                                   const RegisterHandler& handler);
    void OnRegisterStreamingReply(const ControlSession& reply);
    std::int32_t UnregisterStreaming(StreamType type, std::uint8_t output);
    void OnUnregisterStreamingReply(StreamType type, std::uint8_t output);
    std::int32_t UnregisterAllStreaming();
    void CancelWaitingRegistrationStreamingSessions();
    void CancelWaitingRegistrationStreamingSessions(std::uint8_t output);
    std::uint32_t GetStreamingSessionCount(std::uint8_t output) const;
    std::uint32_t GetStreamingSessionCount(SessionState state, std::uint8_t output) const;
    bool AddStreamingSession(StreamType type, std::uint8_t output);
    // The entry itself; its fields change under the manager's lock, so other
    // threads read them through GetStreamingSessionState.
    std::shared_ptr<StreamingSession> GetStreamingSession(StreamType type, std::uint8_t output, bool quiet) const;
    SessionState GetStreamingSessionState(StreamType type, std::uint8_t output) const;
    bool UpdateStreamingSessionState(StreamType type, std::uint8_t output, SessionState state);
    bool UpdateStreamingSessionId(StreamType type, std::uint8_t output, std::uint32_t id);
    bool RemoveStreamingSession(StreamType type, std::uint8_t output);

    // ---- display configuration and rates
    std::int32_t SetDisplayConfig(std::uint8_t output, const std::vector<std::uint8_t>& edid,
                                  const Settings::ScreenConfiguration& configuration);
    std::int32_t SetVideoBitrate(std::uint32_t bitrate, std::uint8_t output, const BitrateHandler& handler);
    std::int32_t SetVideoFramerate(float frameRate);
    // Descending by (width, height, rate); non-finite or negative rates are
    // dropped, then entries within 0.1 Hz of the last kept one of the same size.
    static void SortAndFilter(std::vector<Settings::ScreenConfiguration>& list);
    void SendInvalidResolutionEvent(const Settings::ScreenConfiguration& configuration);
    void NotifyResolutionsChanged(const Settings::ScreenConfiguration& active,
                                  const std::vector<Settings::ScreenConfiguration>& list, std::uint8_t output);

    // For tests: whether a drain is in progress.
    bool IsDraining() const { return m_Draining; }

  private:
    using SessionTable =
        std::unordered_map<StreamType, std::unordered_map<std::uint8_t, std::shared_ptr<StreamingSession>>>;

    std::int64_t Now() const;
    std::shared_ptr<CtrlChanV2Link> Channel() const;
    // CheckChannelStarted, then the authentication requirement: 0 to go on,
    // 1 for "not authenticated" (the caller decides what to return), else the
    // check's error.
    std::int32_t CheckReady();
    // Hands the task over: 0, or -1000 when refused.
    std::int32_t Send(std::unique_ptr<ControlTask> task);
    ControlTask::FailureHandler FailureEvent(ControlRequestKind kind);
    void Post(KestroEvent event);
    CtrlChanV2Callbacks MakeCallbacks();
    bool AnySessionIn(SessionState state) const;
    void ResolutionReport(std::uint8_t output, const Settings::ScreenConfiguration& active,
                          const std::vector<Settings::ScreenConfiguration>& list, const char* prefix);
    void OnDisplayConfigReply(std::uint8_t output, const std::vector<std::uint8_t>& edid,
                              const Settings::ScreenConfiguration& requested, const DisplayConfigResult& result);
    void SendMetric(const std::string& name, nlohmann::json values);
    void OnRegisterReply(StreamType type, std::uint8_t output, const RegisterHandler& handler,
                         const ControlSession& reply);
    void OnRegisterFailed(StreamType type, std::uint8_t output, const RegisterHandler& handler, int code);

    mutable std::recursive_mutex m_Mutex;
    std::int64_t m_DrainDeadline = 0;
    bool m_Draining = false;
    std::int64_t m_DrainTimerId = -1;
    const std::int32_t m_ClientId;
    const CtrlChanV2Config m_Config;
    const std::shared_ptr<Engine> m_Engine;
    const std::shared_ptr<EventLoopAbstract> m_EventLoop;
    const std::weak_ptr<CtrlChanV2MetricSink> m_EventSenderProxy;
    bool m_Authenticated = false;
    SecretBytes m_Permissions;
    bool m_CapabilityFlag1 = false;
    bool m_CapabilityFlag2 = false;
    bool m_CapabilityFlag3 = false;
    bool m_MultiscreenCapability = false;
    CapabilityMap m_Capabilities;
    SessionTable m_StreamingSessions;
    std::shared_ptr<CtrlChanV2Link> m_Channel;
    const ChannelFactory m_Factory;
    const Clock m_Clock;
};

// "WaitingRegistration", ..., "Unregistered"; the number for any other value.
std::string StreamingSessionStateName(CtrlChanV2Manager::SessionState state);
// The EDID as a metric may carry it: the serial number (bytes 12-15) and any
// serial-number descriptor blanked. Anything that is not a base EDID block
// is returned unchanged.
std::vector<std::uint8_t> BlankEdidSerial(std::vector<std::uint8_t> edid);

}  // namespace QOZ
