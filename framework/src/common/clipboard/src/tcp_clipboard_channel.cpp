/*
 * Runs the clipboard protocol over plain TCP. AllocReadBuffer hands libuv the free space of
 * m_Factory, so received bytes land directly in the reassembler. OnDataReceived only tells the
 * factory how many bytes arrived, and the factory calls m_Reader's block rules and dispatch. A
 * refused header resets the factory, stops the transport and reports ReceiveError. Unlike the TLS
 * channel, this one becomes Running as soon as start succeeds. m_State makes stop idempotent.
 */
#include "clipboard/src/tcp_clipboard_channel.h"

#include <utility>

#include "logger/logger.h"

// m_Reader is declared before m_Factory, so the factory receives the address of an already built
// reader.
TcpClipboardChannel::TcpClipboardChannel(std::string host, std::uint16_t port, ClipboardChannelCallbacks callbacks,
                                         std::set<std::int32_t> allowedFamilies)
    : TcpIOChannel(kTransportName, std::move(host), port, std::move(allowedFamilies)),
      ClipboardChannel(std::move(callbacks)),
      m_Reader(MakeSink()),
      m_Factory(&m_Reader, kInitialBufferSize) {}

TcpClipboardChannel::~TcpClipboardChannel() = default;

// The suggested size is ignored: the read size is whatever free space the factory reports, which
// avoids a copy.
void TcpClipboardChannel::AllocReadBuffer(uv_buf_t* buffer, std::size_t /*suggestedSize*/) {
    std::uint8_t* data = nullptr;
    std::size_t length = 0;
    m_Factory.getWriteBuffer(data, length);
    buffer->base = reinterpret_cast<char*>(data);
    buffer->len = length;
}

// The bytes are already in the factory's buffer, so only their count is passed on; false means the
// block rules refused a header.
void TcpClipboardChannel::OnDataReceived(std::uint8_t* /*data*/, std::size_t length) {
    if (m_Factory.onDataWritten(length)) {
        return;
    }
    ++m_BrokenStreams;
    KLOG_ERROR("Error while parsing data");
    // Drops any partial message so that no stale bytes remain in the buffer.
    m_Factory.reset();
    // The message boundaries are lost: reading on would take text bytes as
    // headers. The connection ends here; the owner decides what follows.
    TcpIOChannel::stop();
    Notify(ClipboardChannelNotification::ReceiveError);
}

void TcpClipboardChannel::OnReceiveError(std::int32_t status) {
    KLOG_ERROR("clipboard: receive error: {} - {} - {}", status, uv_strerror(status), uv_err_name(status));
    Notify(ClipboardChannelNotification::ReceiveError);
}

void TcpClipboardChannel::OnConnectFailure(std::int32_t /*status*/) {
    Notify(ClipboardChannelNotification::ConnectFailed);
}

// The owner hears Connected before the Connect message is queued.
void TcpClipboardChannel::OnConnectSuccess() {
    Notify(ClipboardChannelNotification::Connected);
    SendMessage(std::make_unique<ConnectClipboardMessage>());
}

bool TcpClipboardChannel::start(uv_loop_s* loop) {
    setState(m_State, State::Starting);
    // Clears bytes left over from an earlier connection so they are not joined to the new stream.
    m_Factory.reset();
    if (!TcpIOChannel::start(loop) || !ClipboardChannel::start(loop)) {
        KLOG_ERROR("failed to start Tcp clipboard channel");
        stop();
        return false;
    }
    setState(m_State, State::Running);
    return true;
}

// A second call returns true. A failed part leaves m_State at Stopping, and later calls then
// return early.
bool TcpClipboardChannel::stop() {
    const State state = m_State.load();
    if (state == State::Stopping) {
        KLOG_INFO("TcpClipboardChannel already stopping");
        return true;
    }
    if (state == State::Stopped) {
        KLOG_INFO("TcpClipboardChannel already stopped");
        return true;
    }
    setState(m_State, State::Stopping);
    if (!TcpIOChannel::stop() || !ClipboardChannel::stop()) {
        KLOG_ERROR("failed to stop Tcp clipboard channel");
        return false;
    }
    setState(m_State, State::Stopped);
    return true;
}

// The channel counts as running while either part still runs.
bool TcpClipboardChannel::isRunning() { return TcpIOChannel::isRunning() || ClipboardChannel::isRunning(); }

Channel::State TcpClipboardChannel::getChannelState() {
    return m_State.load() | TcpIOChannel::getChannelState() | ClipboardChannel::getChannelState();
}
