#pragma once

#include <uv.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "network/pingable_channel.h"
#include "network/timeout_udp_io_channel.h"
#include "protocols/src/ktfp/connect_config.h"
#include "protocols/src/kufp/udp_data_chunk.h"
#include "protocols/src/kufp/udp_packet_receiver.h"

class CryptoCipher;

// A media stream over UDP in KUFP chunks. Opens the stream with a connect
// message (repeated every ping period until the peer's first datagram),
// then keeps it alive with one-byte pings; turns every datagram into a chunk,
// hands ping timestamps to OnPingReceived and media chunks to the subclass's
// packet receiver, and reports the reassembled frames or the errors.
//
// With a cipher, media chunks are authenticated and decrypted on arrival:
// a chunk without the encrypted flag, or whose tag does not verify, is
// dropped before it can take a place in a frame, so forged datagrams cannot
// displace genuine ones. Bad datagrams are counted; their log lines and
// reports are rate-limited.
//
// The video, audio-output and cursor UDP channels derive from this class.
// Everything runs on the engine thread; getChannelState and the counters
// from any thread.
class KufpUdpIOChannel : public TimeoutUdpIOChannel, public PingableChannel {
  public:
    // Connect payloads longer than this do not fit the connect message.
    static constexpr std::size_t kMaxConnectPayload = 515;
    // A datagram up to this size is moved out of its receive buffer into one
    // of its own size before it joins a frame: tiny forged chunks then hold
    // about their own size, not a whole receive buffer each.
    static constexpr std::size_t kCompactDatagramSize = UdpDataChunk::kDatagramBufferSize / 2;

    // Datagrams dropped before reassembly, by reason.
    struct DropCounters {
        std::uint64_t invalid = 0;        // header refused (short, version, numbers)
        std::uint64_t unknownType = 0;    // frame type outside 0-3
        std::uint64_t plaintext = 0;      // media chunk without encryption on an encrypted channel
        std::uint64_t undecryptable = 0;  // tag, nonce or length refused by the cipher
        std::uint64_t unreadable = 0;     // complete frames whose media header was refused (reported lost)
    };

    // The connect payload carries the streaming token: it is never logged.
    // A payload over kMaxConnectPayload bytes is refused here (logged) and
    // makes start fail.
    KufpUdpIOChannel(std::string name, std::string host, std::uint16_t port,
                     std::set<std::int32_t> allowedFamilies, const ConnectConfig& config,
                     std::vector<std::uint8_t> connectPayload, std::shared_ptr<CryptoCipher> cipher,
                     std::uint64_t firstDataTimeoutMs = TimeoutUdpIOChannel::kFirstDataTimeoutMs);
    ~KufpUdpIOChannel() override;

    bool start(uv_loop_s* loop) override;
    bool stop() override;
    // The UDP part and the ping part run.
    bool isRunning() override;
    // This channel's state OR the UDP part's OR the ping part's.
    State getChannelState() override;

    // One received datagram; takes `data` (a new[] buffer). Also the entry
    // point of the fuzz target.
    void OnDataReceived(std::uint8_t* data, std::size_t size) override;

    // The connect message for `config` and `payload`; empty when the payload
    // is too long.
    static std::vector<std::uint8_t> BuildConnectMessage(const ConnectConfig& config,
                                                         const std::vector<std::uint8_t>& payload);

    DropCounters GetDropCounters() const;
    bool HasReceivedData() const { return m_DataReceived.load(); }

  protected:
    // Every media chunk, after it was authenticated and before reassembly.
    virtual void OnKufpChunkReceived(const UdpDataChunk& chunk) { (void)chunk; }
    virtual UdpPacketReceiver& GetPacketReceiver() = 0;
    // A ping's capture time on the steady clock (now minus its timestamp).
    virtual void OnPingReceived(std::chrono::steady_clock::time_point sent) { (void)sent; }
    // Frames that could not be handed over with a code: -2 duplicate, -3 old
    // chunk, -4 lost, -5 chunk did not fit, or the receiver's own refusal
    // code. The callee may take frames out of the list.
    virtual void OnErrorReconstructingFrame(int code, UdpFrameList& frames) = 0;
    // Reconstructed frames in order, with the frames given up or refused
    // (including complete frames that could not be reconstructed). Chunks
    // that fail authentication never get this far: they are dropped and
    // counted on arrival.
    virtual void OnFrameReceived(UdpFrameList& completed, UdpFrameList& lost) = 0;

    void SendPing() override;
    void AllocReadBuffer(uv_buf_t* buffer, std::size_t suggestedSize) override;
    void ReleaseReadBuffer(std::uint8_t* buffer) override;

  private:
    void Deliver(int code, UdpFrameList& completed, UdpFrameList& lost);
    void PingReceived(const UdpDataChunk& chunk);

    std::atomic<State> m_State{State::Stopped};
    ConnectConfig m_Config;
    std::vector<std::uint8_t> m_ConnectMessage;
    std::shared_ptr<CryptoCipher> m_Cipher;
    std::atomic<bool> m_DataReceived{false};

    std::atomic<std::uint64_t> m_Invalid{0};
    std::atomic<std::uint64_t> m_UnknownType{0};
    std::atomic<std::uint64_t> m_Plaintext{0};
    std::atomic<std::uint64_t> m_Undecryptable{0};
    std::atomic<std::uint64_t> m_Unreadable{0};
};
