// The gamepad manager of a session: the session's gamepad channel (UDP,
// sealed when the session is encrypted) on the input engine, and the
// client's pad operations through its control interface. Pads are named by
// their local id; the streamer's id of each plugged pad comes with its plug
// reply. Over QUIC the pads travel on the session's connection and this
// manager only follows the stream's life.
//
// Threads: construction, Start, Stop and the control operations on the main
// thread; the channel and its callbacks on the input engine.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "channel_manager/channel_manager.h"
#include "client/media_controls.h"
#include "core/base_engine.h"
#include "crypto/crypto_factory.h"
#include "ctrlchanv2/channel_type.h"
#include "events/input_events.h"
#include "gamepad/src/gamepad_channel.h"

namespace QOZ {

class SessionGamepadManager : public ChannelManager, public GamepadControl {
  public:
    struct Config {
        std::string host;
        std::uint16_t port = 0;
        ChannelType transport = ChannelType::UDP;
        std::uint8_t version = 2;                      // the session's record version
        std::shared_ptr<CryptoFactory> cipherFactory;  // encrypted sessions only
    };
    // Receives the channel's started/stopped notifications (any thread).
    using NotifyCallback = std::function<void(const KestroGamepadNotifyEvent&)>;

    SessionGamepadManager(std::shared_ptr<BaseEngine> engine, Config config, NotifyCallback notify,
                          std::weak_ptr<ChannelsObserver> observer,
                          std::weak_ptr<Kestro::ChannelManager::Client> quicClient, std::int32_t clientId);
    ~SessionGamepadManager() override;

    std::int32_t Start() override;
    std::int32_t Resume() override;
    std::int32_t Pause() override;
    std::int32_t Stop() override;

    std::int32_t Plug(std::uint8_t localId, std::uint32_t type) override;
    std::int32_t Unplug(std::uint8_t localId, bool replug) override;
    std::int32_t SendButton(std::uint8_t padId, std::uint64_t timestamp, std::uint8_t button, bool pressed,
                            bool flag) override;
    std::int32_t SendAxis(std::uint8_t padId, std::uint64_t timestamp, std::int32_t axis,
                          std::int16_t value) override;
    std::int32_t SendHat(std::uint8_t padId, float x, float y) override;
    std::int32_t PlugReply(std::uint8_t localId, std::uint8_t remoteId, GamepadStateRecord& state) override;
    std::int32_t OnError(std::uint8_t localId, std::uint8_t remoteId, GamepadStateRecord& state) override;
    std::int32_t FindGamepadFromRemoteId(std::uint8_t remoteId, GamepadStateRecord& state) override;
    // The application's tracking record (21 words) has no agreed mapping
    // onto the channel's (19 words) yet: refused with -1935.
    std::int32_t SendTracking(std::uint8_t padId, std::uint64_t timestamp,
                              const std::array<std::uint32_t, 21>& record) override;
    std::int32_t SendVrIpd(std::uint8_t padId, std::uint64_t timestamp, std::uint32_t distance) override;
    std::int32_t SendVrFov(std::uint8_t padId, std::uint64_t timestamp,
                           const std::array<std::uint32_t, 4>& fov) override;

    // At most this many pads are followed (the proxy hands out four ids).
    static constexpr std::size_t kMaxPads = 16;

  private:
    bool IsQuic() const { return m_Config.transport == ChannelType::QUIC; }
    // The streamer's id of a plugged local pad; none when it is not plugged.
    bool RemoteIdOf(std::uint8_t localId, std::uint8_t& remoteId) const;

    std::shared_ptr<BaseEngine> m_Engine;
    Config m_Config;
    NotifyCallback m_Notify;
    std::int32_t m_ClientId;
    std::shared_ptr<GamepadChannel> m_Channel;
    std::map<std::uint8_t, std::uint8_t> m_RemoteIds;  // local id -> streamer's id; main thread
};

}  // namespace QOZ
