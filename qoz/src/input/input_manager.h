#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "channel_manager/channel_manager.h"
#include "core/base_engine.h"
#include "crypto/crypto_factory.h"
#include "ctrlchanv2/channel_type.h"
#include "ctrlchanv2/protocol_type.h"
#include "events/event_loop_abstract.h"
#include "events/input_events.h"
#include "input/src/input_channel.h"
#include "logger/secret.h"
#include "network/ssl_context.h"

namespace QOZ {

// What the session gives the input manager; the session client's factory
// fills it from its manager request.
struct InputManagerConfig {
    std::string host;
    std::uint16_t port = 0;
    bool encrypted = false;
    ChannelType transport = ChannelType::UNDEFINED;  // UDP, TCP or QUIC
    ProtocolType channelType = ProtocolType::KUFP;    // KUFP: binary records
    Kestro::SecretBytes keyBytes;
    std::shared_ptr<CryptoFactory> cipherFactory;  // encrypted UDP
    TlsPeerVerification trust;                     // TLS
    // The session's main-thread loop: its timer sends the mouse moves that
    // the rate limit held back once their window is over. May be null.
    std::shared_ptr<EventLoopAbstract> loop;
};

// True when the input channel is to be encrypted for a session on
// `sessionType`.
bool IsInputChannelEncrypted(ChannelType sessionType, bool streamerSupportsTls);

// Owns one session's input stream: creates the channel its transport calls
// for (binary records over UDP, TCP or TLS) and forwards each event to it, or
// sends QUIC input messages. Reports the channel's notifications and the
// streamer's pointer positions through the notification callback.
//
// Threads: construction, Start, Stop, Pause, Resume and the event operations
// on the application's main thread; OnInputPosition and
// OnChannelNotification on the channel's engine thread.
//
// While paused (or with keyboard or mouse disabled) events are refused with
// CHANNEL_PAUSED, except the release of a key or button that was sent
// pressed: a key never stays down on the VM.
class InputManager : public ChannelManager {
  public:
    using NotificationCallback = std::function<void(const KestroInputEvents&)>;

    InputManager(std::shared_ptr<BaseEngine> engine, InputManagerConfig config, NotificationCallback notify,
                 std::weak_ptr<ChannelsObserver> observer, std::weak_ptr<Kestro::ChannelManager::Client> quicClient,
                 std::int32_t clientId);
    ~InputManager() override;

    std::int32_t Start() override;
    std::int32_t Resume() override;
    std::int32_t Pause() override;
    std::int32_t Stop() override;

    std::int32_t OnVirtualKeyEvent(std::uint8_t keyCode, std::uint8_t down, std::uint64_t time);
    std::int32_t OnScanCodeEvent(std::uint32_t scancode, std::uint8_t down, std::uint64_t time);
    std::int32_t OnUnicodeEvent(std::uint32_t codePoint, std::uint8_t down, std::uint64_t time);
    std::int32_t OnFingerMoveEvent(std::uint8_t streamIndex, std::uint8_t extra, std::uint16_t x, std::uint16_t y,
                                   std::uint64_t time);
    std::int32_t OnFingerTouchEvent(std::uint8_t streamIndex, std::uint8_t extra, std::uint32_t x, std::uint32_t y,
                                    std::uint8_t down, std::uint64_t time);
    std::int32_t OnMouseHScrollEvent(std::uint64_t time, double amount);
    std::int32_t OnMouseVScrollEvent(std::uint64_t time, double amount);
    std::int32_t OnMouseRelativeMoveEvent(std::int32_t dx, std::int32_t dy, std::uint64_t time);
    std::int32_t OnMouseAbsoluteMoveEvent(std::uint8_t streamIndex, std::uint16_t x, std::uint16_t y,
                                          std::uint64_t time);
    // `button` 0 left, 1 right, 2 middle, 3 X1, 4 X2.
    std::int32_t OnMouseButtonEvent(std::uint32_t button, std::uint8_t streamIndex, std::uint32_t x,
                                    std::uint32_t y, std::uint8_t down, std::uint8_t absolute, std::uint64_t time);
    std::int32_t OnMouseLeftButtonEvent(std::uint8_t s, std::uint32_t x, std::uint32_t y, std::uint8_t down,
                                        std::uint8_t absolute, std::uint64_t time) {
        return OnMouseButtonEvent(0, s, x, y, down, absolute, time);
    }
    std::int32_t OnMouseRightButtonEvent(std::uint8_t s, std::uint32_t x, std::uint32_t y, std::uint8_t down,
                                         std::uint8_t absolute, std::uint64_t time) {
        return OnMouseButtonEvent(1, s, x, y, down, absolute, time);
    }
    std::int32_t OnMouseMiddleButtonEvent(std::uint8_t s, std::uint32_t x, std::uint32_t y, std::uint8_t down,
                                          std::uint8_t absolute, std::uint64_t time) {
        return OnMouseButtonEvent(2, s, x, y, down, absolute, time);
    }
    std::int32_t OnMouseX1ButtonEvent(std::uint8_t s, std::uint32_t x, std::uint32_t y, std::uint8_t down,
                                      std::uint8_t absolute, std::uint64_t time) {
        return OnMouseButtonEvent(3, s, x, y, down, absolute, time);
    }
    std::int32_t OnMouseX2ButtonEvent(std::uint8_t s, std::uint32_t x, std::uint32_t y, std::uint8_t down,
                                      std::uint8_t absolute, std::uint64_t time) {
        return OnMouseButtonEvent(4, s, x, y, down, absolute, time);
    }

    // Forwards to the channel (none over QUIC). 0 is refused.
    void SetMouseRate(std::uint16_t rate);
    std::int32_t EnableKeyboard();
    std::int32_t DisableKeyboard();
    std::int32_t EnableMouse();
    std::int32_t DisableMouse();

    // Channel's engine thread.
    void OnInputPosition(std::uint64_t x, std::uint64_t y, std::uint8_t streamIndex);
    void OnChannelNotification(std::int32_t notification);

    // Tests: the channel in use (null over QUIC and before Start).
    std::shared_ptr<InputChannel> GetChannel() const { return m_Channel; }

  private:
    enum class Kind { Keyboard, Mouse };
    static void PostPosition(const NotificationCallback& notify, std::int32_t clientId, std::uint64_t x,
                             std::uint64_t y, std::uint8_t streamIndex);
    static void PostNotification(const NotificationCallback& notify, std::int32_t clientId,
                                 std::int32_t notification);
    // Steps 1-3 of every event: 0 to go on, else the code to return.
    // `releaseOf` names a press this event releases (0 for none).
    std::int32_t Check(Kind kind, std::uint64_t releaseOf);
    bool IsQuic() const { return m_Config.transport == ChannelType::QUIC; }
    std::shared_ptr<InputChannel> MakeChannel();
    // Keeps track of what was sent pressed; true when `key` was pressed.
    void Remember(std::uint64_t key, bool down);
    // Arms the one-shot timer that flushes the channel's held moves.
    void ArmFlush();
    template <class Message>
    std::int32_t SendQuic(Message& message, std::atomic<std::uint8_t>& counter, std::uint64_t time);

    std::int32_t m_ClientId;
    InputManagerConfig m_Config;
    NotificationCallback m_Notify;
    std::shared_ptr<BaseEngine> m_Engine;
    std::shared_ptr<InputChannel> m_Channel;
    bool m_KeyboardEnabled = true;
    bool m_MouseEnabled = true;
    std::set<std::uint64_t> m_Pressed;
    std::int64_t m_FlushTimer = -1;
    std::atomic<std::uint8_t> m_PointerCounter{0};
    std::atomic<std::uint8_t> m_ButtonCounter{0};
    std::atomic<std::uint8_t> m_KeyboardCounter{0};
};

}  // namespace QOZ
