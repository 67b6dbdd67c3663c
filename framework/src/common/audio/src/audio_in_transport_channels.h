/*
 * Declares the TCP and UDP audio-in channels, each joining a transport with AudioInChannel and
 * redeclaring the lifecycle and receive hooks so that calls reach the combined lifecycle and
 * AudioInChannel's handlers. TCP adds connect callbacks and never encrypts; UDP holds the cipher
 * state.
 */
#pragma once

#include <atomic>
#include <array>
#include <memory>
#include <set>
#include <string>

#include "audio/src/audio_in_channel.h"
#include "crypto/crypto_factory.h"
#include "network/tcp_io_channel.h"
#include "network/udp_io_channel.h"

// The microphone over TCP: the format goes out once connected; never
// encrypted. Engine thread (see AudioInChannel).
class AudioInTcpChannel : public TcpIOChannel, public AudioInChannel {
  public:
    AudioInTcpChannel(std::string host, std::uint16_t port, std::uint8_t version, NotifyCallback notify);

    bool start(uv_loop_s* loop) override;
    bool stop() override;
    bool isRunning() override;
    State getChannelState() override;
    void onChannelStateChanged(State oldState, State newState) override;
    // Received bytes go to AudioInChannel's handler.
    void OnDataReceived(std::uint8_t* data, std::size_t length) override {
        AudioInChannel::OnDataReceived(data, length);
    }
    void OnReceiveError(std::int32_t status) override { AudioInChannel::OnReceiveError(status); }

  protected:
    void AllocReadBuffer(uv_buf_t* buffer, std::size_t suggestedSize) override;
    void OnConnectFailure(std::int32_t status) override;
    void OnConnectSuccess() override;
    // Passes every payload through, so v2 over TCP is plaintext and its length is unchanged.
    std::size_t Encrypt(const std::uint8_t*, std::size_t, std::uint8_t*, std::size_t length, std::size_t) override {
        return length;
    }

  private:
    // Kept apart from AudioInChannel's state so that stop can tell whether this class has already
    // stopped.
    std::atomic<State> m_OwnState{State::Stopped};
    // Fixed read buffer, reused for every read.
    std::array<std::uint8_t, 2048> m_ReadBuffer{};
};

// The microphone over UDP, sealed with the factory's "AudioIn" cipher when a
// factory is given. A factory without that cipher makes start fail rather
// than send the microphone in the clear.
class AudioInUdpChannel : public UdpIOChannel, public AudioInChannel {
  public:
    AudioInUdpChannel(std::string host, std::uint16_t port, std::uint8_t version,
                      const std::shared_ptr<CryptoFactory>& cipherFactory, NotifyCallback notify,
                      std::set<std::int32_t> families);

    bool start(uv_loop_s* loop) override;
    bool stop() override;
    bool isRunning() override;
    State getChannelState() override;
    void onChannelStateChanged(State oldState, State newState) override;
    void OnDataReceived(std::uint8_t* data, std::size_t length) override {
        AudioInChannel::OnDataReceived(data, length);
    }
    void OnReceiveError(std::int32_t status) override { AudioInChannel::OnReceiveError(status); }

  protected:
    void AllocReadBuffer(uv_buf_t* buffer, std::size_t suggestedSize) override;
    std::size_t Encrypt(const std::uint8_t* header, std::size_t headerLength, std::uint8_t* payload,
                        std::size_t length, std::size_t capacity) override;

  private:
    // Always returns false; only the start check uses it.
    bool RefuseWithoutCipher();

    std::atomic<State> m_OwnState{State::Stopped};
    std::array<std::uint8_t, 2048> m_ReadBuffer{};
    // Kept apart from m_Cipher so that a wanted but missing cipher differs from no encryption.
    const bool m_WantsCipher;
    // Null when no factory was given or the factory had no cipher for this channel.
    std::shared_ptr<CryptoCipher> m_Cipher;
};
