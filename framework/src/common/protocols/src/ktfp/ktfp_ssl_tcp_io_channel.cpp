/*
 * Opens a KTFP stream over TLS and combines three parts. The TLS channel carries the bytes, the
 * KTFP observer rules split them into blocks, and the pingable part sends keep-alives. The
 * channel's own state moves Stopped, Starting, Running, Stopping, Stopped. It becomes Running only
 * after the connect message has gone out following the handshake. stop tears down both parts, and
 * start undoes whatever was started if a later step fails.
 */
#include "protocols/src/ktfp/ktfp_ssl_tcp_io_channel.h"
#include "core/engine_thread_check.h"

#include "logger/logger.h"
#include "protocols/src/ktfp/ktfp_wire.h"

// Delegates to the other constructor with the process-wide TlsClientContext.
KtfpSslTcpIOChannel::KtfpSslTcpIOChannel(std::string name, std::string host, std::uint16_t port,
                                         std::set<std::int32_t> allowedFamilies, const ConnectConfig& config,
                                         std::vector<std::uint8_t> connectPayload)
    : KtfpSslTcpIOChannel(std::move(name), std::move(host), port, TlsClientContext(),
                          std::move(allowedFamilies), config, std::move(connectPayload)) {}

KtfpSslTcpIOChannel::KtfpSslTcpIOChannel(std::string name, std::string host, std::uint16_t port,
                                         SslContext& context, std::set<std::int32_t> allowedFamilies,
                                         const ConnectConfig& config,
                                         std::vector<std::uint8_t> connectPayload)
    : SslTcpIOChannel(std::move(name), std::move(host), port, context, true, std::move(allowedFamilies)),
      PingableChannel(config.pingPeriodMs),
      m_ConnectPayload(std::move(connectPayload)),
      m_Config(config) {}

bool KtfpSslTcpIOChannel::start(uv_loop_s* loop) {
    KESTRO_ASSERT_ENGINE_THREAD();
    // The state is set before the TLS start, so a stop triggered inside that start leaves a
    // different state behind for the check below.
    setState(m_State, State::Starting);
    if (!SslTcpIOChannel::start(loop)) {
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

bool KtfpSslTcpIOChannel::stop() {
    const State state = m_State.load();
    if (state == State::Stopping) {
        KLOG_INFO("KtfpSslTcpIOChannel already stopping (chan: {})", ChannelTypeName(*this));
        return true;
    }
    if (state == State::Stopped) {
        KLOG_INFO("KtfpSslTcpIOChannel already stopped (chan: {})", ChannelTypeName(*this));
        return true;
    }
    setState(m_State, State::Stopping);
    setShuttingDown();
    // Both parts are stopped even if the first one fails, so the ping timer is not left running.
    // On any failure the state stays Stopping, and a later stop returns true early.
    const bool tcpStopped = SslTcpIOChannel::stop();
    const bool pingStopped = PingableChannel::stop();
    if (!tcpStopped || !pingStopped) {
        return false;
    }
    setState(m_State, State::Stopped);
    return true;
}

// True only when the channel's own state and both parts report running.
bool KtfpSslTcpIOChannel::isRunning() {
    return m_State.load() == State::Running && SslTcpIOChannel::isRunning() && PingableChannel::isRunning();
}

// Combines the three states with State's operator|.
Channel::State KtfpSslTcpIOChannel::getChannelState() {
    return m_State.load() | SslTcpIOChannel::getChannelState() | PingableChannel::getChannelState();
}

std::int64_t KtfpSslTcpIOChannel::GetHeaderSize(std::uint8_t firstByte) {
    return KtfpDataBlockObserver::GetHeaderSize(firstByte);
}

std::int64_t KtfpSslTcpIOChannel::GetBodySize(const std::uint8_t* header, std::size_t headerSize) {
    return KtfpDataBlockObserver::GetBodySize(header, headerSize);
}

bool KtfpSslTcpIOChannel::IsHeaderValid(const std::uint8_t* header, std::size_t headerSize) {
    return KtfpDataBlockObserver::IsHeaderValid(header, headerSize);
}

bool KtfpSslTcpIOChannel::OnDataBlockCompleted(const std::uint8_t* block, std::size_t blockSize) {
    return KtfpDataBlockObserver::OnDataBlockCompleted(block, blockSize);
}

// An empty message, meaning the payload is over 0xFFFF bytes, counts as a send failure.
bool KtfpSslTcpIOChannel::SendConnectMessage() {
    const auto message = Ktfp::BuildConnectMessage(m_Config, m_ConnectPayload);
    return !message.empty() && TrySend(message.data(), message.size());
}

// Running is set only after the connect message is sent. Until then isRunning is false, so
// SendPing re-sends the connect message.
void KtfpSslTcpIOChannel::OnSslHandshakeSuccess() {
    if (!SendConnectMessage()) {
        KLOG_FATAL("Failed to send connect message (chan: {})", ChannelTypeName(*this));
        stop();
        return;
    }
    setState(m_State, State::Running);
    OnKtfpConnectSuccess();
}

// Called on each ping period tick. Only the low byte of pingByte is sent.
void KtfpSslTcpIOChannel::SendPing() {
    if (isRunning()) {
        const auto ping = static_cast<std::uint8_t>(m_Config.pingByte);
        TrySend(&ping, 1);
    } else if (isHandshakeDone()) {
        SendConnectMessage();
    }
}
