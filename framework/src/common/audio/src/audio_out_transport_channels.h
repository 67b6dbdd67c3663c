/*
 * Declares the three transport pairings of AudioOutChannel: KTFP over plain TCP, KTFP over TLS,
 * and KUFP over UDP. Each class inherits a transport and AudioOutChannel, and keeps its own
 * m_OwnState so that both bases start and stop together. It turns transport events into
 * notifications for the owner. The transport asks the class for frames to read into, which are
 * audio frame types sharing one stats builder, and hands completed ones back through
 * OnFrameReceived.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "audio/src/audio_out_channel.h"
#include "audio/src/audio_tcp_frame.h"
#include "audio/src/audio_udp_frame.h"
#include "crypto/crypto_factory.h"
#include "network/ssl_context.h"
#include "protocols/src/ktfp/ktfp_ssl_tcp_io_channel.h"
#include "protocols/src/ktfp/ktfp_tcp_io_channel.h"
#include "protocols/src/kufp/kufp_udp_io_channel.h"

// The VM's sound over KTFP on plain TCP. Engine thread (see AudioOutChannel).
class AudioOutTcpChannel : public KtfpTcpIOChannel, public AudioOutChannel {
  public:
    AudioOutTcpChannel(std::string host, std::uint16_t port, std::vector<std::uint8_t> connectPayload,
                       NotificationCallback callback, std::shared_ptr<AudioPipeline> pipeline,
                       std::shared_ptr<AudioTcpFrame::StatsBuilder> statsBuilder, std::set<std::int32_t> families);

    bool start(uv_loop_s* loop) override;
    bool stop() override;
    bool isRunning() override;
    State getChannelState() override;
    void onChannelStateChanged(State oldState, State newState) override;
    // Both bases take this callback; the override sends receive errors to AudioOutChannel's
    // handling.
    void OnReceiveError(std::int32_t status) override { AudioOutChannel::OnReceiveError(status); }

  protected:
    void OnConnectFailure(std::int32_t status) override;
    // A completed KTFP connect is reported to the owner as kAudioOutChannelConnected.
    void OnKtfpConnectSuccess() override { Notify(kAudioOutChannelConnected); }
    // Every frame the transport reads into is an AudioTcpFrame sharing m_StatsBuilder, so the
    // downcast in OnFrameReceived succeeds for frames made here.
    std::unique_ptr<TcpFrame> CreateTcpFrame() override { return std::make_unique<AudioTcpFrame>(m_StatsBuilder); }
    void OnFrameReceived(std::unique_ptr<TcpFrame> frame) override;

  private:
    // This class's own lifecycle state, apart from each base's; getChannelState ORs all three
    // together.
    std::atomic<State> m_OwnState{State::Stopped};
    std::shared_ptr<AudioTcpFrame::StatsBuilder> m_StatsBuilder;
};

// The same over TLS, the peer verified by the session's `context`.
class AudioOutSslTcpChannel : public KtfpSslTcpIOChannel, public AudioOutChannel {
  public:
    AudioOutSslTcpChannel(std::string host, std::uint16_t port, SslContext& context,
                          std::vector<std::uint8_t> connectPayload, NotificationCallback callback,
                          std::shared_ptr<AudioPipeline> pipeline,
                          std::shared_ptr<AudioTcpFrame::StatsBuilder> statsBuilder,
                          std::set<std::int32_t> families);

    bool start(uv_loop_s* loop) override;
    bool stop() override;
    bool isRunning() override;
    State getChannelState() override;
    void onChannelStateChanged(State oldState, State newState) override;
    void OnReceiveError(std::int32_t status) override { AudioOutChannel::OnReceiveError(status); }

  protected:
    // A plain connect failure takes the TLS error path: it is logged, then reported as
    // kAudioOutChannelConnectFailure.
    void OnConnectFailure(std::int32_t status) override { OnSslError(status); }
    void OnSslError(std::int32_t code) override;
    void OnKtfpConnectSuccess() override { Notify(kAudioOutChannelConnected); }
    std::unique_ptr<TcpFrame> CreateFrame() override { return std::make_unique<AudioTcpFrame>(m_StatsBuilder); }
    void OnFrameReceived(std::unique_ptr<TcpFrame> frame) override;

  private:
    std::atomic<State> m_OwnState{State::Stopped};
    std::shared_ptr<AudioTcpFrame::StatsBuilder> m_StatsBuilder;
};

// The VM's sound in KUFP chunks over UDP. With a cipher factory the channel
// is encrypted with its "AudioOut" cipher; a factory that has none for it
// makes start fail rather than receive in the clear.
class AudioOutUdpChannel : public KufpUdpIOChannel, public AudioOutChannel {
  public:
    AudioOutUdpChannel(std::string host, std::uint16_t port, std::vector<std::uint8_t> connectPayload,
                       NotificationCallback callback, std::shared_ptr<AudioPipeline> pipeline,
                       std::shared_ptr<AudioUdpFrame::StatsBuilder> statsBuilder, std::set<std::int32_t> families,
                       const std::shared_ptr<CryptoFactory>& cipherFactory,
                       AudioPacketReceiver::Clock clock = {});

    bool start(uv_loop_s* loop) override;
    bool stop() override;
    bool isRunning() override;
    State getChannelState() override;
    void onChannelStateChanged(State oldState, State newState) override;
    void OnReceiveError(std::int32_t status) override { AudioOutChannel::OnReceiveError(status); }
    void PrintStats() override;
    std::int32_t GetStats(AudioOutChannelStats& out) override;

  protected:
    // The KUFP base reassembles packets through this receiver, which also keeps the packet
    // counters that GetStats reports.
    UdpPacketReceiver& GetPacketReceiver() override { return m_Receiver; }
    // Frames that fail reassembly are ignored here.
    void OnErrorReconstructingFrame(int /*code*/, UdpFrameList& /*frames*/) override {}
    void OnFrameReceived(UdpFrameList& completed, UdpFrameList& lost) override;

  private:
    // Takes the public constructor's factory lookup as two values: encrypted says whether a
    // factory was given, and cipher is what it produced, possibly null.
    AudioOutUdpChannel(std::string host, std::uint16_t port, std::vector<std::uint8_t> connectPayload,
                       NotificationCallback callback, std::shared_ptr<AudioPipeline> pipeline,
                       std::shared_ptr<AudioUdpFrame::StatsBuilder> statsBuilder, std::set<std::int32_t> families,
                       bool encrypted, std::shared_ptr<CryptoCipher> cipher, AudioPacketReceiver::Clock clock);

    std::atomic<State> m_OwnState{State::Stopped};
    AudioPacketReceiver m_Receiver;
    // True when encryption was asked for but no cipher came back; start then refuses to run.
    bool m_CipherMissing;
};
