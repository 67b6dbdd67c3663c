/*
 * Runs a DTLS client over a connected UDP socket. start opens the socket, creates a libuv
 * retransmission timer and begins the handshake, then marks the channel Running. stop closes the
 * timer, marks the session as shutting down and stops the socket. Encrypted records go straight to
 * the UdpIOChannel send calls, and received datagrams go to the engine. OnHandshakeProgress and
 * OnRetransmitTimer keep the timer armed with the library's DTLS timeout until the handshake is
 * done or the session ends.
 */
#include "network/ssl_udp_io_channel.h"
#include "core/engine_thread_check.h"

#include <openssl/ssl.h>

#include "logger/logger.h"
#include "network/uv_handle_helpers.h"

SslUdpIOChannel::SslUdpIOChannel(std::string name, std::string host, std::uint16_t port, bool framed,
                                 std::set<std::int32_t> allowedFamilies)
    : SslUdpIOChannel(std::move(name), std::move(host), port, DtlsClientContext(), framed,
                      std::move(allowedFamilies)) {}

SslUdpIOChannel::SslUdpIOChannel(std::string name, std::string host, std::uint16_t port, SslContext& context,
                                 bool framed, std::set<std::int32_t> allowedFamilies)
    : UdpIOChannel(std::move(name), host, port, std::move(allowedFamilies)),
      SslIOChannel(context, {}, framed) {
    // `host` was copied into UdpIOChannel rather than moved, so it is still intact for the peer
    // name check.
    SetPeerHost(host);
}

SslUdpIOChannel::SslUdpIOChannel(std::string name, std::string host, std::uint16_t port, std::string pskKey,
                                 std::string pskIdentity, bool framed, std::set<std::int32_t> allowedFamilies)
    : UdpIOChannel(std::move(name), host, port, std::move(allowedFamilies)),
      SslIOChannel(DtlsClientContext(), std::move(pskKey), std::move(pskIdentity), {}, framed) {
    SetPeerHost(host);
}

SslUdpIOChannel::~SslUdpIOChannel() = default;

bool SslUdpIOChannel::IsConnected() {
    return UdpIOChannel::IsConnected() && isHandshakeDone();
}

bool SslUdpIOChannel::Send(const std::uint8_t* data, std::uint32_t length) {
    return SendPlain(data, length);
}

bool SslUdpIOChannel::TrySend(const std::uint8_t* data, std::uint64_t length) {
    return TrySendPlain(data, static_cast<std::size_t>(length));
}

void SslUdpIOChannel::OnDataReceived(std::uint8_t* data, std::size_t length) {
    OnEncryptedData(data, length);
}

bool SslUdpIOChannel::start(uv_loop_s* loop) {
    KESTRO_ASSERT_ENGINE_THREAD();
    const State state = m_State.load();
    // A repeated start while starting or running returns true without opening a second socket or
    // timer.
    if (state == State::Starting || state == State::Running) {
        return true;
    }
    setState(m_State, State::Starting);
    if (!UdpIOChannel::start(loop)) {
        setState(m_State, State::Stopped);
        return false;
    }
    // The timer must exist before doHandshake. Starting a session calls OnHandshakeProgress, which
    // does nothing without a timer, so without this order the first flight would never be resent.
    m_RetransmitTimer = KestroUv::NewHandle<uv_timer_t>();
    if (const int result = uv_timer_init(loop, m_RetransmitTimer); result != 0) {
        KLOG_ERROR("dtls: uv_timer_init(m_RetransmitTimer) error: {} ({}) (chan: {})", result,
                   uv_strerror(result), ChannelTypeName(*this));
        // The handle was never initialised, so it is freed directly rather than closed through the
        // loop. stop then sees a null timer and only shuts the socket.
        KestroUv::FreeHandle(reinterpret_cast<uv_handle_t*>(m_RetransmitTimer));
        m_RetransmitTimer = nullptr;
        stop();
        return false;
    }
    // OnRetransmitTimer recovers the channel from this pointer.
    m_RetransmitTimer->data = this;
    doHandshake();
    // Running is set while the handshake is still in flight; IsConnected and the send paths wait
    // for the handshake instead.
    setState(m_State, State::Running);
    return true;
}

bool SslUdpIOChannel::stop() {
    const State state = m_State.load();
    if (state == State::Stopping || state == State::Stopped) {
        return true;
    }
    setState(m_State, State::Stopping);
    // The timer is stopped and closed before the socket. setShuttingDown then makes the engine
    // ignore any datagram still arriving.
    if (m_RetransmitTimer != nullptr) {
        uv_timer_stop(m_RetransmitTimer);
        KestroUv::CloseHandle(m_RetransmitTimer);
        m_RetransmitTimer = nullptr;
    }
    setShuttingDown();
    if (!UdpIOChannel::stop()) {
        return false;
    }
    setState(m_State, State::Stopped);
    return true;
}

Channel::State SslUdpIOChannel::getChannelState() {
    // Merges this layer's state with the socket's using State's | operator. m_State is atomic,
    // which lets this be read from any thread.
    return m_State.load() | UdpIOChannel::getChannelState();
}

void SslUdpIOChannel::OnHandshakeProgress() {
    // No timer (not started, or stopped) or no session yet means there is nothing to arm.
    if (m_RetransmitTimer == nullptr || GetSsl() == nullptr) {
        return;
    }
    timeval timeout{};
    // DTLSv1_get_timeout returns 1 only while a retransmission timer is running, so the libuv
    // timer stops once the handshake is done, the session is closing, or no timeout is pending.
    if (isHandshakeDone() || GetSslState() || DTLSv1_get_timeout(GetSsl(), &timeout) != 1) {
        uv_timer_stop(m_RetransmitTimer);
        return;
    }
    // The remaining time is rounded up to whole milliseconds so the timer never fires early. For
    // example, 1 s and 1 µs gives 1000 + (1 + 999) / 1000 = 1001 ms.
    const std::uint64_t ms = static_cast<std::uint64_t>(timeout.tv_sec) * 1000 +
                             static_cast<std::uint64_t>(timeout.tv_usec + 999) / 1000;
    // The timer is one-shot (repeat 0), and a timeout already due is armed at 1 ms. Each expiry
    // re-arms it through OnRetransmitTimer.
    uv_timer_start(m_RetransmitTimer, &SslUdpIOChannel::OnRetransmitTimer, ms == 0 ? 1 : ms, 0);
}

void SslUdpIOChannel::OnRetransmitTimer(uv_timer_t* timer) {
    auto* self = static_cast<SslUdpIOChannel*>(timer->data);
    // A session that failed or closed has nothing left to send again.
    if (self == nullptr || self->GetSsl() == nullptr || self->GetSslState() || self->isHandshakeDone()) {
        return;
    }
    // When the timeout has expired, DTLSv1_handle_timeout writes the last flight into the write
    // BIO again, and a positive result means it did. FlushWriteBuffer then puts those bytes on the
    // socket.
    if (DTLSv1_handle_timeout(self->GetSsl()) > 0) {
        KLOG_INFO("{}: handshake flight sent again", self->LogName());
    }
    self->FlushWriteBuffer();
    // Re-arms with the library's next timeout, or stops the timer if none remains.
    self->OnHandshakeProgress();
}

// The base class name is given explicitly so DTLS records bypass this class's plaintext TrySend
// and Send overrides. A virtual call would feed the records back into the encryption.
bool SslUdpIOChannel::TrySendEncrypted(const std::uint8_t* data, std::size_t size) {
    return UdpIOChannel::TrySend(data, size);
}

bool SslUdpIOChannel::TrySendEncryptedVector(const std::vector<std::vector<std::uint8_t>>& buffers) {
    return UdpIOChannel::TrySendVector(buffers);
}

bool SslUdpIOChannel::SendEncrypted(const std::uint8_t* data, std::size_t size) {
    // The record size is narrowed to the uint32_t length the base Send takes.
    return UdpIOChannel::Send(data, static_cast<std::uint32_t>(size));
}

bool SslUdpIOChannel::SendEncryptedVector(std::vector<std::vector<std::uint8_t>>&& buffers) {
    return UdpIOChannel::SendVector(std::move(buffers));
}

// Each datagram is read into a fixed buffer of kRecordBufferSize (16384) bytes, and libuv's
// suggestion is ignored.
void SslUdpIOChannel::AllocReadBuffer(uv_buf_t* buffer, std::size_t suggestedSize) {
    (void)suggestedSize;
    *buffer = uv_buf_init(reinterpret_cast<char*>(m_ReceiveBuffer.data()),
                          static_cast<unsigned>(m_ReceiveBuffer.size()));
}
