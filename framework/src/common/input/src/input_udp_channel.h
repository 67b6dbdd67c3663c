#pragma once

#include <uv.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>

#include "crypto/crypto_cipher.h"
#include "crypto/crypto_factory.h"
#include "input/src/input_channel.h"
#include "network/udp_io_channel.h"

// Input records over UDP. Discrete records (keys, text, buttons, wheels)
// enter a window of the last kRepeatSlots records, and every datagram
// carries the whole window, oldest first, so that a lost datagram costs
// nothing: a discrete record goes out at once and again every 20 ms until it
// leaves the window. Moves, connect, ping and aggregates go alone.
//
// On an encrypted session every datagram starts with the marker 50 43 43 80
// followed by the records sealed with the session's "Input" cipher; without
// a cipher such a channel refuses to start rather than send in clear.
// Position records come back as datagrams (never decrypted).
//
// Engine thread, except the send operations (any thread, queued).
class InputUdpChannel : public UdpIOChannel, public InputChannel {
  public:
    static constexpr const char* kTransportName = "Input";
    static constexpr std::size_t kRepeatSlots = 10;
    static constexpr std::uint64_t kRepeatPeriodMs = 20;
    static constexpr std::size_t kReceiveBufferSize = 2048;
    static constexpr std::size_t kMarkerSize = 4;
    static constexpr std::array<std::uint8_t, kMarkerSize> kMarker{0x50, 0x43, 0x43, 0x80};

    // `factory`: the session's cipher factory when the session is encrypted,
    // else null.
    InputUdpChannel(std::string host, std::uint16_t port, std::uint8_t version, Kestro::SecretBytes keyBytes,
                    PositionCallback onPosition, NotificationCallback onNotification,
                    std::set<std::int32_t> allowedFamilies, std::shared_ptr<CryptoFactory> factory);
    ~InputUdpChannel() override;

    bool start(uv_loop_s* loop) override;
    bool stop() override;
    bool isRunning() override;
    State getChannelState() override;
    void onChannelStateChanged(State oldState, State newState) override {
        InputChannel::onChannelStateChanged(oldState, newState);
    }
    void OnDataReceived(std::uint8_t* data, std::size_t length) override;
    void OnReceiveError(std::int32_t status) override;
    bool SendMessage(std::unique_ptr<BaseMessage>&& message) override;

    // Records still in the repeat window.
    std::size_t GetHeldRecordCount() const { return m_HeldCount; }

  protected:
    void AllocReadBuffer(uv_buf_t* buffer, std::size_t suggestedSize) override;

  private:
    // Writes the given records into one datagram and sends it.
    bool SendRecords(const std::deque<std::unique_ptr<BaseMessage>>& records);
    void StartRepeatTimer();
    void CloseRepeatTimer();
    static void OnRepeatTimer(uv_timer_t* timer);

    std::atomic<State> m_State{State::Stopped};
    std::array<std::uint8_t, kReceiveBufferSize> m_ReceiveBuffer{};
    std::shared_ptr<CryptoFactory> m_Factory;
    std::shared_ptr<CryptoCipher> m_Cipher;
    std::deque<std::unique_ptr<BaseMessage>> m_Window;
    std::size_t m_HeldCount = 0;
    uv_timer_t* m_RepeatTimer = nullptr;
    std::array<std::uint8_t, kScratchBufferSize> m_SendBuffer{};
};
