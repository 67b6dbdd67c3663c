/*
 * Carries local gamepad events to the streamer as UDP datagrams and turns the streamer's datagrams
 * back into callbacks. Each onGamepad... event fills a GamepadModel::Fields and queues one record
 * through Queue into the message channel. Outgoing bytes pass through Send, which seals them when
 * the session has a cipher. Incoming datagrams land in m_ReceiveBuffer and, in version 4 with a
 * cipher, are opened in place by DecryptData. They are then parsed by GamepadInbound::Parse and
 * dispatched on the parsed type to m_Callbacks. start and stop drive the four base channels in a
 * fixed order and track this channel's own state in m_State.
 */
#include "gamepad/src/gamepad_channel.h"

#include <sys/socket.h>

#include <cstring>
#include <utility>
#include <vector>

#include "logger/logger.h"

// m_CipherMissing is true only when a factory was given but returned no cipher; a null factory
// leaves m_Cipher null and the channel sends plain. It reads m_Cipher, which is declared before it
// in the class, so it is initialised first.
GamepadChannel::GamepadChannel(std::string host, std::uint16_t port, std::uint8_t version,
                               GamepadChannelCallbacks callbacks, const std::shared_ptr<CryptoFactory>& factory)
    : UdpIOChannel(kName, std::move(host), port, {AF_INET, AF_INET6}),
      MessageIOChannel(kMessageBufferSize),
      PingableChannel(kPingPeriodMs),
      m_Version(version),
      m_Callbacks(std::move(callbacks)),
      m_Cipher(factory ? factory->NewCipher(kName) : nullptr),
      m_CipherMissing(factory != nullptr && m_Cipher == nullptr) {}

GamepadChannel::~GamepadChannel() = default;

bool GamepadChannel::start(uv_loop_s* loop) {
    // The refusal comes before any base channel is touched or m_State changes, so nothing is left
    // half-started.
    if (m_CipherMissing) {
        // The session is encrypted: pads never go out in clear.
        KLOG_ERROR("gamepad: no \"Gamepad\" cipher for an encrypted session, not starting");
        return false;
    }
    setState(m_State, State::Starting);
    // The bases start in this order, and the chain stops at the first failure. stop() then runs
    // from the Starting state, so it is not treated as a repeat call, and start reports false.
    if (!UdpIOChannel::start(loop) || !MessageIOChannel::start(loop) || !CancelableChannel::start(loop) ||
        !PingableChannel::start(loop)) {
        stop();
        return false;
    }
    setState(m_State, State::Running);
    return true;
}

// A second call during or after stopping logs and reports success. Otherwise the bases stop in the
// same order as start. A failing base stops the chain, leaving m_State at Stopping and returning
// false.
bool GamepadChannel::stop() {
    const State state = m_State.load();
    if (state == State::Stopping) {
        KLOG_INFO("GamepadChannel already stopping");
        return true;
    }
    if (state == State::Stopped) {
        KLOG_INFO("GamepadChannel already stopped");
        return true;
    }
    setState(m_State, State::Stopping);
    if (!UdpIOChannel::stop() || !MessageIOChannel::stop() || !CancelableChannel::stop() ||
        !PingableChannel::stop()) {
        return false;
    }
    setState(m_State, State::Stopped);
    return true;
}

// True while any of the UDP, message or cancelable bases runs; the pingable base is not consulted
// here.
bool GamepadChannel::isRunning() {
    return UdpIOChannel::isRunning() || MessageIOChannel::isRunning() || CancelableChannel::isRunning();
}

Channel::State GamepadChannel::getChannelState() {
    return m_State.load() | UdpIOChannel::getChannelState() | MessageIOChannel::getChannelState() |
           CancelableChannel::getChannelState() | PingableChannel::getChannelState();
}

// Only Running and Stopped reach notify, as Started and Stopped. Starting and Stopping are only
// logged, and ReceiveError comes from OnReceiveError instead.
void GamepadChannel::onChannelStateChanged(State oldState, State newState) {
    if (newState == State::Running && m_Callbacks.notify) {
        m_Callbacks.notify(GamepadChannelNotification::Started);
    } else if (newState == State::Stopped && m_Callbacks.notify) {
        m_Callbacks.notify(GamepadChannelNotification::Stopped);
    }
    KLOG_INFO("State changed from {} to {}", ToString(oldState), ToString(newState));
}

// Every read uses the one fixed m_ReceiveBuffer of kReceiveBufferSize bytes whatever size is
// suggested. A datagram is therefore handled in that buffer, and DecryptData rewrites it in place.
void GamepadChannel::AllocReadBuffer(uv_buf_t* buffer, std::size_t /*suggestedSize*/) {
    buffer->base = reinterpret_cast<char*>(m_ReceiveBuffer.data());
    buffer->len = m_ReceiveBuffer.size();
}

// Without a cipher the bytes go out unchanged. With one, the plaintext is copied into a zeroed
// buffer of plaintext + nonce + tag bytes, and Encrypt seals it in place and returns the sealed
// length. For example, a 14-byte version 4 record leaves as 14 + nonce + tag bytes. A zero return
// means nothing is sent.
bool GamepadChannel::Send(const std::uint8_t* data, std::uint32_t length) {
    if (!m_Cipher) {
        return UdpIOChannel::Send(data, length);
    }
    std::vector<std::uint8_t> sealed(length + m_Cipher->GetTxNonceLength() + m_Cipher->GetTxTagLength(), 0);
    std::memcpy(sealed.data(), data, length);
    const std::uint32_t total =
        m_Cipher->Encrypt(sealed.data(), length, static_cast<std::uint32_t>(sealed.size()));
    if (total == 0) {
        KLOG_ERROR("gamepad: Encrypt failed");
        return false;
    }
    return UdpIOChannel::Send(sealed.data(), total);
}

// Every drop is counted, but LogThrottle decides whether this one is logged. The value Allow
// writes into suppressed is printed with the warning.
void GamepadChannel::Drop(const char* why, std::size_t length) {
    ++m_Dropped;
    std::uint64_t suppressed = 0;
    if (m_Throttle.Allow(suppressed)) {
        KLOG_WARN("gamepad: dropped a datagram of {} bytes: {} ({} more)", length, why, suppressed);
    }
}

// Expects the sealed datagram to hold plaintext, then nonce, then tag. With length L, the
// plaintext is the first L - nonce - tag bytes, and the nonce and tag follow it. Decrypt works in
// place, so on success the buffer holds plaintext and length shrinks to it. The caller guarantees
// m_Cipher is set.
bool GamepadChannel::DecryptData(std::uint8_t* data, std::size_t& length) {
    const std::size_t nonce = m_Cipher->GetRxNonceLength();
    const std::size_t overhead = nonce + m_Cipher->GetRxTagLength();
    // A datagram no longer than nonce plus tag holds no plaintext, so it is rejected before
    // Decrypt. These drops are counted directly rather than through the throttled Drop.
    if (length <= overhead) {
        KLOG_WARN("gamepad: Invalid encrypted message size: {} < {}", length, overhead);
        ++m_Dropped;
        return false;
    }
    const std::size_t plain = length - overhead;
    if (!m_Cipher->Decrypt(data, static_cast<std::uint32_t>(plain), data + plain, data + plain + nonce)) {
        KLOG_ERROR("gamepad: Decrypt failed");
        ++m_Dropped;
        return false;
    }
    length = plain;
    return true;
}

void GamepadChannel::OnDataReceived(std::uint8_t* data, std::size_t length) {
    // Only version 4 sessions with a cipher open inbound datagrams. A datagram that fails to open
    // has already been counted, so it just returns.
    if (m_Version == 4 && m_Cipher && !DecryptData(data, length)) {
        return;
    }
    const GamepadInbound in = GamepadInbound::Parse(m_Version, data, length);
    switch (in.type) {
        case GamepadInbound::Type::Ignored:
            return;
        // TooShort goes through Drop, which counts it. Ignored kinds return without logging or
        // counting.
        case GamepadInbound::Type::TooShort:
            Drop("shorter than its kind", length);
            return;
        case GamepadInbound::Type::Vibration:
            m_Callbacks.vibration(in.pad, in.motor1, in.motor2);
            return;
        case GamepadInbound::Type::Haptic:
            m_Callbacks.haptic(in.pad, in.hapticValue, in.haptic);
            return;
        // Unknown kinds are logged at fatal level and otherwise discarded; they are not counted as
        // drops.
        case GamepadInbound::Type::VrUnhandled:
            KLOG_FATAL("vr: unhandled msg {}", in.kind);
            return;
        case GamepadInbound::Type::Unhandled:
            KLOG_FATAL("gamepad: unhandled msg {}", in.kind);
            return;
        case GamepadInbound::Type::Reply:
            // Ping replies are swallowed. A reply to Plugged passes the streamer's local id and
            // the pad it assigned to plugReply: bytes {3,9,8,3,0,0,0,0,0,0,0,1} give local 1,
            // remote 9, status 0. Every other reply goes to reply with its message type.
            if (in.messageType == static_cast<ControllerMessageType>(GamepadRecordKind::Ping)) {
                return;
            }
            if (in.messageType == static_cast<ControllerMessageType>(GamepadRecordKind::Plugged)) {
                m_Callbacks.plugReply(in.localId, in.pad, in.status);
            } else {
                m_Callbacks.reply(in.pad, in.messageType, in.status);
            }
            return;
    }
}

// Logs the libuv name and text for status and passes a ReceiveError notification on; the channel
// itself is not stopped here.
void GamepadChannel::OnReceiveError(std::int32_t status) {
    KLOG_ERROR("gamepad: rcv error: ({}:{}:{})", status, uv_err_name(status), uv_strerror(status));
    if (m_Callbacks.notify) {
        m_Callbacks.notify(GamepadChannelNotification::ReceiveError);
    }
}

// A version with record size 0 is refused before anything is queued. Otherwise the record goes to
// the message channel, which later serialises it with GamepadModel::write. The VR events pass
// version 4 explicitly.
bool GamepadChannel::Queue(GamepadRecordKind kind, const GamepadModel::Fields& fields, std::uint8_t version) {
    if (GamepadRecordSize(version) == 0) {
        return false;
    }
    std::unique_ptr<BaseMessage> record = std::make_unique<GamepadModel>(version, kind, fields);
    return SendMessageAsync(std::move(record));
}

// A ping with default fields; write forces its pad byte to 0 anyway.
void GamepadChannel::SendPing() { Queue(GamepadRecordKind::Ping, {}, m_Version); }

// Returns false with no callback when the record cannot be queued. In version 2 the self-made
// reply runs on the calling thread, possibly before the record is sent; plugging local 3 gives
// plugReply(3, 3, 0).
bool GamepadChannel::onGamepadPluggedEvent(std::uint8_t localId, std::uint8_t controllerType) {
    GamepadModel::Fields f;
    f.pad = localId;
    f.controllerType = controllerType;
    if (!Queue(GamepadRecordKind::Plugged, f, m_Version)) {
        return false;
    }
    if (m_Version == 2 && m_Callbacks.plugReply) {
        // Version 2 streamers do not answer: the pad keeps its local id.
        m_Callbacks.plugReply(static_cast<std::int8_t>(localId), localId, 0);
    }
    return true;
}

// As with plugging, version 2 answers itself on the calling thread with reply(remoteId, 4, 0), 4
// being the Unplugged kind. Other versions wait for the streamer's reply record.
bool GamepadChannel::onGamepadUnpluggedEvent(std::uint8_t remoteId) {
    GamepadModel::Fields f;
    f.pad = remoteId;
    if (!Queue(GamepadRecordKind::Unplugged, f, m_Version)) {
        return false;
    }
    if (m_Version == 2 && m_Callbacks.reply) {
        m_Callbacks.reply(remoteId, static_cast<ControllerMessageType>(GamepadRecordKind::Unplugged), 0);
    }
    return true;
}

// Only version 4 writes the timestamp and the flag; versions 2 and 3 carry just the button and
// pressed.
bool GamepadChannel::onGamepadButtonEvent(std::uint8_t remoteId, std::int64_t timestamp, std::uint8_t button,
                                          bool pressed, bool flag) {
    GamepadModel::Fields f;
    f.pad = remoteId;
    f.timestamp = timestamp;
    f.button = button;
    f.pressed = pressed;
    f.flag = flag;
    return Queue(GamepadRecordKind::Button, f, m_Version);
}

// The timestamp is written only in version 4. The signed value goes out as its 16-bit
// two's-complement pattern.
bool GamepadChannel::onGamepadAxisEvent(std::uint8_t remoteId, std::int64_t timestamp, std::uint8_t axis,
                                        std::int16_t value) {
    GamepadModel::Fields f;
    f.pad = remoteId;
    f.timestamp = timestamp;
    f.axis = axis;
    f.value = value;
    return Queue(GamepadRecordKind::Axis, f, m_Version);
}

// The floats become four direction bits at write time, so only their signs reach the wire.
bool GamepadChannel::onGamepadHatEvent(std::uint8_t remoteId, float x, float y) {
    GamepadModel::Fields f;
    f.pad = remoteId;
    f.hatX = x;
    f.hatY = y;
    return Queue(GamepadRecordKind::Hat, f, m_Version);
}

// VR records exist only in version 4; other sessions get a warning and false, with nothing queued.
// Subtype 0 carries the 19 tracking words.
bool GamepadChannel::onGamepadTrackingEvent(std::uint8_t remoteId, std::int64_t timestamp,
                                            const GamepadTracking& tracking) {
    if (m_Version != 4) {
        KLOG_WARN("Version {} not supported for onGamepadTrackingEvent", m_Version);
        return false;
    }
    GamepadModel::Fields f;
    f.pad = remoteId;
    f.timestamp = timestamp;
    f.vrSubtype = 0;
    f.tracking = tracking;
    return Queue(GamepadRecordKind::Vr, f, 4);
}

// Subtype 2 carries the IPD as a 4-byte little-endian value.
bool GamepadChannel::onGamepadVrIpdEvent(std::uint8_t remoteId, std::int64_t timestamp, std::uint32_t ipd) {
    if (m_Version != 4) {
        KLOG_WARN("Version {} not supported for onGamepadVrIpdEvent", m_Version);
        return false;
    }
    GamepadModel::Fields f;
    f.pad = remoteId;
    f.timestamp = timestamp;
    f.vrSubtype = 2;
    f.ipd = ipd;
    return Queue(GamepadRecordKind::Vr, f, 4);
}

// Subtype 3 carries the four FOV words.
bool GamepadChannel::onGamepadVrFovEvent(std::uint8_t remoteId, std::int64_t timestamp, const GamepadFov& fov) {
    if (m_Version != 4) {
        KLOG_WARN("Version {} not supported for onGamepadVrFovEvent", m_Version);
        return false;
    }
    GamepadModel::Fields f;
    f.pad = remoteId;
    f.timestamp = timestamp;
    f.vrSubtype = 3;
    f.fov = fov;
    return Queue(GamepadRecordKind::Vr, f, 4);
}
