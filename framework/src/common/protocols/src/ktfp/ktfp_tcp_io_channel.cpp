/*
 * Runs a KTFP stream over plain TCP. libuv reads land directly in the reassembler's buffer, which
 * splits them into blocks under the KTFP observer rules. After connecting, the connect message is
 * sent and the channel becomes Running. A ping timer then sends one byte each period. A framing
 * error resets the reassembler, stops the channel and reports kKtfpStreamBroken.
 */
#include "protocols/src/ktfp/ktfp_tcp_io_channel.h"
#include "core/engine_thread_check.h"

#include "logger/logger.h"
#include "protocols/src/ktfp/ktfp_wire.h"

KtfpTcpIOChannel::KtfpTcpIOChannel(std::string name, std::string host, std::uint16_t port,
                                   std::set<std::int32_t> allowedFamilies, const ConnectConfig& config,
                                   std::vector<std::uint8_t> connectPayload)
    : TcpIOChannel(std::move(name), std::move(host), port, std::move(allowedFamilies)),
      PingableChannel(config.pingPeriodMs),
      m_ConnectPayload(std::move(connectPayload)),
      m_Reassembler(static_cast<KtfpDataBlockObserver*>(this), 1024),
      m_Config(config) {}

bool KtfpTcpIOChannel::start(uv_loop_s* loop) {
    KESTRO_ASSERT_ENGINE_THREAD();
    // Set before TcpIOChannel::start, so a stop caused by connect failures inside it shows up in
    // the check below.
    setState(m_State, State::Starting);
    if (!TcpIOChannel::start(loop)) {
        stop();
        return false;
    }
    // Every address can fail before start returns (network unreachable on
    // all of them); the channel has stopped then, and a ping timer started
    // now would outlive it.
    if (m_State.load() != State::Starting) {
        return false;
    }
    if (!PingableChannel::start(loop)) {
        stop();
        return false;
    }
    return true;
}

bool KtfpTcpIOChannel::stop() {
    const State state = m_State.load();
    if (state == State::Stopping) {
        KLOG_INFO("KtfpTcpIOChannel already stopping (chan: {})", ChannelTypeName(*this));
        return true;
    }
    if (state == State::Stopped) {
        KLOG_INFO("KtfpTcpIOChannel already stopped (chan: {})", ChannelTypeName(*this));
        return true;
    }
    setState(m_State, State::Stopping);
    // Both parts are stopped before the outcome is checked. If either fails, the state stays
    // Stopping and the reassembler keeps its contents.
    const bool tcpStopped = TcpIOChannel::stop();
    const bool pingStopped = PingableChannel::stop();
    if (!tcpStopped || !pingStopped) {
        return false;
    }
    // Resets buffered partial data so a restarted stream begins at a header.
    m_Reassembler.reset();
    setState(m_State, State::Stopped);
    return true;
}

bool KtfpTcpIOChannel::isRunning() {
    return m_State.load() == State::Running && TcpIOChannel::isRunning() && PingableChannel::isRunning();
}

Channel::State KtfpTcpIOChannel::getChannelState() {
    return m_State.load() | TcpIOChannel::getChannelState() | PingableChannel::getChannelState();
}

// Hands libuv the free tail of the reassembler's buffer instead of a separate buffer, so nothing
// is copied. The size is capped at 2^30 because uv_buf_init takes an unsigned length.
void KtfpTcpIOChannel::AllocReadBuffer(uv_buf_t* buffer, std::size_t suggestedSize) {
    (void)suggestedSize;
    std::uint8_t* tail = nullptr;
    std::size_t room = 0;
    m_Reassembler.getWriteBuffer(tail, room);
    *buffer = uv_buf_init(reinterpret_cast<char*>(tail),
                          static_cast<unsigned>(std::min<std::size_t>(room, 1u << 30)));
}

void KtfpTcpIOChannel::OnDataReceived(std::uint8_t* data, std::size_t length) {
    (void)data;  // already in the reassembler's buffer
    // The reassembler gets the number of bytes libuv wrote into the tail. A false result means a
    // header or body was rejected, or OnDataBlockCompleted failed.
    if (m_Reassembler.onDataWritten(length)) {
        return;
    }
    // The next byte's place in the stream is unknown: reading on would
    // deliver garbage as frames.
    KLOG_ERROR("Error while parsing data (chan: {})", ChannelTypeName(*this));
    m_Reassembler.reset();
    stop();
    OnReceiveError(kKtfpStreamBroken);
}

// An empty message means the payload is over 0xFFFF bytes and counts as a failure.
bool KtfpTcpIOChannel::SendConnectMessage() {
    const auto message = Ktfp::BuildConnectMessage(m_Config, m_ConnectPayload);
    return !message.empty() && TrySend(message.data(), message.size());
}

void KtfpTcpIOChannel::OnConnectSuccess() {
    if (!SendConnectMessage()) {
        KLOG_FATAL("Failed to send connect message (chan: {})", ChannelTypeName(*this));
        stop();
        return;
    }
    setState(m_State, State::Running);
    OnKtfpConnectSuccess();
}

// Runs on each ping timer tick. While Running it sends the low byte of pingByte; in any other
// state it re-sends the connect message.
void KtfpTcpIOChannel::SendPing() {
    if (isRunning()) {
        const auto ping = static_cast<std::uint8_t>(m_Config.pingByte);
        TrySend(&ping, 1);
    } else {
        SendConnectMessage();
    }
}
