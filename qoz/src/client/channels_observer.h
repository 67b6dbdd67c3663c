// Receives what the session's QUIC channel manager reports: connection ready
// or failed, channel errors, and the messages of the input, cursor,
// controller, clipboard and microphone streams. Each report becomes one
// engine event for the main thread (or a log line); nothing else is done
// here.
//
// Threads: every callback runs on a QUIC worker thread; posting is
// thread-safe. The remote-to-local pad table is used only by the one
// controller stream and the counters are atomic.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "events/kestro_event.h"
#include "network_protocol/quic_channel_manager/client.h"

namespace QOZ {

class ChannelsObserver : public Kestro::ChannelManager::Client::Observer {
  public:
    using Poster = std::function<void(const KestroEvent&)>;

    // Clipboard contents above this size are dropped (and counted): the
    // streamer's message is otherwise copied whole into the event.
    static constexpr std::size_t kMaxClipboardBytes = 1024 * 1024;
    // Cursor images above this size are dropped (and counted).
    static constexpr std::size_t kMaxCursorBytes = 4 * 256 * 256;

    ChannelsObserver(Poster poster, std::int32_t clientId);

    void onConnectionReady() override;
    void onConnectionError(const std::string& message) override;
    void onChannelError(Kestro::Protocols::ChannelType::TypeName type, std::uint32_t outputId,
                        const std::string& message) override;

    void OnInputPosition(const Kestro::Protocols::Inputs::Client::Position& position) override;
    void OnCursor(const Kestro::Protocols::Cursor::Client::Shape& shape) override;
    void OnControllerMessage1(const Kestro::Protocols::Controller::Client::ServerMessage1&) override {}
    void OnReply(const Kestro::Protocols::Controller::Client::Reply& reply) override;
    void OnVibrationEffect(const Kestro::Protocols::Controller::Client::VibrationEffect& vibration) override;
    void OnVibrationValue(const Kestro::Protocols::Controller::Client::VibrationValue& vibration) override;
    void OnVrControllerHaptic(const Kestro::Protocols::Controller::Client::VrHaptic& haptic) override;
    void OnClipboardMessage1(const Kestro::Protocols::Clipboard::Client::ServerMessage1&) override {}
    void OnClipboardUpdate(const Kestro::Protocols::Clipboard::Client::Update& update) override;
    void OnMicroValue(const Kestro::Protocols::Micro::Client::ServerValue&) override {}
    void OnMicroFlag(const Kestro::Protocols::Micro::Client::ServerFlag&) override {}

    std::uint64_t DroppedClipboards() const { return m_DroppedClipboards.load(); }
    std::uint64_t DroppedCursors() const { return m_DroppedCursors.load(); }

    // The engine's reply kind of a controller reply kind (1 to 10; 0 and
    // anything above 10 give 5).
    static std::int32_t ToControllerMessageType(std::int32_t kind);
    // A haptic float as the integer the event carries: NaN 0, infinities and
    // values beyond the 64-bit range clamped, others truncated toward zero.
    static std::int64_t HapticValue(float value);
    // "kCursor" ... "kUnknown" for 0 to 5, the number otherwise.
    static std::string ChannelTypeName(std::int32_t type);

  private:
    void SendVibration(std::uint8_t remoteId, std::uint8_t first, std::uint8_t second);

    Poster m_Post;
    const std::int32_t m_ClientId;
    std::unordered_map<std::uint8_t, std::uint8_t> m_Devices;  // remote pad id -> local pad id
    std::atomic<std::uint64_t> m_DroppedClipboards{0};
    std::atomic<std::uint64_t> m_DroppedCursors{0};
};

}  // namespace QOZ
