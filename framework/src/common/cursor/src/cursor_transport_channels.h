/*
 * Declares three cursor channels, each built from a transport base and CursorChannel. Each class
 * overrides the lifecycle methods so start and stop drive both bases in order, and keeps its own
 * atomic state next to theirs. Frame factories make the transport allocate cursor frames, which
 * OnFrameReceived then passes to CursorChannel. AskForNewCursor tells SendCursorRequest whether
 * the transport is running. The UDP channel also owns its chunk receiver and a flag that blocks
 * start when encryption was asked for but no cipher exists.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "crypto/crypto_factory.h"
#include "cursor/src/cursor_channel.h"
#include "network/ssl_context.h"
#include "protocols/src/ktfp/ktfp_ssl_tcp_io_channel.h"
#include "protocols/src/ktfp/ktfp_tcp_io_channel.h"
#include "protocols/src/kufp/kufp_udp_io_channel.h"

// The cursor over KTFP on plain TCP. Engine thread (see CursorChannel).
class CursorTcpChannel : public KtfpTcpIOChannel, public CursorChannel {
  public:
    CursorTcpChannel(std::string host, std::uint16_t port, std::vector<std::uint8_t> connectPayload,
                     CursorProcessor::Callback cursorCallback, NotificationCallback notify,
                     std::set<std::int32_t> families);
    bool start(uv_loop_s* loop) override;
    bool stop() override;
    bool isRunning() override;
    State getChannelState() override;
    // Both bases take part in the state change, and this resolves the call to CursorChannel's
    // handler.
    void onChannelStateChanged(State oldState, State newState) override {
        CursorChannel::onChannelStateChanged(oldState, newState);
    }
    void OnReceiveError(std::int32_t status) override;
    bool AskForNewCursor() override { return SendCursorRequest(KtfpTcpIOChannel::isRunning()); }

  protected:
    void OnConnectFailure(std::int32_t status) override;
    void OnKtfpConnectSuccess() override;
    // Each incoming frame is allocated as a CursorTcpFrame, so the dynamic_cast in OnFrameReceived
    // finds a CursorFrame.
    std::unique_ptr<TcpFrame> CreateTcpFrame() override { return std::make_unique<CursorTcpFrame>(); }
    void OnFrameReceived(std::unique_ptr<TcpFrame> frame) override;

  private:
    // This is set in start() and stop() and combined into getChannelState(); it is atomic because
    // it is read through the state accessors.
    std::atomic<State> m_OwnState{State::Stopped};
};

// The cursor over KTFP on TLS, the streamer verified by `context`.
class CursorSslTcpChannel : public KtfpSslTcpIOChannel, public CursorChannel {
  public:
    // The channel keeps `context` alive.
    CursorSslTcpChannel(std::string host, std::uint16_t port, std::shared_ptr<SslContext> context,
                        std::vector<std::uint8_t> connectPayload, CursorProcessor::Callback cursorCallback,
                        NotificationCallback notify, std::set<std::int32_t> families);
    bool start(uv_loop_s* loop) override;
    bool stop() override;
    bool isRunning() override;
    State getChannelState() override;
    void onChannelStateChanged(State oldState, State newState) override {
        CursorChannel::onChannelStateChanged(oldState, newState);
    }
    void OnReceiveError(std::int32_t status) override;
    bool AskForNewCursor() override { return SendCursorRequest(KtfpSslTcpIOChannel::isRunning()); }

  protected:
    void OnConnectFailure(std::int32_t status) override;
    void OnSslError(std::int32_t code) override;
    void OnKtfpConnectSuccess() override;
    // Same role as CreateTcpFrame in CursorTcpChannel.
    std::unique_ptr<TcpFrame> CreateFrame() override { return std::make_unique<CursorTcpFrame>(); }
    void OnFrameReceived(std::unique_ptr<TcpFrame> frame) override;

  private:
    // Owns the context whose reference the TLS base holds.
    std::shared_ptr<SslContext> m_Context;
    std::atomic<State> m_OwnState{State::Stopped};
};

// The cursor in KUFP chunks over UDP. With a cipher factory the chunks are
// sealed with its "Cursor" cipher; a factory without one makes start fail
// rather than read the cursor in the clear. Lost or unreadable frames ask
// the streamer for the cursor again.
class CursorUdpChannel : public KufpUdpIOChannel, public CursorChannel {
  public:
    // A null cipherFactory gives an unencrypted channel.
    CursorUdpChannel(std::string host, std::uint16_t port, std::vector<std::uint8_t> connectPayload,
                     const std::shared_ptr<CryptoFactory>& cipherFactory, CursorProcessor::Callback cursorCallback,
                     NotificationCallback notify, std::set<std::int32_t> families,
                     CursorPacketReceiver::Clock clock = {});
    bool start(uv_loop_s* loop) override;
    bool stop() override;
    bool isRunning() override;
    State getChannelState() override;
    void onChannelStateChanged(State oldState, State newState) override {
        CursorChannel::onChannelStateChanged(oldState, newState);
    }
    void OnReceiveError(std::int32_t status) override;
    bool AskForNewCursor() override { return SendCursorRequest(KufpUdpIOChannel::isRunning()); }

  protected:
    // The receiver is a member, so it lives exactly as long as the channel.
    UdpPacketReceiver& GetPacketReceiver() override { return m_Receiver; }
    void OnErrorReconstructingFrame(int code, UdpFrameList& frames) override;
    void OnFrameReceived(UdpFrameList& completed, UdpFrameList& lost) override;

  private:
    // Reached only through the public constructor, which works out `encrypted` and `cipher` from
    // the factory.
    CursorUdpChannel(std::string host, std::uint16_t port, std::vector<std::uint8_t> connectPayload, bool encrypted,
                     std::shared_ptr<CryptoCipher> cipher, CursorProcessor::Callback cursorCallback,
                     NotificationCallback notify, std::set<std::int32_t> families, CursorPacketReceiver::Clock clock);

    std::atomic<State> m_OwnState{State::Stopped};
    // Built with the caller's clock and a window of CursorPacketReceiver::kWindow frames.
    CursorPacketReceiver m_Receiver;
    // Set once in the constructor and read by start().
    bool m_CipherMissing;
};
