/*
 * Runs a session's gamepad channel and maps each local pad id to the streamer's id for it. Start
 * either only posts a started notification, when the transport is QUIC, or builds a GamepadChannel
 * from the config and adds it to the engine; Stop clears the pad map and removes the channel. The
 * pad operations look up the streamer's id in m_RemoteIds and forward to the channel, returning 0
 * or CHANNEL_INVALID. PlugReply fills that map, while Unplug, OnError and Stop empty it, so input
 * for a pad only flows between its plug reply and its unplug. MakeGamepad builds the config and a
 * notify callback that posts to the session's event loop.
 */
#include "session_managers/session_gamepad_manager.h"

#include <chrono>
#include <utility>

#include "errors/kestro_error_codes.h"
#include "logger/logger.h"
#include "session_managers/session_manager_factory.h"

namespace QOZ {

namespace {

// Monotonic steady-clock nanoseconds, so notification stamps never go backwards when the wall
// clock is changed.
std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The channel's notification values as int32, for the QUIC path, where no channel exists to send
// them itself.
constexpr std::int32_t kStarted = static_cast<std::int32_t>(GamepadChannelNotification::Started);
constexpr std::int32_t kStopped = static_cast<std::int32_t>(GamepadChannelNotification::Stopped);

}  // namespace

// The client id goes both to ChannelManager and to m_ClientId, which is used for logging and for
// notification events.
SessionGamepadManager::SessionGamepadManager(std::shared_ptr<BaseEngine> engine, Config config, NotifyCallback notify,
                                             std::weak_ptr<ChannelsObserver> observer,
                                             std::weak_ptr<Kestro::ChannelManager::Client> quicClient,
                                             std::int32_t clientId)
    : ChannelManager(StreamType::CONTROLLER, std::move(observer), std::move(quicClient), clientId),
      m_Engine(std::move(engine)),
      m_Config(std::move(config)),
      m_Notify(std::move(notify)),
      m_ClientId(clientId) {}

SessionGamepadManager::~SessionGamepadManager() = default;

std::int32_t SessionGamepadManager::Start() {
    // Start is accepted only from Stopped; any other state returns NETWORK_STATE_INVALID without
    // notifying.
    if (!IsState(NetworkState::Stopped, true, "")) {
        return NETWORK_STATE_INVALID;
    }
    Notify(NetworkState::Starting);
    // Copies are taken so that the lambda below captures plain values and never reaches back into
    // this manager.
    const NotifyCallback notify = m_Notify;
    const std::int32_t id = m_ClientId;
    // Over QUIC no channel is made, so m_Channel stays null and every pad operation that checks it
    // returns CHANNEL_INVALID.
    if (IsQuic()) {
        if (notify) {
            notify(KestroGamepadNotifyEvent{id, kStarted, NowNs()});
        }
        return 0;
    }
    // The callbacks run on the engine thread and may outlive the manager:
    // they hold what they need by value.
    GamepadChannelCallbacks callbacks;
    // Converts the channel's enum to int32 and stamps it at delivery time, on whatever thread the
    // channel calls from.
    callbacks.notify = [notify, id](GamepadChannelNotification n) {
        if (notify) {
            notify(KestroGamepadNotifyEvent{id, static_cast<std::int32_t>(n), NowNs()});
        }
    };
    // cipherFactory is null for unencrypted sessions (see MakeGamepad), so the channel is built
    // without one.
    m_Channel = std::make_shared<GamepadChannel>(m_Config.host, m_Config.port, m_Config.version,
                                                 std::move(callbacks), m_Config.cipherFactory);
    // On failure the half-made channel is dropped and the state is walked through Stopping to the
    // stopped finish, so a later Start is accepted again.
    if (!m_Engine || !m_Engine->Add(m_Channel)) {
        KLOG_ERROR("Client {} : gamepad channel could not be added to its engine", m_ClientId);
        m_Channel.reset();
        Notify(NetworkState::Stopping);
        return FinishStopWithoutChannel();
    }
    return 0;
}

// Pause and Resume are not supported for gamepads; both return NOT_IMPLEMENTED with no state
// change.
std::int32_t SessionGamepadManager::Resume() { return NOT_IMPLEMENTED; }
std::int32_t SessionGamepadManager::Pause() { return NOT_IMPLEMENTED; }

std::int32_t SessionGamepadManager::Stop() {
    // A second Stop, or a Stop during stopping, returns NETWORK_STATE_INVALID.
    if (IsStoppingOrStopped()) {
        return NETWORK_STATE_INVALID;
    }
    Notify(NetworkState::Stopping);
    // The map is cleared on both paths, so a later Start begins with no plugged pads.
    m_RemoteIds.clear();
    if (IsQuic()) {
        if (m_Notify) {
            m_Notify(KestroGamepadNotifyEvent{m_ClientId, kStopped, NowNs()});
        }
        return 0;
    }
    // Moving the pointer out nulls m_Channel at once, so pad calls made after Stop return
    // CHANNEL_INVALID. Once the channel is handed to the engine's Remove, this method returns 0
    // without finishing the stop itself.
    auto channel = std::move(m_Channel);
    if (!channel) {
        return FinishStopWithoutChannel();
    }
    m_Engine->Remove(channel);
    return 0;
}

// On a miss, remoteId is left as the caller set it; callers initialise it to 0.
bool SessionGamepadManager::RemoteIdOf(std::uint8_t localId, std::uint8_t& remoteId) const {
    const auto found = m_RemoteIds.find(localId);
    if (found == m_RemoteIds.end()) {
        return false;
    }
    remoteId = found->second;
    return true;
}

// Plug needs no mapping yet: the streamer's id only arrives later through PlugReply.
std::int32_t SessionGamepadManager::Plug(std::uint8_t localId, std::uint32_t type) {
    if (!m_Channel) {
        return CHANNEL_INVALID;
    }
    // The type travels as one byte: 255 is sent, 256 returns CALL_REJECTED.
    if (type > 0xFF) {
        return CALL_REJECTED;
    }
    return m_Channel->onGamepadPluggedEvent(localId, static_cast<std::uint8_t>(type)) ? 0 : CHANNEL_INVALID;
}

// With replug the mapping is kept, so the same local id keeps its streamer id. Otherwise it is
// erased before sending, so it is gone even when the channel refuses the event.
std::int32_t SessionGamepadManager::Unplug(std::uint8_t localId, bool replug) {
    std::uint8_t remote = 0;
    if (!m_Channel || !RemoteIdOf(localId, remote)) {
        return CHANNEL_INVALID;
    }
    if (!replug) {
        m_RemoteIds.erase(localId);
    }
    return m_Channel->onGamepadUnpluggedEvent(remote) ? 0 : CHANNEL_INVALID;
}

// The unsigned timestamp is cast to int64 because that is the channel's type.
std::int32_t SessionGamepadManager::SendButton(std::uint8_t padId, std::uint64_t timestamp, std::uint8_t button,
                                               bool pressed, bool flag) {
    std::uint8_t remote = 0;
    if (!m_Channel || !RemoteIdOf(padId, remote)) {
        return CHANNEL_INVALID;
    }
    return m_Channel->onGamepadButtonEvent(remote, static_cast<std::int64_t>(timestamp), button, pressed, flag)
               ? 0
               : CHANNEL_INVALID;
}

// The pad is looked up first, so an unplugged pad gives CHANNEL_INVALID even with a bad axis.
std::int32_t SessionGamepadManager::SendAxis(std::uint8_t padId, std::uint64_t timestamp, std::int32_t axis,
                                             std::int16_t value) {
    std::uint8_t remote = 0;
    if (!m_Channel || !RemoteIdOf(padId, remote)) {
        return CHANNEL_INVALID;
    }
    // The axis must fit one byte: -1 and 256 return CALL_REJECTED, and 0 to 255 are sent.
    if (axis < 0 || axis > 0xFF) {
        return CALL_REJECTED;
    }
    return m_Channel->onGamepadAxisEvent(remote, static_cast<std::int64_t>(timestamp),
                                         static_cast<std::uint8_t>(axis), value)
               ? 0
               : CHANNEL_INVALID;
}

// Hat events carry no timestamp; x and y are passed through unchanged.
std::int32_t SessionGamepadManager::SendHat(std::uint8_t padId, float x, float y) {
    std::uint8_t remote = 0;
    if (!m_Channel || !RemoteIdOf(padId, remote)) {
        return CHANNEL_INVALID;
    }
    return m_Channel->onGamepadHatEvent(remote, x, y) ? 0 : CHANNEL_INVALID;
}

// A new local id is refused once kMaxPads ids are mapped, but an id that is already mapped is
// overwritten even then. For example, with 16 pads mapped, id 20 is rejected while re-replying for
// id 3 succeeds. No channel is needed, so this also works over QUIC.
std::int32_t SessionGamepadManager::PlugReply(std::uint8_t localId, std::uint8_t remoteId,
                                              GamepadStateRecord& state) {
    if (!m_RemoteIds.contains(localId) && m_RemoteIds.size() >= kMaxPads) {
        return CALL_REJECTED;
    }
    m_RemoteIds[localId] = remoteId;
    state.localId = localId;
    state.remoteId = remoteId;
    state.state = GamepadStateRecord::kPlugged;
    return 0;
}

// Erasing an id that is absent does nothing; the state record is still filled and marked undefined
// with the ids given.
std::int32_t SessionGamepadManager::OnError(std::uint8_t localId, std::uint8_t remoteId, GamepadStateRecord& state) {
    m_RemoteIds.erase(localId);
    state.localId = localId;
    state.remoteId = remoteId;
    state.state = GamepadStateRecord::kUndefined;
    return 0;
}

// A linear scan in ascending local-id order. If two local ids map to the same streamer id, the
// lower local id is reported. On a miss, state is left untouched.
std::int32_t SessionGamepadManager::FindGamepadFromRemoteId(std::uint8_t remoteId, GamepadStateRecord& state) {
    for (const auto& [local, remote] : m_RemoteIds) {
        if (remote == remoteId) {
            state.localId = local;
            state.remoteId = remote;
            state.state = GamepadStateRecord::kPlugged;
            return 0;
        }
    }
    return CHANNEL_INVALID;
}

// All arguments are ignored.
std::int32_t SessionGamepadManager::SendTracking(std::uint8_t, std::uint64_t, const std::array<std::uint32_t, 21>&) {
    return NOT_IMPLEMENTED;
}

// Same lookup pattern as the other pad events; the distance is forwarded unchanged.
std::int32_t SessionGamepadManager::SendVrIpd(std::uint8_t padId, std::uint64_t timestamp, std::uint32_t distance) {
    std::uint8_t remote = 0;
    if (!m_Channel || !RemoteIdOf(padId, remote)) {
        return CHANNEL_INVALID;
    }
    return m_Channel->onGamepadVrIpdEvent(remote, static_cast<std::int64_t>(timestamp), distance) ? 0
                                                                                                 : CHANNEL_INVALID;
}

// The four field-of-view words are copied into the channel's GamepadFov record.
std::int32_t SessionGamepadManager::SendVrFov(std::uint8_t padId, std::uint64_t timestamp,
                                              const std::array<std::uint32_t, 4>& fov) {
    std::uint8_t remote = 0;
    if (!m_Channel || !RemoteIdOf(padId, remote)) {
        return CHANNEL_INVALID;
    }
    GamepadFov record;
    record.values = fov;
    return m_Channel->onGamepadVrFovEvent(remote, static_cast<std::int64_t>(timestamp), record) ? 0
                                                                                                : CHANNEL_INVALID;
}

// Returns null when the port is out of range, and the session then has no gamepad manager.
std::shared_ptr<ChannelManager> SessionManagerFactory::MakeGamepad(const ManagerRequest& request) {
    const auto& gamepad = request.session.gamepad;
    const auto port = SessionPort(gamepad.port, request.portOffset);
    if (!port) {
        KLOG_ERROR("Client {} : gamepad port {} + {} out of range", request.clientId, gamepad.port,
                   request.portOffset);
        return nullptr;
    }
    SessionGamepadManager::Config config;
    config.host = request.host;
    config.port = *port;
    config.transport = gamepad.channelType;
    // Versions 0 and those above 255 fall back to 2: 300 gives 2, and 3 stays 3.
    config.version = gamepad.protocolVersion == 0 || gamepad.protocolVersion > 0xFF
                         ? std::uint8_t{2}
                         : static_cast<std::uint8_t>(gamepad.protocolVersion);
    config.cipherFactory = gamepad.encrypted ? request.cipherFactory : nullptr;
    // A weak reference, so pending notifications do not keep the event loop alive; events raised
    // after the loop is gone are dropped.
    std::weak_ptr<EventLoopAbstract> loop = request.eventLoop;
    auto notify = [loop](const KestroGamepadNotifyEvent& event) {
        if (auto target = loop.lock()) {
            target->PostEvent(KestroEvent(std::in_place_type<KestroGamepadEvents>, KestroGamepadEvents{event}));
        }
    };
    // The gamepad manager shares the lazily started input engine with the input, cursor and
    // clipboard managers.
    return std::make_shared<SessionGamepadManager>(InputEngine(), std::move(config), std::move(notify),
                                                   request.observer, request.quicClient, request.clientId);
}

}  // namespace QOZ
