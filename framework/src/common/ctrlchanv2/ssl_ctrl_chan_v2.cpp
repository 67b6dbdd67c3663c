/*
 * Runs the control protocol over TLS by pairing the SslTcpIOChannel transport with the CtrlChanV2
 * logic. start and stop drive both bases and a local state that becomes Running only when the TLS
 * handshake succeeds. The reassembler asks GetHeaderSize, GetBodySize and IsHeaderValid to cut the
 * decrypted stream into frames, then hands each complete frame to OnDataBlockCompleted, which
 * passes the body to the dispatcher. Errors become ControlNotification values through
 * ReportConnectionFailure.
 */
#include "ctrlchanv2/ssl_ctrl_chan_v2.h"

#include <sys/socket.h>

#include <utility>

#include "logger/logger.h"

// Both fields are big-endian: bytes 00 01 01 2C give magic 1 and bodySize 300. The caller must
// supply at least four bytes.
ControlFrameHeader ReadControlFrameHeader(const std::uint8_t* header) {
    ControlFrameHeader result;
    result.magic = static_cast<std::uint16_t>((header[0] << 8) | header[1]);
    result.bodySize = static_cast<std::uint16_t>((header[2] << 8) | header[3]);
    return result;
}

// The transport base is handed *context, and m_Context keeps that context alive for as long as the
// channel exists.
SslCtrlChanV2::SslCtrlChanV2(std::string host, std::uint16_t port, std::shared_ptr<SslContext> context,
                             std::string version, std::string name, CtrlChanV2Callbacks callbacks, Options options)
    : SslTcpIOChannel(kChannelName, std::move(host), port, *context, true, {AF_INET, AF_INET6}),
      CtrlChanV2(std::move(version), std::move(name), std::move(callbacks), std::move(options)),
      m_Context(std::move(context)) {}

SslCtrlChanV2::~SslCtrlChanV2() = default;

bool SslCtrlChanV2::start(uv_loop_s* loop) {
    setState(m_State, State::Starting);
    // CtrlChanV2 starts before the transport, and a failed CtrlChanV2 start skips the transport.
    // stop() then unwinds what began, because the state is Starting rather than Stopping or
    // Stopped.
    if (!CtrlChanV2::start(loop) || !TcpIOChannel::start(loop)) {
        KLOG_ERROR("sslctrlchanv2: failed to start control channel");
        stop();
        return false;
    }
    return true;
}

// Repeated calls return true once stopping has begun. If a part fails to stop, the state stays
// Stopping, so later calls also return true without trying again.
bool SslCtrlChanV2::stop() {
    const State state = m_State.load();
    if (state == State::Stopping) {
        KLOG_INFO("SslCtrlChanV2Channel already stopping");
        return true;
    }
    if (state == State::Stopped) {
        KLOG_INFO("SslCtrlChanV2Channel already stopped");
        return true;
    }
    setState(m_State, State::Stopping);
    setShuttingDown();
    // The protocol side is stopped only after the transport has stopped.
    const bool tcpStopped = TcpIOChannel::stop();
    const bool ctrlStopped = tcpStopped && CtrlChanV2::stop();
    if (!tcpStopped || !ctrlStopped) {
        KLOG_ERROR("sslctrlchanv2: failed to stop control channel");
        return false;
    }
    setState(m_State, State::Stopped);
    return true;
}

bool SslCtrlChanV2::isRunning() {
    return TcpIOChannel::isRunning() || CtrlChanV2::isRunning();
}

Channel::State SslCtrlChanV2::getChannelState() {
    // The local state is merged with both bases' states through State's operator|.
    return m_State.load() | TcpIOChannel::getChannelState() | CtrlChanV2::getChannelState();
}

// Only the protocol side hears state changes; the transport base's handler is not called here.
void SslCtrlChanV2::onChannelStateChanged(State oldState, State newState) {
    CtrlChanV2::onChannelStateChanged(oldState, newState);
}

void SslCtrlChanV2::OnSslHandshakeSuccess() {
    setState(m_State, State::Running);
    KLOG_INFO("SSL handshake success");
    RaiseNotify(ControlNotification::TlsHandshakeDone);
}

// A peer close or broken framing is reported as a receive error; any other TLS code is reported as
// a TLS error.
void SslCtrlChanV2::OnSslError(std::int32_t code) {
    switch (code) {
        case kSslErrorClosedByPeer:
            KLOG_ERROR("sslctrlchanv2: the streamer closed the TLS session");
            ReportConnectionFailure(ControlNotification::ReceiveError);
            return;
        case kSslErrorFraming:
            KLOG_ERROR("sslctrlchanv2: the control stream broke its framing; no longer read");
            ReportConnectionFailure(ControlNotification::ReceiveError);
            return;
        default:
            KLOG_ERROR("sslctrlchanv2: unexpected ssl error : {}", code);
            ReportConnectionFailure(ControlNotification::TlsError);
            return;
    }
}

void SslCtrlChanV2::OnReceiveError(std::int32_t status) {
    // Nothing is reported while GetSslState() is set or the dispatcher's WindowsShuttingDown() is
    // true.
    if (GetSslState() || Dispatcher().WindowsShuttingDown()) {
        return;
    }
    KLOG_ERROR("sslctrlchanv2: receive error: {} - {} - {}", status, uv_strerror(status), uv_err_name(status));
    ReportConnectionFailure(ControlNotification::ReceiveError);
}

void SslCtrlChanV2::OnConnectFailure(std::int32_t) {
    if (GetSslState()) {
        return;
    }
    ReportConnectionFailure(ControlNotification::ConnectionFailed);
}

std::int64_t SslCtrlChanV2::GetHeaderSize(std::uint8_t) {
    return static_cast<std::int64_t>(kControlFrameHeaderSize);
}

std::int64_t SslCtrlChanV2::GetBodySize(const std::uint8_t* header, std::size_t headerSize) {
    // A short header yields -1. Otherwise the result is the body size, at most 65535, not counting
    // the header itself.
    if (headerSize < kControlFrameHeaderSize) {
        return -1;
    }
    return ReadControlFrameHeader(header).bodySize;
}

bool SslCtrlChanV2::IsHeaderValid(const std::uint8_t* header, std::size_t headerSize) {
    if (headerSize < kControlFrameHeaderSize) {
        return false;
    }
    const ControlFrameHeader parsed = ReadControlFrameHeader(header);
    // Each rejected header adds one to BadHeaderCount and logs its first two bytes.
    if (parsed.magic != kControlFrameMagic) {
        // The frame boundaries are lost: nothing after this can be read.
        ++m_BadHeaders;
        KLOG_ERROR("sslctrlchanv2: frame header {:02x} {:02x} is not 00 01", header[0], header[1]);
        return false;
    }
    return true;
}

bool SslCtrlChanV2::OnDataBlockCompleted(const std::uint8_t* block, std::size_t blockSize) {
    // The block still starts with its header. A block shorter than the header is ignored, and
    // reading goes on either way.
    if (blockSize < kControlFrameHeaderSize) {
        return true;
    }
    Dispatcher().OnFrameBody(block + kControlFrameHeaderSize, blockSize - kControlFrameHeaderSize);
    return true;
}
