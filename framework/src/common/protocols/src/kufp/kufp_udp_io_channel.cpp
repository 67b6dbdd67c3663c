/*
 * Receives KUFP datagrams over UDP, turns each into a UdpDataChunk, drops or decrypts it, and
 * feeds media chunks to the subclass's packet receiver, whose finished and abandoned frames go
 * through Deliver to the subclass callbacks. start sends the connect message once, after both the
 * UDP part and the ping part have started. SendPing then repeats the connect message until the
 * first datagram sets m_DataReceived, and sends one-byte pings after that. m_State, m_DataReceived
 * and the drop counters are atomics, so getChannelState, HasReceivedData and GetDropCounters can
 * read them while datagrams are being handled.
 */
#include "protocols/src/kufp/kufp_udp_io_channel.h"
#include "core/engine_thread_check.h"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "crypto/crypto_cipher.h"
#include "logger/logger.h"
#include "protocols/src/ktfp/ktfp_wire.h"
#include "protocols/src/kufp/kufp_log.h"
#include "utils/defines.h"

KufpUdpIOChannel::KufpUdpIOChannel(std::string name, std::string host, std::uint16_t port,
                                   std::set<std::int32_t> allowedFamilies, const ConnectConfig& config,
                                   std::vector<std::uint8_t> connectPayload,
                                   std::shared_ptr<CryptoCipher> cipher, std::uint64_t firstDataTimeoutMs)
    : TimeoutUdpIOChannel(std::move(name), std::move(host), port, std::move(allowedFamilies),
                          firstDataTimeoutMs),
      PingableChannel(config.pingPeriodMs),
      m_Config(config),
      m_ConnectMessage(BuildConnectMessage(config, connectPayload)),
      m_Cipher(std::move(cipher)) {
    // Media arrives in bursts of datagrams: several per system call.
    EnableBatchedReceive(UdpDataChunk::kDatagramBufferSize);
    // An empty connect message leaves the channel constructed but makes start return false; only
    // the payload length is logged, never its bytes.
    if (m_ConnectMessage.empty()) {
        KLOG_ERROR("kufp: connect payload of {} bytes refused, at most {} fit the connect message",
                   connectPayload.size(), kMaxConnectPayload);
    }
}

KufpUdpIOChannel::~KufpUdpIOChannel() = default;

std::vector<std::uint8_t> KufpUdpIOChannel::BuildConnectMessage(const ConnectConfig& config,
                                                                const std::vector<std::uint8_t>& payload) {
    // A payload of exactly kMaxConnectPayload (515) bytes is accepted, and 516 bytes gives an
    // empty message.
    if (payload.size() > kMaxConnectPayload) {
        return {};
    }
    return Ktfp::BuildConnectMessage(config, payload);
}

// The state is Starting while the parts come up, so a stop on failure runs the full teardown
// instead of returning early as for Stopping or Stopped.
bool KufpUdpIOChannel::start(uv_loop_s* loop) {
    KESTRO_ASSERT_ENGINE_THREAD();
    if (m_ConnectMessage.empty()) {
        KLOG_ERROR("kufp: no valid connect message, not starting (chan: {})", ChannelTypeName(*this));
        return false;
    }
    setState(m_State, State::Starting);
    // When the UDP part fails, the ping part is never started; stop still calls both parts' stop.
    if (!TimeoutUdpIOChannel::start(loop) || !PingableChannel::start(loop)) {
        stop();
        return false;
    }
    // The receiver is reset before the connect message goes out, so no reply of this run can reach
    // it first.
    GetPacketReceiver().Reset();
    if (!TrySend(m_ConnectMessage.data(), m_ConnectMessage.size())) {
        KLOG_ERROR("Failed to send connect message (chan: {})", ChannelTypeName(*this));
        stop();
        return false;
    }
    setState(m_State, State::Running);
    return true;
}

// Repeated calls return true without touching the parts. When either part fails to stop, false is
// returned, the state stays Stopping and m_DataReceived is kept.
bool KufpUdpIOChannel::stop() {
    const State state = m_State.load();
    if (state == State::Stopping) {
        KLOG_INFO("KufpUdpIOChannel already stopping");
        return true;
    }
    if (state == State::Stopped) {
        KLOG_INFO("KufpUdpIOChannel already stopped");
        return true;
    }
    setState(m_State, State::Stopping);
    // Both results are stored first, so the ping part is stopped even when the UDP part fails.
    const bool udpStopped = TimeoutUdpIOChannel::stop();
    const bool pingStopped = PingableChannel::stop();
    if (!udpStopped || !pingStopped) {
        return false;
    }
    // After a restart, clearing this makes SendPing send the connect message again until the peer
    // answers.
    m_DataReceived = false;
    setState(m_State, State::Stopped);
    return true;
}

bool KufpUdpIOChannel::isRunning() {
    return UdpIOChannel::isRunning() && PingableChannel::isRunning();
}

Channel::State KufpUdpIOChannel::getChannelState() {
    return m_State.load() | TimeoutUdpIOChannel::getChannelState() | PingableChannel::getChannelState();
}

void KufpUdpIOChannel::SendPing() {
    // Until the peer's first datagram, or while either part is not running, the connect message is
    // resent in place of a ping. A failed send is not reported.
    if (isRunning() && m_DataReceived) {
        const auto ping = static_cast<std::uint8_t>(m_Config.pingByte);
        TrySend(&ping, 1);
    } else if (!m_ConnectMessage.empty()) {
        TrySend(m_ConnectMessage.data(), m_ConnectMessage.size());
    }
}

// A suggested size of 0 becomes a 1-byte buffer, 5000 becomes 2048, and 300 stays 300. The buffer
// comes from new[] so that ReleaseReadBuffer, OnDataReceived and UdpDataChunk can all free it with
// delete[].
void KufpUdpIOChannel::AllocReadBuffer(uv_buf_t* buffer, std::size_t size) {
    // A datagram copied out of a batch asks for its own size.
    const std::size_t length = std::clamp<std::size_t>(size, 1, UdpDataChunk::kDatagramBufferSize);
    *buffer = uv_buf_init(reinterpret_cast<char*>(new std::uint8_t[length]), static_cast<unsigned>(length));
}

void KufpUdpIOChannel::ReleaseReadBuffer(std::uint8_t* buffer) {
    delete[] buffer;
}

KufpUdpIOChannel::DropCounters KufpUdpIOChannel::GetDropCounters() const {
    return {m_Invalid.load(), m_UnknownType.load(), m_Plaintext.load(), m_Undecryptable.load(),
            m_Unreadable.load()};
}

void KufpUdpIOChannel::PingReceived(const UdpDataChunk& chunk) {
    // The chunk timestamp is in microseconds, so a timestamp of 1500 reports a send time 1.5 ms
    // before now.
    OnPingReceived(std::chrono::steady_clock::now() - std::chrono::microseconds(chunk.GetTimestamp()));
}

void KufpUdpIOChannel::OnDataReceived(std::uint8_t* data, std::size_t size) {
    // Set before any check, so even a refused datagram switches SendPing from connect messages to
    // pings.
    m_DataReceived = true;
    TimeoutUdpIOChannel::OnDataReceived(data, size);
    // No chunk takes an empty buffer, so it is freed here.
    if (size == 0) {
        KUFP_LOG_LIMITED(KLOG_ERROR, "kufp ({}): nothing was read, skipping...", ChannelTypeName(*this));
        delete[] data;
        return;
    }
    // kCompactDatagramSize is 1024. A 600-byte datagram moves into a 600-byte buffer, and a
    // 1025-byte one keeps its receive buffer.
    if (size <= kCompactDatagramSize) {
        auto* compact = new std::uint8_t[size];
        std::memcpy(compact, data, size);
        delete[] data;
        data = compact;
    }
    auto chunk = std::make_unique<UdpDataChunk>();
    // init owns the buffer even when it fails, so the buffer is freed with the chunk on return
    // rather than here.
    if (chunk->init(data, size) != 0) {
        const auto count = ++m_Invalid;
        KUFP_LOG_LIMITED(KLOG_FATAL,
                         "Failed to init udp data chunk: {} (version {}, size {}, {} refused in all)",
                         UdpDataChunk::ToString(chunk->GetError()), chunk->GetVersion(), size, count);
        // Only a chunk number above the last chunk number goes to EventReportCallback. The
        // throttle is one per thread and is shared by every channel on that thread.
        if (chunk->GetError() == UdpDataChunk::Error::NumberAboveMax) {
            // Reported to the crash service: at most one report per second.
            static thread_local LogThrottle reportThrottle;
            std::uint64_t suppressed = 0;
            if (reportThrottle.Allow(suppressed)) {
                Defines::EventReportCallback("invalid_chunk_received", {{"number", chunk->GetChunkNumber()},
                                                                        {"frame", chunk->GetFrameId()},
                                                                        {"max", chunk->GetMaxChunkNumber()}});
            }
        }
        return;
    }
    // A ping packet carries the streamer's send time like a type-3 chunk.
    if (chunk->IsPingPacket()) {
        PingReceived(*chunk);
        return;
    }
    // Version-1 chunks have frame type -1 and are counted here as unknown. The high nibble of
    // versions 2 and 3 allows types 4 to 15, which are also counted.
    const std::int16_t type = chunk->GetFrameType();
    if (type < 0 || type > 3) {
        const auto count = ++m_UnknownType;
        KUFP_LOG_LIMITED(KLOG_ERROR, "Unknown header type : {} ({} in all)", type, count);
        return;
    }
    // Type 0 is a ping without a use here. It is dropped without being counted.
    if (type == 0) {
        return;
    }
    if (type == 3) {
        PingReceived(*chunk);
        return;
    }
    // Without a cipher, encrypted chunks pass through here. Reconstruct then refuses their frame,
    // and the frame is reported lost.
    if (m_Cipher) {
        if (!chunk->IsEncrypted()) {
            const auto count = ++m_Plaintext;
            KUFP_LOG_LIMITED(KLOG_ERROR,
                             "kufp ({}): plaintext chunk refused on an encrypted channel ({} in all)",
                             ChannelTypeName(*this), count);
            return;
        }
        if (!chunk->Decrypt(*m_Cipher)) {
            const auto count = ++m_Undecryptable;
            KUFP_LOG_LIMITED(KLOG_ERROR, "kufp ({}): chunk {} could not be decrypted ({} in all)",
                             ChannelTypeName(*this), chunk->ToString(), count);
            return;
        }
    }
    OnKufpChunkReceived(*chunk);
    UdpFrameList completed;
    UdpFrameList lost;
    // The receiver takes the chunk. completed and lost come back filled with the frames this chunk
    // finished or made it give up.
    const int code = GetPacketReceiver().OnChunk(std::move(chunk), completed, lost);
    Deliver(code, completed, lost);
}

void KufpUdpIOChannel::Deliver(int code, UdpFrameList& completed, UdpFrameList& lost) {
    // With nothing to report, the subclass callbacks are not called at all.
    if (completed.empty() && lost.empty() && code == UdpPacketReceiver::kNothingYet) {
        return;
    }
    // A frame that cannot be reconstructed is reported lost, like a frame
    // given up: the owner asks for a new key frame instead of stopping, and
    // the good frames of the same batch are still delivered.
    UdpFrameList failed;
    for (auto it = completed.begin(); it != completed.end();) {
        if ((*it)->Reconstruct(m_Cipher)) {
            ++it;
        } else {
            // The next node is taken before splice moves `it` into `failed`, because advancing
            // `it` afterwards would walk through `failed`.
            auto next = std::next(it);
            failed.splice(failed.end(), completed, it);
            it = next;
        }
    }
    if (!failed.empty()) {
        // The updated total is logged. For example, 3 earlier and 2 now logs 5.
        const auto count = m_Unreadable += failed.size();
        KUFP_LOG_LIMITED(KLOG_ERROR, "kufp ({}): {} frame(s) could not be reconstructed ({} in all)",
                         ChannelTypeName(*this), failed.size(), count);
    }
    // On a normal code, failed frames join the given-up frames in one callback.
    if (code >= 0) {
        lost.splice(lost.end(), failed);
        if (!completed.empty() || !lost.empty()) {
            OnFrameReceived(completed, lost);
        }
        return;
    }
    // On an error code, the lost frames go to OnErrorReconstructingFrame, and failed frames reach
    // OnFrameReceived in their place. For example, code -4 with 3 lost, 2 complete and 1 failing
    // gives OnErrorReconstructingFrame(-4, 3 frames), then OnFrameReceived(1, 1).
    if (code != UdpPacketReceiver::kNothingYet) {
        OnErrorReconstructingFrame(code, lost);
    }
    if (!completed.empty() || !failed.empty()) {
        OnFrameReceived(completed, failed);
    }
}
