#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "core/cancelable_channel.h"
#include "crypto/crypto_cipher.h"
#include "crypto/crypto_factory.h"
#include "gamepad/src/gamepad_records.h"
#include "logger/log_throttle.h"
#include "network/message_io_channel.h"
#include "network/pingable_channel.h"
#include "network/udp_io_channel.h"

enum class GamepadChannelNotification : std::uint8_t {
    Started = 1,
    ReceiveError = 2,
    Stopped = 3,
};

struct GamepadChannelCallbacks {
    std::function<void(std::uint8_t remoteId, std::uint8_t motor1, std::uint8_t motor2)> vibration;
    std::function<void(std::uint8_t remoteId, std::int64_t value, const GamepadHaptic& haptic)> haptic;
    std::function<void(GamepadChannelNotification)> notify;
    std::function<void(std::int8_t localId, std::uint8_t remoteId, std::uint32_t status)> plugReply;
    std::function<void(std::uint8_t remoteId, ControllerMessageType type, std::uint32_t status)> reply;
};

// The local gamepads to the streamer over UDP: one record per datagram in
// the session's version (2, 3 or 4), sealed with the session's "Gamepad"
// cipher when there is one; vibration, replies and VR haptics back.
// Datagrams shorter than their kind needs, or (version 4, encrypted) that do
// not open, are dropped and counted.
//
// Send operations from any thread (queued); everything else, the callbacks
// included, on the engine thread.
class GamepadChannel : public UdpIOChannel, public MessageIOChannel, public CancelableChannel, public PingableChannel {
  public:
    static constexpr const char* kName = "Gamepad";
    static constexpr std::size_t kMessageBufferSize = 1500;
    static constexpr std::uint32_t kPingPeriodMs = 7000;
    static constexpr std::size_t kReceiveBufferSize = 2048;

    // `factory`: the session's cipher factory when it is encrypted, else
    // null; a factory without a "Gamepad" cipher makes start fail.
    GamepadChannel(std::string host, std::uint16_t port, std::uint8_t version, GamepadChannelCallbacks callbacks,
                   const std::shared_ptr<CryptoFactory>& factory);
    ~GamepadChannel() override;

    bool start(uv_loop_s* loop) override;
    bool stop() override;
    bool isRunning() override;
    State getChannelState() override;
    void onChannelStateChanged(State oldState, State newState) override;
    bool Send(const std::uint8_t* data, std::uint32_t length) override;
    void OnDataReceived(std::uint8_t* data, std::size_t length) override;
    void OnReceiveError(std::int32_t status) override;

    bool onGamepadPluggedEvent(std::uint8_t localId, std::uint8_t controllerType);
    bool onGamepadUnpluggedEvent(std::uint8_t remoteId);
    bool onGamepadButtonEvent(std::uint8_t remoteId, std::int64_t timestamp, std::uint8_t button, bool pressed,
                              bool flag);
    bool onGamepadAxisEvent(std::uint8_t remoteId, std::int64_t timestamp, std::uint8_t axis, std::int16_t value);
    bool onGamepadHatEvent(std::uint8_t remoteId, float x, float y);
    bool onGamepadTrackingEvent(std::uint8_t remoteId, std::int64_t timestamp, const GamepadTracking& tracking);
    bool onGamepadVrIpdEvent(std::uint8_t remoteId, std::int64_t timestamp, std::uint32_t ipd);
    bool onGamepadVrFovEvent(std::uint8_t remoteId, std::int64_t timestamp, const GamepadFov& fov);

    std::uint8_t GetVersion() const { return m_Version; }
    // Received datagrams dropped (short, or not opening).
    std::uint64_t GetDroppedCount() const { return m_Dropped; }

  protected:
    void AllocReadBuffer(uv_buf_t* buffer, std::size_t suggestedSize) override;
    void SendPing() override;

  private:
    bool Queue(GamepadRecordKind kind, const GamepadModel::Fields& fields, std::uint8_t version);
    bool DecryptData(std::uint8_t* data, std::size_t& length);
    void Drop(const char* why, std::size_t length);

    std::atomic<State> m_State{State::Stopped};
    std::uint8_t m_Version;
    GamepadChannelCallbacks m_Callbacks;
    std::shared_ptr<CryptoCipher> m_Cipher;
    bool m_CipherMissing;
    std::array<std::uint8_t, kReceiveBufferSize> m_ReceiveBuffer{};
    std::uint64_t m_Dropped = 0;
    LogThrottle m_Throttle;
};
